// A 16-byte globally unique identifier in the platform's memory layout: a 32-bit, two
// 16-bit and eight 8-bit fields, the numbers little-endian. Event providers and event
// classes are named by it.
#pragma once
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace pwr::os {

struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};

    // Reads "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", with or without braces, either case.
    // Returns false (and leaves out unchanged) for any other text.
    static bool parse(std::string_view text, Guid& out);

    // Lower case, without braces: "e4383c64-17ab-455d-8126-63a0d28e9fa3".
    std::string toString() const;

    bool isNull() const { return *this == Guid{}; }

    friend bool operator==(const Guid&, const Guid&) = default;
    friend auto operator<=>(const Guid&, const Guid&) = default;
};
static_assert(sizeof(Guid) == 16, "a GUID is 16 bytes");

}  // namespace pwr::os
