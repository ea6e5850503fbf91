// The demo machine's PCIe topology on the test PCI machine: a host bridge with its ECAM window,
// root ports 0:28.0 (an NVMe end point on bus 1) and 0:28.4 (nothing behind it), and the GbE
// function 0:31.6.
#pragma once
#include <cstdint>

#include "plugins/platform/link/link_state_common.h"

#include "plugins/platform/link/pci_test_hardware.h"

namespace pwr::test::pcie {

inline constexpr uint32_t kVendor = 0x1AB2;
// A made-up vendor id standing for any other maker's functions.
inline constexpr uint32_t kForeignVendor = 0x7E57;

inline uint32_t ids(uint32_t deviceId) {
    return deviceId << 16 | kVendor;
}

// A version-2 PCI Express capability at 0x40 with the ASPM bits of Link Capabilities and
// Link Control, LTR supported and enabled, and an extended list: LTR at 0x100 (when the
// latencies are given) then L1 PM Substates at 0x200.
inline void addPcieCapabilities(PciTestHardware& hw, uint32_t bus, uint32_t device, uint32_t function,
                         uint32_t linkCap, uint32_t linkControl, uint32_t maxLatencies) {
    hw.setConfig(bus, device, function, 0x34, 0x40);
    hw.setConfig(bus, device, function, 0x40, 0x00420010);
    hw.setConfig(bus, device, function, 0x4C, linkCap);
    hw.setConfig(bus, device, function, 0x50, linkControl);
    hw.setConfig(bus, device, function, 0x64, 0x800);
    hw.setConfig(bus, device, function, 0x68, 0x400);
    if (maxLatencies != 0) {
        hw.setConfig(bus, device, function, 0x100, 0x20010018);
        hw.setConfig(bus, device, function, 0x104, maxLatencies);
    } else {
        hw.setConfig(bus, device, function, 0x100, 0x20010001);
    }
    hw.setConfig(bus, device, function, 0x200, 0x0001001E);
    hw.setConfig(bus, device, function, 0x204, 0x1F);
    hw.setConfig(bus, device, function, 0x208, 0xC);
}

inline void addRootPort(PciTestHardware& hw, uint32_t device, uint32_t function, uint32_t secondaryBus) {
    hw.setConfig(0, device, function, 0x00, ids(0x7A38 + function));
    hw.setConfig(0, device, function, 0x08, 0x06040000);
    hw.setConfig(0, device, function, 0x0C, 0x00810000);
    hw.setConfig(0, device, function, 0x18, secondaryBus << 8);
    addPcieCapabilities(hw, 0, device, function, 0xC00, 0x3, 0);
    hw.setConfig(0, device, function, 0xE8, 0x10);
}

inline void demoLikeMachine(PciTestHardware& hw) {
    hw.setConfig(0, 0, 0, 0x00, ids(0x4660));
    hw.setConfig(0, 0, 0, 0x60, 0xC0000001);
    hw.setConfig(0, 0, 0, 0x64, 0);
    addRootPort(hw, 28, 0, 1);
    addRootPort(hw, 28, 4, 2);
    hw.setConfig(1, 0, 0, 0x00, ids(0x0A54));
    hw.setConfig(1, 0, 0, 0x08, 0x01080200);
    addPcieCapabilities(hw, 1, 0, 0, 0x800, 0x2, 0x10031003);
    hw.setConfig(0, 31, 0, 0x00, ids(0x7A06));
    hw.setConfig(0, 31, 0, 0x0C, 0x00800000);
    hw.setConfig(0, 31, 6, 0x00, ids(0x0DC7));
    hw.setConfig(0, 31, 6, 0x08, 0x02000000);
}

inline constexpr uint64_t kVmdWindow = 0xA0000000;

// A VMD controller at 0:14.0 (RAID class, power-management capability at 0x80) whose BAR0 is a
// configuration window for buses 224 on: root ports at 2.0 and 2.2 (a dummy function at 2.1),
// the second with an NVMe end point on bus 225.
inline void addVmdController(PciTestHardware& hw) {
    hw.windows.emplace_back(kVmdWindow, 32ull << 20);
    hw.setConfig(0, 14, 0, 0x00, ids(0x09A0));
    hw.setConfig(0, 14, 0, 0x08, 0x01040000);
    hw.setConfig(0, 14, 0, 0x10, static_cast<uint32_t>(kVmdWindow) | 0xC);
    hw.setConfig(0, 14, 0, 0x14, 0);
    hw.setConfig(0, 14, 0, 0x34, 0x80);
    hw.setConfig(0, 14, 0, 0x80, 0x0001);
    auto windowDword = [&](uint32_t device, uint32_t function, uint32_t offset, uint32_t value) {
        hw.dwords[kVmdWindow + (device << 15 | function << 12) + offset] = value;
    };
    windowDword(0, 0, 0, ids(0x09A1));
    windowDword(2, 0, 0, ids(0x7A40));
    windowDword(2, 0, 0x0C, 0x00800000);
    windowDword(2, 1, 0, ids(DUMMY_VMD_DEVICE_ID));
    windowDword(2, 2, 0, ids(0x7A42));
    windowDword(2, 2, 0x18, 225u << 8);
    windowDword(2, 2, 0x34, 0x40);
    windowDword(2, 2, 0x40, 0x00420010);
    windowDword(2, 2, 0x4C, 0xC00);
    // The end point on bus 225, in the window's second megabyte.
    hw.dwords[kVmdWindow + 0x100000] = ids(0x0A54);
    hw.dwords[kVmdWindow + 0x100000 + 0x08] = 0x01080200;
    hw.dwords[kVmdWindow + 0x100000 + 0x34] = 0x40;
    hw.dwords[kVmdWindow + 0x100000 + 0x40] = 0x00420010;
    hw.dwords[kVmdWindow + 0x100000 + 0x4C] = 0x800;
}

}  // namespace pwr::test::pcie
