// Latency tolerance (LTR) registers as nanoseconds and names. A 16-bit latency field holds a
// 10-bit value (bits 0-9), a scale (bits 10-12, the multiplier 32 to its power) and the
// requirement bit 15; a field without that bit reports no requirement, shown as "No LTR".
// Some platform registers instead hold three 9-bit codes in steps of 2 us.
#pragma once
#include <cstdint>

namespace pwr {
class Metric;
}

// The decoded latency of a device that reported no requirement.
inline constexpr uint64_t kNoLtrRequirement = ~uint64_t{0};

// The decoded latency of a register that was not read: one that reads all ones (its device is
// gone or powered down) holds neither a requirement nor the lack of one. Not a number: a
// reader shows it as "Unknown" and leaves it out of its minimum and maximum.
inline constexpr uint64_t kLtrNotRead = ~uint64_t{0} - 1;

// Whether a 32-bit latency register holds a reading.
constexpr bool ltrRegisterRead(uint32_t reg) {
    return reg != 0xFFFFFFFFu;
}

// "LTR", "Fast Snp", "Slow Snp", "No Snp", "Snoop", "No-Snoop".
extern const char* const ltrTypeNames[6];

// The nanoseconds of one 16-bit latency field: kNoLtrRequirement without the requirement bit,
// 0 for the scales 6 and 7.
uint64_t decodeLtrValue(uint16_t field);

// Decodes the register by its kind (compared exactly) into out and returns how many values it
// wrote: 0 for "CPPM-MISC-CFG" and "VR-CURRENT-CFG"; 3 for "AGGREGATE-SUBSYSTEM" and "CUR-PLT"
// (fast snoop from bits 9-17, slow snoop from bits 0-8, no-snoop from bits 18-26; code 511
// takes reg2 >> 8); 2 for any other kind (snoop field in bits 0-15, no-snoop in 16-31). The
// positions beyond the count are left as they are. Every value of a register that reads all
// ones is kLtrNotRead, and so is a code 511 whose second register reads all ones.
int decodeLtrRegister(const char* kind, uint32_t reg, uint32_t reg2, uint64_t out[3]);

// The name of the decoded value at the index when the decode gave `count` values: the three
// codes' names for 3, "Snoop" and "No-Snoop" for 2, "LTR" otherwise (index 0). Null for an
// index outside its names.
const char* getLtrTypeName(int index, int count);

// The latency type a metric's name shows: 1 for "No-Snoop", else 0 for "Snoop" or "LTR", else 2.
int getLtrTypeIndex(const pwr::Metric& metric);
