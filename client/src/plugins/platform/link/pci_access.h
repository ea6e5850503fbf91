// PCI configuration access for device discovery: configuration-space reads by location,
// 32-bit MMIO reads and writes at physical addresses, and the walks that find a capability
// in a function's capability lists. Each call is one immediate operation through the
// collector of its kind; they hold no state and are meant for set-up, not for sampling.
#pragma once
#include <cstdint>

// Width codes of readPCIeAddress: 0 and 1 read 32 bits, 2 reads 64 bits.
inline constexpr uint8_t PCI_READ_32 = 1;
inline constexpr uint8_t PCI_READ_64 = 2;

// The value at the offset (which need not be aligned), zero-extended; 0 when the read failed;
// all ones, with a FATAL line, for an offset above 256 or an unknown width code.
uint64_t readPCIeAddress(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint8_t width);
// The 32-bit configuration word at the offset, as readPCIeAddress reads it.
inline uint32_t readPCIeDword(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
    return static_cast<uint32_t>(readPCIeAddress(bus, device, function, offset, PCI_READ_32));
}
// Bit n of a register word, as 0 or 1.
inline uint8_t bitAt(uint32_t value, unsigned n) {
    return static_cast<uint8_t>((value >> n) & 1u);
}
// The dword at the physical address; all ones when the read failed (no reading).
uint32_t readMMIOValue(uint64_t address);
// True when the write failed (logged as a warning).
bool writeMMIOValue(uint64_t address, uint32_t value);

// Offset of the power-management capability (id 0x01) in the standard list, 0 when absent.
uint32_t findPMCapabilityOffset(uint32_t bus, uint32_t device, uint32_t function);
// Offset of the PCI Express capability (id 0x10), read through MMIO at the function's
// configuration address; 0 when absent. `unread`, when given, tells whether the walk met a
// word reading all ones (the list was not read, rather than the capability absent).
uint32_t findPCIeCapabilityOffset(uint64_t configAddress, bool* unread = nullptr);
// Offset of the extended capability with that id; 0 when absent or for address 0. `unread`,
// when given, gets the address of a header that read all ones (the list was not read, rather
// than the capability absent), else 0.
uint32_t findExtendedCapabilityOffset(uint64_t configAddress, uint16_t capabilityId, uint64_t* unread = nullptr);
