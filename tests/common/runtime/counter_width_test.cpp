// The shared counter frame: deltas modulo the width, and the longest interval a counter of a
// known clock can measure.
#include "runtime/counter_width.h"

#include <gtest/gtest.h>

namespace {

TEST(CounterWidthTest, ADeltaCountsOneWrapModuloTheWidth) {
    struct Case {
        unsigned width;
        uint64_t before;
        uint64_t now;
        uint64_t delta;
    };
    const Case cases[] = {
        {24, 0xFFFFF0, 0x10, 0x20},                  // across the top of 24 bits
        {48, 0xFFFFFFFFFF00, 0x100, 0x200},          // the fixed counters' width
        {32, 5, 5, 0},                               // no advance
        {64, ~uint64_t{0} - 1, 3, 5},                // through all ones at 64 bits
        {64, 0xFFFFFFFF, 0x1FFFFFFFF, 0x100000000},  // a whole counter of 64 bits
        {0, 7, 2, ~uint64_t{0} - 4},                 // no width given: 64 bits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pwr::CounterWidth(c.width, 0.0).delta(c.now, c.before), c.delta) << c.width;
    }
}

TEST(CounterWidthTest, AnIntervalInWhichTheCounterCanPassItsWholeRangeIsNotMeasured) {
    // 24 bits of a 38.4 MHz crystal, with a timestamp of 2,000 MHz: 2^24 x 52.083 ticks.
    const double ticksPerCount = 2000.0 / 38.4;
    const pwr::CounterWidth field(24, ticksPerCount);
    const auto limit = static_cast<uint64_t>(16777216.0 * ticksPerCount);
    EXPECT_EQ(field.limit(), limit);
    EXPECT_TRUE(field.measures(limit - 1));
    EXPECT_FALSE(field.measures(limit));
    EXPECT_FALSE(field.measures(2 * limit));
    // Without a clock, or at 64 bits, every interval is measured.
    EXPECT_TRUE(pwr::CounterWidth(24, 0.0).measures(~uint64_t{0} - 1));
    EXPECT_TRUE(pwr::CounterWidth(64, 1.0).measures(~uint64_t{0} - 1));
    // A limit beyond 64 bits of ticks is none.
    EXPECT_TRUE(pwr::CounterWidth(63, 4.0).measures(~uint64_t{0} - 1));

    // The line names the feature, the counter, its width, its range in ms, the interval and a
    // poll interval that measures it.
    const std::string line =
        field.outrunLine("soc-core-cstate-res", "telemetry field CORE3:C6", 2 * limit, 2.0e6);
    EXPECT_EQ(line,
              "ERROR: soc-core-cstate-res: The telemetry field CORE3:C6 is 24 bits wide and can pass its "
              "whole range in 437 ms; the intervals of 874 ms are left out of the report (not measured, "
              "Unknown): a poll interval of 218 ms (-n 218) measures it\n");
}

}  // namespace
