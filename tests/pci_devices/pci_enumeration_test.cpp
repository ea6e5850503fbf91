/*
 * Checks which devices enumeratePCIDevices takes from a machine model, in which order and with
 * which names and ids, and what it logs about those it leaves out. A test first puts a model in
 * place, either the demo machine or, through useDevices, a copy of it with other PCI devices, and
 * then enumerates into a list of its own. The results are read from the return value, from that
 * list and from the log text the environment captures. As the captured text grows over a test,
 * checks that a line is absent have to come before the step that logs it.
 */
#include "pci_devices/pci_enumeration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "framework/platform_vendor.h"
#include "os/scoped_machine_model.h"

namespace {

// The model sits in an optional so that a test can choose it, or replace it, after the fixture is
// built. It is declared after the environment and so is taken down before it.
class PciEnumerationTest : public ::testing::Test {
  protected:
    // The demo machine with the given PCI devices.
    void useDevices(const char* devices) {
        nlohmann::json model;
        std::ifstream(pwr::test::demoMachine()) >> model;
        // The drive and the USB controller hang on the demo's PCI functions.
        model.erase("storage");
        model.erase("usb");
        model["pciDevices"] = nlohmann::json::parse(devices);
        const std::string path = pwr::test::makeTempDir("pci") + "/machine.json";
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // when the model is loaded from it.
        std::ofstream(path) << model.dump();
        m_machine.emplace(path);
        // A failure here ends only this helper. The calling test goes on with the failure
        // recorded.
        ASSERT_TRUE(m_machine->loaded()) << pwr::os::machineModelError();
    }

