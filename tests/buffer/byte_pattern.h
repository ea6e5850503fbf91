// A reproducible byte pattern for the spill-to-disk store tests: no run of equal bytes and no
// period that a misplaced block could hide behind.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pwr::test {

// A seed gives another pattern of the same kind.
inline std::vector<uint8_t> bytePattern(std::size_t size, uint8_t seed = 0) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>((i * 7 + i / 251 + seed * 13) & 0xFF);
    }
    return bytes;
}

}  // namespace pwr::test
