// PCIe topology discovery and the capabilities of root ports and end points, on a small
// machine: a host bridge with its ECAM window, two root ports (one with an NVMe end point,
// one empty), a GbE function, and variants for PEG ports, cycle routers and VMD.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/platform/link/link_state_common.h"
#include "plugins/platform/link/ltr_decoding.h"
#include "plugins/platform/link/pcie_ltr_report.h"
#include "plugins/platform/link/pci_test_hardware.h"
#include "plugins/platform/link/pcie_test_machine.h"
#include "support/test_support.h"

// The tests live in pwr::test::pcie rather than importing it, so that its names stay out of the
// other sources compiled in the same batch.
namespace pwr::test::pcie {

namespace {

using pwr::test::PciTestHardware;

// Arguments 0, 31, 6 name the GbE function's bus, device and function; 0x1A8 and 16 are the link
// state register offset and bit that PEG ports take in place of the usual ones. The PEG list goes
// in by address, and a defaulted or braced list lives only until the full expression with this
// call ends, so the pointer must not be used later.
bool discover(LinkStateCommon& links, const std::vector<std::string>& peg = {}, const std::string& vmd = "") {
    return links.setupPCIeDevices(0, 31, 6, &peg, 0x1A8, 16, vmd);
}

// Returns the first record with this device and function. Bus and cycle router are not compared,
// so of several records sharing a location, such as drives behind one controller, only the first
// is found. The pointer refers into the caller's vector and is valid only while that vector is
// unchanged; no match gives nullptr.
const PCIeDeviceRecord* find(const std::vector<PCIeDeviceRecord>& records, unsigned device,
                             unsigned function) {
    for (const PCIeDeviceRecord& record : records) {
        if (record.m_RpDevice == device && record.m_RpFunction == function) {
            return &record;
        }
    }
    return nullptr;
}

// Indexes into m_Devices here rely on the order of the scan: 0 is 0:28.0, 1 is 0:28.4 and 2 is
// 0:31.0. A port added to the demo machine at a lower device number would shift all three.
TEST(LinkStateCommonTest, TheDemoTopologyAndItsCapabilities) {
    PciTestHardware hw;
    demoLikeMachine(hw);
    LinkStateCommon links;
    ASSERT_TRUE(discover(links));
    EXPECT_EQ(links.m_EcamBase, PciTestHardware::kEcamBase);
    EXPECT_EQ(links.m_EcamBusCount, 256u);
    // 0:31.0 is one of the platform's functions, kept until the plug-in drops invalid records.
    ASSERT_EQ(links.m_Devices.size(), 3u);
    // The function at 0:31.6 goes into its own list and is not counted among the three records
    // above.
    ASSERT_EQ(links.m_GbeDevices.size(), 1u);
    EXPECT_EQ(links.m_GbeDevices[0].m_RpFunction, 6);
    EXPECT_EQ(links.m_StringMap.size(), 1u);

    const PCIeDeviceRecord& port = links.m_Devices[0];
    EXPECT_EQ(port.m_RpDevice, 28);
    EXPECT_FALSE(port.m_Invalid);
    EXPECT_EQ(port.m_RpCapStructOffset, 0x40u);
    // This offset and bit 19 are what an ordinary root port gets; a PEG port gets the offset and
    // bit that discover() passes in instead.
    EXPECT_EQ(port.m_RpPCIeLpmStateRegOffset, 0x328u);
    EXPECT_EQ(port.m_RpLinkStateBit, 19u);
    EXPECT_EQ(port.m_RpLtrRegOffset, 0xE4u);
    EXPECT_EQ(port.m_RpPciConfigAddr, PciTestHardware::config(0, 28, 0));
    // Gathering the flags into one vector makes a failure print the whole set at once. In this
    // order the expected 1s run through the eleventh entry, m_RpAspmL12Cap; then the two PCI-PM
    // enables are 0 and the two ASPM enables 1, so the port supports all four substates but has
    // only the ASPM pair switched on.
    const uint8_t rpFlags[] = {port.m_RpCapL0s,       port.m_RpCapL1,          port.m_RpL0sEnabled,
                               port.m_RpL1Enabled,    port.m_RpLtrCap,         port.m_RpLtrEnabled,
                               port.m_RpL1SubStCap,   port.m_RpPmL11Cap,       port.m_RpPmL12Cap,
                               port.m_RpAspmL11Cap,   port.m_RpAspmL12Cap,     port.m_RpPmL11Enabled,
                               port.m_RpPmL12Enabled, port.m_RpAspmL11Enabled, port.m_RpAspmL12Enabled};
    EXPECT_EQ(std::vector<uint8_t>(std::begin(rpFlags), std::end(rpFlags)),
              (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1}));
    EXPECT_TRUE(port.m_RpLtrRegValid);
    EXPECT_TRUE(port.m_RpL1SubStates);
    EXPECT_EQ(port.m_RpLtrRegBit4, 1u);
    EXPECT_EQ(port.m_LtrOverrideRead, 1);
    EXPECT_EQ(port.m_EpBus, 1);
    EXPECT_EQ(port.m_EpPciCfgSpace, PciTestHardware::config(1, 0, 0));
    EXPECT_EQ(port.m_EpCapStructOffset, 0x40u);
    // The end point supports and enables L1 but not L0s, while its root port has both. The
    // differing values would expose a mix-up between the two sides of the link.
    const uint8_t epFlags[] = {port.m_EpCapL0s,    port.m_EpCapL1,  port.m_EpL0Enabled,
                               port.m_EpL1Enabled, port.m_EpLtrCap, port.m_EpLtrEnabled};
    EXPECT_EQ(std::vector<uint8_t>(std::begin(epFlags), std::end(epFlags)),
              (std::vector<uint8_t>{0, 1, 0, 1, 1, 1}));
    // In the PCIe latency format bits 9:0 hold the value and bits 12:10 the scale. 0x1003 is value
    // 3 with scale 4, which is 3 * 1,048,576 ns, or about 3.1 ms.
    EXPECT_EQ(port.m_EpMaxSnoopLatency, 0x1003);
    EXPECT_EQ(port.m_EpMaxNoSnoopLatency, 0x1003);
    EXPECT_TRUE(port.m_EpL1SubStates);
    // Base class 0x01, subclass 0x08 and interface 0x02 together are the standard class code of an
    // NVMe controller.
    EXPECT_EQ(port.m_EpBaseClass, 0x01);
    EXPECT_EQ(port.m_EpSubClass, 0x08);
    EXPECT_EQ(port.m_EpProgIf, 0x02);

