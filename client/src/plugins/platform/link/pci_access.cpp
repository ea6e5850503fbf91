/*
 * Reads PCI configuration space and memory-mapped registers, and walks the capability lists built
 * on them. Configuration reads go through a PCIOperation, split into aligned accesses by
 * readPCIeAddress; the MMIO functions use an MMIOOperation per access. The finders return a
 * capability's offset, with 0 for not found, and stop at a header of all ones because such a word
 * holds no link to follow.
 */
#include "plugins/platform/link/pci_access.h"

#include <cstring>
#include <string>
#include <vector>

#include "hw_operations/register_operations.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kPciAccessTag = "link-state-common";
constexpr uint32_t kHighestOffset = 256;
// These two limits end the list walks even if the links in a device's list form a loop.
constexpr int kStandardListSteps = 255;
constexpr int kExtendedHeaders = 65;

// The first bytes of the operation's result, little-endian, or 0 when the read failed. A read
// that gave all ones (no reading: the function is gone or powered down) gives all ones of that
// width, which the callers take as not read.
uint64_t dispatchedValue(PCIOperation& operation, uint32_t bytes) {
    const int read = pwr::Operation::dispatchRead(&operation, "ANY");
    if (read == kImmediateNoReading) {
        // Four bytes give 0xFFFFFFFF. Eight bytes are handled apart because shifting a 64-bit
        // value by 64 is undefined.
        return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
    }
    if (read != 0) {
        return 0;
    }
    const std::vector<uint8_t>* result = operation.getResultBuffer();
    if (result == nullptr || result->size() < bytes) {
        return 0;
    }
    uint64_t value = 0;
    // Copies into the low bytes of a zeroed value, so the bytes above the requested width stay 0.
    std::memcpy(&value, result->data(), bytes);
    return value;
}

uint64_t readAt(PCIOperation& operation, uint32_t offset, uint32_t bytes) {
    // Offset and size are set again for each access, which lets one operation object serve both
    // halves of an unaligned read.
    operation.setOffset(static_cast<int>(offset));
    operation.setSize(static_cast<int>(bytes));
    return dispatchedValue(operation, bytes);
}

}  // namespace

// A refused offset or width returns 64 ones, which callers narrowing to 32 bits see as not read. A
// read that fails in another way returns 0 instead. Widths below PCI_READ_64 share the 32-bit path
// and are not masked, so a caller wanting fewer bits must narrow the result.
uint64_t readPCIeAddress(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint8_t width) {
    if (offset > kHighestOffset) {
        PW_FATAL("ERROR: readPCIeAddress() called with offset > 256. Requires PCIe ECAM support to access\n");
        return ~0ull;
    }
    if (width > PCI_READ_64) {
        PW_FATAL("ERROR: readPCIeAddress() called with unsupported data type\n");
        return ~0ull;
    }
    PCIOperation operation;
    operation.setBus(static_cast<int>(bus));
    operation.setDevice(static_cast<int>(device));
    operation.setFunction(static_cast<int>(function));
    // An unaligned offset is served from neighbouring aligned reads. Offset 0x36 gives aligned
    // 0x34 and shift 16; with words 0xAABBCCDD and 0x11223344 the result is 0x3344AABB.
    const uint32_t aligned = offset & ~3u;
    const uint32_t shift = 8 * (offset % 4);
    if (width == PCI_READ_64) {
        const uint64_t low = readAt(operation, aligned, 8);
        // The early return is required as well as cheaper, because a shift of 0 would make the
        // left shift below a shift by 64.
        if (shift == 0) {
            return low;
        }
        const uint64_t high = readAt(operation, aligned + 8, 4);
        return (high << (64 - shift)) | (low >> shift);
    }
    const uint64_t low = readAt(operation, aligned, 4);
    if (shift == 0) {
        return low;
    }
    const uint64_t high = readAt(operation, aligned + 4, 4);
    // The mask drops the bits of the second word that lie beyond the 32 requested.
    return ((high << (32 - shift)) & 0xFFFFFFFFull) | (low >> shift);
}

uint32_t readMMIOValue(uint64_t address) {
    MMIOOperation operation(address);
    operation.setSize(4);
    uint32_t value = 0;
    // A word that cannot be read is all ones, as the hardware answers for one that is gone or
    // powered down: never a reading of 0.
    if (operation.immediateRead(value) != 0) {
        return 0xFFFFFFFFu;
    }
    return value;
}

// Returns true on failure, the reverse of the usual reading of a bool. The write is attempted only
// after the value has been accepted.
bool writeMMIOValue(uint64_t address, uint32_t value) {
    MMIOOperation operation(address);
    operation.setSize(4);
    operation.set("VALUE-MASK", "3");
    bool failed = operation.set("VALUE", std::to_string(value)) != 0;
    if (!failed) {
        failed = operation.write("ANY") != 0;
    }
    if (failed) {
        PW_WARNING("WARNING: MMIO write value failed for offset = %llu and writeval = %llu\n",
                   static_cast<unsigned long long>(address), static_cast<unsigned long long>(value));
    }
    return failed;
}

