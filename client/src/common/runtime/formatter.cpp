/*
 * Turns typed data values into text for output. The static functions share one path: a range value
 * goes to the matching range function, the output is cleared, the value is fetched from the data
 * object, its digits are appended, and the suffix and left padding come last. They return 0 on
 * success and 1 when the data cannot give the wanted type. The small formatter classes only set
 * the width, suffix, base or precision that these functions read.
 */
#include "runtime/formatter.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "runtime/data.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
#include "runtime/process_manager.h"

namespace pwr {

namespace {

// Numbers are printed with std::to_chars: locale-independent ("C" locale forms) and
// without allocation beyond the output string's own capacity.

void appendUnsigned(std::string& out, uint64_t value, bool hex) {
    // Large enough for the longest case, the 20 digits of 18446744073709551615. to_chars writes no
    // terminating zero, so the text is appended by its end pointer.
    char buffer[24];
    // Zero is printed as a plain "0" even in hexadecimal; 255 becomes "0xff".
    if (hex && value != 0) {
        out += "0x";
        const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, 16);
        out.append(buffer, result.ptr);
        return;
    }
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, result.ptr);
}

// Hexadecimal output of a negative value shows its 64-bit two's complement.
void appendSigned(std::string& out, int64_t value, bool hex) {
    // In hexadecimal, 5 gives "0x5" and -1 gives "0xffffffffffffffff".
    if (hex) {
        appendUnsigned(out, static_cast<uint64_t>(value), true);
        return;
    }
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, result.ptr);
}

// Every double is exact within this many decimals (the smallest subnormal, 2^-1074, has
// that many); more would only add zeros, and the C library refuses precisions near INT_MAX.
constexpr int kMaxRealPrecision = 1074;

void appendReal(std::string& out, double value, int precision) {
    // A negative precision becomes 0. The clamp also keeps the length computed below within what
    // an int can hold.
    precision = std::clamp(precision, 0, kMaxRealPrecision);
    char buffer[128];
    const auto result =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, precision);
    // Ordinary values fit the buffer: 3.14159 with precision 2 gives "3.14". A value such as 1e300
    // has 301 digits before the point, so to_chars reports an error and the text is built below.
    if (result.ec == std::errc{}) {
        out.append(buffer, result.ptr);
        return;
    }
    // Very large magnitudes or precisions: let the C library size the text.
    const int length = std::snprintf(nullptr, 0, "%.*f", precision, value);
    if (length <= 0) {
        return;
    }
    const std::size_t start = out.size();
    // snprintf also writes a terminating zero, so the string gets one character more for the call
    // and loses it again afterwards. Text already in the string, such as the first half of a
    // range, is kept.
    out.resize(start + static_cast<std::size_t>(length) + 1);
    std::snprintf(&out[start], static_cast<std::size_t>(length) + 1, "%.*f", precision, value);
    out.resize(start + static_cast<std::size_t>(length));
}

// The suffix follows the whole number or range once; then the text is padded.
void finishNumber(std::string& out, const std::string& suffix, int width) {
    // The suffix counts towards the width: 42 with suffix "%" and width 5 becomes two spaces and
    // "42%".
    out += suffix;
    Formatter::widen(out, width);
}

}  // namespace

Formatter::Formatter(int width) : m_width(width) {}

// Pads on the left, so columns line up at the right. Text that is already wide enough is kept
// whole, not cut, and a width of 0 or less means no padding. The width is counted in bytes, so a
// UTF-8 character of several bytes uses up several places.
int Formatter::widen(std::string& text, int width) {
    if (width > 0 && text.size() < static_cast<std::size_t>(width)) {
        text.insert(0, static_cast<std::size_t>(width) - text.size(), ' ');
    }
    return 0;
}

// The range check comes first because a range holds two values and needs its own conversion. When
// the conversion fails, the output has been cleared and stays empty.
int Formatter::formatInt(const Formatter& formatter, std::string& out, const Data& data) {
    if (data.getType() == DataType::INT_RANGE) {
        return formatIntRange(formatter, out, data);
    }
    out.clear();
    int64_t value = 0;
    if (data.toInt(value) != 0) {
        return 1;
    }
    appendSigned(out, value, formatter.m_hex);
    finishNumber(out, formatter.m_suffix, formatter.m_width);
    return 0;
}

// Works as formatInt() does, but fetches an unsigned value, so numbers above the signed 64-bit
// maximum keep their size.
int Formatter::formatUInt(const Formatter& formatter, std::string& out, const Data& data) {
    if (data.getType() == DataType::UINT_RANGE) {
        return formatUIntRange(formatter, out, data);
    }
    out.clear();
    uint64_t value = 0;
    if (data.toUInt(value) != 0) {
        return 1;
    }
    appendUnsigned(out, value, formatter.m_hex);
    finishNumber(out, formatter.m_suffix, formatter.m_width);
    return 0;
}

// The hexadecimal setting plays no part here; the precision takes its place.
int Formatter::formatReal(const Formatter& formatter, std::string& out, const Data& data) {
    if (data.getType() == DataType::REAL_RANGE) {
        return formatRealRange(formatter, out, data);
    }
    out.clear();
    double value = 0.0;
    if (data.toReal(value) != 0) {
        return 1;
    }
    appendReal(out, value, formatter.m_precision);
    finishNumber(out, formatter.m_suffix, formatter.m_width);
    return 0;
}