    // No end point behind 0:28.4: configuration reads of bus 2 give all ones.
    const PCIeDeviceRecord& empty = links.m_Devices[1];
    EXPECT_EQ(empty.m_RpFunction, 4);
    EXPECT_EQ(empty.m_EpBus, 2);
    // An empty slot still yields a record with a bus number, so its end point fields must be read
    // with care: the capability offset is 0, yet the L0s flag is 1. The class is 0xFF here, unlike
    // the 0xFFFF kept when a present end point loses its class register. The LTR fields hold 2,
    // meaning unknown.
    EXPECT_EQ(empty.m_EpCapStructOffset, 0u);
    EXPECT_EQ(empty.m_EpCapL0s, 1);
    EXPECT_EQ(empty.m_EpBaseClass, 0xFF);
    EXPECT_EQ(empty.m_EpLtrCap, 2);
    EXPECT_EQ(empty.m_EpLtrEnabled, 2);
    EXPECT_FALSE(empty.m_EpL1SubStates);

    // 0:31.0 has no PCI Express capability.
    EXPECT_TRUE(links.m_Devices[2].m_Invalid);
}

// Decodes the base register at 0x60 and its fallback at 0x50, one machine per case, and then
// checks the messages of a full discovery on a foreign host bridge.
TEST(LinkStateCommonTest, RootBridgeInformation) {
    // at60 is a 64-bit register, written below as two dwords, while at50 is 32 bits wide. result,
    // base and buses are what the call must return and leave in the object; a failed call leaves
    // base and count at 0.
    struct Case {
        const char* name;
        uint32_t vendor;
        uint64_t at60;
        uint64_t at50;
        bool result;
        uint64_t base;
        uint32_t buses;
    };
    // Bit 0 of the value at 0x60 enables it, and bits 2:1 give the window size. 0x3C4000003 has 01
    // there, so 128 buses from 0x3C4000000; 0xC0000005 has 10, so 64 buses. 0xC0000000 lacks bit
    // 0, so 0x50 is used instead, where 0xE000000D gives 64 buses at 0xE0000000. The fallback is
    // accepted even without its own bit 0, but then the bus count stays 0.
    const Case cases[] = {
        {"foreign host bridge", kForeignVendor, 0xC0000001, 0, false, 0, 0},
        {"128 buses", kVendor, 0x3C4000003ull, 0x1234, true, 0x3C4000000ull, 128},
        {"64 buses", kVendor, 0xC0000005, 0, true, 0xC0000000, 64},
        {"fallback without its bit 0", kVendor, 0, 0xE0000010, true, 0xE0000000, 0},
        {"fallback of 64 buses", kVendor, 0xC0000000, 0xE000000D, true, 0xE0000000, 64},
        {"no base at all", kVendor, 0, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        PciTestHardware hw;
        // The first configuration dword holds the vendor id in its low half and the device id in
        // its high half, so only the vendor varies between the cases.
        hw.setConfig(0, 0, 0, 0, c.vendor | 0x46600000);
        hw.setConfig(0, 0, 0, 0x60, static_cast<uint32_t>(c.at60));
        // The upper half matters for the 128-bus case, whose base lies above 4 GB: 0x3C4000003 is
        // split into 0xC4000003 at 0x60 and 0x3 here.
        hw.setConfig(0, 0, 0, 0x64, static_cast<uint32_t>(c.at60 >> 32));
        hw.setConfig(0, 0, 0, 0x50, static_cast<uint32_t>(c.at50));
        LinkStateCommon links;
        pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_INFO);
        EXPECT_EQ(links.getRootBridgeInformation(), c.result) << c.name;
        EXPECT_EQ(links.m_EcamBase, c.base) << c.name;
        EXPECT_EQ(links.m_EcamBusCount, c.buses) << c.name;
    }
    PciTestHardware hw;
    hw.setConfig(0, 0, 0, 0, 0x4660u << 16 | kForeignVendor);
    LinkStateCommon links;
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_INFO);
    EXPECT_FALSE(discover(links));
    // Both captured streams are joined, so the checks hold whichever of the two a message is
    // written to.
    const std::string log = env.errors().text() + env.debug().text();
    EXPECT_NE(
        log.find(
            "INFO: VendorID of found Memory Controller is not Vexel, can't get more info, returning false\n"),
        std::string::npos);
    EXPECT_NE(log.find("WARNING: Error getting the Root Bridge Information\n"), std::string::npos);
}

