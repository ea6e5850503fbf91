/*
 * Converts identifiers between text and the fields of Guid: parse checks the shape first and then
 * reads the digits field by field, and what toString writes parse reads back to an equal value.
 */
#include "os/guid.h"

#include <charconv>
#include <cstdio>

namespace pwr::os {

namespace {

// Reads exactly `digits` hexadecimal digits at text[pos].
bool readHex(std::string_view text, std::size_t pos, int digits, uint64_t& value) {
    const char* first = text.data() + pos;
    const char* last = first + digits;
    // from_chars stops at the first character that is no hexadecimal digit, so for "12g4" end
    // falls short of last and the read fails. A sign, a space or a 0x prefix fails likewise.
    const auto [end, error] = std::from_chars(first, last, value, 16);
    return error == std::errc() && end == last;
}

}  // namespace

bool Guid::parse(std::string_view text, Guid& out) {
    // 38 is 36 characters and two braces; a single brace fails the length test below.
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
    // The positions step over the dash at 23, and the last read ends at 34 + 2 = 36, the end of
    // the text.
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
    // Room for 36 characters and the closing zero.
    char text[37];
    std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", data1, data2, data3,
                  data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
    return text;
}

}  // namespace pwr::os
