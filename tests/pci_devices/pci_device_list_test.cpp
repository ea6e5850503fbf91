// The PCI device list, the location text and the names the device-link reports show.
#include "pci_devices/pci_device_list.h"

#include <gtest/gtest.h>

#include "os/scoped_machine_model.h"
#include "support/test_support.h"

namespace {

// The numbers are decimal and not padded: device 28 stays "28", where getName writes hexadecimal.
// The second line has the largest values a PCI location can take.
TEST(PciDeviceListTest, LocationText) {
    EXPECT_EQ(formatBDF(0, 28, 4), "0:28:4");
    EXPECT_EQ(formatBDF(255, 31, 7), "255:31:7");
}

TEST(PciDeviceListTest, ShortNames) {
    // Each of the first five rows empties one more field, which shows the order of choice: device
    // name, subclass, class, vendor and last a text with the location. In the final row "Unknown
    // Device" counts as a device name like any other.
    const struct {
        const char* device;
        const char* subclass;
        const char* className;
        const char* vendor;
        const char* name;
    } cases[] = {{"Wireless Connectivity", "Other", "Network", "Vendor", "Wireless Connectivity"},
                 {"", "Other network", "Network", "", "Other network"},
                 {"", "", "Network", "Vendor", "Network"},
                 {"", "", "", "Vendor", "Vendor"},
                 {"", "", "", "", "Unknown device name (0:31:6)"},
                 {"Unknown Device", "", "", "", "Unknown Device"}};
    pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_ERROR);
    // The tag lets the INFO lines of this part through although the verbosity is ERROR; the checks
    // after the loop look for them.
    environment.env().addCondLogTagForDebugLogging("pci-utils");
    for (const auto& c : cases) {
        PCIDeviceNode node;
        node.busNumber = 0;
        node.deviceNumber = 31;
        node.functionNumber = 6;
        node.deviceName = c.device;
        node.subclassName = c.subclass;
        node.className = c.className;
        node.vendorName = c.vendor;
        EXPECT_EQ(node.getShortName(), c.name);
    }
    EXPECT_NE(environment.debug().text().find("INFO: Short Name Subclass Name: Other network\n"), std::string::npos);
    EXPECT_NE(environment.debug().text().find("INFO: Short Name Vendor Name: Vendor\n"), std::string::npos);
}

TEST(PciDeviceListTest, OneLineNames) {
    // The location is hexadecimal here, so device 20 appears as 14. The brackets hold class and
    // subclass side by side: 1 and 8 give [18]. Without a subclass name the class name is used,
    // without a device name the word "Device", and an empty vendor leaves its space, so that two
    // follow the colon.
    const struct {
        const char* device;
        const char* subclass;
        const char* className;
        const char* vendor;
        uint16_t classCode;
        uint16_t subClassCode;
        const char* name;
    } cases[] = {{"", "", "", "", 0, 0, "0:14.3 [00]:  Device [1234:5678]"},
                 {"NVMe Controller", "NVM", "Mass storage", "Maker", 1, 8,
                  "0:14.3 NVM [18]: Maker NVMe Controller [1234:5678]"},
                 {"Bridge", "", "Bridge class", "", 6, 4, "0:14.3 Bridge class [64]:  Bridge [1234:5678]"}};
    for (const auto& c : cases) {
        PCIDeviceNode node;
        node.deviceNumber = 20;
        node.functionNumber = 3;
        node.vendorId = 0x1234;
        node.deviceId = 0x5678;
        node.deviceName = c.device;
        node.subclassName = c.subclass;
        node.className = c.className;
        node.vendorName = c.vendor;
        node.classCode = c.classCode;
        node.subClassCode = c.subClassCode;
        EXPECT_EQ(node.getName(), c.name);
    }
}

TEST(PciDeviceListTest, TheDeviceNamePairIsTheLocationTextAndTheShortName) {
    pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_ERROR);
    environment.env().addCondLogTagForDebugLogging("pci-utils");
    // Device and function are not set and keep their default of 0, hence the location 1:0:0.
    PCIDeviceNode node;
    node.busNumber = 1;
    node.deviceName = "Standard NVM Express Controller";
    std::string key;
    std::string name;
    node.getBDFAndShortName(key, name);
    EXPECT_EQ(key, "1:0:0");
    EXPECT_EQ(name, "Standard NVM Express Controller");
    EXPECT_NE(environment.debug().text().find("INFO: Short Name BDF: 1:0:0\n"), std::string::npos);
}

// The list is shared by its users: filled once, the second user finds it filled.
TEST(PciDeviceListTest, OneListFilledOnFirstUse) {
    pwr::test::ScopedEnvironment environment;
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    std::deque<PCIDeviceNode>& list = getPCIDeviceList();
    // The list is one object for the whole process, so it is emptied here to be independent of
    // earlier tests, and again at the end so that later ones do not find this machine's devices.
    list.clear();
    ASSERT_EQ(enumeratePCIDevices(list), 0);
    const std::size_t count = list.size();
    ASSERT_GT(count, 0u);
    // The second call must give the same object with the same number of records. Filling it again
    // would show in the size, since an enumeration appends.
    EXPECT_EQ(&getPCIDeviceList(), &list);
    EXPECT_EQ(getPCIDeviceList().size(), count);
    list.clear();
}

}  // namespace
