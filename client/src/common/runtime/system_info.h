// Small system helpers shared by every library: text conversion between 8-bit and wide
// text, fixed-decimal number text, and an allocation that fails loudly. Further system
// information helpers (firmware tables, OS version, registry, displays, file versions)
// live here too.
#pragma once
#include <cstdint>
#include <string>

namespace pwr {

// UTF-8 to wide text and back. Invalid UTF-8 bytes become U+FFFD; nothing is lost for
// valid text, so file names survive the round trip.
std::wstring stringToWstring(const std::string& text);
std::string wStringToString(const std::wstring& text);

// UTF-8 to UTF-16 and back, for texts carried in binary payloads (event user data).
std::u16string stringToU16string(const std::string& text);
std::string u16StringToString(const std::u16string& text);

// The value in fixed notation with exactly `decimals` digits after the point.
std::string doubleToString(double value, int decimals);

// malloc that throws std::bad_alloc instead of returning null.
void* safeMalloc(uint32_t size);

}  // namespace pwr
