/*
 * Finds the PCIe ports on bus 0 and fills one record per port with the link, LTR and L1 substate
 * details of the port and of the end point behind it. Control runs from setupPCIeDevices: the host
 * bridge gives m_EcamBase, bus 0 and then a VMD window are scanned into m_Devices, and each record
 * then gets its register offsets and capabilities. The base has to come first, because
 * configuration addresses are formed from it. A port that fails stays in the list with m_Invalid
 * set, and m_DiscoveryUnread remembers which unread words were already reported.
 */
#include "plugins/platform/link/link_state_common.h"

#include <cstdio>
#include <string>

#include "framework/platform_vendor.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "os/disk_query.h"
#include "plugins/platform/link/pci_access.h"
#include "plugins/platform/link/user_notice.h"
#include "runtime/base_address.h"
#include "runtime/logging.h"
#include "runtime/tokenizer.h"
#include "runtime/unread_words.h"

namespace {

constexpr const char* kLinkStateCommonTag = "link-state-common";
// Compared with the dword at offset 8 once its low byte, the revision, is masked off: base class
// 01 (mass storage), subclass 04 (RAID), programming interface 00.
constexpr uint32_t kRaidClass = 0x01040000;
constexpr uint64_t kRemapProbeBase = 0xE0000000;

// Each function owns 4 KiB of configuration space, so the function number starts at bit 12, the
// device at bit 15 and the bus at bit 20. For 0:28:2 this gives 0xE0000 + 0x2000 = 0xE2000. The
// arguments are not masked: a device above 31 or a function above 7 would run into the next field.
uint64_t ecamOffset(uint32_t bus, uint32_t device, uint32_t function) {
    return (static_cast<uint64_t>(bus) << 20) | (static_cast<uint64_t>(device) << 15) |
           (static_cast<uint64_t>(function) << 12);
}

// The LTR tri-state of a PCI Express capability: 2 when a register reads all ones (its offset
// then goes to `unreadOffset`), the bit of the second register when the capability is of
// version 2 or later, else 0.
template <class Read>
uint8_t ltrTriState(Read read, uint32_t capability, uint32_t registerOffset, unsigned bitNumber,
                    uint32_t& unreadOffset) {
    const uint32_t header = read(capability);
    if (pwr::readsAllOnes(header)) {
        // With a capability offset of 0 this leaves unreadOffset at 0, which the callers take as
        // nothing to report.
        unreadOffset = capability;
        return 2;
    }
    // The low byte 0x10 is the id of the PCI Express capability and bits 19:16 hold its version;
    // version 1 does not define the second set of device registers. A header of 0x00020010 goes on
    // to the register, 0x00010010 returns 0.
    if ((header & 0xFF) != 0x10 || ((header >> 16) & 0xF) < 2) {
        return 0;
    }
    const uint32_t value = read(capability + registerOffset);
    if (pwr::readsAllOnes(value)) {
        unreadOffset = capability + registerOffset;
        return 2;
    }
    return bitAt(value, bitNumber);
}

// The L1 PM Substates fields, in the order root port and end point both keep them.
struct L1SubstateFields {
    // The members are references, so one reader can fill either half of a record.
    // readL1SubstatesOf binds them by position in two lists, one for the port and one for the end
    // point; a change of order here has to be made in both, or flags land in the wrong members
    // without a compile error.
    bool& present;
    uint8_t& supported;
    uint8_t& pmL11Cap;
    uint8_t& pmL12Cap;
    uint8_t& aspmL11Cap;
    uint8_t& aspmL12Cap;
    uint8_t& pmL11Enabled;
    uint8_t& pmL12Enabled;
    uint8_t& aspmL11Enabled;
    uint8_t& aspmL12Enabled;
};

// A flag of a word that reads all ones is 2 (not read), else the bit.
uint8_t flagAt(uint32_t word, unsigned n) {
    return pwr::readsAllOnes(word) ? 2 : bitAt(word, n);
}

// Fills the fields from the capability's two words (when `capability` is 0, the capability
// list could not be read: every field is 2). Returns the address of a word that read all ones
// (the first), or 0.
uint64_t readL1Substates(uint64_t config, uint32_t capability, const L1SubstateFields& fields) {
    // Past the 4-byte extended capability header come the capabilities word at 4 and the first
    // control word at 8. Putting all ones in place of a missing capability lets flagAt yield 2 for
    // the flags below without a separate path.
    const uint32_t capabilities = capability != 0 ? readMMIOValue(config + capability + 4) : 0xFFFFFFFFu;
    const uint32_t control = capability != 0 ? readMMIOValue(config + capability + 8) : 0xFFFFFFFFu;
    // Set even if neither word could be read; the flags of 2 then tell that the contents are
    // unknown.
    fields.present = true;
    // Bits 0 and 1 are L1.2 and L1.1 of PCI power management, bits 2 and 3 the same pair for ASPM,
    // and bit 4 the support of the structure itself. A word of 0x1A (bits 1, 3 and 4) thus means
    // supported, both L1.1 states possible and neither L1.2 state.
    fields.supported = flagAt(capabilities, 4);
    fields.pmL11Cap = flagAt(capabilities, 1);
    fields.pmL12Cap = flagAt(capabilities, 0);
    fields.aspmL11Cap = flagAt(capabilities, 3);
    fields.aspmL12Cap = flagAt(capabilities, 2);
    fields.pmL11Enabled = flagAt(control, 1);
    fields.pmL12Enabled = flagAt(control, 0);
    fields.aspmL11Enabled = flagAt(control, 3);
    fields.aspmL12Enabled = flagAt(control, 2);
    // There is no register address to name here; the caller reports the address at which the list
    // broke off instead.
    if (capability == 0) {
        return 0;
    }
    return pwr::readsAllOnes(capabilities) ? config + capability + 4
           : pwr::readsAllOnes(control)    ? config + capability + 8
                                           : 0;
}

// The root port's LTR override pair: latency register A (0x400) and policy register P (0x404).
// A value is kept only when its override is enabled and requests a latency.
void readLtrOverride(PCIeDeviceRecord& record, uint32_t latency, uint32_t policy) {
    // The low half of the latency register serves snooped requests: bit 15 says that a latency is
    // requested and bits 12:0 carry it. 0x8864 is therefore stored as 0x0864. If either condition
    // fails, the field keeps what it held before.
    if (bitAt(policy, 0) != 0 && bitAt(latency, 15) != 0) {
        record.m_SnpLatOverrideValue = static_cast<uint16_t>(latency & 0x1FFF);
    }
    // The high half has the same layout for non-snooped requests, 16 bits further up, so its
    // request bit is 31.
    if (bitAt(policy, 1) != 0 && bitAt(latency, 31) != 0) {
        record.m_NSnpLatOverrideValue = static_cast<uint16_t>((latency >> 16) & 0x1FFF);
    }
    // The raw bits are recorded whether or not a value was kept above, so an override that is
    // enabled but requests nothing can be told from one that is switched off.
    record.m_SnpOverrideEna = bitAt(policy, 0);
    record.m_NSnpOverrideEna = bitAt(policy, 1);
    // Policy bit 3 is one force bit for both halves and counts just where the half's own enable
    // bit is set. A policy of 0x9 gives enable and force for snooped requests and 0 for both on
    // the non-snooped side.
    record.m_SnpOverrideForceEna = bitAt(policy, 0) & bitAt(policy, 3);
    record.m_NSnpOverrideForceEna = bitAt(policy, 1) & bitAt(policy, 3);
    record.m_SnpOverrideReq = bitAt(latency, 15);
    record.m_NSnpOverrideReq = bitAt(latency, 31);
}

// "b:d:f" in decimal.
std::string locationText(uint32_t bus, uint32_t device, uint32_t function) {
    // setupPCIeDevices searches vmdControllerBDF for this exact text, so padding or hexadecimal
    // digits here would break the match.
    return std::to_string(bus) + ":" + std::to_string(device) + ":" + std::to_string(function);
}

}  // namespace