// A host bridge word that reads all ones is no id and no base: the ports cannot be found, and
// that is said once at the default verbosity, never a base read from all ones.
TEST(LinkStateCommonTest, AHostBridgeWordReadingAllOnesIsSaidAndFindsNoPorts) {
    struct Case {
        const char* name;
        uint32_t ids;
        uint32_t at60;
        uint32_t at50;
        std::string said;
    };
    const std::string base = "ERROR: pcie-ltr: The base address register of the PCIe configuration space (PCI 0:0.0 ";
    const std::string nothing = ": it locates nothing, and nothing is read or written at an offset from it; the PCIe "
                                "ports cannot be found and are left out\n";
    // The register named in the message is the one that decided the outcome. All ones at 0x60 is
    // not rescued by the valid 0xE0000001 at 0x50, and neither is 0x1, which is enabled but has
    // base 0. Only when 0x60 reads 0 is 0x50 consulted, and all ones there is reported under 0x50.
    // With both at 0 the message names 0x60.
    const Case cases[] = {
        {"ids", 0xFFFFFFFF, 0xC0000001, 0,
         "ERROR: pcie-ltr: The vendor and device id register of the host bridge 0:0:0 reads all ones (no reading); "
         "the PCIe ports cannot be found and are left out\n"},
        {"base", kVendor | 0x46600000, 0xFFFFFFFF, 0xE0000001, base + "offset 0x60) reads all ones (no reading)" + nothing},
        {"fallback base", kVendor | 0x46600000, 0, 0xFFFFFFFF, base + "offset 0x50) reads all ones (no reading)" + nothing},
        // A base enabled at address 0, or one that is 0 at both places, locates nothing either.
        {"base at 0", kVendor | 0x46600000, 0x1, 0xE0000001, base + "offset 0x60) reads 0x1" + nothing},
        {"both bases 0", kVendor | 0x46600000, 0, 0, base + "offset 0x60) reads 0x0" + nothing},
    };
    for (const Case& c : cases) {
        PciTestHardware hw;
        hw.setConfig(0, 0, 0, 0, c.ids);
        hw.setConfig(0, 0, 0, 0x60, c.at60);
        hw.setConfig(0, 0, 0, 0x50, c.at50);
        pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_ERROR);
        LinkStateCommon links;
        // The feature name becomes the prefix of the message, as in "ERROR: pcie-ltr: ...".
        links.m_LinkFeature = "pcie-ltr";
        EXPECT_FALSE(links.getRootBridgeInformation()) << c.name;
        // The second call on the same object must fail again without repeating the message. The
        // check below compares the entire error text, so a second copy would break it.
        EXPECT_FALSE(links.getRootBridgeInformation()) << c.name;
        EXPECT_EQ(env.errors().text(), c.said) << c.name;
    }
}

TEST(LinkStateCommonTest, TheBusScanProbesFunctionsAsTheHeaderTypeSays) {
    PciTestHardware hw;
    demoLikeMachine(hw);
    // Device 5: function 0 absent, function 3 present; device 6 single-function with a
    // function 2 that is not probed; a foreign device 7 and a dummy VMD function 8.
    addRootPort(hw, 5, 3, 3);
    addRootPort(hw, 6, 0, 4);
    // The header type is the third byte of this dword. 0x00010000 makes it 0x01, a bridge with the
    // multi-function bit (0x80) clear, so the port added at function 2 below must not show up.
    hw.setConfig(0, 6, 0, 0x0C, 0x00010000);
    addRootPort(hw, 6, 2, 5);
    hw.setConfig(0, 7, 0, 0, 0x1234u << 16 | kForeignVendor);
    hw.setConfig(0, 8, 0, 0, ids(DUMMY_VMD_DEVICE_ID));
    // The GbE location answering a device id of all ones is kept nowhere.
    hw.setConfig(0, 31, 6, 0x00, 0xFFFF1AB2);
    LinkStateCommon links;
    ASSERT_TRUE(discover(links));
    std::vector<std::string> found;
    for (const PCIeDeviceRecord& record : links.m_Devices) {
        found.push_back(std::to_string(record.m_RpDevice) + "." + std::to_string(record.m_RpFunction));
    }
    // Records follow ascending device and function numbers. The foreign 7.0 and the dummy 8.0 are
    // missing, while 31.0 stays although it is marked invalid.
    EXPECT_EQ(found, (std::vector<std::string>{"5.3", "6.0", "28.0", "28.4", "31.0"}));
    EXPECT_TRUE(links.m_GbeDevices.empty());
}

