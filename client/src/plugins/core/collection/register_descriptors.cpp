// Descriptors of the register operations: MSR, MMIO, PCI, IPC and CONFIGDB.
#include <memory>
#include <cstdio>
#include <set>
#include <string>

#include "hw_operations/register_operations.h"
#include "hw_operations/telemetry_operations.h"
#include "plugins/core/collection/descriptor_builders.h"
#include "plugins/core/collection/driver_connection.h"
#include "runtime/base_address.h"
#include "runtime/pw_utils.h"

namespace {

// The write mask that lets every bit of the value through.
constexpr uint64_t kAllOnes = ~uint64_t{0};

// Looks the name up among the collector IDs of the driver connection. Callers compare the result
// with kInvalidNameId before they store it.
uint16_t collectorIdOf(const char* name) {
    return DriverConnection::instance().getIdForName(name, Collector);
}

// Steps 6 and 7 of the MMIO and PCI builders: value, mask and the sizes they allow.
int storeAccess(const HWOperation& operation, IODescriptor& descriptor, const char* kind) {
    // The presence of "VALUE" alone decides between write (access 1) and read (access 0); a value
    // of 0 is still a write. Writes must be 4 bytes, reads 4 or 8. The value and access are stored
    // before the size is checked, so after -1 the descriptor is partly filled.
    const uint32_t size = operation.getSize();
    uint64_t value = 0;
    if (operation.getValue("VALUE", value)) {
        descriptor.setValue(value);
        descriptor.setAccess(1);
        if (size != 4) {
            writeToDebugLogger("ERROR: Invalid %s write size = %u, expected 4\n", kind, size);
            return -1;
        }
        // Preset because the result of the lookup is not checked: when it stores nothing, all ones
        // remain and the whole value is written.
        uint64_t mask = kAllOnes;
        operation.getValue("VALUE-MASK", mask);
        descriptor.setValueMask(mask);
        return 0;
    }
    descriptor.setAccess(0);
    if (size != 4 && size != 8) {
        writeToDebugLogger("ERROR: Invalid %s read size = %u, expected 4 or 8\n", kind, size);
        return -1;
    }
    return 0;
}

}  // namespace

// Fills in an MSR read or write. Address 0 counts as "not specified", so register 0 cannot be
// asked for. The size is passed on as given; the 4 and 8 byte rules of the MMIO and PCI builders
// are not applied here.
int buildMSRDescriptor(PVKernelCollector*, const MSROperation& operation, IODescriptor& descriptor) {
    const uint64_t address = operation.getAddress();
    if (address == 0) {
        KC_LOG(PW_LOG_LEVEL_WARNING,
               "WARNING: no \"ADDRESS\" specified -- cannot perform MSR operations without an address!\n");
        return -1;
    }
    const int scope = operation.getScopeType();
    // Scope 5 stands for an operation without an MSR type and is refused; other scope values go
    // into the descriptor unchanged.
    if (scope == 5) {
        KC_LOG(PW_LOG_LEVEL_WARNING, "WARNING: MSR operation requires an MSR type!\n");
        return -1;
    }
    descriptor.put32(14, static_cast<uint32_t>(scope));
    descriptor.setSize(operation.getSize());
    const uint16_t id = collectorIdOf("MSR");
    if (id == kInvalidNameId) {
        KC_LOG(PW_LOG_LEVEL_WARNING, "WARNING: invalid collector ID %u -- CANNOT create IO descriptor for MSR!\n", id);
        return -1;
    }
    descriptor.setCollectorId(id);
    // The 64-bit address takes offsets 6 to 13, directly in front of the scope stored at 14.
    descriptor.put64(6, address);
    uint64_t value = 0;
    if (operation.getValue("VALUE", value)) {
        descriptor.setValue(value);
        descriptor.setAccess(1);
        KC_LOG(PW_LOG_LEVEL_DEBUG, "DEBUG: SET WRITE of address 0x%llx!\n", static_cast<unsigned long long>(address));
    } else {
        descriptor.setAccess(0);
        KC_LOG(PW_LOG_LEVEL_DEBUG, "DEBUG: SET READ of address 0x%llx!\n", static_cast<unsigned long long>(address));
    }
    return 0;
}