LinkStateCommon::LinkStateCommon() {
    m_StringMap.emplace("", "");
}

LinkStateCommon::~LinkStateCommon() {
    m_Devices.clear();
    m_GbeDevices.clear();
    m_RemappedDevices.clear();
    m_StringPairs.clear();
    m_StringMap.clear();
    m_Count = 0;
    m_EcamBase = 0;
    m_EcamBusCount = 0;
}

// Tries two registers of the host bridge 0:0.0, the one at 0x60 and then the one at 0x50. On true,
// m_EcamBase holds address bits alone and may be added to. On false it may still hold a raw
// register value, so no address may be formed from it.
bool LinkStateCommon::getRootBridgeInformation() {
    const uint32_t hostBridge = readPCIeDword(0, 0, 0, 0);
    PW_INFO("INFO: Memory Controller ID found on the system: 0x%x\n", hostBridge);
    // Tested ahead of the vendor check: an unread id would otherwise have the vendor 0xFFFF and be
    // logged as a foreign controller instead of a failed read.
    if (pwr::readsAllOnes(hostBridge)) {
        sayHostBridgeUnread(0, "vendor and device id");
        return false;
    }
    if ((hostBridge & 0xFFFF) != pwr::PLATFORM_VENDOR_ID) {
        PW_INFO(
            "INFO: VendorID of found Memory Controller is not Vexel, can't get more info, returning false\n");
        return false;
    }
    m_EcamBase = readPCIeAddress(0, 0, 0, 0x60, PCI_READ_64);
    uint32_t baseOffset = 0x60;
    // Just the low dword is judged, so a failed read is recognized whatever the high half holds.
    if (pwr::readsAllOnes(static_cast<uint32_t>(m_EcamBase))) {
        sayEcamBaseUnlocated(baseOffset, m_EcamBase);
        return false;
    }
    // Bit 0 marks the base as enabled and bits 2:1 pick the number of buses. A low digit of 1
    // gives index 0 and 256 buses, 5 gives index 2 and 64 buses. Index 3 gives 0, which leads to
    // the second register below.
    if ((m_EcamBase & 1) != 0) {
        static const uint32_t kBusCounts[] = {256, 128, 64, 0};
        m_EcamBusCount = kBusCounts[(m_EcamBase >> 1) & 3];
    } else {
        m_EcamBusCount = 0;
    }
    uint32_t probe = 0xFFFFFFFFu;
    // Looks at function 1 on the last bus of a 256, 128 and 64 bus space and stops at the first
    // that answers. The result goes to a debug line alone; neither the base nor the bus count
    // depends on it.
    for (uint32_t bus : {255u, 127u, 63u}) {
        probe = readPCIeDword(bus, 0, 1, 0);
        if (probe != 0xFFFFFFFFu) {
            break;
        }
    }
    // A non-zero base also comes here when its enable bit is clear, since the bus count is then 0.
    if (m_EcamBase == 0 || m_EcamBusCount == 0) {
        const uint64_t first = m_EcamBase;
        m_EcamBase = readPCIeAddress(0, 0, 0, 0x50, PCI_READ_64);
        if (pwr::readsAllOnes(static_cast<uint32_t>(m_EcamBase))) {
            sayEcamBaseUnlocated(0x50, m_EcamBase);
            return false;
        }
        // Where neither place holds a base, the line names the first with what it read.
        if (m_EcamBase == 0) {
            PW_WARNING("WARNING: Unable to get PCIe BAR for device %u\n", hostBridge);
            sayEcamBaseUnlocated(baseOffset, first);
            return false;
        }
        baseOffset = 0x50;
        PW_DEBUG("DEBUG: 0x%x is a recognized host bridge VenDev Info; bar = %llu\n", probe,
                 static_cast<unsigned long long>(m_EcamBase));
        if ((m_EcamBase & 1) != 0) {
            // This register encodes the size in bits 3:1, unlike the one at 0x60. A low digit of
            // 0xD masks to 0xC and gives 64 buses, 0xF masks to 0xE and gives 128. The count is 0
            // on the way in, so it also stays 0 when the enable bit is clear.
            switch (m_EcamBase & 0xE) {
                case 0:
                    m_EcamBusCount = 256;
                    break;
                case 0xC:
                    m_EcamBusCount = 64;
                    break;
                case 0xE:
                    m_EcamBusCount = 128;
                    break;
                default:
                    m_EcamBusCount = 0;
                    break;
            }
        }
    }
    // A base whose address bits are all 0 or all 1 locates no configuration space: nothing is
    // read at an offset from it.
    if (!pwr::baseLocates(m_EcamBase, kEcamAddressMask)) {
        PW_WARNING("WARNING: Unable to get PCIe BAR for device %u\n", hostBridge);
        sayEcamBaseUnlocated(baseOffset, m_EcamBase);
        m_EcamBase = 0;
        return false;
    }
    // Drops the enable and size bits; left in, they would shift each address that is later formed
    // by adding an offset.
    m_EcamBase &= kEcamAddressMask;
    return true;
}

// Reports a base register at most once per offset, so the failures at 0x60 and 0x50 count
// separately. The feature name is set first because the line is built from it.
void LinkStateCommon::sayEcamBaseUnlocated(uint32_t offset, uint64_t value) {
    m_DiscoveryUnread.setFeature(m_LinkFeature.empty() ? kLinkStateCommonTag : m_LinkFeature);
    if (!m_DiscoveryUnread.mark(locationKey(0, 0, 0, offset))) {
        return;
    }
    char where[40];
    std::snprintf(where, sizeof where, "PCI 0:0.0 offset 0x%x", offset);
    // Two failures share this line: a low dword of all ones means the register was not read, while
    // any other value was read but gives no usable address. Both facts are handed to the
    // formatter.
    const bool allOnes = pwr::readsAllOnes(static_cast<uint32_t>(value));
    PW_ERROR("ERROR: %s\n", pwr::baseLocatesNothingLine(m_DiscoveryUnread.feature(),
                                                        "address register of the PCIe configuration space", where,
                                                        !allOnes, value, allOnes,
                                                        "the PCIe ports cannot be found and are left out")
                                .c_str());
}

