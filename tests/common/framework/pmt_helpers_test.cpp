/*
 * Checks the helpers that turn telemetry descriptions into numbers and names, mostly by running
 * tables of texts and values against expected results. The text helpers take apart tags, masks and
 * Q formats, and the numeric ones cut bit ranges, apply fixed-point formats and scale ticks. Input
 * that cannot be used gives a fallback value, often 0, and in many cases a line in the log, so
 * tests capture the environment's output and compare the two together. Where a table loops over
 * cases, each case usually opens its own environment to keep messages from mixing.
 */
#include "framework/pmt_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/test_support.h"

namespace {

using pwr::test::ScopedEnvironment;

TEST(PmtHelpersTest, PciLocationText) {
    _pv_pmt_pci_location location{};
    // All bits set shows the width of each part: eight bits give 255, five give 31 and three give
    // 7.
    location.value = 0xFFFF;
    EXPECT_EQ(pwr::getFormatedPCIBDF(location), "255:31:7");
    location.value = 0;
    EXPECT_EQ(pwr::getFormatedPCIBDF(location), "0:0:0");
    // The low eight bits hold 3, the next five 0 and the top three 1, so the text reads 3:0:1. The
    // parts are printed in decimal.
    location.value = static_cast<uint16_t>(3 | (0 << 8) | (1 << 13));
    EXPECT_EQ(pwr::getFormatedPCIBDF(location), "3:0:1");
}

TEST(PmtHelpersTest, NamesFromTagsAndInitValues) {
    // The name is the piece between the first two underscores. With no underscore there is no such
    // piece and the result is empty.
    EXPECT_EQ(pwr::getCounterNameFromMsgTag("PKG_ENERGY_X"), "ENERGY");
    EXPECT_EQ(pwr::getCounterNameFromMsgTag("PKGENERGY"), "");
    // The piece containing COUNTER is returned whole, with its number, but it must be followed by
    // a separator.
    EXPECT_EQ(pwr::getCounterNameFromInitValue("A_COUNTER3_B", "_", "COUNTER"), "COUNTER3");
    EXPECT_EQ(pwr::getCounterNameFromInitValue("A_COUNTER3", "_", "COUNTER"), "") << "no separator after it";
    EXPECT_EQ(pwr::getCounterNameFromInitValue("A_B_C", "_", "COUNTER"), "");
    EXPECT_EQ(pwr::getIPNameFromInitValue("A_USB3-COUNTER3_B", "_", "COUNTER"), "USB3");
    // An empty piece between two separators does no harm, but a further piece with text, as in the
    // next check, makes the whole value unusable. The last check lacks the dash that divides the
    // IP name from the counter.
    EXPECT_EQ(pwr::getIPNameFromInitValue("A__USB3-COUNTER3_B", "_", "COUNTER"), "USB3");
    EXPECT_EQ(pwr::getIPNameFromInitValue("A_USB3-COUNTER3_B_C", "_", "COUNTER"), "");
    EXPECT_EQ(pwr::getIPNameFromInitValue("A_USB3COUNTER3_B", "_", "COUNTER"), "");
}

TEST(PmtHelpersTest, IpNameCheckLogsUnderItsTag) {
    ScopedEnvironment env;
    // This debug line is tied to a tag and the test has to enable that tag before the call, or
    // there would be no text to find.
    env.env().addCondLogTagForDebugLogging("pmt-helper");
    pwr::IPMap ips;
    ips["COUNTER0"].emplace_back("USB3", 7, 0);
    EXPECT_TRUE(pwr::checkAttributeIpName("USB3", ips));
    // The comparison respects case.
    EXPECT_FALSE(pwr::checkAttributeIpName("usb3", ips));
    EXPECT_NE(env.debug().text().find("DEBUG: checkAttributeIpName: Match found for IP: USB3\n"),
              std::string::npos);
}

TEST(PmtHelpersTest, Masks) {
    // Both sides of the separator must be numbers; either may be written in hexadecimal, so 0x1F:4
    // starts at bit 31.
    EXPECT_TRUE(pwr::isMaskValid("31:16", ":"));
    EXPECT_TRUE(pwr::isMaskValid("0x1F:4", ":"));
    EXPECT_FALSE(pwr::isMaskValid("31:", ":"));
    EXPECT_FALSE(pwr::isMaskValid("31:x", ":"));
    EXPECT_EQ(pwr::retrieveMsbFromMask("31:16"), 31);
    EXPECT_EQ(pwr::retrieveLsbFromMask("31:16"), 16);
    EXPECT_EQ(pwr::retrieveMsbFromMask("0x1F:4"), 31);
    // Without a separator there is no upper or lower part to take, so the answer is 0 and not 31.
    EXPECT_EQ(pwr::retrieveMsbFromMask("31"), 0);
    EXPECT_EQ(pwr::retrieveLsbFromMask("300:12abc"), 0) << "text after the number makes it no number";
    // The result is eight bits wide and the number is cut to fit: 300 - 256 = 44. Range checking
    // is left to the code that uses the bits.
    EXPECT_EQ(pwr::retrieveMsbFromMask("300:1"), 300 & 0xFF);
}

TEST(PmtHelpersTest, StringToNumber) {
    ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    EXPECT_EQ(pwr::stringToNumber<uint32_t>("0X1f"), 31u);
    // A leading zero does not mean octal, which would give 8.
    EXPECT_EQ(pwr::stringToNumber<uint32_t>("010"), 10u);
    // 70000 exceeds the 16-bit maximum of 65535. It is refused with a warning instead of wrapping
    // to 4464.
    EXPECT_EQ(pwr::stringToNumber<uint16_t>("70000"), 0u);
    EXPECT_EQ(pwr::stringToNumber<uint64_t>("abc"), 0u);
    EXPECT_EQ(env.debug().text(),
              "2WARNING: Failed to extract numeric value of 70000\n2WARNING: Failed to extract numeric value "
              "of abc\n");
}

// Scale factors and dividers are read as doubles: text after the number makes it no number,
// a "0x" text is read as a hexadecimal floating-point number.
TEST(PmtHelpersTest, StringToDouble) {
    // In 0X1.8 the digit after the point counts sixteenths, so the value is 1 + 8/16 = 1.5. A bare
    // 0x has no digits and fails like an empty text.
    struct Case {
        const char* text;
        double value;
        bool warns;
    };
    const Case cases[] = {
        {"12.5", 12.5, false}, {"0.06103515625", 0.06103515625, false}, {"64 bytes", 0, true},
        {"0x10", 16, false},   {"0X1.8", 1.5, false},                   {"abc", 0, true},
        {"", 0, true},         {"0x", 0, true},
    };
    for (const Case& c : cases) {
        ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        EXPECT_DOUBLE_EQ(pwr::stringToNumber<double>(c.text), c.value) << c.text;
        EXPECT_EQ(env.debug().text(),
                  c.warns ? "2WARNING: Failed to extract numeric value of " + std::string(c.text) + "\n" : "")
            << c.text;
    }
    EXPECT_EQ(pwr::toString(uint16_t{0}), "0");
}

// With hexIfNotDecimal a text that is not all decimal digits is hexadecimal even without
// its prefix; without it, such a text is no number.
TEST(PmtHelpersTest, StringToNumberHexIfNotDecimal) {
    struct Case {
        const char* text;
        uint32_t plain;
        uint32_t hexIfNotDecimal;
        bool warns;  // with hexIfNotDecimal
    };
    const Case cases[] = {
        {"0x1F", 31, 31, false}, {"1F", 0, 31, false}, {"12", 12, 12, false},
        {"ff", 0, 255, false},   {"zz", 0, 0, true},
    };
    for (const Case& c : cases) {
        ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        EXPECT_EQ(pwr::stringToNumber<uint32_t>(c.text, false), c.plain) << c.text;
        // The plain reading may have warned already, as for ff, so the log is emptied before the
        // reading whose warning is checked.
        env.debug().clear();
        EXPECT_EQ(pwr::stringToNumber<uint32_t>(c.text, true), c.hexIfNotDecimal) << c.text;
        EXPECT_EQ(env.debug().text(),
                  c.warns ? "2WARNING: Failed to extract numeric value of " + std::string(c.text) + "\n" : "")
            << c.text;
    }
    // The largest positive 32-bit int still fits, so the limit itself is accepted.
    EXPECT_EQ(pwr::stringToNumber<int>("7fffffff", true), 0x7fffffff);
}

// The number reader's whole table of texts, per instance: the base rule, and what fails (0
// with a warning): a typo after the number never leaves the number before it.
TEST(PmtHelpersTest, StringToNumberEdgeTable) {
    struct Case {
        const char* text;
        const char* instance;  // u32, u16, u64 with hexIfNotDecimal, double
        double result;
        bool warns;
    };
    // Leading blanks are skipped for plain decimals, but not before a 0x prefix, so " 0x10" fails.
    // With the hexadecimal fallback a blank already makes the text not all digits: "10" is 10
    // while " 10" is 16. A minus sign is refused for unsigned types instead of wrapping, and
    // 4294967296 is one past the 32-bit maximum. In 0x70O the last character is a letter, not a
    // zero.
    const Case cases[] = {
        {"42abc", "u32", 0, true},      {"  17", "u32", 17, false},       {"0x1f", "u32", 31, false},
        {"0X1F", "u16", 31, false},     {"1f", "u32", 0, true},           {"0x", "u32", 0, true},
        {"0x70O", "u32", 0, true},      {" 12 \n", "u32", 12, false},    {"-8", "u32", 0, true},
        {"-8", "u64", 0, true},         {"-2.5", "double", -2.5, false},  {"1.5.2", "double", 0, true},
        {"", "u32", 0, true},           {"abc", "u32", 0, true},          {"70000", "u16", 0, true},
        {"4294967296", "u32", 0, true}, {" 0x10", "u32", 0, true},        {"1f", "u64", 31, false},
        {"10", "u64", 10, false},       {" 10", "u64", 16, false},        {"", "u64", 0, true},
        {"2.5e3", "double", 2500.0, false},
    };
    for (const Case& c : cases) {
        ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        const std::string instance = c.instance;
        // No expected result is -1, so a reader that was not called could not pass as a failed
        // conversion returning 0.
        double result = -1;
        if (instance == "u32") {
            result = pwr::stringToNumber<uint32_t>(c.text);
        } else if (instance == "u16") {
            result = pwr::stringToNumber<uint16_t>(c.text);
        } else if (instance == "u64") {
            // The table keeps its results as double. The 64-bit values in it are small enough to
            // convert exactly.
            result = static_cast<double>(pwr::stringToNumber<uint64_t>(c.text, true));
        } else {
            result = pwr::stringToNumber<double>(c.text);
        }
        EXPECT_EQ(result, c.result) << "\"" << c.text << "\" " << instance;
        EXPECT_EQ(env.debug().text(),
                  c.warns ? "2WARNING: Failed to extract numeric value of " + std::string(c.text) + "\n" : "")
            << "\"" << c.text << "\" " << instance;
    }
    EXPECT_EQ(pwr::toString(uint16_t{0}), "0");
    EXPECT_EQ(pwr::toString(100.0), "100");
    EXPECT_EQ(pwr::toString(0.1), "0.1");
    // Doubles are written with six significant digits, so 1234567 loses its last digit and
    // switches to exponent form. The text cannot be used to restore the exact number.
    EXPECT_EQ(pwr::toString(1234567.0), "1.23457e+06");
}

TEST(PmtHelpersTest, ToStringIsPlainDecimal) {
    // The largest 64-bit value would come out as -1 if it were printed as signed.
    EXPECT_EQ(pwr::toString(uint64_t{18446744073709551615ull}), "18446744073709551615");
    EXPECT_EQ(pwr::toString(-42), "-42");
    EXPECT_EQ(pwr::toString(4000000000u), "4000000000");
    EXPECT_EQ(pwr::toString(uint16_t{65535}), "65535");
}

// The range must lie within the 64 bits, msb not below lsb.
TEST(PmtHelpersTest, BitRanges) {
    // Every hexadecimal digit is different, so a range cut at the wrong place gives a visibly
    // wrong digit: bits 7 to 4 hold 1 and bits 63 to 60 hold F.
    const uint64_t v = 0xFEDCBA9876543210ULL;
    struct Case {
        uint8_t msb;
        uint8_t lsb;
        uint64_t expected;
    };
    // The full range 63:0 needs care, since shifting a 64-bit value by 64 is undefined in C++ and
    // a mask made that way would not work. Both ends are inclusive, so 63:63 is one bit.
    const Case cases[] = {
        {63, 0, v},
        {0, 0, 0},
        {31, 0, 0x76543210},
        {63, 60, 0xF},
        {63, 63, 1},
        {7, 4, 0x1},
        {62, 1, v >> 1 & 0x3FFFFFFFFFFFFFFFULL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pwr::extractBitRangeValue(v, c.msb, c.lsb), c.expected) << int(c.msb) << ":" << int(c.lsb);
    }
    EXPECT_EQ(pwr::extractBitRangeValue(0xF0, 7, 4), 0xFu);
    // The first pair is reversed. The others are in order but reach past bit 63, up to a lower end
    // of 66 that lies wholly outside.
    const std::pair<uint8_t, uint8_t> invalid[] = {{3, 4}, {64, 0}, {255, 200}, {70, 66}};
    for (const auto& range : invalid) {
        ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        EXPECT_EQ(pwr::extractBitRangeValue(v, range.first, range.second), 0u);
        EXPECT_NE(env.debug().text().find("WARNING: invalid bit range"), std::string::npos);
    }
}

TEST(PmtHelpersTest, QFormats) {
    struct Case {
        const char* text;
        char sign;
        uint8_t integerBits;
        uint8_t fractionBits;
        bool valid;
    };
    // An invalid text gives U with no bits, the same for a small letter, a missing point or a
    // second point. An empty integer part is valid and counts as 0 bits.
    const Case cases[] = {
        {"U8.24", 'U', 8, 24, true}, {"S1.15", 'S', 1, 15, true}, {"U.8", 'U', 0, 8, true},
        {"u8.24", 'U', 0, 0, false}, {"U8", 'U', 0, 0, false},    {"U8.24.1", 'U', 0, 0, false},
    };
    for (const Case& c : cases) {
        ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        const pwr::pv_qformat format = pwr::retrieveQFormat(c.text);
        EXPECT_EQ(format.sign, c.sign) << c.text;
        EXPECT_EQ(format.integerBits, c.integerBits) << c.text;
        EXPECT_EQ(format.fractionBits, c.fractionBits) << c.text;
        EXPECT_EQ(env.errors().text().find("Invalid DATA-FORMAT") != std::string::npos, !c.valid) << c.text;
    }
    // The table checks only the error output, so this separate run shows that the accepted empty
    // part still leaves a warning from the number reader.
    ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    pwr::retrieveQFormat("U.8");
    EXPECT_EQ(env.debug().text(), "2WARNING: Failed to extract numeric value of \n") << "empty integer part";
}

TEST(PmtHelpersTest, FixedPointValues) {
    struct Case {
        uint64_t value;
        pwr::pv_qformat format;
        double expected;
    };
    // The raw value is divided by two to the power of the fraction bits: 0x180 is 384, and 384 /
    // 256 = 1.5. For S the field is integer plus fraction bits wide, so 0xC000 in S1.15 is 49152 -
    // 65536 = -16384, and divided by 32768 that is -0.5. In S16.8 the sign bit is bit 23, which
    // 0x180 leaves clear.
    const Case cases[] = {
        {0x180, {'U', 8, 8}, 1.5},
        {~uint64_t{0}, {'U', 0, 0}, 18446744073709551615.0},
        {0x7FFF, {'U', 1, 15}, 32767.0 / 32768.0},
        {0x8000, {'S', 1, 15}, -1.0},  // the sign bit of a 16-bit field
        {0xC000, {'S', 1, 15}, -0.5},
        {0x4000, {'S', 1, 15}, 0.5},
        {0xFFFFFFFFFFFF8000ULL, {'S', 1, 15}, -1.0},  // bits above the field are ignored
        {0xFFFFFFFFFFFFFFFEULL, {'S', 0, 0}, -2.0},   // no width: all 64 bits
        {0x180, {'S', 16, 8}, 1.5},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(pwr::convertToFloatPoint(c.value, c.format), c.expected)
            << std::hex << c.value << " " << c.format.sign << int(c.format.integerBits) << "."
            << int(c.format.fractionBits);
    }
    ScopedEnvironment env;
    // An unknown sign letter is reported and the raw number is returned unscaled, so 5 stays 5
    // despite the two fraction bits.
    EXPECT_DOUBLE_EQ(pwr::convertToFloatPoint(5, {'X', 1, 2}), 5.0);
    EXPECT_EQ(env.errors().text(),
              "ERROR: Invalid DATA-FORMAT entry. X1.2 is invalid. Format expected as UX.Y or SX.Y");
}

TEST(PmtHelpersTest, IpWithMsbBelowLsbIsKeptWithAnError) {
    ScopedEnvironment env;
    // The constructor reports the reversed range but does not throw, and it neither swaps nor
    // clears the bounds. Code using such an object must expect msb below lsb.
    const pwr::IP ip("USB3", 3, 4);
    EXPECT_EQ(ip.msb, 3);
    EXPECT_EQ(env.errors().text(), "ERROR: MSB:3 is less than LSB:4 for USB3\n");
}

}  // namespace

