#include "plugins/core/collection/wall_clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

uint64_t realtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Nanoseconds since 1970 in the 100-nanosecond steps of the system's file times.
TEST(WallClockTest, TheSystemTimeInHundredNanosecondSteps) {
    const uint64_t before = realtimeNs();
    const uint64_t wall = getWallClockNanoseconds();
    const uint64_t after = realtimeNs();
    EXPECT_EQ(wall % 100, 0u);
    EXPECT_GE(wall + 100, before);
    EXPECT_LE(wall, after);
}

}  // namespace
