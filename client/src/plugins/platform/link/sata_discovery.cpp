// SataLPM's discovery of the AHCI ports: the SATA (AHCI) and RAID controllers of the platform
// maker on bus 0, and those in the configuration window of a VMD controller.
#include <cinttypes>
#include <cstdio>

#include "framework/platform_vendor.h"
#include "os/disk_query.h"
#include "plugins/platform/link/pci_access.h"
#include "plugins/platform/link/sata_lpm.h"
#include "runtime/base_address.h"
#include "runtime/logging.h"

namespace {

// Tags the log lines, and names the feature in the notes on unread registers when m_LinkFeature is
// empty.
constexpr const char* kSataDiscoveryTag = "sata-lpm";
// Drops the low byte of the class dword, the revision id, and keeps class, subclass and
// programming interface. So 0x01060103 and 0x01060100 both count as AHCI, while a RAID controller
// with a programming interface other than 0 does not qualify.
constexpr uint32_t kClassMask = 0xFFFFFF00;
constexpr uint32_t kAhciClass = 0x01060100;
constexpr uint32_t kRaidClass = 0x01040000;
// What a PCI or MMIO read returns when nothing answers. The code below takes it as no reading,
// since its set bits would otherwise look like ports and capabilities.
constexpr uint32_t kAllOnes = 0xFFFFFFFF;

// AHCI registers, from abar.
constexpr uint32_t kCap = 0x00;
constexpr uint32_t kPortsImplemented = 0x0C;
constexpr uint32_t kCap2 = 0x24;
constexpr uint32_t kVendorCapability = 0xA4;
constexpr uint32_t kPxCmd = 0x118;     // port 0
constexpr uint32_t kPxDevSlp = 0x144;  // port 0
// Each port's registers lie 0x80 bytes after those of the port before, so the command register of
// port 2 is at 0x118 + 0x100 = 0x218.
constexpr uint32_t kPortStride = 0x80;

bool qualifies(uint32_t classDword) {
    const uint32_t masked = classDword & kClassMask;
    return masked == kAhciClass || masked == kRaidClass;
}

// The base offset of a remapped RAID controller's ports, by its identifier; false when the
// controller is not in the table.
bool remapOffset(uint32_t identifier, uint32_t vendorCapability, uint32_t& offset) {
    for (const RaidRemapControllerRow& row : raidRemapControllerIds) {
        const uint32_t base = uint32_t{row.deviceId} << 16 | pwr::PLATFORM_VENDOR_ID;
        // The base is laid out like configuration dword 0, device id above vendor id. For a range
        // row the unsigned subtraction checks both ends at once: an identifier below the base
        // wraps to a huge number and fails, and with the same vendor the device id may be up to
        // 0x1F above the row's.
        const bool matches = row.range ? identifier - base <= 0x1F0000u : identifier == base;
        if (matches) {
            // Group A uses the upper half of the word as the byte offset; the other groups take
            // the low 12 bits of that half in units of 128 bytes. With 0x00400001 the half is
            // 0x40, which gives 0x40 for group A and 0x2000 otherwise.
            offset = row.group == 'A' ? vendorCapability >> 16 : ((vendorCapability >> 16) & 0xFFF) << 7;
            return true;
        }
    }
    return false;
}

// Says once, at the default verbosity, that a register of the controller or of one of its
// ports reads all ones (the function is gone or powered down), and what is left out for it.
void sayUnread(pwr::UnreadWords& unread, const char* what, uint32_t offset, uint32_t bus, uint32_t device,
               uint32_t function, const char* leftOut, const char* holder = "SATA controller") {
    // Packs the place into one number without overlap: function in bits 44 to 46, device in bits
    // 47 to 51, bus from bit 52, and the register offset below them. Two registers of one function
    // thus get a note each.
    const uint64_t key = (uint64_t{bus} << 52) | (uint64_t{device} << 47) | (uint64_t{function} << 44) | offset;
    if (unread.said(key)) {
        return;
    }
    char text[96];
    std::snprintf(text, sizeof(text), "%s register at 0x%X of the %s %u/%u/%u", what, offset, holder, bus, device,
                  function);
    unread.say(key, text, leftOut);
}

}  // namespace

