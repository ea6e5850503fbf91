// A base address read when a collection is set up: a PCI base address register, or a register
// that holds the base of a block of MMIO words. Every word a feature reads or writes behind it
// lies at an offset from it. A base that reads all ones (the function is gone or powered down,
// or the read failed) or whose address bits are all 0 (a function never given its memory) or
// all 1 locates nothing: the features behind it are refused with one line naming the base, and
// no address is computed from it. Set-ups read their bases through this one check.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace pwr {

// The address bits of a memory base address register: its low four bits say its type.
inline constexpr uint64_t kBarAddressMask = ~uint64_t{0xF};

// Whether the base `value` locates something: its address bits (the bits of `mask`, or the whole
// value when the mask is 0) are neither all 0 nor all 1. A base whose low dword reads all ones
// was not read (a function that is gone answers all ones for each dword of a 64-bit base).
inline constexpr bool baseLocates(uint64_t value, uint64_t mask) {
    if ((value & 0xFFFFFFFFu) == 0xFFFFFFFFu) {
        return false;
    }
    const uint64_t address = mask != 0 ? value & mask : value;
    return address != 0 && !(mask != 0 && address == mask);
}

// The one line that says a base locates nothing, without its level:
//   "<feature>: The base <name> (<where>) reads 0x0: it locates nothing, and nothing is read or
//   written at an offset from it; <consequence>"
// `read` false: the base could not be read (it "reads all ones (no reading)" or "cannot be read").
inline std::string baseLocatesNothingLine(const std::string& feature, const std::string& name, const std::string& where,
                                          bool read, uint64_t value, bool allOnes, const std::string& consequence) {
    std::string reads;
    if (read) {
        char digits[40];
        std::snprintf(digits, sizeof digits, "reads 0x%llx", static_cast<unsigned long long>(value));
        reads = digits;
    } else {
        reads = allOnes ? "reads all ones (no reading)" : "cannot be read";
    }
    std::string line = feature.empty() ? std::string() : feature + ": ";
    line += "The base " + name + (where.empty() ? std::string() : " (" + where + ")") + " " + reads +
            ": it locates nothing, and nothing is read or written at an offset from it";
    if (!consequence.empty()) {
        line += "; " + consequence;
    }
    return line;
}

}  // namespace pwr
