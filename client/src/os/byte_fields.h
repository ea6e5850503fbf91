// Fixed-width fields of the byte buffers that the model's devices take and answer, in the
// machine's (little-endian) order, at any alignment. Internal to libPVOS.
#pragma once
#include <cstdint>
#include <cstring>

namespace pwr::os {

template <typename T>
T loadField(const uint8_t* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

template <typename T>
void storeField(uint8_t* bytes, T value) {
    std::memcpy(bytes, &value, sizeof(T));
}

}  // namespace pwr::os
