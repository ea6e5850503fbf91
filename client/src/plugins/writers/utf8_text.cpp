/*
 * Checks and repairs UTF-8 byte by byte. Both public functions walk the text with sequenceAt(),
 * which measures one sequence at a time; isValid() stops at the first ill-formed one, while
 * replaceInvalid() puts a replacement in its place and goes on behind it.
 */
#include "plugins/writers/utf8_text.h"

#include <cstddef>
#include <cstdint>

namespace utf8 {

namespace {

// U+FFFD takes three bytes, so a repaired text can be longer than its input.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at `at`, or 0 when the sequence there is ill-formed;
// `bad` then holds how many bytes the ill-formed prefix takes (at least 1).
std::size_t sequenceAt(std::string_view text, std::size_t at, std::size_t& bad) {
    const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(at);
    // Stays 1 for a byte that cannot start a sequence, such as 0x80, 0xC0 or 0xF5.
    bad = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0;  // no overlong forms
        } else if (lead == 0xED) {
            high = 0x9F;  // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;  // no overlong forms
        } else if (lead == 0xF4) {
            high = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= text.size()) {
            bad = i;
            return 0;
        }
        const uint8_t next = byte(at + i);
        // The narrowed limits apply to the second byte alone; later ones may be 0x80 to 0xBF.
        const uint8_t min = i == 1 ? low : 0x80;
        const uint8_t max = i == 1 ? high : 0xBF;
        if (next < min || next > max) {
            // The offending byte is not counted, so it is looked at again: E2 82 41 gives one
            // U+FFFD and keeps the "A".
            bad = i;
            return 0;
        }
    }
    return length;
}

}  // namespace

bool isValid(std::string_view text) {
    std::size_t bad = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<uint8_t>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const std::size_t length = sequenceAt(text, at, bad);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

void replaceInvalid(std::string_view text, std::string& out) {
    // Cleared before the text is read, so text must not be a view into out.
    out.clear();
    out.reserve(text.size() + 2);
    std::size_t bad = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = sequenceAt(text, at, bad);
        if (length == 0) {
            out += kReplacement;
            // bad is at least 1, which keeps the loop moving.
            at += bad;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
}

}  // namespace utf8