// The host bridge and its base are good here, so discovery gets past the root bridge step and
// fails only because the scan finds nothing.
TEST(LinkStateCommonTest, NoDeviceIsAWarningAndANoteForTheUser) {
    PciTestHardware hw;
    hw.setConfig(0, 0, 0, 0x00, ids(0x4660));
    hw.setConfig(0, 0, 0, 0x60, 0xC0000001);
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_ERROR);
    LinkStateCommon links;
    EXPECT_FALSE(discover(links));
    const std::string log = env.errors().text() + env.debug().text();
    // This warning comes through although the verbosity is ERROR, whereas the ordinary "Device
    // list is empty" warning below is filtered out.
    EXPECT_NE(log.find("WARNING: No PCIe devices found on this system\n"), std::string::npos);
    EXPECT_EQ(log.find("WARNING: Device list is empty"), std::string::npos);  // verbosity ERROR
    // The queue must hold exactly this one message, and without the line break that the log text
    // carries.
    EXPECT_EQ(
        std::vector<std::string>(env.env().getQueuedMessages().begin(), env.env().getQueuedMessages().end()),
        (std::vector<std::string>{"WARNING: No PCIe devices found on this system"}));
}

TEST(LinkStateCommonTest, PegPortsTakeTheConfiguredLinkStateRegisterAndSkipOverrides) {
    PciTestHardware hw;
    demoLikeMachine(hw);
    addRootPort(hw, 1, 0, 6);
    // Both ports get the same override registers, so the differing results below come from the PEG
    // handling alone.
    hw.setConfig(0, 1, 0, 0x400, 0x80008123);
    hw.setConfig(0, 1, 0, 0x404, 0x9);
    hw.setConfig(0, 28, 0, 0x400, 0x80008123);
    hw.setConfig(0, 28, 0, 0x404, 0x9);
    LinkStateCommon links;
    // Both entries name port 0:1.0: one is plain decimal, the other has a hexadecimal device and a
    // fourth field. The record must end up with the 0x48 of that fourth field as its MMIO offset.
    ASSERT_TRUE(discover(links, {"0:1:0", "0:0x1:0:0x48"}));
    const PCIeDeviceRecord* peg = find(links.m_Devices, 1, 0);
    ASSERT_NE(peg, nullptr);
    EXPECT_EQ(peg->m_IsPeg, 1);
    EXPECT_EQ(peg->m_PegMmioOffset, 0x48u);
    EXPECT_EQ(peg->m_RpPCIeLpmStateRegOffset, 0x1A8u);
    EXPECT_EQ(peg->m_RpLinkStateBit, 16u);
    EXPECT_EQ(peg->m_RpLtrRegOffset, 0u);
    EXPECT_FALSE(peg->m_RpLtrRegValid);
    EXPECT_EQ(peg->m_RpLtrRegBit4, 0u);
    EXPECT_EQ(peg->m_LtrOverrideRead, 0);
    EXPECT_EQ(peg->m_SnpLatOverrideValue, 0);
    EXPECT_EQ(peg->m_SnpOverrideReq, 0);

    const PCIeDeviceRecord* port = find(links.m_Devices, 28, 0);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->m_IsPeg, 0);
    EXPECT_EQ(port->m_LtrOverrideRead, 1);
    // The dword 0x80008123 splits into snoop (low) and no-snoop (high) halves. In 0x8123 bit 15 is
    // the requirement flag and the rest leaves the value 0x123; in 0x8000 only the requirement
    // flag is set, so the value is 0. The 0x9 at 0x404 sets both snoop enables and neither
    // no-snoop one.
    EXPECT_EQ(port->m_SnpLatOverrideValue, 0x123);
    EXPECT_EQ(port->m_SnpOverrideEna, 1);
    EXPECT_EQ(port->m_SnpOverrideForceEna, 1);
    EXPECT_EQ(port->m_SnpOverrideReq, 1);
    EXPECT_EQ(port->m_NSnpLatOverrideValue, 0);
    EXPECT_EQ(port->m_NSnpOverrideEna, 0);
    EXPECT_EQ(port->m_NSnpOverrideForceEna, 0);
    EXPECT_EQ(port->m_NSnpOverrideReq, 1);
}

