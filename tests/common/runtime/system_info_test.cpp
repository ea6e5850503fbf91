#include "runtime/system_info.h"

#include <gtest/gtest.h>

namespace {

TEST(TextConversionTest, NonAsciiSurvivesRoundTrips) {
    const std::string names[] = {"plain.etl", "r\xC3\xA9sultat.etl", "\xE6\x97\xA5\xE6\x9C\xAC.pv2",
                                 "emoji-\xF0\x9F\x94\x8B.etl", ""};
    for (const auto& name : names) {
        EXPECT_EQ(pwr::wStringToString(pwr::stringToWstring(name)), name);
        EXPECT_EQ(pwr::u16StringToString(pwr::stringToU16string(name)), name);
    }
    EXPECT_EQ(pwr::stringToWstring("\xC3\xA9"), std::wstring(1, wchar_t{0xE9}));
    EXPECT_EQ(pwr::stringToU16string("\xF0\x9F\x94\x8B").size(), 2u);  // surrogate pair
}

TEST(TextConversionTest, InvalidBytesBecomeReplacementCharacters) {
    EXPECT_EQ(pwr::stringToWstring("a\xE9z"), (std::wstring{L'a', wchar_t{0xFFFD}, L'z'}));
    EXPECT_EQ(pwr::stringToWstring("\xE6\x97"), (std::wstring{wchar_t{0xFFFD}, wchar_t{0xFFFD}}));
}

TEST(DoubleToStringTest, FixedDecimals) {
    EXPECT_EQ(pwr::doubleToString(2.5, 3), "2.500");
    EXPECT_EQ(pwr::doubleToString(1.0, 0), "1");
    EXPECT_EQ(pwr::doubleToString(-2.5, 1), "-2.5");
}

}  // namespace