// Returns false when there is no configuration base, when neither a port nor the GBE device is
// found, or when a router selection fails for a record that has a cycle router. Trouble with a
// single port does not end the set-up: that record is marked m_Invalid and the result stays true,
// so users of m_Devices have to check the mark.
bool LinkStateCommon::setupPCIeDevices(uint32_t gbeBus, uint32_t gbeDevice, uint32_t gbeFunction,
                                       const std::vector<std::string>* pegList, uint64_t pegLpmStateRegOffset,
                                       uint32_t pegLinkStateBit, std::string vmdControllerBDF) {
    // The routers' selections are put back however the set-up ends: the samples select their own.
    struct RestoreRouters {
        LinkStateCommon& common;
        ~RestoreRouters() { common.restoreCycleRouters(); }
    } restoreRouters{*this};
    if (!getRootBridgeInformation()) {
        PW_WARNING("WARNING: Error getting the Root Bridge Information\n");
        return false;
    }
    bool vmdFound = false;
    uint32_t vmdDevice = 0;
    uint32_t vmdFunction = 0;
    uint32_t vmdPmCapOffset = 0;
    uint64_t vmdEcamAddress = 0;
    for (uint32_t device = 0; device < 32; ++device) {
        for (uint32_t function = 0; function < 8; ++function) {
            // 0:0.0 is the host bridge, which was already read for the base and is no port.
            if (device == 0 && function == 0) {
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag, "INFO: PCIe enumeration: skip BDF 0:0.0\n");
                continue;
            }
            const std::string bdf = locationText(0, device, function);
            const uint32_t ids = readPCIeDword(0, device, function, 0);
            if (ids == 0xFFFFFFFFu) {
                // An absent function reads all ones everywhere; one whose class reads is there,
                // but its ids were not read.
                if (!pwr::readsAllOnes(readPCIeDword(0, device, function, 8))) {
                    // Exists just to carry the location into the message; it is not added to a
                    // list.
                    PCIeDeviceRecord unread;
                    unread.m_RpDevice = static_cast<uint8_t>(device);
                    unread.m_RpFunction = static_cast<uint8_t>(function);
                    sayPortUnread(unread, "its vendor and device ids read all ones");
                }
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag,
                           "INFO: PCIe enumeration: skip not existing device. BDF %s\n", bdf.c_str());
                continue;
            }
            if ((ids & 0xFFFF) != pwr::PLATFORM_VENDOR_ID) {
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag, "INFO: PCIe enumeration: skip non-Vexel device. BDF %s\n",
                           bdf.c_str());
                continue;
            }
            if ((ids >> 16) == DUMMY_VMD_DEVICE_ID) {
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag, "INFO: PCIe enumeration: skip dummy VMD device. BDF %s\n",
                           bdf.c_str());
                continue;
            }
            PCIeDeviceRecord record;
            record.m_RpDevice = static_cast<uint8_t>(device);
            record.m_RpFunction = static_cast<uint8_t>(function);
            // The controller must be both named by the caller and of the RAID class. It is not a
            // port itself, so it goes into neither list; its location is kept and its window is
            // scanned after the loop, which places the ports behind it after the regular ones.
            if (vmdControllerBDF.find(bdf) != std::string::npos &&
                (readPCIeDword(0, device, function, 8) & 0xFFFFFF00u) == kRaidClass) {
                vmdFound = true;
                vmdDevice = device;
                vmdFunction = function;
                vmdPmCapOffset = findPMCapabilityOffset(0, device, function);
                vmdEcamAddress = m_EcamBase + ecamOffset(0, device, function);
                continue;
            }
            // An offset of 0 means the capability was not found. That is logged, but the function
            // is kept all the same.
            record.m_PmCapOffset = findPMCapabilityOffset(0, device, function);
            if (record.m_PmCapOffset == 0) {
                PW_LOG_TAG(
                    PW_LOG_LEVEL_INFO, kLinkStateCommonTag,
                    "INFO: Power Management Capabilities offset not found for PCIe device with bus: %u, dev: "
                    "%u func: %u\n",
                    0u, device, function);
            }
            // The GBE function goes into a list of its own, so the root port steps below do not
            // touch it. The scan covers bus 0 alone, hence the test of gbeBus.
            if (gbeBus == 0 && device == gbeDevice && function == gbeFunction) {
                // Reading at offset 2 brings the device id into the low 16 bits; in the dword at
                // offset 0 it sits in the upper half. With an id of 0 or 0xFFFF the function ends
                // up in neither list.
                const uint32_t deviceId = readPCIeDword(0, device, function, 2) & 0xFFFF;
                if (deviceId != 0 && deviceId != 0xFFFF) {
                    PW_INFO(
                        "INFO: GBE device found on the system with bus: %u, dev: %u func: %u and devID: "
                        "0x%x\n",
                        0u, device, function, deviceId);
                    m_GbeDevices.push_back(record);
                    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag,
                               "INFO: PCIe Code added GBE(PCIe) device with bus: %u, dev: %u func: %u\n", 0u,
                               device, function);
                }
            } else {
                m_Devices.push_back(record);
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag,
                           "INFO: PCIe Code added PCIe device with bus: %u, dev: %u func: %u\n", 0u, device,
                           function);
            }
            const uint32_t headerType = readPCIeDword(0, device, function, 0x0E) & 0xFF;
            // Bits 6:0 give the header layout and bit 7 tells whether the device has several
            // functions: 0x81 is a bridge with more functions. The layout is just logged here,
            // since the record has been added above.
            switch (headerType & 0x7F) {
                case 0:
                    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag,
                               "INFO: Header type for bus: %u, dev: %u func: %u is Type0[PCI/PCIe Device "
                               "Function]\n",
                               0u, device, function);
                    break;
                case 1:
                    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag,
                               "INFO: Header type for bus: %u, dev: %u func: %u is Type1[PCI/PCIe Bridge or "
                               "Switch]\n",
                               0u, device, function);
                    break;
                default:
                    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kLinkStateCommonTag,
                               "WARNING: Unknown (not per PCI/PCIe standards) Header type for bus: %u, dev: "
                               "%u func: "
                               "%u detected, value is %u\n",
                               0u, device, function, headerType);
                    break;
            }
            // A device whose function 0 has bit 7 clear has no other functions, so the remaining
            // seven are not probed. When function 0 was skipped earlier in the loop this test is
            // not reached, and functions 1 to 7 are still tried.
            if (function == 0 && (headerType & 0x80) == 0) {
                break;
            }
        }
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag, "INFO: Regular PCIe setup complete. Starting VMD setup.\n");
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag, "INFO: List size during setup, after pcie enumeration : %zu\n",
               m_Devices.size());
    if (vmdFound) {
        scanVmdWindow(0, vmdDevice, vmdFunction, vmdPmCapOffset, vmdEcamAddress);
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag, "INFO: VMD setup complete.\n");
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag, "INFO: List size during setup, after vmd enumeration : %zu\n",
               m_Devices.size());
    if (m_Devices.empty() && m_GbeDevices.empty()) {
        PW_WARNING("WARNING: Device list is empty\n");
        m_Notices.give("WARNING: No PCIe devices found on this system");
        return false;
    }
    // Further remapped devices found on the way are collected in m_RemappedDevices and not in
    // m_Devices. Growing the list inside this loop could invalidate `record` and would send the
    // copies through pcieAddRootPort, which would search for remapped devices again.
    for (size_t index = 0; index < m_Devices.size(); ++index) {
        PCIeDeviceRecord& record = m_Devices[index];
        if (!pcieAddRootPort(record, pegList, pegLpmStateRegOffset, pegLinkStateBit)) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag,
                       "INFO: Failed in pcieAddRootPort for PCIe device with bus: %u, dev: %u func: %u\n",
                       unsigned{record.m_RpBus}, unsigned{record.m_RpDevice}, unsigned{record.m_RpFunction});
            // A failed cycle-router selection also ends here; its warning was written.
            m_Devices[index].m_Invalid = true;
            continue;
        }
        if (record.m_CycleRouter != 0) {
            PW_INFO("INFO: capabilities b:d:f is %x:%x:%x and cycle router is %x and address is %llu\n",
                    unsigned{record.m_RpBus}, unsigned{record.m_RpDevice}, unsigned{record.m_RpFunction},
                    unsigned{record.m_CycleRouter} - 1u,
                    static_cast<unsigned long long>(record.m_RpPciConfigAddr + 0xFC0));
            // The search in findRemappedNvme leaves the last router it tried selected, so the
            // record's own router has to be selected again before its registers are read.
            // m_CycleRouter counts from 1, with 0 for none: a stored 1 selects router 0.
            if (selectCycleRouter(record.m_RpPciConfigAddr + 0xFC0, record.m_CycleRouter - 1u)) {
                PW_WARNING("WARNING: MMIO write failed while writing to the cycle router \n");
                return false;
            }
        }
        if (!getRootPortCapabilities(record)) {
            record.m_Invalid = true;
        }
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag,
               "INFO: List size during setup, after addRootPort and getCapabilities : %zu\n",
               m_Devices.size());
    // These copies already have their address and capability offset, so they skip pcieAddRootPort.
    // The selection must precede getRootPortCapabilities, which moves m_RpPciConfigAddr by 0x100;
    // after that, adding 0xFC0 would no longer reach the selection register.
    for (PCIeDeviceRecord& record : m_RemappedDevices) {
        if (selectCycleRouter(record.m_RpPciConfigAddr + 0xFC0, record.m_CycleRouter - 1u)) {
            PW_WARNING("WARNING: MMIO write failed while writing to the cycle router \n");
            return false;
        }
        if (!getRootPortCapabilities(record)) {
            record.m_Invalid = true;
        }
        m_Devices.push_back(record);
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag, "INFO: List size during setup, after adding remapped devices : %zu\n",
               m_Devices.size());
    return true;
}