// Scans bus 0 only. The function at the given VMD address goes to setupVMD, the other matching
// controllers to addAHCIPorts, which appends to m_Ports. False means the scan stopped at a
// controller; the ports added before it stay in the list, and the functions after it were not
// looked at.
bool SataLPM::initSata(uint32_t vmdBus, uint32_t vmdDevice, uint32_t vmdFunction) {
    // Said under the feature whose set-up runs the discovery (connected standby reads the
    // ports' states too).
    m_DiscoveryUnread.setFeature(m_LinkFeature.empty() ? std::string(kSataDiscoveryTag) : m_LinkFeature);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kSataDiscoveryTag, "INFO: Entered Sata Init\n");
    constexpr uint32_t bus = 0;
    for (uint32_t device = 0; device < 32; ++device) {
        for (uint32_t function = 0; function < 8; ++function) {
            // The low half of dword 0 is the vendor id. An absent function reads 0xFFFF there, so
            // it is skipped by the same test as another maker's device.
            if ((readPCIeDword(bus, device, function, 0x00) & 0xFFFF) != pwr::PLATFORM_VENDOR_ID) {
                continue;
            }
            const uint32_t classDword = readPCIeDword(bus, device, function, 0x08);
            if (classDword == kAllOnes) {
                // A function whose class cannot be read may be a SATA controller.
                sayUnread(m_DiscoveryUnread, "class code", 0x08, bus, device, function,
                          "a SATA controller there is left out", "PCI function");
                continue;
            }
            if (!qualifies(classDword)) {
                continue;
            }
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kSataDiscoveryTag, "INFO: Dev Class at BDF : %d:%d:%d is 0x%lx \n", bus, device,
                       function, static_cast<unsigned long>(classDword));
            bool added = true;
            // The VMD controller has no ports of its own to add; they belong to the functions
            // behind its window. If the function at this address qualifies but is not of the RAID
            // class, nothing is added and the scan goes on.
            if (bus == vmdBus && device == vmdDevice && function == vmdFunction) {
                if ((classDword & kClassMask) == kRaidClass) {
                    added = setupVMD(bus, device, function);
                }
            } else {
                added = addAHCIPorts(bus, device, function, 0);
            }
            if (!added) {
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kSataDiscoveryTag, "INFO: Aborting Sata Init at BDF : %d:%d:%d\n", bus,
                           device, function);
                return false;
            }
            const uint32_t headerType = readPCIeDword(bus, device, function, 0x0E) & 0xFF;
            // Bit 7 of the header type marks a device with several functions; without it,
            // functions 1 to 7 need no try. The continue statements above skip this test, so a
            // device whose function 0 is absent or of another class still has its other functions
            // read.
            if (function == 0 && (headerType & 0x80) == 0) {
                break;
            }
        }
    }
    return true;
}

