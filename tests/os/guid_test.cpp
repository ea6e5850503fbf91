/*
 * Checks that GUID text is read in its usual spellings, that refused text leaves the target alone,
 * and that the value lies in memory as sixteen bytes in the expected order.
 */
#include "os/guid.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using pwr::os::Guid;

const Guid kPowerData = {0xe4383c64, 0x17ab, 0x455d, {0x81, 0x26, 0x63, 0xa0, 0xd2, 0x8e, 0x9f, 0xa3}};

TEST(GuidTest, ParsesTheUsualForms) {
    const char* forms[] = {"e4383c64-17ab-455d-8126-63a0d28e9fa3", "{e4383c64-17ab-455d-8126-63a0d28e9fa3}",
                           "E4383C64-17AB-455D-8126-63A0D28E9FA3", "{E4383C64-17ab-455D-8126-63a0d28E9fa3}"};
    for (const char* text : forms) {
        Guid g;
        ASSERT_TRUE(Guid::parse(text, g)) << text;
        EXPECT_EQ(g, kPowerData) << text;
    }
    // Printing gives one form only, lower case without braces, whichever form was read.
    EXPECT_EQ(kPowerData.toString(), "e4383c64-17ab-455d-8126-63a0d28e9fa3");
}

TEST(GuidTest, RefusesMalformedTextAndKeepsTheTarget) {
    const char* bad[] = {"",
                         "e4383c64-17ab-455d-8126-63a0d28e9fa",     // short
                         "e4383c64-17ab-455d-8126-63a0d28e9fa3a",   // long
                         "e4383c64x17ab-455d-8126-63a0d28e9fa3",    // separator
                         "g4383c64-17ab-455d-8126-63a0d28e9fa3",    // digit
                         "{e4383c64-17ab-455d-8126-63a0d28e9fa3",   // one brace
                         "e4383c64-17ab-455d-81-2663a0d28e9fa3a"};  // dash misplaced
    for (const char* text : bad) {
        // The target starts with a known value rather than zeros, so that the check after the
        // refusal can compare it.
        Guid g = kPowerData;
        EXPECT_FALSE(Guid::parse(text, g)) << text;
        EXPECT_EQ(g, kPowerData) << text;
    }
}

// The first three fields are numbers stored low byte first, so 0x17ab lies as ab 17; the last
// eight bytes keep their written order.
TEST(GuidTest, MemoryLayoutIsLittleEndianFieldsThenBytes) {
    const unsigned char expected[16] = {0x64, 0x3c, 0x38, 0xe4, 0xab, 0x17, 0x5d, 0x45,
                                        0x81, 0x26, 0x63, 0xa0, 0xd2, 0x8e, 0x9f, 0xa3};
    EXPECT_EQ(std::memcmp(&kPowerData, expected, 16), 0);
}

}  // namespace