// Walks the devices behind the VMD controller through a memory window that is laid out like one
// bus of configuration space. Each function that answers becomes a record in m_Devices, with the
// addresses that later steps need in place of a bus 0 location.
void LinkStateCommon::scanVmdWindow(uint32_t vmdBus, uint32_t vmdDevice, uint32_t vmdFunction,
                                    uint32_t vmdPmCapOffset, uint64_t vmdEcamAddress) {
    const uint64_t low = readPCIeDword(vmdBus, vmdDevice, vmdFunction, 0x10);
    const uint64_t high = readPCIeDword(vmdBus, vmdDevice, vmdFunction, 0x14);
    // Joins the two halves of the 64-bit base address register and clears the four flag bits. A
    // high half of 0x60 and a low half of 0x1000000C give 0x6010000000.
    const uint64_t window = ((high << 32) | low) & ~0xFull;
    // A failed query is logged and nothing more; the scan below does not use its result.
    if (!pwr::os::runDiskQuery(kDiskQuery)) {
        PW_DEBUG("DEBUG: The disk query is not available on this system: %s\n", kDiskQuery);
    }
    for (uint32_t device = 0; device < 32; ++device) {
        for (uint32_t function = 0; function < 8; ++function) {
            if (device == 0 && function == 0) {
                continue;
            }
            // Device 1, function 2 lies 0x8000 + 0x2000 = 0xA000 past the start of the window.
            const uint64_t address = window + ((static_cast<uint64_t>(device) << 15) | (function << 12));
            const uint32_t ids = readMMIOValue(address);
            if (ids == 0xFFFFFFFFu) {
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag,
                           "INFO: Invalid bus read received (all Fs), skip this device:0.%u.%u\n", device,
                           function);
                continue;
            }
            const uint32_t deviceId = ids >> 16;
            if (deviceId == DUMMY_VMD_DEVICE_ID) {
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag,
                           "INFO: Detected DUMMY VMD device (deviceID = %u), skip it:0.%u.%u\n", deviceId,
                           device, function);
                continue;
            }
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag, "INFO: Val = %u deviceID = %u\n", ids, deviceId);
            PCIeDeviceRecord record;
            record.m_RpDevice = static_cast<uint8_t>(device);
            record.m_RpFunction = static_cast<uint8_t>(function);
            // Tells the later steps to keep the window address and not to compute one from
            // m_EcamBase.
            record.m_VmdRemapped = true;
            record.m_RpPciConfigAddr = address;
            record.m_VmdCfgBar = window;
            // This offset and the address below belong to the controller, so they are the same in
            // each record of the window.
            record.m_PmCapOffset = vmdPmCapOffset;
            record.m_VmdCtlPciConfigAddr = vmdEcamAddress;
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag,
                       "INFO: VMD Code Adding PCIe device with bus: %u, dev: %u func: %u\n", 0u, device,
                       function);
            m_Devices.push_back(record);
            // The header type is the third byte of the dword at 0x0C, so its several-functions
            // bit, bit 7, appears here as bit 23. As on bus 0, a clear bit ends the search in this
            // device.
            if (function == 0 && ((readMMIOValue(address + 0x0C) >> 23) & 1u) == 0) {
                break;
            }
        }
    }
}