// Walks the functions behind the VMD controller through its memory window instead of configuration
// reads. False from one of them ends the walk and, through initSata, the whole discovery.
bool SataLPM::setupVMD(uint32_t bus, uint32_t device, uint32_t function) {
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kSataDiscoveryTag, "INFO: Entered inside VMD setup\n");
    // The two base address registers form one 64-bit address, and the low four bits are flags, not
    // address. With 0x60 in the upper and 0x10000004 in the lower register the window starts at
    // 0x6010000000.
    const uint64_t window = ((uint64_t{readPCIeDword(bus, device, function, 0x14)} << 32) +
                             readPCIeDword(bus, device, function, 0x10)) &
                            ~uint64_t{0xF};
    // The outcome decides only whether the debug line is written; the walk below runs either way.
    if (!pwr::os::runDiskQuery(kDiskQuery)) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiscoveryTag, "DEBUG: The disk query is not available on this system: %s\n",
                   kDiskQuery);
    }
    for (uint32_t vmdDevice = 0; vmdDevice < 32; ++vmdDevice) {
        for (uint32_t vmdFunction = 0; vmdFunction < 8; ++vmdFunction) {
            // Each function owns 4 KiB of configuration space and each device eight functions, 32
            // KiB. Device 3, function 1 is therefore at 0x18000 + 0x1000 = 0x19000 from the
            // window's start.
            const uint64_t address = window + (uint64_t{vmdDevice} << 15 | uint64_t{vmdFunction} << 12);
            if (readMMIOValue(address) == kAllOnes) {
                continue;
            }
            if (!qualifies(readMMIOValue(address + 8))) {
                PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiscoveryTag,
                           "DEBUG: Vendor ID Valid but Device Class is not AHCI or RAID\n");
                continue;
            }
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kSataDiscoveryTag, "INFO: Found Sata Controller under VMD at BDF : %d:%d:%d\n",
                       0, vmdDevice, vmdFunction);
            // Bus, device and function remain those of the VMD controller; the configuration
            // address is what tells the controllers behind it apart. It also makes addAHCIPorts
            // read through the window.
            if (!addAHCIPorts(bus, device, function, address)) {
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kSataDiscoveryTag, "INFO: Aborting VMD Sata Init at BDF : %d:%d:%d\n", 0,
                           vmdDevice, vmdFunction);
                return false;
            }
        }
    }
    return true;
}