namespace {

// The bases said to locate nothing in this configuration, by PCI location and offset.
std::set<uint64_t>& unlocatedBasesSaid() {
    static std::set<uint64_t> said;
    return said;
}

// Says once per configuration that the base address register locates nothing; no base.
std::optional<uint64_t> baseLocatesNothing(uint32_t bus, uint32_t device, uint32_t function, uint32_t barOffset,
                                           int read, uint64_t value) {
    // Packs the location into one number: bus from bit 24, device in bits 19 to 23, function in
    // bits 16 to 18, offset in the low 16. PCI 0:2.0 offset 0x10 gives 2 << 19 = 0x100000, plus
    // 0x10 = 0x100010. The masks keep a field from spilling into its neighbour and making two
    // locations look alike.
    const uint64_t key = uint64_t{bus & 0xFF} << 24 | uint64_t{device & 0x1F} << 19 | uint64_t{function & 0x7} << 16 |
                         (barOffset & 0xFFFF);
    // insert() reports true only for a key not yet in the set, so many operations behind one dead
    // base address register produce a single ERROR line, though each of them still fails.
    if (unlocatedBasesSaid().insert(key).second) {
        char where[64];
        std::snprintf(where, sizeof where, "PCI %u:%u.%u offset 0x%x", bus, device, function, barOffset);
        // A failed read arrives here with value 0, so read == 0 is passed along to tell a real
        // reading of 0 from no reading.
        PW_ERROR("ERROR: %s\n", pwr::baseLocatesNothingLine(std::string(), "address register", where, read == 0,
                                                            value, read == kImmediateNoReading,
                                                            "the words located by it are not collected")
                                    .c_str());
    }
    return std::nullopt;
}

}  // namespace

// Call this when a new configuration starts; otherwise a location reported under the previous one
// would fail without an ERROR line.
void resetUnlocatedBaseNotices() {
    unlocatedBasesSaid().clear();
}

// Reads the base address register from PCI configuration space while the descriptor is being
// built, so the descriptor carries a finished address. The mask has two uses: its upper half
// decides whether a second 32-bit word is read, and the whole of it strips the non-address bits at
// the end. The result is empty when a read fails or the base locates nothing, and the notice has
// then been handled.
std::optional<uint64_t> retrieveMMIOBaseAddress(uint32_t bus, uint32_t device, uint32_t function,
                                                uint32_t barOffset, uint64_t mask) {
    PCIOperation pci;
    pci.setBus(static_cast<int>(bus));
    pci.setDevice(static_cast<int>(device));
    pci.setFunction(static_cast<int>(function));
    pci.setOffset(static_cast<int>(barOffset));
    uint32_t low = 0;
    if (const int read = pci.immediateRead(low); read != 0) {
        return baseLocatesNothing(bus, device, function, barOffset, read, 0);
    }
    uint64_t base = low;
    // A mask such as 0xFFFFF000 has no bits above 31, so the low word is the whole base. With
    // 0x7FFFFFF000 the shift leaves 0x7F and the high word is wanted too.
    if ((mask >> 32) != 0) {
        // The graphics BAR tells whether it is 64-bit (bits 2:1 = 10b); every other BAR is
        // read as 64 bits.
        const bool graphicsBar = bus == 0 && device == 2 && function == 0 && barOffset == 0x10;
        // A low word of 0xC0000004 has 10b in bits 2:1, so the graphics BAR continues in the next
        // register; 0xC0000000 has 00b there and is complete. Reading on in that case would mix an
        // unrelated register into the base.
        if (!graphicsBar || ((low >> 1) & 0x3) == 0x2) {
            uint32_t high = 0;
            pci.setOffset(static_cast<int>(barOffset + 4));
            if (const int read = pci.immediateRead(high); read != 0) {
                return baseLocatesNothing(bus, device, function, barOffset, read, 0);
            }
            // The high word is widened before the shift, since shifting a 32-bit value by 32 is
            // undefined. High 0x40 and low 0xC0000004 give 0x40C0000004.
            base |= uint64_t{high} << 32;
        }
    }
    // A base of nothing but zeros or ones in its address bits locates nothing: a function gone
    // or in D3 answers all ones, one never given its memory answers 0. No word behind it is
    // read or written.
    if (!pwr::baseLocates(base, mask)) {
        return baseLocatesNothing(bus, device, function, barOffset, 0, base);
    }
    // Mask 0 means no mask was given, and applying it would turn every base into 0. With mask
    // 0x7FFFFFF000 the base 0x40C0000004 becomes 0x40C0000000; without a mask the flag bits stay
    // in.
    return mask != 0 ? base & mask : base;
}