// Prepares one record for getRootPortCapabilities: checks the device id, picks the register
// offsets for a PEG or an ordinary port, sets the configuration address, looks for remapped NVMe
// devices and finds the PCI Express capability. On false the caller marks the record invalid and
// skips its capabilities.
bool LinkStateCommon::pcieAddRootPort(PCIeDeviceRecord& record, const std::vector<std::string>* pegList,
                                      uint64_t pegLpmStateRegOffset, uint32_t pegLinkStateBit) {
    const unsigned bus = record.m_RpBus;
    const unsigned device = record.m_RpDevice;
    const unsigned function = record.m_RpFunction;
    record.m_Invalid = false;
    uint16_t deviceId = static_cast<uint16_t>(readPCIeDword(bus, device, function, 2) & 0xFFFF);
    // A port behind a VMD controller is exempt because this read goes by its bus 0 location, where
    // the port is not visible. Its id was already checked through the window by scanVmdWindow.
    if ((deviceId == 0 || deviceId == 0xFFFF) && !record.m_VmdRemapped) {
        if (deviceId == 0xFFFF) {
            sayPortUnread(record, "its device id reads all ones");
        }
        PW_LOG_TAG(
            PW_LOG_LEVEL_INFO, kLinkStateCommonTag,
            "INFO: Invalidating device: Invalid ID (all Fs) read for PCIe device with bus: %u, dev: %u func: "
            "%u\n",
            bus, device, function);
        record.m_Invalid = true;
        return false;
    }
    if (pegList != nullptr) {
        // An entry has four parts separated by colons: bus, device, function and the MMIO offset
        // of the port. Entries with another number of parts are passed over. The loop does not
        // stop at a match, so of two entries for the same port the later one decides the offset.
        for (const std::string& entry : *pegList) {
            pwr::Tokenizer tokenizer(entry, ":");
            const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
            if (tokens.size() != 4) {
                continue;
            }
            if (pwr::stringToNumber<uint32_t>(tokens[0]) != bus ||
                pwr::stringToNumber<uint32_t>(tokens[1]) != device ||
                pwr::stringToNumber<uint32_t>(tokens[2]) != function) {
                continue;
            }
            PW_INFO("INFO: PEG device found on the system with bus: %u, dev: %u func: %u and devID: 0x%x\n",
                    bus, device, function, unsigned{deviceId});
            record.m_IsPeg = 1;
            record.m_PegMmioOffset = pwr::stringToNumber<uint32_t>(tokens[3]);
            record.m_RpPCIeLpmStateRegOffset = pegLpmStateRegOffset;
            record.m_RpLinkStateBit = pegLinkStateBit;
            record.m_LinkStateEnc = 0;
            // An offset of 0 means there is no such register: getRootPortCapabilities then sets
            // m_RpLtrRegValid to false and skips the read that depends on it.
            record.m_RpLtrRegOffset = 0;
        }
    }
    if (record.m_IsPeg == 0) {
        PW_INFO("INFO: PCIe device found on the system with bus: %u, dev: %u func: %u and devID: 0x%x\n", bus,
                device, function, unsigned{deviceId});
        record.m_RpPCIeLpmStateRegOffset = 0x328;
        record.m_RpLinkStateBit = 19;
        record.m_LinkStateEnc = 0;
        record.m_RpLtrRegOffset = 0xE4;
    }
    // For a remapped port the scan of the window has already stored the address, which must not be
    // overwritten.
    if (!record.m_VmdRemapped) {
        record.m_RpPciConfigAddr = m_EcamBase + ecamOffset(bus, device, function);
    }
    if ((readPCIeDword(bus, device, function, 8) & 0xFFFFFF00u) == kRaidClass) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kLinkStateCommonTag,
                   "DEBUG: In NVMe code for PCIe device with bus: %u, dev: %u func: %u and devID: 0x%x\n",
                   bus, device, function, unsigned{deviceId});
        // May set m_CycleRouter in the record, and replaces deviceId with what the routers show,
        // so the log lines below print the newer id.
        if (!findRemappedNvme(record, deviceId)) {
            return false;
        }
    }
    // For a device behind a cycle router the capability is taken to lie at 0x40 and its list is
    // not walked.
    if (record.m_CycleRouter != 0) {
        record.m_RpCapStructOffset = 0x40;
        return true;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag,
               "INFO: Finding Capabilities for Root Port of PCIe device with bus: %u, dev: %u func: %u and "
               "devID: 0x%x\n",
               bus, device, function, unsigned{deviceId});
    bool listUnread = false;
    record.m_RpCapStructOffset = findPCIeCapabilityOffset(record.m_RpPciConfigAddr, &listUnread);
    if (record.m_RpCapStructOffset != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kLinkStateCommonTag,
                   "DEBUG: Capabilities offset is found for Root Port PCIe device with bus: %u, dev: %u "
                   "func: %u and "
                   "devID: 0x%x\n",
                   bus, device, function, unsigned{deviceId});
        return true;
    }
    PW_LOG_TAG(
        PW_LOG_LEVEL_DEBUG, kLinkStateCommonTag,
        "DEBUG: Capabilities offset not found for Root Port PCIe device with bus: %u, dev: %u func: %u and "
        "devID: 0x%x\n",
        bus, device, function, unsigned{deviceId});
    // A function without the capability is no PCIe port; one whose list reads all ones (the
    // function gone or powered down) could not be read.
    if (listUnread) {
        sayPortUnread(record, "its capability list reads all ones");
    }
    return false;
}

// Unlike sayWordUnread this keeps no memory of what it wrote, so each call writes a line if the
// error level is enabled for the feature. While m_LinkFeature is empty, the tag of this code
// stands in for it.
void LinkStateCommon::sayPortUnread(const PCIeDeviceRecord& record, const char* what) const {
    const char* feature = m_LinkFeature.empty() ? kLinkStateCommonTag : m_LinkFeature.c_str();
    if (!pwr::isLogEnabled(PW_LOG_LEVEL_ERROR, feature)) {
        return;
    }
    pwr::logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: %s: The PCIe port %u:%u:%u cannot be read (%s); it is left out\n",
                      feature, unsigned{record.m_RpBus}, unsigned{record.m_RpDevice}, unsigned{record.m_RpFunction},
                      what);
}

void LinkStateCommon::sayHostBridgeUnread(uint32_t offset, const char* word) {
    m_DiscoveryUnread.setFeature(m_LinkFeature.empty() ? kLinkStateCommonTag : m_LinkFeature);
    const std::string what = std::string(word) + " register of the host bridge 0:0:0";
    m_DiscoveryUnread.say(locationKey(0, 0, 0, offset), what, "the PCIe ports cannot be found and are left out");
}

// Makes a key for a word that is reached by location, so that it can share m_DiscoveryUnread with
// words keyed by memory address. The fields are masked to keep them from overlapping: offset 0x34
// of 1:0:0 gives 0x8000000000100034.
uint64_t LinkStateCommon::locationKey(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
    // Above every address the discovery reads by address.
    return (uint64_t{1} << 63) | (static_cast<uint64_t>(bus & 0xFF) << 20) | ((device & 0x1F) << 15) |
           ((function & 7) << 12) | (offset & 0xFFF);
}

