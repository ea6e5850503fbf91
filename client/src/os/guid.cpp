#include "os/guid.h"

#include <cstdio>

namespace pwr::os {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads `digits` hexadecimal digits at text[pos]; false when one is not a digit.
bool readHex(std::string_view text, std::size_t pos, int digits, uint64_t& value) {
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const int v = hexValue(text[pos + static_cast<std::size_t>(i)]);
        if (v < 0) {
            return false;
        }
        value = (value << 4) | static_cast<uint64_t>(v);
    }
    return true;
}

}  // namespace

bool Guid::parse(std::string_view text, Guid& out) {
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        return false;
    }
    Guid g;
    uint64_t v = 0;
    if (!readHex(text, 0, 8, v)) {
        return false;
    }
    g.data1 = static_cast<uint32_t>(v);
    if (!readHex(text, 9, 4, v)) {
        return false;
    }
    g.data2 = static_cast<uint16_t>(v);
    if (!readHex(text, 14, 4, v)) {
        return false;
    }
    g.data3 = static_cast<uint16_t>(v);
    // data4: two bytes before the last dash, six after it.
    static constexpr std::size_t kBytePositions[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
        if (!readHex(text, kBytePositions[i], 2, v)) {
            return false;
        }
        g.data4[i] = static_cast<uint8_t>(v);
    }
    out = g;
    return true;
}

std::string Guid::toString() const {
    char text[37];
    std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", data1, data2, data3,
                  data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
    return text;
}

}  // namespace pwr::os
