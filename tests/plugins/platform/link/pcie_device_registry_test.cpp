// Names and identity texts of the PCIe reports' rows.
#include <gtest/gtest.h>

#include "plugins/platform/link/pcie_device_registry.h"

namespace {

// Checks how the registry turns device records into the names and identity columns of report rows.
// Each test adds records to the shared registry and asks for texts by index, which is the order of
// adding. The registry and the name map outlive a test, so both are reset before and after each
// one.
class PCIeNamingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        registry.clear();
        g_pcieDeviceNames = {
            {"0:28:0", "PCI Express Root Port"}, {"1:0:0", "NVMe Controller"}, {"0:1:0", "PEG Port"}};
    }
    void TearDown() override {
        registry.clear();
        g_pcieDeviceNames.clear();
    }
    // The reference is to the list's last record; the tests finish with it before the next add, so
    // they do not depend on it surviving the list's growth.
    PCIeDeviceRecord& add(uint8_t bus, uint8_t device, uint8_t function, uint8_t epBus = 0) {
        PCIeDeviceRecord record;
        record.m_RpBus = bus;
        record.m_RpDevice = device;
        record.m_RpFunction = function;
        record.m_EpBus = epBus;
        registry.deviceList.push_back(record);
        return registry.deviceList.back();
    }
    PCIeDeviceRegistry& registry = getPCIeDeviceRegistry();
};

TEST_F(PCIeNamingTest, LongNames) {
    add(0, 28, 0, 1);
    add(0, 28, 0);
    add(0, 28, 4, 2);
    add(0, 29, 0, 0).m_EpBus = 0;
    PCIeDeviceRecord& same = add(3, 0, 0, 3);
    same.m_EpBus = 3;
    PCIeDeviceRecord& routed = add(0, 17, 0);
    routed.m_CycleRouter = 1;
    routed.m_RemappedDeviceId = 0x1234;
    PCIeDeviceRecord& vmd = add(0, 14, 0, 225);
    vmd.m_VmdRemapped = true;
    // An end point is appended only when its bus is neither 0 nor the root port's own bus, as rows
    // 1 and 4 show. Row 5, behind a cycle router, shows its remapped device id in place of a
    // location.
    const std::vector<std::string> expected = {
        "PCI Express Root Port(0:28:0) - NVMe Controller(1:0:0)",
        "PCI Express Root Port(0:28:0)",
        "Unknown device name(0:28:4) - Unknown End Point name(2:0:0)",
        "Unknown device name(0:29:0)",
        "Unknown device name(3:0:0)",
        "Unknown device name(0x1234)",
    };
    for (uint32_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(registry.getLongName(i, false), expected[i]) << i;
    }
    EXPECT_EQ(registry.getLongName(6, false), "Vexel VMD managed NVMe Controller(0:14:0)");
    // The flag picks the location shown for a VMD device: the end point's when true, the root
    // port's when false.
    EXPECT_EQ(registry.getLongName(6, true), "Vexel VMD managed NVMe Controller(225:0:0)");
}

TEST_F(PCIeNamingTest, IdentityColumns) {
    PCIeDeviceRecord& port = add(0, 28, 4, 2);
    port.m_EpBaseClass = 0x01;
    port.m_EpSubClass = 0x08;
    port.m_EpProgIf = 0x02;
    PCIeDeviceRecord& peg = add(0, 1, 0);
    peg.m_IsPeg = 1;
    peg.m_CycleRouter = 2;
    peg.m_RemapRootPort = 9;
    PCIeDeviceRecord& routed = add(0, 17, 0);
    routed.m_CycleRouter = 3;
    routed.m_EpBaseClass = 0xFF;
    routed.m_EpSubClass = 0xFF;
    routed.m_EpProgIf = 0xFF;
    EXPECT_EQ(registry.getRootPortBDFText(0), "0/28/4");
    // This record also has a cycle router, yet PEG takes precedence over the NVME mark.
    EXPECT_EQ(registry.getRootPortBDFText(1), "0/1/0(PEG)");
    EXPECT_EQ(registry.getRootPortBDFText(2), "0/17/0(NVME)");
    EXPECT_EQ(registry.getCycleRouterText(0), "N/A");
    EXPECT_EQ(registry.getCycleRouterText(1), "2:9");
    EXPECT_EQ(registry.getCycleRouterText(2), "N/A");  // no root-port number
    EXPECT_EQ(registry.getDeviceClassText(0), "1/8/2");
    // Three ff bytes still print as a class while the revision is 0.
    EXPECT_EQ(registry.getDeviceClassText(2), "ff/ff/ff");
    // A class dword of all ones (no end point answers) is no class.
    routed.m_EpRevisionId = 0xFF;
    EXPECT_EQ(registry.getDeviceClassText(2), "N/A");
    EXPECT_EQ(yesNoText(true), "Yes");
    EXPECT_EQ(yesNoText(false), "No");
}

}  // namespace