// The key is checked first, so no text is built for a word that was already reported. With
// endPoint set, the text uses the m_Ep location fields, which therefore have to be filled before
// the call.
void LinkStateCommon::sayWordUnread(uint64_t key, const PCIeDeviceRecord& record, bool endPoint, const char* word,
                                    const char* consequence) {
    if (m_DiscoveryUnread.said(key)) {
        return;
    }
    m_DiscoveryUnread.setFeature(m_LinkFeature.empty() ? kLinkStateCommonTag : m_LinkFeature);
    const std::string port = locationText(record.m_RpBus, record.m_RpDevice, record.m_RpFunction);
    const std::string what =
        endPoint ? word + std::string(" of the end point ") +
                       locationText(record.m_EpBus, record.m_EpDevice, record.m_EpFunction) + " behind the PCIe port " +
                       port
                 : word + std::string(" of the PCIe port ") + port;
    m_DiscoveryUnread.say(key, what, consequence);
}

// Returns true on failure, as writeMMIOValue does. The value found is saved before the first write
// to an address and not replaced by later calls; otherwise the restore would put back a selection
// made here. If 2 was found and routers 0, 1 and 2 are tried, 2 is what is written at the end.
bool LinkStateCommon::selectCycleRouter(uint64_t address, uint32_t router) {
    if (m_RouterSelectionsFound.count(address) == 0) {
        m_RouterSelectionsFound[address] = readMMIOValue(address);
    }
    // A selection register that gave no reading is never written: it could not be put back.
    if (m_RouterSelectionsFound[address] == 0xFFFFFFFFu) {
        PW_WARNING("WARNING: the cycle router selection at 0x%llx cannot be read: it is not written\n",
                   static_cast<unsigned long long>(address));
        return true;
    }
    return writeMMIOValue(address, router);
}

void LinkStateCommon::restoreCycleRouters() {
    for (const auto& [address, found] : m_RouterSelectionsFound) {
        // Addresses whose first read was all ones were not written to, so there is nothing to
        // undo. Of the others just the low two bits are written back, enough for the router
        // numbers 0 to 2.
        if (found != 0xFFFFFFFFu && writeMMIOValue(address, found & 3u)) {
            PW_WARNING("WARNING: the cycle router selection at 0x%llx could not be put back\n",
                       static_cast<unsigned long long>(address));
        }
    }
    // With the map empty, a second call writes nothing and the next set-up saves the values it
    // finds afresh.
    m_RouterSelectionsFound.clear();
}

// Selects the three cycle routers in turn and looks for a device id at the probe address. The
// first that answers fills the record itself, and each further one becomes a copy in
// m_RemappedDevices. True with m_CycleRouter at 0 means nothing is remapped, and the caller treats
// the port as an ordinary one; false means the capability word could not be read or a selection
// failed.
bool LinkStateCommon::findRemappedNvme(PCIeDeviceRecord& record, uint16_t& deviceId) {
    const unsigned bus = record.m_RpBus;
    const unsigned device = record.m_RpDevice;
    const unsigned function = record.m_RpFunction;
    // Offset 0x24 is the sixth base address register; its low four bits are flags and not part of
    // the address.
    const uint32_t bar5 = readPCIeDword(bus, device, function, 0x24) & ~0xFu;
    record.m_NvmeRemapCapable = true;
    const uint32_t vendorCapability = readMMIOValue(static_cast<uint64_t>(bar5) + 0xA4);
    if (vendorCapability == 0xFFFFFFFFu) {
        PW_DEBUG("DEBUG: VS_CAP undefined for NVMe device with bus: %u, dev: %u func: %u and devID: 0x%x\n",
                 bus, device, function, unsigned{deviceId});
        return false;
    }
    // With bit 0 clear there is nothing to search for, so the routers are left untouched.
    if ((vendorCapability & 1u) == 0) {
        return true;
    }
    record.m_CycleRouter = 0;
    for (uint32_t router = 0; router < 3; ++router) {
        if (selectCycleRouter(record.m_RpPciConfigAddr + 0xFC0, router)) {
            PW_WARNING("WARNING: MMIO write failed while writing to the cycle router\n");
            return false;
        }
        // The probe address shows the device of whichever router is selected, so this read has to
        // follow the selection. For a controller at 0:23:0 it goes to 0xE0000000 + 0x100 + 0xB8000
        // = 0xE00B8100, and the id is the upper half of the dword.
        deviceId = static_cast<uint16_t>(
            readMMIOValue(kRemapProbeBase + 0x100 + ecamOffset(bus, device, function)) >> 16);
        if (deviceId == 0 || deviceId == 0xFFFF) {
            continue;
        }
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag,
                   "INFO: NVMe device found on the system with bus: %u, dev: %u func: %u and devID: 0x%x\n",
                   bus, device, function, unsigned{deviceId});
        const uint32_t gcr = readMMIOValue(record.m_RpPciConfigAddr + 0x300);
        uint16_t rootPort = 0;
        // Takes the lowest set bit among bits 1 to 20 as the root port number: 0x200 gives 9. Bit
        // 0 is not looked at, and 0 remains when none of the twenty is set.
        for (unsigned n = 1; n <= 20; ++n) {
            if (((gcr >> n) & 1u) != 0) {
                rootPort = static_cast<uint16_t>(n);
                break;
            }
        }
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag, "INFO: PCIe raw data read from GCR register: %x rootPort : %u\n",
                   gcr, unsigned{rootPort});
        if (record.m_CycleRouter == 0) {
            // Stored one higher than the router number, because 0 stands for no router.
            record.m_CycleRouter = static_cast<uint8_t>(router + 1);
            record.m_RemappedDeviceId = deviceId;
            record.m_RemapRootPort = rootPort;
        } else {
            // Copied before getRootPortCapabilities has run on the record, so the copy still has
            // the unshifted configuration address that its own router selection needs.
            PCIeDeviceRecord copy = record;
            copy.m_CycleRouter = static_cast<uint8_t>(router + 1);
            copy.m_RemappedDeviceId = deviceId;
            copy.m_RemapRootPort = rootPort;
            // Its capability lies where the first router's does.
            copy.m_RpCapStructOffset = 0x40;
            m_RemappedDevices.push_back(copy);
        }
    }
    return true;
}

