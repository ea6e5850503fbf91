/*
 * Decodes the small text and bit formats that describe telemetry counters. Text helpers split
 * names, masks and Q-formats into tokens and check the token count before reading any of them. The
 * numeric helpers then use the parsed numbers to cut a bit range out of a raw value, to scale it
 * by its Q-format or to scale tick counts. Each call works on its arguments alone, so no order of
 * calls is required.
 */
#include "framework/pmt_helpers.h"

#include <cmath>
#include <limits>

#include "runtime/pw_utils.h"
#include "runtime/tokenizer.h"

namespace pwr {

std::string getFormatedPCIBDF(_pv_pmt_pci_location location) {
    return std::to_string(location.fields.bus) + ":" + std::to_string(location.fields.device) + ":" +
           std::to_string(location.fields.function);
}

std::string getCounterNameFromMsgTag(const std::string& tag) {
    Tokenizer tokenizer(tag, "_");
    const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
    return tokens.size() >= 2 ? tokens[1] : std::string();
}

std::string getCounterNameFromInitValue(std::string value, std::string separator, std::string marker) {
    const size_t start = value.find(marker);
    if (start == std::string::npos) {
        return std::string();
    }
    // The search starts one past the marker's first character. In A_COUNTER3_B with marker COUNTER
    // and separator "_", start is 2 and end is 10, so 8 characters are taken: COUNTER3.
    const size_t end = value.find(separator, start + 1);
    if (end == std::string::npos) {
        return std::string();
    }
    return value.substr(start, end - start);
}

std::string getIPNameFromInitValue(std::string value, std::string separators, std::string marker) {
    Tokenizer tokenizer(value, separators.c_str());
    const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
    if (tokens.size() != 3) {
        return std::string();
    }
    // Searching for the dash together with the marker lets the IP name contain other dashes; the
    // name ends only where the marker follows.
    const size_t end = tokens[1].find("-" + marker);
    return end == std::string::npos ? std::string() : tokens[1].substr(0, end);
}

bool checkAttributeIpName(const std::string& name, const IPMap& ips) {
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, "pmt-helper", "DEBUG: Checking for IP: %s\n", name.c_str());
    for (const auto& entry : ips) {
        for (const IP& ip : entry.second) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, "pmt-helper",
                       "DEBUG: checkAttributeIpName: Testing against IP: %s\n", ip.name.c_str());
            if (ip.name == name) {
                PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, "pmt-helper",
                           "DEBUG: checkAttributeIpName: Match found for IP: %s\n", name.c_str());
                return true;
            }
        }
    }
    return false;
}

bool isMaskValid(const std::string& mask, std::string separators) {
    Tokenizer tokenizer(mask, separators.c_str());
    const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
    // Checks only the form; the range and order of the two numbers are checked in
    // extractBitRangeValue.
    return tokens.size() == 2 && isNumber(tokens[0]) && isNumber(tokens[1]);
}

namespace {

uint8_t maskPart(const std::string& mask, size_t index) {
    Tokenizer tokenizer(mask, ":");
    const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
    if (tokens.size() != 2) {
        return 0;
    }
    // Read as uint32_t and then narrowed, because a stream reads a uint8_t as a single character:
    // "11" would not be read as eleven.
    return static_cast<uint8_t>(stringToNumber<uint32_t>(tokens[index]));
}

}  // namespace

uint8_t retrieveMsbFromMask(const std::string& mask) {
    return maskPart(mask, 0);
}

uint8_t retrieveLsbFromMask(const std::string& mask) {
    return maskPart(mask, 1);
}

uint64_t extractBitRangeValue(uint64_t value, uint8_t msb, uint8_t lsb) {
    // This check keeps the shift below 64 and the width between 1 and 64, which the following
    // lines depend on.
    if (msb > 63 || msb < lsb) {
        PW_WARNING("WARNING: invalid bit range %u:%u -- expected msb:lsb with 63 >= msb >= lsb\n",
                   static_cast<unsigned>(msb), static_cast<unsigned>(lsb));
        return 0;
    }
    const uint64_t shifted = value >> lsb;
    const unsigned width = static_cast<unsigned>(msb) - lsb + 1;
    // The full range 63:0 has width 64, and shifting a 64-bit one by 64 is undefined, so it needs
    // no mask. For 0xABCD and 11:4, shifted is 0xABC, the width is 8 and the result is 0xBC.
    return width == 64 ? shifted : shifted & ((uint64_t{1} << width) - 1);
}

uint64_t scaledTicks(uint64_t ticks, double scale) {
    // The fraction is cut off, not rounded: 3 ticks at 0.5 give 1. Tick counts above 2 to the 53rd
    // may already be rounded when converted to double.
    return truncatedTicks(static_cast<double>(ticks) * scale);
}

uint64_t scaledTicksSingle(uint64_t ticks, float scale) {
    // A float converts to a double exactly, so the bounds are the same.
    return truncatedTicks(static_cast<double>(static_cast<float>(ticks) * scale));
}

pv_qformat retrieveQFormat(const std::string& text) {
    pv_qformat format;
    Tokenizer tokenizer(text, ".");
    const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
    // A text that fails this test leaves the default format U0.0, with which convertToFloatPoint
    // returns the value unscaled.
    if (tokens.size() == 2 && (tokens[0][0] == 'U' || tokens[0][0] == 'S')) {
        format.sign = tokens[0][0];
        format.integerBits = static_cast<uint8_t>(stringToNumber<uint32_t>(tokens[0].substr(1)));
        format.fractionBits = static_cast<uint8_t>(stringToNumber<uint32_t>(tokens[1]));
        return format;
    }
    PW_ERROR("ERROR: Invalid DATA-FORMAT entry. %s is invalid. Format expected as UX.Y or SX.Y",
             text.c_str());
    return format;
}

double convertToFloatPoint(uint64_t value, const pv_qformat& format) {
    const int fraction = format.fractionBits;
    if (format.sign == 'U') {
        // The integer bit count is not used here, so higher bits are not masked off. In U8.24,
        // 0x01800000 gives 1.5.
        return std::ldexp(static_cast<double>(value), -fraction);
    }
    if (format.sign == 'S') {
        const unsigned width = static_cast<unsigned>(format.integerBits) + format.fractionBits;
        int64_t signedValue = static_cast<int64_t>(value);
        // Widths 0 and 64 must stay out because the shifts below would be undefined; the value is
        // then taken as a full 64-bit signed number.
        if (width > 0 && width < 64) {
            // Sign-extend the low width bits.
            const uint64_t signBit = uint64_t{1} << (width - 1);
            const uint64_t field = value & ((uint64_t{1} << width) - 1);
            // Flipping the sign bit and subtracting it maps the upper half of the range to
            // negative numbers. In S3.4 the width is 7 and signBit 0x40: the field 0x7F becomes
            // 0x3F, minus 0x40 is -1, and the result is -0.0625.
            signedValue = static_cast<int64_t>((field ^ signBit) - signBit);
        }
        return std::ldexp(static_cast<double>(signedValue), -fraction);
    }
    PW_ERROR("ERROR: Invalid DATA-FORMAT entry. %c%d.%d is invalid. Format expected as UX.Y or SX.Y",
             format.sign, static_cast<int>(format.integerBits), static_cast<int>(format.fractionBits));
    return static_cast<double>(value);
}

}  // namespace pwr
