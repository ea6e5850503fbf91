// Two-decimal text of reals: the same characters as std::to_chars in fixed notation with
// precision 2, ties and the values next to them included.
#include "plugins/writers/fixed_decimals.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>
#include <string>

namespace {

std::string reference(double value) {
    // The longest finite double has 309 digits before the point, so sign, digits and two decimals
    // fit in 400 characters. std::to_chars writes no terminating null, hence the string ends at
    // result.ptr.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 2);
    return std::string(buffer, result.ptr);
}

std::string fast(double value) {
    std::string out;
    appendFixed2(out, value);
    return out;
}

TEST(FixedDecimalsTest, MatchesTheStandardFormatting) {
    std::vector<double> values = {0.0, -0.0, 0.005, 0.015, 0.125, 0.375, 2.675, 1.005, 3.125, -3.125, 99.995,
                                  100.0, 1e15, 1.5e15, 1e300, -1e-300, 4503599627370495.5, 12345678901234.565,
                                  std::nextafter(0.125, 1.0), std::nextafter(0.125, 0.0), 1.0 / 3.0, 2.0 / 3.0};
    for (int k = 0; k < 4096; ++k) {
        // For example 1 / 8.0 is exactly 0.125, halfway between 0.12 and 0.13, so only the tie
        // rule decides its last digit.
        values.push_back(k / 8.0);   // exact ties at the third decimal
        values.push_back(k / 1000.0);
        values.push_back(-k / 16.0);
    }
    // The constant seed repeats the same values on every run, so a mismatch can be reproduced.
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> small(0.0, 1000.0);
    std::uniform_int_distribution<int> exponent(-20, 60);
    std::uniform_real_distribution<double> large(1e9, 2e13);
    for (int i = 0; i < 200000; ++i) {
        values.push_back(small(random));
        // The scaling reaches about 1000 * 2^60, or 1.15e21, which is beyond the range of a 64-bit
        // integer.
        values.push_back(std::ldexp(small(random), exponent(random)));
        // Whole cents plus half a cent: sums such as 12.34 + 0.005 mostly land just beside a tie,
        // not on it.
        values.push_back(static_cast<double>(random() % 100000000) / 100.0 + 0.005);
        values.push_back(large(random));
        values.push_back(std::floor(large(random)) + 0.005);
    }
    for (double value : values) {
        ASSERT_EQ(fast(value), reference(value)) << value;
    }
    EXPECT_EQ(fast(std::nan("")), reference(std::nan("")));
    EXPECT_EQ(fast(INFINITY), reference(INFINITY));
}

}  // namespace
