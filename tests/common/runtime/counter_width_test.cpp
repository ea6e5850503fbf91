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

// A reading below the one before is a wrap only where the counter could have counted up to its
// top and on in the interval; otherwise it was reset (or read 0 once), and no delta is taken; nor
// from a reading more than the counter can count after the one before (the one after a false 0).
// A counter whose clock is not known wraps only from the upper half of its range to the lower.
TEST(CounterWidthTest, AnAdvanceTheCounterCannotCountIsAReset) {
    struct Case {
        const char* name;
        unsigned width;
        double ticksPerCount;
        uint64_t before;
        uint64_t now;
        uint64_t interval;
        bool reset;
    };
    // 32 bits counting at most once per 10 ticks: 100 ms of a 10 MHz clock is 100,000 counts.
    const Case cases[] = {
        {"a wrap within the interval's counts", 32, 10.0, 0xFFFFFF00, 0x100, 1000000, false},
        {"a wrap at the highest rate, with the lag of the reading", 32, 10.0, 0xFFFF0000, 0x86A0, 1000000, false},
        {"a reading of 0 long before the top", 32, 10.0, 5000000, 0, 1000000, true},
        {"a reset to a small count", 32, 10.0, 0x80000000, 12, 1000000, true},
        {"a wrap would need more than the interval holds", 32, 10.0, 0xFFFF0000, 0x20000, 1000000, true},
        {"no advance", 32, 10.0, 5000000, 5000000, 1000000, false},
        {"an advance", 32, 10.0, 5000000, 5050000, 1000000, false},
        {"the reading after a false 0", 32, 10.0, 0, 5000000, 1000000, true},
        {"without a clock a step back near the top is a wrap", 32, 0.0, 0xF0000000, 0x100, 1000000, false},
        {"without a clock a step back no wrap explains", 32, 0.0, 5000000, 0, 1000000, true},
        {"without a clock, 64 bits stepping back", 64, 0.0, 5000000, 4000000, 1000000, true},
        {"without a clock an advance past half the range", 32, 0.0, 10, 0x90000000, 1000000, false},
        {"bits above the width do not count", 24, 10.0, 0xFF00FFFF00, 0x000100, 1000000, false},
        {"64 bits with a clock", 64, 1.0, 1000000, 10, 1000, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pwr::CounterWidth(c.width, c.ticksPerCount).isReset(c.now, c.before, c.interval), c.reset)
            << c.name;
    }
    EXPECT_EQ(pwr::CounterWidth::resetLine("pch-ps-on", "PS_ON# counter", 7000, 0, 1000000, 10000.0),
              "ERROR: pch-ps-on: The PS_ON# counter went from 7000 to 0, more than it can count in 100 ms: it was "
              "reset; the interval up to that reading is left out of the report (not measured, Unknown) and the "
              "reading is the counter's new baseline\n");
}

}  // namespace

// Where a feature clamps a residency that outgrows its interval, only a step back is a reset:
// with a clock, one that would need more than twice the counts the interval holds (a wrap that a
// reading's lag carries a little past it is clamped); without one, one no wrap explains.
TEST(CounterWidthTest, AStepBackIsAResetWhereNoWrapTheFeatureClampsExplainsIt) {
    struct Case {
        const char* name;
        double ticksPerCount;
        uint64_t before;
        uint64_t now;
        bool reset;
    };
    // 32 bits; an interval of 1,000 ticks: 10 counts at 100 ticks a count.
    const Case cases[] = {
        {"an advance past the interval (clamped by the feature)", 100.0, 10, 5000, false},
        {"a wrap within the interval", 100.0, 0xFFFFFFF8, 1, false},
        {"a wrap a little past the interval", 100.0, 0xFFFFFFF0, 1, false},
        {"a step back to 0 from mid-range", 100.0, 5000000, 0, true},
        {"a step back to 0 from the upper half", 100.0, 0xC0000000, 0, true},
        {"without a clock, a wrap from the upper half", 0.0, 0xC0000000, 0, false},
        {"without a clock, a step back from the lower half", 0.0, 5000000, 0, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pwr::CounterWidth(32, c.ticksPerCount).stepsBackReset(c.now, c.before, 1000), c.reset) << c.name;
    }
}