    pwr::test::ScopedEnvironment m_env;
    std::optional<pwr::test::ScopedMachineModel> m_machine;
};

TEST_F(PciEnumerationTest, TheDemoMachinesDevicesAreListedInOrder) {
    m_machine.emplace(pwr::test::demoMachine());
    m_env.env().addCondLogTagForDebugLogging("pci-utils");
    std::deque<PCIDeviceNode> devices;
    ASSERT_EQ(enumeratePCIDevices(devices), 0);
    // Asserted, because the loop below uses the same index for the list and for the table of 14
    // rows.
    ASSERT_EQ(devices.size(), 14u);
    struct Expected {
        uint16_t vendor, device, bus, number, function;
        const char* name;
    };
    // The order is part of what is checked, and it is not sorted by location: 1:0:0 stands between
    // 0:31:0 and 0:20:0.
    const Expected expected[] = {
        {pwr::PLATFORM_VENDOR_ID, 0x9a14, 0, 0, 0, "Host Bridge"},
        {pwr::PLATFORM_VENDOR_ID, 0x9a49, 0, 2, 0, "Integrated Graphics Adapter"},
        {pwr::PLATFORM_VENDOR_ID, 0x9a0d, 0, 10, 0, "Platform Monitoring Technology"},
        {pwr::PLATFORM_VENDOR_ID, 0x9a13, 0, 13, 0, "USB 3.2 eXtensible Host Controller"},
        {pwr::PLATFORM_VENDOR_ID, 0xa082, 0, 31, 0, "LPC Controller"},
        {0x1ab3, 0x0007, 1, 0, 0, "Standard NVM Express Controller"},
        {pwr::PLATFORM_VENDOR_ID, 0x9af0, 0, 20, 0, "Wireless Connectivity"},
        {pwr::PLATFORM_VENDOR_ID, 0x9ae8, 0, 21, 0, "I2C Host Controller"},
        {pwr::PLATFORM_VENDOR_ID, 0x9a28, 0, 30, 0, "UART Host Controller"},
        {pwr::PLATFORM_VENDOR_ID, 0xa0ef, 0, 20, 2, "Shared SRAM"},
        {pwr::PLATFORM_VENDOR_ID, 0x7a38, 0, 28, 0, "PCI Express Root Port"},
        {pwr::PLATFORM_VENDOR_ID, 0x7a3c, 0, 28, 4, "PCI Express Root Port"},
        {pwr::PLATFORM_VENDOR_ID, 0x0dc7, 0, 31, 6, "Ethernet Connection"},
        {pwr::PLATFORM_VENDOR_ID, 0x7ae2, 0, 23, 0, "SATA AHCI Controller"},
    };
    for (std::size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(devices[i].vendorId, expected[i].vendor) << i;
        EXPECT_EQ(devices[i].deviceId, expected[i].device) << i;
        EXPECT_EQ(devices[i].busNumber, expected[i].bus) << i;
        EXPECT_EQ(devices[i].deviceNumber, expected[i].number) << i;
        EXPECT_EQ(devices[i].functionNumber, expected[i].function) << i;
        EXPECT_EQ(devices[i].deviceName, expected[i].name) << i;
        // The joined text is empty only if all three are, so the model's description goes into
        // deviceName and nowhere else.
        EXPECT_EQ(devices[i].className + devices[i].vendorName + devices[i].otherName, "") << i;
    }
    // The records are appended to what the list holds; the tag shows the lines at ERROR verbosity.
    ASSERT_EQ(enumeratePCIDevices(devices), 0);
    // Twice the 14 devices: the call neither clears the list nor looks for duplicates.
    EXPECT_EQ(devices.size(), 28u);
    EXPECT_NE(m_env.debug().text().find("4INFO: Added to m_devices : LPC Controller at B:D:F0:31:0:\n"),
              std::string::npos);
}

TEST_F(PciEnumerationTest, DevicesThatCannotBePlacedAreLeftOutAndBadIdsListedAsZero) {
    // Six devices, of which the first three each lack something needed to place them and drop out.
    // The other three are listed: one whose hardware id is in lower case, one with a readable
    // hardware id and one without a description.
    useDevices(R"([
        {"bus": 0, "device": 1, "function": 0, "vendorId": 1, "deviceId": 1, "description": "Ghost",
         "missing": ["devNode"]},
        {"bus": 0, "device": 2, "function": 0, "vendorId": 1, "deviceId": 2, "description": "Nowhere",
         "missing": ["address"]},
        {"bus": 0, "device": 3, "function": 0, "vendorId": 1, "deviceId": 3, "description": "No bus",
         "missing": ["busNumber"]},
        {"bus": 2, "device": 31, "function": 3, "vendorId": 1, "deviceId": 4, "description": "Lower case",
         "hardwareId": "pci\\ven_1ab2&dev_00c3"},
        {"bus": 2, "device": 4, "function": 0, "vendorId": 1, "deviceId": 5, "description": "Parsed",
         "hardwareId": "PCI\\VEN_1AB2&DEV_00C3&SUBSYS_00000000&REV_01"},
        {"bus": 2, "device": 5, "function": 0, "vendorId": 1, "deviceId": 6, "missing": ["description"],
         "description": ""}])");
    std::deque<PCIDeviceNode> devices;
    ASSERT_EQ(enumeratePCIDevices(devices), 0);
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].deviceName, "Lower case");
    // The ids come from the hardware id text, which is matched in upper case only. When it does
    // not match, both are 0 and the model's own 1 and 4 are not used instead; the location is
    // still right.
    EXPECT_EQ(devices[0].vendorId, 0);
    EXPECT_EQ(devices[0].deviceId, 0);
    EXPECT_EQ(devices[0].deviceNumber, 31);
    EXPECT_EQ(devices[0].functionNumber, 3);
    EXPECT_EQ(devices[0].busNumber, 2);
    // Taken from VEN_1AB2 and DEV_00C3 in the hardware id, not from the numbers 1 and 5 beside it.
    EXPECT_EQ(devices[1].vendorId, 0x1ab2);
    EXPECT_EQ(devices[1].deviceId, 0xc3);
    EXPECT_EQ(devices[2].deviceName, "Unknown Device");
    // At the lowest verbosity only the lines for devices missing from every report show.
    const std::string& text = m_env.debug().text();
    const std::string skipped =
        ".                         This device will be ignored in all pcie reports.\n";
    EXPECT_NE(text.find("WARNING : Failed to retrieve BDF for pcie device : Nowhere" + skipped),
              std::string::npos);
    EXPECT_NE(text.find("WARNING : Failed to retrieve BDF for pcie device : No bus" + skipped),
              std::string::npos);
    // A device without a device node is passed over silently at this verbosity, unlike the two
    // without an address or a bus number.
    EXPECT_EQ(text.find("Ghost"), std::string::npos);
    EXPECT_EQ(text.find("Invalid description string"), std::string::npos);

    // The same devices once more at WARNING. text is a reference to the captured log, so the new
    // lines appear in it without being fetched again.
    m_env.env().setVerbosity(PW_LOG_LEVEL_WARNING);
    devices.clear();
    ASSERT_EQ(enumeratePCIDevices(devices), 0);
    // This device gives no hardware id, and the one in the message is built from its numbers: 1
    // and 1 become four hexadecimal digits each.
    EXPECT_NE(text.find("2WARNING: Failed to find a Device Node:PCI\\VEN_0001&DEV_0001"), std::string::npos);
    EXPECT_NE(
        text.find(
            "WARNING: Invalid description string pci\\ven_1ab2&dev_00c3, no vendor or device ID found\n"),
        std::string::npos);
    EXPECT_NE(text.find("WARNING: Failed to retrieve address for the device\n"), std::string::npos);
    EXPECT_NE(text.find("WARNING: Failed to retrieve bus number for the device.\n"), std::string::npos);
}

TEST_F(PciEnumerationTest, WithoutADeviceListNothingIsListed) {
    useDevices("[]");
    std::deque<PCIDeviceNode> devices;
    // An empty list of devices is a success. It is the model put in place further down that makes
    // the call return 1, and there too the caller's list is left alone.
    EXPECT_EQ(enumeratePCIDevices(devices), 0);
    EXPECT_TRUE(devices.empty());
    m_machine.reset();
    m_machine.emplace("");
    EXPECT_EQ(enumeratePCIDevices(devices), 1);
    EXPECT_TRUE(devices.empty());
}

}  // namespace
