// The run's window, through which plug-ins that count on their own take their events and
// intervals.
#include <gtest/gtest.h>

#include <cstdint>

#include "framework/records_before_slice.h"
#include "framework/system_metadata.h"

namespace {

constexpr uint64_t kMax = ~uint64_t{0};

struct ClipCase {
    const char* name;
    uint64_t begin;
    uint64_t end;
    uint64_t overlap;  // with the window from 100 to 200
    bool meets;
};

TEST(RunWindow, ClipsEveryIntervalToItsOverlap) {
    const pwr::RunWindow window(100, 200);
    const ClipCase cases[] = {
        {"wholly before", 10, 90, 0, false},        {"ends at the start", 10, 100, 0, true},
        {"straddles the start", 40, 130, 30, true}, {"inside", 120, 180, 60, true},
        {"a moment inside", 150, 150, 0, true},     {"straddles the stop", 170, 260, 30, true},
        {"starts at the stop", 200, 300, 0, true},  {"wholly after", 210, 300, 0, false},
        {"covers the window", 0, kMax, 100, true},  {"ends before it begins", 180, 120, 0, false},
    };
    for (const ClipCase& c : cases) {
        EXPECT_EQ(window.clip(c.begin, c.end), c.overlap) << c.name;
        EXPECT_EQ(window.meets(c.begin, c.end), c.meets) << c.name;
    }
    EXPECT_EQ(window.clamp(5), 100u);
    EXPECT_EQ(window.clamp(150), 150u);
    EXPECT_EQ(window.clamp(kMax), 200u);
}

TEST(RunWindow, ContainsItsEdgesAndNothingOutside) {
    const pwr::RunWindow window(100, 200);
    EXPECT_FALSE(window.contains(99));
    EXPECT_TRUE(window.contains(100));
    EXPECT_TRUE(window.contains(200));
    EXPECT_FALSE(window.contains(201));
}

TEST(RunWindow, IsTheSliceOfTheRunAndEverythingOfACollection) {
    pwr::SystemMetadata system;
    system.startTSC = 1000;
    system.stopTSC = 5000;
    // A collection (and a slice that keeps its edges) reports every record, also those
    // stamped before its begin or after its end, as it always did.
    const pwr::RunWindow whole(system);
    EXPECT_FALSE(whole.cuts());
    EXPECT_TRUE(whole.contains(0));
    EXPECT_TRUE(whole.contains(kMax));
    EXPECT_EQ(whole.clip(0, kMax), kMax);

    system.sliceStartsLater = true;
    const pwr::RunWindow later(system);
    EXPECT_TRUE(later.cuts());
    EXPECT_FALSE(later.contains(999));
    EXPECT_TRUE(later.contains(kMax));
    EXPECT_EQ(later.clip(0, 1500), 500u);

    system.sliceStopsEarlier = true;
    const pwr::RunWindow both(system);
    EXPECT_EQ(both.clip(0, kMax), 4000u);
    EXPECT_FALSE(both.contains(5001));

    system.sliceStartsLater = false;
    const pwr::RunWindow earlier(system);
    EXPECT_TRUE(earlier.contains(0));
    EXPECT_EQ(earlier.clip(4000, 9000), 1000u);
}

}  // namespace