// Override registers that read all ones (a port behind a VMD remap) hold no override: the
// port keeps no override setting and, without its own latency, asks for none.
TEST(LinkStateCommonTest, OverrideRegistersReadingAllOnesHoldNoOverride) {
    PciTestHardware hw;
    demoLikeMachine(hw);
    hw.setConfig(0, 28, 0, 0x400, 0xFFFFFFFF);
    hw.setConfig(0, 28, 0, 0x404, 0xFFFFFFFF);
    LinkStateCommon links;
    ASSERT_TRUE(discover(links));
    const PCIeDeviceRecord* port = find(links.m_Devices, 28, 0);
    ASSERT_NE(port, nullptr);
    // A port whose override registers are readable has 1 here, so this field separates "no
    // override known" from an override whose fields all happen to be 0.
    EXPECT_EQ(port->m_LtrOverrideRead, 0);
    const uint8_t flags[] = {port->m_SnpOverrideEna,      port->m_NSnpOverrideEna, port->m_SnpOverrideForceEna,
                             port->m_NSnpOverrideForceEna, port->m_SnpOverrideReq,  port->m_NSnpOverrideReq};
    EXPECT_EQ(std::vector<uint8_t>(std::begin(flags), std::end(flags)), std::vector<uint8_t>(6, 0));
    EXPECT_EQ(port->m_SnpLatOverrideValue, 0);
    EXPECT_EQ(port->m_NSnpLatOverrideValue, 0);
    uint64_t latency[2];
    // Checks the consumer of the record as well: both latencies worked out from it must come back
    // as no requirement, so the lost registers leave no trace in the result.
    pcieLatencies(*port, 0x84018402, 0, latency);
    EXPECT_EQ(latency[0], kNoLtrRequirement);
    EXPECT_EQ(latency[1], kNoLtrRequirement);
}

// LTR support and enable are tri-states: 1 for yes, 0 for no and 2 for a register that gave no
// reading.
TEST(LinkStateCommonTest, LtrTriStatesOfTheRootPort) {
    struct Case {
        const char* name;
        uint32_t header;
        uint32_t capabilities2;
        uint32_t control2;
        uint8_t cap;
        uint8_t enabled;
    };
    // The third hex digit group of the header carries the capability version: 0x0042 is version 2,
    // 0x0041 version 1. Version 1 gives 0 for both fields even though bits 0x800 (supported) and
    // 0x400 (enabled) are set. An unsupported port gives 0 for enabled whatever its control
    // register says, but if support is merely unknown the control register is still read, so the
    // fourth case gives 2 and 0.
    const Case cases[] = {
        {"supported and enabled", 0x00420010, 0x800, 0x400, 1, 1},
        {"unsupported: enabled not read", 0x00420010, 0x0, 0x400, 0, 0},
        {"capabilities 2 all ones", 0x00420010, 0xFFFFFFFF, 0xFFFFFFFF, 2, 2},
        {"capabilities 2 all ones, control readable", 0x00420010, 0xFFFFFFFF, 0x0, 2, 0},
        {"version 1", 0x00410010, 0x800, 0x400, 0, 0},
    };
    for (const Case& c : cases) {
        PciTestHardware hw;
        demoLikeMachine(hw);
        hw.setConfig(0, 28, 0, 0x40, c.header);
        // The capability starts at 0x40, and its second device capabilities and control registers
        // lie at 0x24 and 0x28 from there, hence 0x64 and 0x68.
        hw.setConfig(0, 28, 0, 0x64, c.capabilities2);
        hw.setConfig(0, 28, 0, 0x68, c.control2);
        LinkStateCommon links;
        ASSERT_TRUE(discover(links)) << c.name;
        EXPECT_EQ(links.m_Devices[0].m_RpLtrCap, c.cap) << c.name;
        EXPECT_EQ(links.m_Devices[0].m_RpLtrEnabled, c.enabled) << c.name;
    }
}

// A RAID-class controller with NVMe drives behind cycle routers 0 and 2.
TEST(LinkStateCommonTest, RemappedNvmeDrivesBehindCycleRouters) {
    PciTestHardware hw;
    demoLikeMachine(hw);
    hw.setConfig(0, 17, 0, 0x00, ids(0x282A));
    // The top bytes 0x01 and 0x04 are mass storage and RAID, the class the remapping controller
    // must have.
    hw.setConfig(0, 17, 0, 0x08, 0x01040001);
    // The low bits of a base address register are flags, not address. 0xFE10000C therefore gives
    // the base 0xFE100000, and the vendor capability is read at 0xA4 from it, the address set on
    // the next line.
    hw.setConfig(0, 17, 0, 0x24, 0xFE10000C);
    hw.dwords[0xFE1000A4] = 1;
    // Bit 9 set here is what the records report as m_RemapRootPort 9.
    hw.setConfig(0, 17, 0, 0x300, 1u << 9);
    const uint64_t controller = PciTestHardware::config(0, 17, 0);
    hw.selectorAddress = controller + 0xFC0;
    // What this address reads depends on the router last written to the selector: 0 gives device
    // id 0x0A54, 1 gives 0xFFFF for no drive and 2 gives 0x0A55. Reading before selecting would
    // return another router's data.
    hw.selectedBy[0xE0000100 + (17u << 15)] = {0x0A540000, 0xFFFF0000, 0x0A550000};
    // A cycle router's configuration address moves by 0x100 and its capability is read at
    // 0x140 from there.
    hw.setConfig(0, 17, 0, 0x240, 0x00420010);
    // This is the link capabilities register, 0x0C into the capability. 0xC00 sets both ASPM
    // support bits, which gives the m_RpCapL0s of 1 checked below.
    hw.setConfig(0, 17, 0, 0x24C, 0xC00);
    LinkStateCommon links;
    ASSERT_TRUE(discover(links));
    std::vector<std::pair<int, int>> routers;
    for (const PCIeDeviceRecord& record : links.m_Devices) {
        if (record.m_RpDevice == 17) {
            routers.emplace_back(record.m_CycleRouter, record.m_RemappedDeviceId);
            EXPECT_EQ(record.m_RpCapStructOffset, 0x40u);
            EXPECT_EQ(record.m_RpPciConfigAddr, controller + 0x100);
            EXPECT_EQ(record.m_RemapRootPort, 9);
            EXPECT_TRUE(record.m_NvmeRemapCapable);
            EXPECT_EQ(record.m_RpCapL0s, 1);
        }
    }
    // m_CycleRouter counts from 1, so routers 0 and 2 are stored as 1 and 3, and the empty router
    // 1 leaves no record.
    EXPECT_EQ(routers, (std::vector<std::pair<int, int>>{{1, 0x0A54}, {3, 0x0A55}}));
    // The drives' records come after those of the bus scan, although device 17 is below 28 and 31.
    EXPECT_EQ(links.m_Devices.back().m_CycleRouter, 3);
    // There is one entry for the controller, not one for each drive.
    ASSERT_EQ(links.m_RemappedDevices.size(), 1u);
    // Routers 0, 1 and 2 probed; then each record selects its own before its capabilities; the
    // selection found (0) is put back when the set-up ends.
    std::vector<uint32_t> selected;
    for (const auto& [address, value] : hw.writes) {
        EXPECT_EQ(address, controller + 0xFC0);
        selected.push_back(value);
    }
    EXPECT_EQ(selected, (std::vector<uint32_t>{0, 1, 2, 0, 2, 0}));
}