// Counter ticks scaled into timestamp ticks: truncated; a negative, zero or undefined scale
// gives none (a negative product is no count of ticks); a product past 64 bits saturates.
TEST(PmtHelpersTest, ScaledTicks) {
    // Comparisons with a NaN are false, so a test for scale <= 0 alone would let this one through
    // to the conversion, where it has no defined integer result.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Truncation shows in 3 x 0.5 = 1.5, which gives 1. The last row is 2^62 x 8 = 2^65, past the
    // largest count, so it stays at the maximum; converting such a double directly to uint64_t
    // would be undefined.
    const struct {
        uint64_t ticks;
        double scale;
        uint64_t expected;
    } cases[] = {
        {5, 100.0, 500},
        {3, 0.5, 1},
        {1000, 0.0, 0},
        {1000, -2.5, 0},
        {1000, nan, 0},
        {~uint64_t{0}, 2.0, ~uint64_t{0}},
        {uint64_t{1} << 62, 8.0, ~uint64_t{0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pwr::scaledTicks(c.ticks, c.scale), c.expected) << c.ticks << " x " << c.scale;
        // The scales of the table are exact in single precision, so both versions can share the
        // expected counts.
        EXPECT_EQ(pwr::scaledTicksSingle(c.ticks, static_cast<float>(c.scale)), c.expected)
            << c.ticks << " x " << c.scale << " (single)";
    }
    // Single precision keeps 24 bits: 16777217 x 1 reads 16777216.
    EXPECT_EQ(pwr::scaledTicksSingle(16777217, 1.0f), 16777216u);
    // 16777217 is 2^24 + 1, one more than single precision can tell apart; a double keeps 53 bits
    // and holds it exactly.
    EXPECT_EQ(pwr::scaledTicks(16777217, 1.0), 16777217u);
    // A quotient by a zero clock is no count the conversion can take.
    EXPECT_EQ(pwr::truncatedTicks(std::numeric_limits<double>::infinity()), ~uint64_t{0});
    // Infinities follow the same rule as finite values, with the positive one saturating and the
    // negative one giving 0.
    EXPECT_EQ(pwr::truncatedTicks(-std::numeric_limits<double>::infinity()), 0u);
}