// The address comes from one of two sources. With a location key it is computed from a base
// address register and replaces the operation's own address; without one the operation's address
// is used as it is and must not be 0.
int buildMMIODescriptor(PVKernelCollector*, const MMIOOperation& operation, IODescriptor& descriptor) {
    uint64_t address = operation.getAddress();
    if (operation.hasLocationKey()) {
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "we have a PCI key!" << std::endl;
        uint32_t bus = 0;
        uint32_t device = 0;
        uint32_t function = 0;
        uint32_t barOffset = 0;
        // The test is whether each value can be fetched, not what it is, so bus 0 or function 0 is
        // accepted.
        if (!operation.getValue("BUS", bus) || !operation.getValue("DEVICE", device) ||
            !operation.getValue("FUNCTION", function) || !operation.getValue("BAR-OFFSET", barOffset)) {
            KC_LOG(PW_LOG_LEVEL_WARNING,
                   "WARNING: pci key set for MMIO operation which requires a valid \"BUS\", \"DEVICE\", \"FUNCTION\" "
                   "and \"BAR-OFFSET\" value!\n");
            return -1;
        }
        uint64_t mask = 0;
        uint64_t offset = 0;
        const bool hasMask = operation.getValue("ADDR-MASK", mask);
        // The offset is looked up only after a mask was found; without "ADDR-MASK" both stay 0.
        // That is logged but is no failure: the base is then used unmasked and nothing is added.
        const bool hasOffset = hasMask && operation.getValue("ADDR-OFFSET", offset);
        if (!hasMask || !hasOffset) {
            KC_LOG(PW_LOG_LEVEL_WARNING, "WARNING: MMIO mask = 0x%llx, offset = 0x%llx\n",
                   static_cast<unsigned long long>(mask), static_cast<unsigned long long>(offset));
        }
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PCI bus = " << bus << std::endl;
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PCI device = " << device << std::endl;
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PCI function = " << function << std::endl;
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PCI bar-offset = " << barOffset << std::endl;
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "MMIO mask = " << mask << std::endl;
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "MMIO offset = " << offset << std::endl;
        const std::optional<uint64_t> base = retrieveMMIOBaseAddress(bus, device, function, barOffset, mask);
        // No message is needed here, because retrieveMMIOBaseAddress has already dealt with the
        // notice.
        if (!base) {
            return -1;
        }
        KC_LOG(PW_LOG_LEVEL_DEBUG, "DEBUG: base addr after READ & MASK = 0x%llx\n",
               static_cast<unsigned long long>(*base));
        // The offset is added after masking, so the mask cannot cut it: 0x40C0000000 + 0x5000 =
        // 0x40C0005000.
        address = *base + offset;
        KC_LOG(PW_LOG_LEVEL_DEBUG, "DEBUG: base addr after OFFSET = 0x%llx\n", static_cast<unsigned long long>(address));
    } else if (address == 0) {
        KC_LOG(PW_LOG_LEVEL_WARNING,
               "WARNING: CANNOT perform an MMIO read without a base address: either provide one or tell me how to "
               "retrieve one!\n");
        return -1;
    }
    descriptor.setSize(operation.getSize());
    const uint16_t id = collectorIdOf("MMIO");
    if (id == kInvalidNameId) {
        KC_LOG(PW_LOG_LEVEL_WARNING, "WARNING: invalid collector ID %u -- CANNOT create IO Descriptor for MMIO!\n", id);
        return -1;
    }
    descriptor.setCollectorId(id);
    // Clears offsets 6 to 9 before the GBE flag is set in the first of them. The order matters:
    // clearing later would wipe the flag.
    descriptor.put32(6, 0);
    descriptor.put64(10, address);
    if (operation.isGbe()) {
        KC_LOG(PW_LOG_LEVEL_INFO, "INFO: GBE!\n");
        descriptor.put8(6, 1);
    }
    return storeAccess(operation, descriptor, "MMIO");
}

// Fills in a PCI configuration access. All four parts of the location must be present, but 0 is
// valid for each, as in 0:0.0 offset 0. They are stored as consecutive 32-bit fields at 6, 10, 14
// and 18, and storeAccess then settles read or write and has the last word on the size.
int buildPCIDescriptor(PVKernelCollector*, const PCIOperation& operation, IODescriptor& descriptor) {
    uint32_t bus = 0;
    uint32_t device = 0;
    uint32_t function = 0;
    uint32_t offset = 0;
    if (!operation.getValue("BUS", bus) || !operation.getValue("DEVICE", device) ||
        !operation.getValue("FUNCTION", function) || !operation.getValue("OFFSET", offset)) {
        KC_LOG(PW_LOG_LEVEL_WARNING, "WARNING: \"PCI\" operation reqiures B/D/F/O to be set!\n");
        return -1;
    }
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PCI bus = " << bus << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PCI device = " << device << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PCI function = " << function << std::endl;
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "PCI offset = " << offset << std::endl;
    descriptor.setSize(operation.getSize());
    const uint16_t id = collectorIdOf("PCI");
    if (id == kInvalidNameId) {
        KC_LOG(PW_LOG_LEVEL_WARNING, "WARNING: invalid collector ID %u -- CANNOT create IODescriptor!\n", id);
        return -1;
    }
    descriptor.setCollectorId(id);
    descriptor.put32(6, bus);
    descriptor.put32(10, device);
    descriptor.put32(14, function);
    descriptor.put32(18, offset);
    return storeAccess(operation, descriptor, "PCI");
}

