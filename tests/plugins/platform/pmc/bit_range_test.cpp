// Bit ranges read from "msb:lsb" texts, and bit vectors of one value.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "plugins/platform/pmc/bit_range.h"
#include "support/test_support.h"

namespace {

// Builds ranges over a 32-bit unsigned int from accepted and rejected texts, then splits one value
// of that type into a vector of its bits.
TEST(BitRangeTest, ValidTexts) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_ERROR);
    struct Case {
        const char* text;
        unsigned msb;
        unsigned lsb;
    };
    // Both halves may be hexadecimal, and a doubled colon counts as one separator. 264 is 256 + 8,
    // so it passes the limit of 31 as 8.
    const Case cases[] = {
        {"7:0", 7, 0}, {"31:31", 31, 31}, {"0x1F:0x10", 31, 16}, {"7::0", 7, 0},
        {"7:", 7, 0},  // the missing lsb reads as 0
        {"264:0", 8, 0},  // the low byte of 264
    };
    for (const Case& c : cases) {
        const pwr::BitRange<unsigned int> range(c.text);
        EXPECT_EQ(range.msb, c.msb) << c.text;
        EXPECT_EQ(range.lsb, c.lsb) << c.text;
        EXPECT_EQ(range.maxBit, 31u) << c.text;
    }
}

TEST(BitRangeTest, InvalidTextsThrowWithTheRange) {
    struct Case {
        const char* text;
        const char* shown;
    };
    // In turn: lsb above msb, msb one past bit 31, and two texts without a colon, which are
    // reported as 255:255.
    const Case cases[] = {{"0:7", "0:7"}, {"32:0", "32:0"}, {"5", "255:255"}, {"", "255:255"}};
    for (const Case& c : cases) {
        try {
            pwr::BitRange<unsigned int> range(c.text);
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const std::out_of_range& error) {
            const std::string text = error.what();
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(text.rfind(std::string("Invalid pwr::BitRange, ") + c.shown + ". ", 0), 0u) << text;
            EXPECT_NE(text.find("lsb <= msb <= 31"), std::string::npos) << text;
            EXPECT_EQ(text.back(), '\n');
        }
    }
}

TEST(BitVectorTest, OneElementPerBitLowestFirst) {
    const pwr::BitVector<unsigned int> bits(0x80000001u);
    ASSERT_EQ(bits.size(), 32u);
    for (std::size_t i = 0; i < bits.size(); ++i) {
        // 0x80000001 sets just the two end bits; the 30 between must be 0.
        EXPECT_EQ(bits[i], (i == 0 || i == 31) ? 1 : 0) << i;
    }
}

}  // namespace