// Relies on pcieAddRootPort for the address and offsets and, for a remapped device, on its router
// being selected. It returns false just for the three words without which neither the port nor its
// end point can be described; other unread words are reported and leave the result true.
bool LinkStateCommon::getRootPortCapabilities(PCIeDeviceRecord& record) {
    uint64_t rpCap = record.m_RpCapStructOffset;
    // Both the address and the capability offset move by 0x100, so 0x40 becomes 0x140 and the link
    // capabilities are read at 0x100 + 0x140 + 0x0C = 0x24C past the former address. The new
    // address stays in the record, so a second call on it would shift again.
    if (record.m_CycleRouter != 0) {
        record.m_RpPciConfigAddr += 0x100;
        rpCap += 0x100;
    }
    const uint64_t rpConfig = record.m_RpPciConfigAddr;
    const uint32_t linkCapabilities = readMMIOValue(rpConfig + rpCap + 0x0C);
    const uint32_t linkControl = readMMIOValue(rpConfig + rpCap + 0x10);
    const uint32_t busNumbers = readMMIOValue(rpConfig + 0x18);
    // Words of the port that read all ones were not read: its capabilities and the end point
    // behind it are not known.
    if (rpConfig != 0 &&
        (linkCapabilities == 0xFFFFFFFFu || linkControl == 0xFFFFFFFFu || busNumbers == 0xFFFFFFFFu)) {
        sayPortUnread(record, linkCapabilities == 0xFFFFFFFFu ? "its link capabilities read all ones"
                              : linkControl == 0xFFFFFFFFu    ? "its link control reads all ones"
                                                              : "its bus numbers read all ones");
        return false;
    }
    // Bits 10 and 11 of the link capabilities are the ASPM support of L0s and L1, and bits 0 and 1
    // of the link control their enables. A control word of 0x42 has bit 1 set and bit 0 clear: L1
    // enabled, L0s not.
    record.m_RpCapL0s = bitAt(linkCapabilities, 10);
    record.m_RpCapL1 = bitAt(linkCapabilities, 11);
    record.m_RpL0sEnabled = bitAt(linkControl, 0);
    record.m_RpL1Enabled = bitAt(linkControl, 1);
    record.m_RpLtrRegValid = record.m_RpLtrRegOffset != 0;

    // For a PEG port the override registers are not read, and m_LtrOverrideRead keeps its earlier
    // value.
    if (record.m_IsPeg == 0) {
        record.m_LtrOverrideRead = 1;
        if (rpConfig != 0) {
            const uint32_t latency = readMMIOValue(rpConfig + 0x400);
            const uint32_t policy = readMMIOValue(rpConfig + 0x404);
            if (latency == 0xFFFFFFFF || policy == 0xFFFFFFFF) {
                // Registers that read all ones hold no override: taken as set, they would force
                // a latency of 0 ns on the port. A port behind a VMD remap has none to read.
                record.m_LtrOverrideRead = 0;
                if (!record.m_VmdRemapped) {
                    const bool latencyUnread = pwr::readsAllOnes(latency);
                    sayWordUnread(rpConfig + (latencyUnread ? 0x400 : 0x404), record, false,
                                  latencyUnread ? "LTR override latency register" : "LTR override policy register",
                                  "its LTR override is left out");
                }
            } else {
                readLtrOverride(record, latency, policy);
            }
        }
    }

    uint32_t unreadOffset = 0;
    auto rootPortRead = [rpConfig](uint64_t offset) { return readMMIOValue(rpConfig + offset); };
    // At 0x24 bit 11 tells whether LTR is supported, and at 0x28 bit 10 whether it is enabled.
    record.m_RpLtrCap = ltrTriState(rootPortRead, static_cast<uint32_t>(rpCap), 0x24, 11, unreadOffset);
    // The enable is also tried after an unread capability (2), since its register may still
    // answer. If that fails as well, unreadOffset is overwritten and the later register is the one
    // reported.
    if (record.m_RpLtrCap == 1 || record.m_RpLtrCap == 2) {
        record.m_RpLtrEnabled = ltrTriState(rootPortRead, static_cast<uint32_t>(rpCap), 0x28, 10, unreadOffset);
    }
    if (unreadOffset != 0 && rpConfig != 0) {
        sayWordUnread(rpConfig + unreadOffset, record, false,
                      unreadOffset == rpCap + 0x24   ? "device capabilities 2 register"
                      : unreadOffset == rpCap + 0x28 ? "device control 2 register"
                                                     : "PCI Express capability header",
                      "its LTR capability and enable are left out");
    }

    if (rpConfig != 0) {
        uint64_t listUnread = 0;
        const uint32_t substates = findExtendedCapabilityOffset(rpConfig, 0x1E, &listUnread);
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag, "INFO: RpL1SubStExCapStructOffset : %x \n", substates);
        // Without the capability and with an intact list nothing is called, and the substate
        // fields keep their initial values. That keeps a port without substates apart from one
        // whose list could not be read.
        if (substates != 0 || listUnread != 0) {
            readL1SubstatesOf(record, false, rpConfig, substates, listUnread);
        }
    }

    // The dword at 0x18 holds the primary, secondary and subordinate bus from the low byte up.
    // 0x00020100 gives secondary bus 1, so on an ordinary port the end point's configuration space
    // starts 0x100000 past m_EcamBase.
    const uint32_t secondaryBus = (busNumbers >> 8) & 0xFF;
    record.m_EpBus = static_cast<uint8_t>(secondaryBus);
    record.m_EpDevice = 0;
    record.m_EpFunction = 0;
    // For a VMD port 0x0E000000 is taken off first, the size of 224 buses of 1 MiB each. Secondary
    // bus 0xE1 (225) therefore lands 0x100000 past m_VmdCfgBar.
    record.m_EpPciCfgSpace = record.m_VmdRemapped ? record.m_VmdCfgBar - 0x0E000000ull +
                                                        (static_cast<uint64_t>(secondaryBus) << 20)
                                                  : m_EcamBase + (static_cast<uint64_t>(secondaryBus) << 20);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kLinkStateCommonTag,
               "INFO: Finding Capabilities for End point of PCIe device with bus: %u, dev: %u func: %u\n",
               unsigned{record.m_RpBus}, unsigned{record.m_RpDevice}, unsigned{record.m_RpFunction});
    bool listUnread = false;
    record.m_EpCapStructOffset = findPCIeCapabilityOffset(record.m_EpPciCfgSpace, &listUnread);
    // Reads its input from the record, so the end point's bus, address and capability offset have
    // to be set before this call.
    readEndPointCapabilities(record, listUnread);

    if (rpConfig != 0 && record.m_RpLtrRegOffset != 0) {
        // For an ordinary port this is the dword at 0xE4 + 4 = 0xE8.
        record.m_RpLtrRegBit4 = bitAt(readMMIOValue(rpConfig + record.m_RpLtrRegOffset + 4), 4);
    }
    return true;
}

// Serves both ends of the link. Call it when the capability was found or its list was unread: for
// a function that simply lacks the capability it would mark the substates as present and unknown.
void LinkStateCommon::readL1SubstatesOf(PCIeDeviceRecord& record, bool endPoint, uint64_t config,
                                        uint32_t substates, uint64_t listUnread) {
    const L1SubstateFields fields =
        endPoint ? L1SubstateFields{record.m_EpL1SubStates,  record.m_EpL1SubStCap,   record.m_EpPmL11Cap,
                                    record.m_EpPmL12Cap,     record.m_EpAspmL11Cap,   record.m_EpAspmL12Cap,
                                    record.m_EpPmL11Enabled, record.m_EpPmL12Enabled, record.m_EpAspmL11Enabled,
                                    record.m_EpAspmL12Enabled}
                 : L1SubstateFields{record.m_RpL1SubStates,  record.m_RpL1SubStCap,   record.m_RpPmL11Cap,
                                    record.m_RpPmL12Cap,     record.m_RpAspmL11Cap,   record.m_RpAspmL12Cap,
                                    record.m_RpPmL11Enabled, record.m_RpPmL12Enabled, record.m_RpAspmL11Enabled,
                                    record.m_RpAspmL12Enabled};
    const uint64_t unread = readL1Substates(config, substates, fields);
    // A broken list takes precedence, so at most one line is written for each call.
    if (listUnread != 0) {
        sayWordUnread(listUnread, record, endPoint, "extended capability list", "its L1 substates are left out");
    } else if (unread != 0) {
        sayWordUnread(unread, record, endPoint,
                      unread == config + substates + 4 ? "L1 PM substates capability register"
                                                       : "L1 PM substates control register",
                      "its L1 substates are left out");
    }
}

