/*
 * Checks clock readings and the conversion of a timestamp from one clock to the default clock. A
 * PVClockSync pairs one reading of each clock with their frequencies, and the expected values
 * count ticks on from that pair. The tests go from fixed numbers to clocks converted into each
 * other and then to live readings, and look up a pair by its clock UUID. Log lines are read back
 * from a ScopedEnvironment created before the calls that write them.
 */
#include "runtime/clock_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "framework/plugin_environment.h"
#include "os/clock.h"
#include "os/scoped_machine_model.h"
#include "support/test_support.h"

namespace {

// Lower-case arguments describe the clock to convert from, upper-case ones the default clock, with
// frequencies in MHz. v and V stand for the same moment, so a timestamp t is expected to become V
// + (t - v) * F / f.
pwr::PVClockSync makeSync(float f, uint64_t v, float F, uint64_t V) {
    pwr::PVClockSync sync;
    sync.clockUUID = "clock";
    sync.clockFreqMHz = f;
    sync.clockValue = v;
    sync.defaultClockUUID = "default";
    sync.defaultClockFreqMHz = F;
    sync.defaultClockValue = V;
    return sync;
}

TEST(ClockSourceTest, SystemClocksInTheirOrderWithTheirFrequencies) {
    std::vector<pwr::PVClockSource*> clocks;
    // The clocks do not consult the metadata; any reference will do.
    const unsigned char unused = 0;
    pwr::getPVSystemClockSources(reinterpret_cast<const pwr::SystemMetadata&>(unused), clocks);
    ASSERT_EQ(clocks.size(), 3u);
    EXPECT_EQ(clocks[0]->name, "QPC");
    EXPECT_EQ(clocks[0]->uuid, "d3ad8390-29cc-11e6-bdf4-0800200c9a66");
    EXPECT_EQ(clocks[1]->name, "NANO");
    EXPECT_EQ(clocks[1]->uuid, "8ad42930-517d-11e5-b970-0800200c9a66");
    EXPECT_EQ(clocks[2]->name, "TSC");
    EXPECT_EQ(clocks[2]->uuid, "5138ffc0-517d-11e5-b970-0800200c9a66");
    EXPECT_EQ(clocks[0]->getFrequencyMHz(), 10.0f);
    EXPECT_EQ(clocks[1]->getFrequencyMHz(), 1000.0f);
    EXPECT_EQ(clocks[2]->getFrequencyMHz(), 0.0f);
    // The nanosecond count divided by 10^9 must be the Unix time in seconds; the tolerance covers
    // a second boundary between the two readings.
    const auto now = static_cast<uint64_t>(std::time(nullptr));
    EXPECT_NEAR(static_cast<double>(clocks[1]->getTimestamp() / 1'000'000'000ull), static_cast<double>(now),
                2.0);
    pwr::freePVSystemClockSources(clocks);
    ASSERT_EQ(clocks.size(), 3u);
    EXPECT_EQ(clocks[0], nullptr);
    pwr::freePVSystemClockSources(clocks);  // a second call deletes nothing twice
}

TEST(ClockSourceTest, ConvertTimestampCases) {
    struct Case {
        const char* name;
        pwr::PVClockSync sync;
        uint64_t timestamp;
        uint64_t expected;
    };
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // In the worked example 810 is 800 ticks after 10, which are 200 ticks at 100 MHz, so 5 + 200
    // = 205. Timestamps before the pair count backwards (10000 - 4000 = 6000) and stop at 0;
    // results too large stop at the 64-bit maximum. A frequency that is 0, negative or not a
    // number gives no usable ratio, and the result is the pair's default reading, 5.
    const Case cases[] = {
        {"worked example", makeSync(400.0f, 10, 100.0f, 5), 810, 205},
        {"at the sync reading", makeSync(400.0f, 10, 100.0f, 5), 10, 5},
        {"one tick before the sync reading", makeSync(400.0f, 10, 100.0f, 5), 9, 5},
        {"long before the sync reading", makeSync(1.0f, 5000, 1.0f, 10000), 1000, 6000},
        {"before the default clock's zero", makeSync(1.0f, 5000, 1.0f, 100), 0, 0},
        {"beyond 64 bits", makeSync(1.0f, 0, 1000.0f, 5), max / 2, max},
        {"frequency 0", makeSync(0.0f, 10, 100.0f, 5), 810, 5},
        {"default frequency 0", makeSync(400.0f, 10, 0.0f, 5), 810, 5},
        {"negative frequency", makeSync(-400.0f, 10, 100.0f, 5), 810, 5},
        {"not a number", makeSync(std::nanf(""), 10, 100.0f, 5), 810, 5},
        {"precise beyond single precision", makeSync(1.0f, 0, 1.0f, 0), 123456789012345ull,
         123456789012345ull},
    };
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    for (const auto& c : cases) {
        EXPECT_EQ(pwr::convertTimestamp(c.sync, c.timestamp), c.expected) << c.name;
    }
    EXPECT_NE(env.debug().text().find("WARNING: cannot convert timestamps of clock clock (0.00 MHz)"),
              std::string::npos);
}

TEST(ClockSourceTest, TheThreeClocksAgreeWithinAMicrosecondOverTenSeconds) {
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    ASSERT_TRUE(machine.loaded());
    struct Clock {
        const char* name;
        double hz;  // exact ticks per second
        uint64_t start;
    };
    const Clock clocks[] = {
        {"QPC", 10e6, 987654321012ull},
        {"NANO", 1e9, 1700000000123456789ull},
        {"TSC", static_cast<double>(pwr::os::tscFrequencyHz()), 55555555555555ull},
    };
    for (const auto& from : clocks) {
        for (const auto& to : clocks) {
            // Narrowing a frequency to float can cost a relative error of 2^-24, about 0.6
            // microseconds in ten seconds, so the tolerance below cannot be much tighter.
            const auto sync = makeSync(static_cast<float>(from.hz / 1e6), from.start,
                                       static_cast<float>(to.hz / 1e6), to.start);
            const uint64_t later = from.start + static_cast<uint64_t>(10.0 * from.hz);
            const double expected = static_cast<double>(to.start) + 10.0 * to.hz;
            const double converted = static_cast<double>(pwr::convertTimestamp(sync, later));
            // One microsecond in ticks of the target clock: 10 for QPC, 1000 for NANO.
            EXPECT_LE(std::fabs(converted - expected), 1e-6 * to.hz) << from.name << " -> " << to.name;
        }
    }

    // Live readings of the model's TSC and the performance counter agree as well.
    pwr::PVQPCClock qpc;
    pwr::PVTSCClock tsc;
    tsc.frequencyMHz = static_cast<float>(pwr::os::tscFrequencyHz() / 1e6);
    // The TSC reading lies somewhere between the two QPC readings, but the pair uses the earlier
    // one. Converted values can therefore be too low by up to that gap, which the slack allows
    // for.
    const uint64_t qpcBefore = qpc.getTimestamp();
    const uint64_t tscNow = tsc.getTimestamp();
    const uint64_t qpcAfter = qpc.getTimestamp();
    const auto sync = makeSync(tsc.getFrequencyMHz(), tscNow, qpc.getFrequencyMHz(), qpcBefore);
    const timespec pause{0, 20'000'000};
    nanosleep(&pause, nullptr);
    const uint64_t qpcLaterBefore = qpc.getTimestamp();
    const uint64_t tscLater = tsc.getTimestamp();
    const uint64_t qpcLaterAfter = qpc.getTimestamp();
    const uint64_t converted = pwr::convertTimestamp(sync, tscLater);
    const uint64_t slack = (qpcAfter - qpcBefore) + 10;  // the reading gap, plus a microsecond
    // The slack is added on either side instead of subtracted, because unsigned values would wrap
    // below 0.
    EXPECT_GE(converted + slack, qpcLaterBefore);
    EXPECT_LE(converted, qpcLaterAfter + slack);
}

TEST(ClockSourceTest, DefaultClockFunctionsWithAndWithoutADefaultClock) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    EXPECT_EQ(pwr::getPVATimestamp(), 0u);
    EXPECT_EQ(pwr::getPVAClockUUID(), "");
    EXPECT_NE(env.debug().text().find("WARNING: no default clock is set"), std::string::npos);
    pwr::PVQPCClock qpc;
    env.env().setDefaultClock(&qpc);
    const uint64_t first = pwr::getPVATimestamp();
    EXPECT_GT(first, 0u);
    EXPECT_LE(first, pwr::getPVATimestamp());
    EXPECT_EQ(pwr::getPVAClockUUID(), qpc.uuid);
}

TEST(ClockSourceTest, WasClockSynchronizedFindsTheFirstMatchingRecord) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_DEBUG);
    pwr::PVClockSync out;
    EXPECT_FALSE(pwr::wasClockSynchronized("b", {}, out));
    // Both later records match "b" and differ only in clockValue, 77 against 10, so the 77 in out
    // shows that the first match was taken.
    std::deque<pwr::PVClockSync> syncs(3, makeSync(400.0f, 10, 100.0f, 5));
    syncs[0].clockUUID = "a";
    syncs[1].clockUUID = "b";
    syncs[1].clockValue = 77;
    syncs[2].clockUUID = "b";
    EXPECT_TRUE(pwr::wasClockSynchronized("b", syncs, out));
    EXPECT_EQ(out.clockValue, 77u);
    const std::string& log = env.debug().text();
    EXPECT_NE(
        log.find(
            "DEBUG: Looking at sync clock a\nDEBUG: Looking at sync clock b\nDEBUG: Found clock UUID b with "
            "freq 400.00 and val 77 (Default = default, 100.00, 5)\n"),
        std::string::npos)
        << log;
    // The search starts at "Found", so it proves that the third record was not looked at after the
    // match.
    EXPECT_EQ(log.find("Looking at sync clock b", log.find("Found")), std::string::npos);
}

}  // namespace
