#include "plugins/writers/fixed_decimals.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

void appendGeneral(std::string& out, double value) {
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 2);
    if (result.ec == std::errc{}) {
        out.append(buffer, result.ptr);
    }
}

}  // namespace

void appendFixed2(std::string& out, double value) {
    const double magnitude = std::fabs(value);
    // Within this range the scaled value and its rounding error are exact doubles.
    if (!(magnitude < 1e13) || (magnitude != 0.0 && magnitude < 1e-9)) {
        appendGeneral(out, value);  // also infinities and NaN
        return;
    }
    // magnitude * 100 is exactly scaled + error, |error| at most half a unit in the last place
    // of scaled: below 1e-4 while scaled stays under 1e12, so only a fraction that close to
    // 0 or 1/2 needs it there.
    const double scaled = magnitude * 100.0;
    double whole = std::floor(scaled);
    double fraction = scaled - whole;
    auto hundredths = static_cast<uint64_t>(whole);
    if (scaled < 1e12 && fraction > 0.01 && std::fabs(fraction - 0.5) > 0.01) {
        if (fraction > 0.5) {
            ++hundredths;
        }
    } else {
        const double error = std::fma(magnitude, 100.0, -scaled);
        if (whole == scaled && error < 0.0) {
            whole -= 1.0;  // the exact value lies just below the integer
            hundredths = static_cast<uint64_t>(whole);
        }
        // The exact fraction minus one half is beyondHalf + error.
        const double beyondHalf = (scaled - whole) - 0.5;
        if (beyondHalf > -error || (beyondHalf == -error && (hundredths & 1) != 0)) {
            ++hundredths;
        }
    }
    char buffer[32];
    char* end = buffer + sizeof(buffer);
    char* p = end;
    const uint64_t cents = hundredths % 100;
    *--p = static_cast<char>('0' + cents % 10);
    *--p = static_cast<char>('0' + cents / 10);
    *--p = '.';
    uint64_t units = hundredths / 100;
    do {
        *--p = static_cast<char>('0' + units % 10);
        units /= 10;
    } while (units != 0);
    if (std::signbit(value)) {
        *--p = '-';
    }
    out.append(p, end);
}