// The extended capabilities are read just for an end point with a PCI Express capability; the
// link, LTR and class words are read in any case. listUnread separates an end point whose list
// could not be read from one that has no such capability.
void LinkStateCommon::readEndPointCapabilities(PCIeDeviceRecord& record, bool listUnread) {
    const uint64_t epConfig = record.m_EpPciCfgSpace;
    const uint32_t secondaryBus = record.m_EpBus;
    const bool vmd = record.m_VmdRemapped;
    // Behind a VMD controller the end point is reached by memory address, otherwise by bus number.
    // endPointKey below follows the same split, so a report is keyed by the way the word was read.
    auto endPointRead = [vmd, epConfig, secondaryBus](uint64_t offset) {
        if (vmd) {
            return readMMIOValue(epConfig + offset);
        }
        return readPCIeDword(secondaryBus, 0, 0, static_cast<uint32_t>(offset));
    };
    auto endPointKey = [vmd, epConfig, secondaryBus](uint64_t offset) {
        return vmd ? epConfig + offset : locationKey(secondaryBus, 0, 0, static_cast<uint32_t>(offset));
    };
    const uint32_t epCap = record.m_EpCapStructOffset;
    if (epCap != 0) {
        uint64_t unread = 0;
        const uint32_t ltr = findExtendedCapabilityOffset(epConfig, 0x18, &unread);
        // The snoop latency is the 16-bit word at 4 and the no-snoop latency the one at 6. Bits
        // 9:0 are the value and bits 12:10 the scale, which the mask keeps together: 0x1003 is 3
        // at scale 4, or 3 times 1,048,576 ns.
        if (ltr != 0) {
            // A latency word of all ones holds no latency: the field keeps 0.
            const uint32_t snoop = readMMIOValue(epConfig + ltr + 4);
            const uint32_t noSnoop = readMMIOValue(epConfig + ltr + 6);
            record.m_EpMaxSnoopLatency = pwr::readsAllOnes(snoop) ? 0 : static_cast<uint16_t>(snoop & 0x1FFF);
            record.m_EpMaxNoSnoopLatency = pwr::readsAllOnes(noSnoop) ? 0 : static_cast<uint16_t>(noSnoop & 0x1FFF);
        }
        const uint32_t substates = findExtendedCapabilityOffset(epConfig, 0x1E, &unread);
        if (substates != 0 || unread != 0) {
            readL1SubstatesOf(record, true, epConfig, substates, unread);
        }
    }
    // Without a capability (an absent end point, or one without it) the words below are not
    // shown; they are kept as found.
    const uint32_t linkCapabilities = endPointRead(epCap + 0x0C);
    const uint32_t linkControl = endPointRead(epCap + 0x10);
    // Without a capability the plain bit is stored, so the 2 for not read appears just where the
    // link registers exist.
    const auto flag = [epCap](uint32_t word, unsigned n) { return epCap != 0 ? flagAt(word, n) : bitAt(word, n); };
    record.m_EpCapL0s = flag(linkCapabilities, 10);
    record.m_EpCapL1 = flag(linkCapabilities, 11);
    record.m_EpL0Enabled = flag(linkControl, 0);
    record.m_EpL1Enabled = flag(linkControl, 1);
    // If both words are unread, the capabilities register alone is named.
    if (epCap != 0 && (pwr::readsAllOnes(linkCapabilities) || pwr::readsAllOnes(linkControl))) {
        const bool capabilities = pwr::readsAllOnes(linkCapabilities);
        sayWordUnread(endPointKey(epCap + (capabilities ? 0x0C : 0x10)), record, true,
                      capabilities ? "link capabilities register" : "link control register",
                      capabilities ? "its L0s and L1 capabilities are left out" : "its L0s and L1 enables are left out");
    }
    uint32_t unreadOffset = 0;
    record.m_EpLtrCap = ltrTriState(endPointRead, epCap, 0x24, 11, unreadOffset);
    if (record.m_EpLtrCap == 1 || record.m_EpLtrCap == 2) {
        record.m_EpLtrEnabled = ltrTriState(endPointRead, epCap, 0x28, 10, unreadOffset);
    }
    // With epCap at 0 the LTR test worked on the word at offset 0. For an absent end point that
    // word is all ones, so the fields become 2, and no line is written.
    if (epCap != 0 && unreadOffset != 0) {
        sayWordUnread(endPointKey(unreadOffset), record, true,
                      unreadOffset == epCap + 0x24   ? "device capabilities 2 register"
                      : unreadOffset == epCap + 0x28 ? "device control 2 register"
                                                     : "PCI Express capability header",
                      "its LTR capability and enable are left out");
    }
    // An end point whose list reads all ones while its ids read is there, but its capabilities
    // were not read (an absent one reads all ones everywhere).
    if (epCap == 0 && listUnread && !pwr::readsAllOnes(endPointRead(0))) {
        sayWordUnread(endPointKey(0x34), record, true, "capability list", "its capabilities are left out");
        // The LTR result above came from offset 0 and says nothing about the real registers, so
        // both fields are set to not read.
        record.m_EpLtrCap = 2;
        record.m_EpLtrEnabled = 2;
    }
    const uint32_t classDword = endPointRead(0x08);
    // An absent end point does not enter here: it has no capability and its ids read all ones too.
    // It goes on below and gets 0xFF in the four fields, which differs from the 0xFFFF of an
    // unread class.
    if (pwr::readsAllOnes(classDword) && (epCap != 0 || !pwr::readsAllOnes(endPointRead(0)))) {
        // A byte cannot hold 0xFFFF: the class of an end point that is there was not read.
        record.m_EpRevisionId = record.m_EpProgIf = record.m_EpSubClass = record.m_EpBaseClass = 0xFFFF;
        sayWordUnread(endPointKey(0x08), record, true, "class code register", "its device class is left out");
        return;
    }
    // From the low byte up: revision, programming interface, subclass, base class. 0x01080203
    // splits into revision 3, interface 2, subclass 8 and base class 1, an NVMe drive.
    record.m_EpRevisionId = static_cast<uint16_t>(classDword & 0xFF);
    record.m_EpProgIf = static_cast<uint16_t>((classDword >> 8) & 0xFF);
    record.m_EpSubClass = static_cast<uint16_t>((classDword >> 16) & 0xFF);
    record.m_EpBaseClass = static_cast<uint16_t>((classDword >> 24) & 0xFF);
}