// Appends one SataPortInfo per implemented port. A controller whose registers give no reading is
// left out with true, so that the scan goes on to the next one; false is kept for cases that stop
// the discovery, such as a class that does not qualify.
bool SataLPM::addAHCIPorts(uint32_t bus, uint32_t device, uint32_t function, uint64_t vmdCfgAddress) {
    const bool underVmd = vmdCfgAddress != 0;
    // Offset 0x24 is the sixth base address register, where an AHCI controller publishes its
    // register block. A nonzero vmdCfgAddress selects the window, zero the plain configuration
    // read.
    const uint32_t bar5 =
        underVmd ? readMMIOValue(vmdCfgAddress + 0x24) : readPCIeDword(bus, device, function, 0x24);
    const uint32_t classDword =
        underVmd ? readMMIOValue(vmdCfgAddress + 0x08) : readPCIeDword(bus, device, function, 0x08);
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiscoveryTag, "DEBUG: vmdPcieCfgSpace MMIO Base is 0x%llx\n",
               static_cast<unsigned long long>(vmdCfgAddress));
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiscoveryTag, "DEBUG: device class is 0x%lx\n",
               static_cast<unsigned long>(classDword));
    uint32_t abar = bar5 & 0xFFFFFFF0u;
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiscoveryTag, "DEBUG: Bar Address(Abar) is 0x%lx\n",
               static_cast<unsigned long>(abar));
    if (!qualifies(classDword)) {
        return false;
    }
    // Without its base the controller's ports cannot be found, and nothing is read at an
    // offset from it.
    if (!pwr::baseLocates(bar5, pwr::kBarAddressMask)) {
        const uint64_t key = (uint64_t{bus} << 52) | (uint64_t{device} << 47) | (uint64_t{function} << 44) | 0x24u;
        if (m_DiscoveryUnread.mark(key)) {
            char where[64];
            if (underVmd) {
                std::snprintf(where, sizeof where, "PCI %u:%u.%u offset 0x24, behind the VMD controller", bus,
                              device, function);
            } else {
                std::snprintf(where, sizeof where, "PCI %u:%u.%u offset 0x24", bus, device, function);
            }
            PW_ERROR("ERROR: %s\n",
                     pwr::baseLocatesNothingLine(m_DiscoveryUnread.feature(), "address register ABAR of the SATA controller",
                                                 where, bar5 != kAllOnes, bar5, true, "its ports are left out")
                         .c_str());
        }
        return true;
    }
    const uint32_t portsImplemented = readMMIOValue(abar + kPortsImplemented);
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiscoveryTag, "DEBUG: Port index dwPI is 0x%lx\n",
               static_cast<unsigned long>(portsImplemented));
    // Without its list of ports the controller's ports cannot be found.
    if (portsImplemented == kAllOnes) {
        sayUnread(m_DiscoveryUnread, "AHCI", kPortsImplemented, bus, device, function, "its ports are left out");
        return true;
    }
    if (portsImplemented != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiscoveryTag, "DEBUG: It is a normal AHCI device\n");
    } else if ((classDword & kClassMask) == kRaidClass) {
        const uint32_t vendorCapability = readMMIOValue(abar + kVendorCapability);
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiscoveryTag, "DEBUG: VsCap is 0x%lx\n",
                   static_cast<unsigned long>(vendorCapability));
        if ((vendorCapability & 1u) != 0) {
            uint32_t offset = 0;
            if (!remapOffset(readPCIeDword(bus, device, function, 0x00), vendorCapability, offset) ||
                offset == 0) {
                return false;
            }
            abar += offset;
        }
    }
    // These two words describe the whole controller, so without either of them none of its ports
    // can be described.
    const uint32_t cap = readMMIOValue(abar + kCap);
    const uint32_t cap2 = readMMIOValue(abar + kCap2);
    if (cap == kAllOnes || cap2 == kAllOnes) {
        sayUnread(m_DiscoveryUnread, "AHCI", cap == kAllOnes ? kCap : kCap2, bus, device, function,
                  "its ports are left out");
        return true;
    }
    for (uint32_t i = 0; i < 32; ++i) {
        // Bit i stands for port i: 0x5 means ports 0 and 2. Port numbers may have gaps, so the
        // index, not a running count, goes into the record and into the register offsets.
        if ((portsImplemented >> i & 1u) == 0) {
            continue;
        }
        const uint32_t command = readMMIOValue(abar + kPxCmd + kPortStride * i);
        // The device sleep register is read only if bit 3 of the second capability word says it is
        // supported. The 0 used otherwise passes the all-ones test below and reads as device sleep
        // off.
        const uint32_t devSlp = bitAt(cap2, 3) != 0 ? readMMIOValue(abar + kPxDevSlp + kPortStride * i) : 0;
        if (command == kAllOnes || devSlp == kAllOnes) {
            char leftOut[48];
            std::snprintf(leftOut, sizeof(leftOut), "its port %u is left out", i);
            sayUnread(m_DiscoveryUnread, "port", (command == kAllOnes ? kPxCmd : kPxDevSlp) + kPortStride * i, bus,
                      device, function, leftOut);
            continue;
        }
        SataPortInfo port;
        port.bus = static_cast<uint8_t>(bus);
        port.device = static_cast<uint8_t>(device);
        port.function = static_cast<uint8_t>(function);
        port.abar = abar;
        port.port = i;
        // The bits taken from cap and cap2 are the same for all ports of the controller; capEsp,
        // capHpcp, alpe and asp come from the port's own command register. The latter are a
        // snapshot from the time of discovery.
        port.capSlumber = bitAt(cap, 14);
        port.capPartial = bitAt(cap, 13);
        port.capSalp = bitAt(cap, 26);
        port.capEsp = bitAt(command, 21);
        port.capHpcp = bitAt(command, 18);
        port.capSds = bitAt(cap2, 3);
        port.alpe = bitAt(command, 26);
        port.asp = bitAt(command, 27);
        port.pxDevSlp = devSlp;
        port.remapped = 0;
        port.vmdCfgAddress = vmdCfgAddress;
        port.underVmd = underVmd;
        PW_LOG_TAG(
            PW_LOG_LEVEL_DEBUG, kSataDiscoveryTag,
            "DEBUG: Sata capabilities bus is = %d, dev = %d, func = %d, port = %d, CapSlumber = %d, "
            "CapPartial = %d, CapSalp = %d,  CapEsp = %d, CapHpcp = %d, Alpe = %d, Asp = %d DSP = %d\n",
            port.bus, port.device, port.function, port.port, port.capSlumber, port.capPartial, port.capSalp,
            port.capEsp, port.capHpcp, port.alpe, port.asp, static_cast<int>((port.pxDevSlp >> 1) & 1u));
        m_Ports.push_back(port);
    }
    return true;
}
