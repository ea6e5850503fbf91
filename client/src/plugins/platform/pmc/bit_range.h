// Bit fields written as "msb:lsb" in the configuration (BitRange), and the bits of one value
// laid out one per element, bit 0 first (BitVector).
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/pmt_helpers.h"
#include "runtime/tokenizer.h"

namespace pwr {

template <typename T>
class BitRange {
  public:
    static constexpr uint8_t kMaxBit = static_cast<uint8_t>(8 * sizeof(T) - 1);

    // Parses "msb:lsb" (hexadecimal after "0x"); runs of ':' count as one, a missing piece
    // reads as 0 and each number keeps its low byte. A text without ':' gives 255:255.
    // Throws std::out_of_range unless lsb <= msb <= maxBit.
    explicit BitRange(std::string text) {
        if (text.find(':') != std::string::npos) {
            const Tokenizer tokens(text, ":");
            const std::vector<std::string>& pieces = tokens.get_all_tokens();
            msb = static_cast<uint8_t>(stringToNumber<uint16_t>(pieces.size() > 0 ? pieces[0] : std::string()));
            lsb = static_cast<uint8_t>(stringToNumber<uint16_t>(pieces.size() > 1 ? pieces[1] : std::string()));
        }
        if (msb > maxBit || msb < lsb) {
            throw std::out_of_range("Invalid pwr::BitRange, " + std::to_string(msb) + ":" + std::to_string(lsb) +
                                    ". A bit range must satisfy lsb <= msb <= " + std::to_string(maxBit) + ".\n");
        }
    }
    virtual ~BitRange() = default;
    BitRange(const BitRange&) = default;
    BitRange& operator=(const BitRange&) = default;

    // The field's bits of the value, shifted down to bit 0.
    uint64_t extract(uint64_t value) const { return extractBitRangeValue(value, msb, lsb); }

    uint8_t msb = 255;
    uint8_t lsb = 255;
    uint8_t maxBit = kMaxBit;
};

template <typename T>
class BitVector : public std::vector<unsigned char> {
  public:
    explicit BitVector(T value) {
        reserve(8 * sizeof(T));
        for (unsigned i = 0; i < 8 * sizeof(T); ++i) {
            push_back(static_cast<unsigned char>((value >> i) & 1u));
        }
    }
    virtual ~BitVector() = default;
};

}  // namespace pwr