// Searches the standard capability list through configuration reads for ID 0x01, power management.
// The list head is the low byte at 0x34, and masking with 0xFC clears its two low bits.
uint32_t findPMCapabilityOffset(uint32_t bus, uint32_t device, uint32_t function) {
    const uint32_t pointer = static_cast<uint32_t>(readPCIeAddress(bus, device, function, 0x34, PCI_READ_32));
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPciAccessTag, "INFO: CapOffset : %x\n", pointer);
    if (pointer == 0xFFFFFFFFu) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPciAccessTag,
                   "INFO: CapOffset Not Found, invalid read from initial offset : ffffffff\n");
        return 0;
    }
    uint32_t offset = pointer & 0xFC;
    for (int step = 0; step < kStandardListSteps && offset != 0; ++step) {
        const uint32_t header =
            static_cast<uint32_t>(readPCIeAddress(bus, device, function, offset, PCI_READ_32));
        if (header == 0xFFFFFFFFu) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPciAccessTag,
                       "INFO: CapOffset Not Found, invalid read from next offset : %x\n", offset);
            return 0;
        }
        if ((header & 0xFF) == 0x01) {
            return offset;
        }
        // Bits 8 to 15 link to the next entry: header 0x00035001 has ID 0x01 and link 0x50. A
        // failed read arrives as a 0 header, whose link of 0 ends the walk.
        offset = (header >> 8) & 0xFC;
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPciAccessTag, "INFO: New CapOffset after (capId >> 8) & 0xfc : %x\n", offset);
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPciAccessTag,
               "INFO: CapOffset for requested type 0x1 is not Found, end of capabilities list reached.\n");
    return 0;
}

// The same walk over memory-mapped configuration space, looking for ID 0x10, PCI Express. Since 0
// is returned both for an absent capability and for an interrupted walk, the optional flag tells
// the two apart.
uint32_t findPCIeCapabilityOffset(uint64_t configAddress, bool* unread) {
    if (unread != nullptr) {
        *unread = false;
    }
    const uint32_t pointer = readMMIOValue(configAddress + 0x34);
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPciAccessTag, "INFO: CapOffset : %x\n", pointer);
    if (pointer == 0xFFFFFFFFu) {
        if (unread != nullptr) {
            *unread = true;
        }
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPciAccessTag,
                   "INFO: CapOffset Not Found, invalid read from initial offset : ffffffff\n");
        return 0;
    }
    uint32_t offset = pointer & 0xFC;
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPciAccessTag, "INFO: CapOffset after &0xFC : %x\n", offset);
    for (int step = 0; step < kStandardListSteps && offset != 0; ++step) {
        const uint32_t header = readMMIOValue(configAddress + offset);
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPciAccessTag, "INFO: CapID : %x\n", header);
        if (header == 0xFFFFFFFFu) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPciAccessTag,
                       "INFO: CapOffset Not Found, invalid read from next offset : %x\n", offset);
            if (unread != nullptr) {
                *unread = true;
            }
            return 0;
        }
        if ((header & 0xFF) == 0x10) {
            return offset;
        }
        offset = (header >> 8) & 0xFC;
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPciAccessTag, "INFO: New CapOffset after (capId >> 8) & 0xfc : %x\n", offset);
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kPciAccessTag,
               "INFO: CapOffset for requested type 0x10 is not Found, end of capabilities list reached.\n");
    return 0;
}

// Walks the extended list, which starts at 0x100 and has 16-bit IDs. When a header reads all ones,
// the optional output receives that header's address rather than a flag; otherwise it stays 0.
uint32_t findExtendedCapabilityOffset(uint64_t configAddress, uint16_t capabilityId, uint64_t* unread) {
    if (unread != nullptr) {
        *unread = 0;
    }
    if (configAddress == 0) {
        return 0;
    }
    uint32_t offset = 0x100;
    uint32_t header = readMMIOValue(configAddress + offset);
    for (int examined = 0; examined < kExtendedHeaders; ++examined) {
        // A header of all ones is no capability: the list cannot be followed past it.
        if (header == 0xFFFFFFFFu) {
            if (unread != nullptr) {
                *unread = configAddress + offset;
            }
            return 0;
        }
        if ((header & 0xFFFF) == capabilityId) {
            return offset;
        }
        // The link is in the top 12 bits, aligned to 4: header 0x15010018 has ID 0x0018 and
        // continues at 0x150.
        offset = (header >> 20) & 0xFFC;
        // Testing the limit here avoids reading a header that the loop would no longer examine.
        if (offset == 0 || examined + 1 == kExtendedHeaders) {
            return 0;
        }
        header = readMMIOValue(configAddress + offset);
    }
    return 0;
}