TEST(LinkStateCommonTest, AnUnreadableVendorCapabilityInvalidatesTheController) {
    PciTestHardware hw;
    demoLikeMachine(hw);
    hw.setConfig(0, 17, 0, 0x00, ids(0x282A));
    hw.setConfig(0, 17, 0, 0x08, 0x01040000);
    hw.setConfig(0, 17, 0, 0x24, 0xFE100000);
    // This is the vendor capability in the controller's memory window; all ones there means no
    // reading, so it must not be taken as every remap bit being set.
    hw.dwords[0xFE1000A4] = 0xFFFFFFFF;
    LinkStateCommon links;
    ASSERT_TRUE(discover(links));
    const PCIeDeviceRecord* controller = find(links.m_Devices, 17, 0);
    ASSERT_NE(controller, nullptr);
    EXPECT_TRUE(controller->m_Invalid);
}

TEST(LinkStateCommonTest, AFailedCycleRouterSelectionInvalidatesTheController) {
    PciTestHardware hw;
    demoLikeMachine(hw);
    hw.setConfig(0, 17, 0, 0x00, ids(0x282A));
    hw.setConfig(0, 17, 0, 0x08, 0x01040000);
    hw.setConfig(0, 17, 0, 0x24, 0xFE100000);
    // With a readable vendor capability the set-up goes on to select a cycle router, which is
    // where the failing write strikes.
    hw.dwords[0xFE1000A4] = 1;
    hw.failWrites = true;
    LinkStateCommon links;
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    // The return value is not checked; the warning and the invalid mark are what this test is
    // about.
    discover(links);
    EXPECT_NE((env.errors().text() + env.debug().text())
                  .find("WARNING: MMIO write failed while writing to the cycle router"),
              std::string::npos);
    EXPECT_TRUE(find(links.m_Devices, 17, 0)->m_Invalid);
}

// A VMD controller at 0:14.0 whose window holds buses 224 on: two root ports behind it, the
// second with its end point on bus 225.
TEST(LinkStateCommonTest, FunctionsBehindAVmdController) {
    PciTestHardware hw;
    demoLikeMachine(hw);
    addVmdController(hw);
    LinkStateCommon links;
    // The message about the disk query is logged at debug level, so a lower verbosity would hide
    // it. Discovery must go on and succeed without that query.
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_DEBUG);
    ASSERT_TRUE(discover(links, {}, "10:14:0"));
    EXPECT_NE(env.debug().text().find("DEBUG: The disk query is not available on this system: powershell "
                                      "-ExecutionPolicy Bypass Get-Disk > NUL 2>&1\n"),
              std::string::npos);
    // The controller itself gets no record; the functions found behind it stand in its place.
    EXPECT_EQ(find(links.m_Devices, 14, 0), nullptr);
    std::vector<std::string> vmd;
    for (const PCIeDeviceRecord& record : links.m_Devices) {
        if (record.m_VmdRemapped) {
            vmd.push_back(std::to_string(record.m_RpDevice) + "." + std::to_string(record.m_RpFunction));
            EXPECT_EQ(record.m_VmdCfgBar, kVmdWindow);
            EXPECT_EQ(record.m_PmCapOffset, 0x80u);
            EXPECT_EQ(record.m_VmdCtlPciConfigAddr, PciTestHardware::config(0, 14, 0));
        }
    }
    EXPECT_EQ(vmd, (std::vector<std::string>{"2.0", "2.2"}));
    const PCIeDeviceRecord& port = links.m_Devices.back();
    // The window starts at bus 224, so addresses count buses from there. Device 2, function 2 on
    // the first bus is at (2 << 15) + (2 << 12) = 0x12000, and bus 225 is one bus further, 1 << 20
    // = 0x100000, where the end point is expected below.
    EXPECT_EQ(port.m_RpPciConfigAddr, kVmdWindow + (2u << 15 | 2u << 12));
    EXPECT_EQ(port.m_EpBus, 225);
    EXPECT_EQ(port.m_EpPciCfgSpace, kVmdWindow + 0x100000);
    EXPECT_EQ(port.m_EpCapStructOffset, 0x40u);
    EXPECT_EQ(port.m_EpCapL1, 1);
    EXPECT_EQ(port.m_EpBaseClass, 0x01);
    EXPECT_EQ(port.m_RpCapL0s, 1);
}

