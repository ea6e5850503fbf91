// Decoders shared by the telemetry (PMT) plug-ins: counter and IP names from message tags and
// INIT values, bit masks written msb:lsb, bit ranges of a raw value, Q-formats written UX.Y
// or SX.Y, the text of a PCI location, and the number/text conversions that every plug-in
// library uses. They keep no state; malformed input gives a neutral result (empty text, false, 0, U0.0, the
// unscaled value) with a message.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <ios>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "runtime/logging.h"

// The PCI location of a telemetry endpoint.
union _pv_pmt_pci_location {
    struct {
        uint16_t bus : 8;
        uint16_t device : 5;
        uint16_t function : 3;
    } fields;
    uint16_t value;
};
static_assert(sizeof(_pv_pmt_pci_location) == 2, "PCI location is 16 bits");

namespace pwr {

// A Q-format: sign letter ('U' or 'S'), integer bits, fraction bits.
struct pv_qformat {
    char sign = 'U';
    uint8_t integerBits = 0;
    uint8_t fractionBits = 0;
};

// One named bit field (msb down to lsb, both included) of a telemetry counter.
struct IP {
    IP(const std::string& ipName, uint8_t ipMsb, uint8_t ipLsb) : name(ipName), msb(ipMsb), lsb(ipLsb) {
        if (msb < lsb) {
            PW_ERROR("ERROR: MSB:%hu is less than LSB:%hu for %s\n", static_cast<unsigned short>(msb),
                     static_cast<unsigned short>(lsb), name.c_str());
        }
    }

    std::string name;
    uint8_t msb;
    uint8_t lsb;
};

// Counter name -> its IPs.
using IPMap = std::unordered_map<std::string, std::vector<IP>>;

// Reads a number of type T from the whole text (blanks around it allowed), in hexadecimal
// or decimal; a floating-point type reads a hexadecimal text as strtod does ("0x10" is 16,
// "0x1.8" 1.5). False, and 0, when the text is no number (also when anything but blanks
// follows it: "0x70O" is no number, not 0x70), when it does not fit T, or when an unsigned
// T is given a negative number.
template <typename T>
bool tryExtractNumber_i(const std::string& text, bool hexadecimal, T& value) {
    value = T{};
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if constexpr (std::is_unsigned_v<T>) {
        if (first != std::string::npos && text[first] == '-') {
            return false;
        }
    }
    if constexpr (std::is_floating_point_v<T>) {
        if (hexadecimal) {
            const char* begin = text.c_str();
            char* end = nullptr;
            const double read = std::strtod(begin, &end);
            if (end == begin) {
                return false;
            }
            while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') {
                ++end;
            }
            if (*end != '\0') {
                return false;
            }
            value = static_cast<T>(read);
            return true;
        }
    }
    std::istringstream stream(text);
    if (hexadecimal) {
        stream >> std::hex;
    }
    stream >> value;
    if (stream.fail()) {
        value = T{};
        return false;
    }
    stream >> std::ws;
    if (!stream.eof()) {
        value = T{};
        return false;
    }
    return true;
}

// As tryExtractNumber_i; when no number can be read, or it does not fit T, a WARNING
// "Failed to extract numeric value of <text>" and 0.
template <typename T>
T extractNumber_i(const std::string& text, bool hexadecimal) {
    T value{};
    if (!tryExtractNumber_i<T>(text, hexadecimal, value)) {
        PW_LOG_STREAM(PW_LOG_LEVEL_WARNING) << "Failed to extract numeric value of " << text << std::endl;
    }
    return value;
}

// True when the text begins with "0x" or "0X".
inline bool hasHexNumberPrefix(const std::string& text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// A number of type T from text: hexadecimal after "0x" or "0X", decimal otherwise; the
// whole text must be the number (see tryExtractNumber_i). When no number can be read, or it does not fit T, a WARNING
// "Failed to extract numeric value of <text>" and 0.
template <typename T>
T stringToNumber(const std::string& text) {
    return extractNumber_i<T>(text, hasHexNumberPrefix(text));
}

// The same without the warning: false (value 0) when no number can be read.
template <typename T>
bool tryStringToNumber(const std::string& text, T& value) {
    return tryExtractNumber_i<T>(text, hasHexNumberPrefix(text), value);
}

// The same, but with hexIfNotDecimal a text holding any character that is not a decimal
// digit is read as hexadecimal too: "1F" gives 31 (and 1 without it), "12" gives 12.
template <typename T>
T stringToNumber(const std::string& text, bool hexIfNotDecimal) {
    if (hexIfNotDecimal && text.find_first_not_of("0123456789") != std::string::npos) {
        return extractNumber_i<T>(text, true);
    }
    return stringToNumber<T>(text);
}

// The value in decimal, without padding or prefix.
template <typename T>
std::string toString(const T& value) {
    std::ostringstream stream;
    stream << value;
    return stream.str();
}

// "bus:device:function" in decimal: 3:0:1.
std::string getFormatedPCIBDF(_pv_pmt_pci_location location);
// The second "_"-separated token of the tag (PKG_ENERGY_X gives ENERGY), or "".
std::string getCounterNameFromMsgTag(const std::string& tag);
// From the first marker up to the next separator: A_COUNTER3_B gives COUNTER3; "" when
// either is missing.
std::string getCounterNameFromInitValue(std::string value, std::string separator, std::string marker);
// The second of exactly three tokens, up to "-" and the marker: A_USB3-COUNTER3_B gives USB3.
std::string getIPNameFromInitValue(std::string value, std::string separators, std::string marker);
// True when an IP of any counter of the map is named exactly name.
bool checkAttributeIpName(const std::string& name, const IPMap& ips);
// Exactly two tokens, both numbers.
bool isMaskValid(const std::string& mask, std::string separators);
// The msb (first) or lsb (second) number of an "msb:lsb" mask, low 8 bits; 0 without two tokens.
uint8_t retrieveMsbFromMask(const std::string& mask);
uint8_t retrieveLsbFromMask(const std::string& mask);
// The bits lsb to msb of value moved down to bit 0. A range with msb above 63 or below lsb
// gives 0 with a warning.
uint64_t extractBitRangeValue(uint64_t value, uint8_t msb, uint8_t lsb);
// "U8.24" gives 'U', 8, 24; anything that is not UX.Y or SX.Y gives 'U', 0, 0 with an error.
pv_qformat retrieveQFormat(const std::string& text);
// The value scaled by its Q-format: unsigned, value / 2^fraction bits; signed, the low
// (integer + fraction) bits read as a two's complement number (all 64 bits when that sum is 0
// or above 64), divided by 2^fraction bits.
double convertToFloatPoint(uint64_t value, const pv_qformat& format);

// A tick count computed in floating point, truncated: past 64 bits it is the largest count,
// a negative or undefined one (a division by zero, a negative scale) is 0.
inline uint64_t truncatedTicks(double value) {
    if (!(value > 0.0)) {
        return 0;
    }
    if (!(value < 18446744073709551616.0)) {  // 2 to the 64th
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(value);
}
// Counter ticks times a scale, in timestamp ticks, truncated: a product past 64 bits counts
// as longer than any sample, a negative or undefined one (a negative or unparsable scale) as
// none.
uint64_t scaledTicks(uint64_t ticks, double scale);
// The same, multiplied in single precision, for counters whose scale is kept as a float.
uint64_t scaledTicksSingle(uint64_t ticks, float scale);

}  // namespace pwr