// Fills in an IPC command, which is always marked as a read. Unlike the MSR and MMIO builders it
// accepts address 0 with a warning, so the collector ID is the only thing that can make it fail.
int buildIPCDescriptor(PVKernelCollector*, const IPCOperation& operation, IODescriptor& descriptor) {
    const uint64_t address = operation.getAddress();
    if (address == 0) {
        KC_LOG(PW_LOG_LEVEL_WARNING, "WARNING: NO DATA ADDRESS specified for IPC operation!\n");
    } else {
        KC_LOG(PW_LOG_LEVEL_INFO, "INFO: OK: address 0x%llx specified for IPC operation!\n",
               static_cast<unsigned long long>(address));
    }
    const uint16_t command = pwr::stringToNumber<uint16_t>(operation.getValue("COMMAND"));
    const uint16_t subCommand = pwr::stringToNumber<uint16_t>(operation.getValue("SUB-COMMAND"));
    const uint32_t size = operation.getSize();
    descriptor.setSize(size);
    KC_LOG(PW_LOG_LEVEL_DEBUG, "DEBUG: size = %u, counter size = %u (sizeof = %lu)\n", size, size, 2ul);
    const uint16_t id = collectorIdOf("IPC");
    if (id == kInvalidNameId) {
        KC_LOG(PW_LOG_LEVEL_WARNING, "WARNING: invalid collector ID %u -- CANNOT create IODescriptor!\n", id);
        return -1;
    }
    descriptor.setCollectorId(id);
    // Command and sub-command are 16 bits each, at 6 and 8, so the address follows at 10 without a
    // gap.
    descriptor.put16(6, command);
    descriptor.put16(8, subCommand);
    descriptor.put64(10, address);
    descriptor.setAccess(0);
    return 0;
}

// Fills in a CONFIGDB read. The register is named either by "ADDRESS" alone or by "PORT" together
// with "OFFSET"; mixing the two forms is refused, as it would leave open which one is meant.
int buildCONFIGDBDescriptor(PVKernelCollector*, const CONFIGDBOperation& operation, IODescriptor& descriptor) {
    uint32_t address = 0;
    const std::string& name = operation.getName();
    if (operation.getValue("ADDRESS", address)) {
        // One of the two keys is enough to refuse the operation, whatever its value, because
        // hasKey asks only for presence.
        if (operation.hasKey("PORT") || operation.hasKey("OFFSET")) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "ERROR: specified an ADDRESS AND a PORT/OFFSET for " << name << "?!"
                                              << std::endl;
            return -1;
        }
    } else {
        uint32_t port = 0;
        uint32_t offset = 0;
        if (!operation.getValue("PORT", port)) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "ERROR: a valid PORT MUST be specified for " << name
                                              << " because NO ADDRESS was specified!" << std::endl;
            return -1;
        }
        if (!operation.getValue("OFFSET", offset)) {
            PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "ERROR: a valid OFFSET MUST be specified for " << name
                                              << " because NO ADDRESS was specified!" << std::endl;
            return -1;
        }
        // Combines port and offset into the same kind of 32-bit address that "ADDRESS" gives
        // directly, so the steps below need not know which form was used.
        address = pwr::getPCIAddress(port, offset);
    }
    descriptor.setSize(operation.getSize());
    const uint16_t id = collectorIdOf("CONFIGDB");
    if (id == kInvalidNameId) {
        KC_LOG(PW_LOG_LEVEL_WARNING, "WARNING: invalid collector ID %u -- CANNOT create IODescriptor!\n", id);
        return -1;
    }
    descriptor.setCollectorId(id);
    descriptor.put32(6, address);
    descriptor.setAccess(0);
    KC_LOG(PW_LOG_LEVEL_DEBUG, "DEBUG: SET CONFIGDB READ of address 0x%llx!\n", static_cast<unsigned long long>(address));
    return 0;
}