// The text form of a record, to compare every number of it.
std::string recordText(const PCIeDeviceRecord& record) {
    std::ostringstream text;
    writePCIeDeviceRecord(record, text);
    return text.str();
}

// A configuration word that reads all ones at discovery is no reading: what it describes is
// left out (2 for a flag, 0xFFFF for a class byte, the override or the whole port), never read
// as set bits; its loss is said once at the default verbosity; the other port keeps every
// number of the undamaged machine.
TEST(LinkStateCommonTest, AConfigurationWordReadingAllOnesLeavesOutWhatItDescribes) {
    using Fields = std::vector<int>;
    // Each of these selectors picks the fields that one group of registers feeds, and the expected
    // lists below follow the same order. The elements are int because class fields may hold
    // 0xFFFF, which does not fit a byte.
    const auto rpLtr = [](const PCIeDeviceRecord& r) { return Fields{r.m_RpLtrCap, r.m_RpLtrEnabled}; };
    const auto rpSubstates = [](const PCIeDeviceRecord& r) {
        return Fields{r.m_RpL1SubStates,  r.m_RpL1SubStCap,   r.m_RpPmL11Cap,       r.m_RpPmL12Cap,
                      r.m_RpAspmL11Cap,   r.m_RpAspmL12Cap,   r.m_RpPmL11Enabled,   r.m_RpPmL12Enabled,
                      r.m_RpAspmL11Enabled, r.m_RpAspmL12Enabled};
    };
    const auto epSubstates = [](const PCIeDeviceRecord& r) {
        return Fields{r.m_EpL1SubStates,  r.m_EpL1SubStCap,   r.m_EpPmL11Cap,       r.m_EpPmL12Cap,
                      r.m_EpAspmL11Cap,   r.m_EpAspmL12Cap,   r.m_EpPmL11Enabled,   r.m_EpPmL12Enabled,
                      r.m_EpAspmL11Enabled, r.m_EpAspmL12Enabled};
    };
    const auto epLink = [](const PCIeDeviceRecord& r) {
        return Fields{r.m_EpCapL0s, r.m_EpCapL1, r.m_EpL0Enabled, r.m_EpL1Enabled, r.m_EpLtrCap, r.m_EpLtrEnabled};
    };
    const auto epClass = [](const PCIeDeviceRecord& r) {
        return Fields{r.m_EpRevisionId, r.m_EpProgIf, r.m_EpSubClass, r.m_EpBaseClass};
    };
    const auto overrides = [](const PCIeDeviceRecord& r) {
        return Fields{r.m_LtrOverrideRead, r.m_SnpOverrideEna, r.m_NSnpOverrideEna, r.m_SnpOverrideReq};
    };
    // bus picks the side to damage: 0 is the port 0:28.0, 1 its end point 1:0.0. offset is the
    // single dword set to all ones, and said is the beginning of the expected message without its
    // prefix.
    struct Case {
        uint32_t bus;
        uint32_t offset;
        std::function<Fields(const PCIeDeviceRecord&)> fields;
        Fields expected;
        const char* said;
    };
    // Only what the lost register describes may change. With 0x204 gone the five substate
    // capabilities become 2, while the enables keep the 0, 0, 1, 1 of the intact port; with 0x208
    // gone it is the reverse. Losing the list itself at 0x100 costs both groups. An end point
    // whose capability list at 0x34 is lost has its link flags at 0, not 2, and only its LTR
    // fields unknown.
    const Case cases[] = {
        {0, 0x64, rpLtr, {2, 1}, "The device capabilities 2 register of the PCIe port 0:28:0 reads all ones"},
        {0, 0x68, rpLtr, {1, 2}, "The device control 2 register of the PCIe port 0:28:0 reads all ones"},
        {0, 0x100, rpSubstates, {1, 2, 2, 2, 2, 2, 2, 2, 2, 2},
         "The extended capability list of the PCIe port 0:28:0 reads all ones (no reading); its L1 substates are "
         "left out"},
        {0, 0x204, rpSubstates, {1, 2, 2, 2, 2, 2, 0, 0, 1, 1},
         "The L1 PM substates capability register of the PCIe port 0:28:0 reads all ones"},
        {0, 0x208, rpSubstates, {1, 1, 1, 1, 1, 1, 2, 2, 2, 2},
         "The L1 PM substates control register of the PCIe port 0:28:0 reads all ones"},
        {0, 0x400, overrides, {0, 0, 0, 0},
         "The LTR override latency register of the PCIe port 0:28:0 reads all ones (no reading); its LTR override "
         "is left out"},
        {1, 0x34, epLink, {0, 0, 0, 0, 2, 2},
         "The capability list of the end point 1:0:0 behind the PCIe port 0:28:0 reads all ones"},
        {1, 0x4C, epLink, {2, 2, 0, 1, 1, 1},
         "The link capabilities register of the end point 1:0:0 behind the PCIe port 0:28:0 reads all ones"},
        {1, 0x50, epLink, {0, 1, 2, 2, 1, 1},
         "The link control register of the end point 1:0:0 behind the PCIe port 0:28:0 reads all ones"},
        {1, 0x64, epLink, {0, 1, 0, 1, 2, 1},
         "The device capabilities 2 register of the end point 1:0:0 behind the PCIe port 0:28:0 reads all ones"},
        {1, 0x200, epSubstates, {1, 2, 2, 2, 2, 2, 2, 2, 2, 2},
         "The extended capability list of the end point 1:0:0 behind the PCIe port 0:28:0 reads all ones"},
        {1, 0x08, epClass, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
         "The class code register of the end point 1:0:0 behind the PCIe port 0:28:0 reads all ones (no reading); "
         "its device class is left out"},
    };
    // The text of 0:28.4 on an intact machine is the baseline for every case. It is copied out as
    // a string because the records go away with the machine at the end of the inner block.
    std::string undamagedOther;
    {
        PciTestHardware hw;
        demoLikeMachine(hw);
        LinkStateCommon links;
        ASSERT_TRUE(discover(links));
        undamagedOther = recordText(*find(links.m_Devices, 28, 4));
    }
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.bus) + "+0x" + std::to_string(c.offset);
        PciTestHardware hw;
        demoLikeMachine(hw);
        hw.setConfig(c.bus, c.bus == 0 ? 28 : 0, 0, c.offset, 0xFFFFFFFF);
        pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_ERROR);
        LinkStateCommon links;
        links.m_LinkFeature = "pcie-ltr";
        ASSERT_TRUE(discover(links)) << name;
        const PCIeDeviceRecord* port = find(links.m_Devices, 28, 0);
        ASSERT_NE(port, nullptr) << name;
        // Losing one register must not cost the whole port.
        EXPECT_FALSE(port->m_Invalid) << name;
        EXPECT_EQ(c.fields(*port), c.expected) << name;
        EXPECT_EQ(recordText(*find(links.m_Devices, 28, 4)), undamagedOther) << name;
        const std::string errors = env.errors().text();
        const std::string said = std::string("ERROR: pcie-ltr: ") + c.said;
        const std::size_t at = errors.find(said);
        EXPECT_NE(at, std::string::npos) << name << "\n" << errors;
        // Exactly one line may be written, so a lost word must not set off further messages from
        // the steps that depend on it.
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << name << "\n" << errors;
    }
}

