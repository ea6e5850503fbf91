// The I/O descriptor: the fixed 58-byte record that tells the collection driver which of its
// collectors performs one hardware access, in which direction, how many bytes it moves and
// where. Packed and little-endian:
//
//   0  u16 collector ID (0xFFFF: the driver has no such collector)
//   2  u16 access: 0 read, 1 write
//   4  u16 size in bytes
//   6  36 bytes, laid out per kind:
//        MSR         6 u64 address, 14 u32 scope (0 THREAD .. 4 SOC)
//        MMIO        6 u32 whose first byte is the GbE flag, 10 u64 physical address
//        PCI         6 u32 bus, 10 u32 device, 14 u32 function, 18 u32 register offset
//        IPC         6 u16 command, 8 u16 sub-command, 10 u64 data address
//        CONFIGDB    6 u32 configuration-bus address word
//        AGGR-TELEM 14 u32 sample ID, 18 u32 telemetry GUID, 22 u16 endpoint ID
//        TELEM       6 u16 telemetry ID, 8 u8 unit (0 PUNIT, 1 PMC), 9 u8 scaling operator
//                    ('X' none, '%', '*', '+', '/'), 10 u16 scaling value
//        PCH-MAILBOX 6 u64 MTPMC, 14 u64 MSG-FULL-STS, 22 u64 MFPMC register, 30 u32 address
//        MAILBOX     6 u64 interface, 14 u64 data register, 22 u64 command, 30 u64 command
//                    mask, 38 u16 run-busy bit, 40 u16 type (1 MSR, 0 PCI mailbox)
//   42 u64 value to write
//   50 u64 mask of the bits a write changes (MMIO and PCI writes)
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

class HWOperation;
class PVKernelCollector;
namespace pwr {
class Operation;
}

struct IODescriptor {
    static constexpr std::size_t kSize = 58;
    static constexpr std::size_t kCollectorIdOffset = 0;
    static constexpr std::size_t kAccessOffset = 2;
    static constexpr std::size_t kSizeOffset = 4;
    static constexpr std::size_t kValueOffset = 42;
    static constexpr std::size_t kValueMaskOffset = 50;
    static constexpr uint16_t kInvalidCollectorId = 0xFFFF;

    uint8_t bytes[kSize] = {};

    void put8(std::size_t offset, uint8_t value) { bytes[offset] = value; }
    void put16(std::size_t offset, uint16_t value) { std::memcpy(bytes + offset, &value, sizeof(value)); }
    void put32(std::size_t offset, uint32_t value) { std::memcpy(bytes + offset, &value, sizeof(value)); }
    void put64(std::size_t offset, uint64_t value) { std::memcpy(bytes + offset, &value, sizeof(value)); }
    uint16_t get16(std::size_t offset) const { return read<uint16_t>(offset); }
    uint32_t get32(std::size_t offset) const { return read<uint32_t>(offset); }
    uint64_t get64(std::size_t offset) const { return read<uint64_t>(offset); }

    uint16_t getCollectorId() const { return get16(kCollectorIdOffset); }
    void setCollectorId(uint16_t id) { put16(kCollectorIdOffset, id); }
    uint16_t getAccess() const { return get16(kAccessOffset); }
    void setAccess(uint16_t access) { put16(kAccessOffset, access); }
    uint16_t getSize() const { return get16(kSizeOffset); }
    void setSize(uint32_t size) { put16(kSizeOffset, static_cast<uint16_t>(size)); }
    void setValue(uint64_t value) { put64(kValueOffset, value); }
    void setValueMask(uint64_t mask) { put64(kValueMaskOffset, mask); }

  private:
    template <typename T>
    T read(std::size_t offset) const {
        T value;
        std::memcpy(&value, bytes + offset, sizeof(value));
        return value;
    }
};
static_assert(sizeof(IODescriptor) == 58, "an I/O descriptor is 58 bytes");

// Builds the descriptor of an operation by its keyword (exact, case-sensitive) and class:
// 0 when built. A keyword outside the table, "IOCTL", or an object of another class than
// the keyword's is refused with -1 and no message. The descriptor is cleared first.
int createIODescriptor(PVKernelCollector* collector, const pwr::Operation* operation, IODescriptor& descriptor);