// Both ends are written without padding and the whole is finished once: 1 and 5 with suffix "MB"
// and width 12 give "1 -- 5MB" behind four spaces. Padding each end would put spaces inside the
// range.
int Formatter::formatIntRange(const Formatter& formatter, std::string& out, const Data& data) {
    out.clear();
    Data::IntRange range;
    if (data.toIntRange(range) != 0) {
        return 1;
    }
    appendSigned(out, range.first, formatter.m_hex);
    out += " -- ";
    appendSigned(out, range.second, formatter.m_hex);
    finishNumber(out, formatter.m_suffix, formatter.m_width);
    return 0;
}

// In hexadecimal each end gets its own prefix, except an end that is zero: 0 and 16 give "0 --
// 0x10".
int Formatter::formatUIntRange(const Formatter& formatter, std::string& out, const Data& data) {
    out.clear();
    Data::UIntRange range;
    if (data.toUIntRange(range) != 0) {
        return 1;
    }
    appendUnsigned(out, range.first, formatter.m_hex);
    out += " -- ";
    appendUnsigned(out, range.second, formatter.m_hex);
    finishNumber(out, formatter.m_suffix, formatter.m_width);
    return 0;
}

// Both ends use the same precision, so they show equally many decimals.
int Formatter::formatRealRange(const Formatter& formatter, std::string& out, const Data& data) {
    out.clear();
    Data::RealRange range;
    if (data.toRealRange(range) != 0) {
        return 1;
    }
    appendReal(out, range.first, formatter.m_precision);
    out += " -- ";
    appendReal(out, range.second, formatter.m_precision);
    finishNumber(out, formatter.m_suffix, formatter.m_width);
    return 0;
}

// Text gets the padding but no suffix, which is why it does not go through finishNumber().
int Formatter::formatString(const Formatter& formatter, std::string& out, const Data& data) {
    out.clear();
    if (data.toString(out) != 0) {
        return 1;
    }
    widen(out, formatter.m_width);
    return 0;
}

int Formatter::formatHandle(const Formatter& formatter, std::string& out, const Data& data) {
    // A handle that cannot be resolved leaves an empty text, never the caller's earlier one.
    out.clear();
    const DataHandle* handle = nullptr;
    if (data.toHandle(handle) != 0 || handle == nullptr) {
        return 1;
    }
    // The handle type says which class to look for; the cast checks that it is that class.
    const Process* process = nullptr;
    // At most one of the three pointers is set below, so the order of the later tests does not
    // change the result.
    const Thread* thread = nullptr;
    const NameValuePair* pair = nullptr;
    switch (handle->getHandleType()) {
        case DataHandleType::Process:
            process = dynamic_cast<const Process*>(handle);
            break;
        case DataHandleType::Thread:
            thread = dynamic_cast<const Thread*>(handle);
            break;
        case DataHandleType::NameValuePair:
            pair = dynamic_cast<const NameValuePair*>(handle);
            break;
        default:
            break;
    }
    if (process != nullptr) {
        // Process and thread ids are printed in decimal whatever the formatter's base, and no
        // suffix is added.
        appendSigned(out, process->getPid(), false);
    } else if (thread != nullptr) {
        appendSigned(out, thread->getTid(), false);
    } else if (pair != nullptr) {
        // A pair with value 7 and name "idle" becomes "7 - idle".
        appendUnsigned(out, pair->getValue(), false);
        out += " - ";
        out += pair->getName();
    } else {
        // Reached for other handle types, and also when a cast gave null because the object is not
        // of the class its type names.
        out = handle->getQualifiedName();
    }
    widen(out, formatter.m_width);
    return 0;
}

// Fails like the others with 1, but leaves a visible marker in the output instead of empty text.
int VoidFormatter::format(std::string& out, const Data&) const {
    PW_WARNING("WARNING: Data of type pwr::DataType::NONE can't be formatted\n");
    out = "INVALID";
    return 1;
}

// Without a suffix argument, finishNumber() adds whatever the base class holds as its default.
IntFormatter::IntFormatter(int width, bool hex) : Formatter(width) {
    m_hex = hex;
}

IntFormatter::IntFormatter(const std::string& suffix, int width, bool hex) : Formatter(width) {
    m_suffix = suffix;
    m_hex = hex;
}

UIntFormatter::UIntFormatter(int width, bool hex) : Formatter(width) {
    m_hex = hex;
}

UIntFormatter::UIntFormatter(const std::string& suffix, int width, bool hex) : Formatter(width) {
    m_suffix = suffix;
    m_hex = hex;
}

RealFormatter::RealFormatter(int width, int precision) : Formatter(width) {
    // Stored as given; appendReal() limits it on use, so -3 prints like 0.
    m_precision = precision;
}

RealFormatter::RealFormatter(const std::string& suffix, int width, int precision) : Formatter(width) {
    m_suffix = suffix;
    m_precision = precision;
}

}  // namespace pwr