// A function whose ids read all ones while its class reads is there but unreadable: it is left
// out and said; an absent function (all ones everywhere) is skipped in silence.
TEST(LinkStateCommonTest, AFunctionWhoseIdsReadAllOnesIsLeftOutAndSaid) {
    for (const bool absent : {false, true}) {
        PciTestHardware hw;
        demoLikeMachine(hw);
        hw.setConfig(0, 28, 0, 0x00, 0xFFFFFFFF);
        if (absent) {
            // A dword with no entry reads all ones, so removing every entry of the function makes
            // it absent. The range stops before function 1, which leaves 0:28.4 in place.
            hw.dwords.erase(PciTestHardware::config(0, 28, 0) + 0x08);
            for (auto it = hw.dwords.begin(); it != hw.dwords.end();) {
                // erase() returns the next entry, so the loop carries on from there and never
                // steps from an iterator it has just removed.
                it = it->first >= PciTestHardware::config(0, 28, 0) && it->first < PciTestHardware::config(0, 28, 1)
                         ? hw.dwords.erase(it)
                         : std::next(it);
            }
        }
        pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_ERROR);
        LinkStateCommon links;
        links.m_LinkFeature = "pcie-lpm";
        ASSERT_TRUE(discover(links));
        EXPECT_EQ(find(links.m_Devices, 28, 0), nullptr);
        EXPECT_NE(find(links.m_Devices, 28, 4), nullptr);
        EXPECT_EQ(env.errors().text(),
                  absent ? ""
                         : "ERROR: pcie-lpm: The PCIe port 0:28:0 cannot be read (its vendor and device ids read all "
                           "ones); it is left out\n");
    }
}

// Naming a location as the VMD controller is not enough. Here the function at 0:14.0 is a plain
// root port, so it keeps its own record, whereas a real controller named by the same string has
// none.
TEST(LinkStateCommonTest, AControllerNamedButNotRaidClassIsAnOrdinaryFunction) {
    PciTestHardware hw;
    demoLikeMachine(hw);
    addRootPort(hw, 14, 0, 7);
    LinkStateCommon links;
    ASSERT_TRUE(discover(links, {}, "10:14:0"));
    EXPECT_NE(find(links.m_Devices, 14, 0), nullptr);
}

}  // namespace

}  // namespace pwr::test::pcie
