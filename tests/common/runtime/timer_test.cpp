/*
 * Checks both forms of a timer that reports when its scope ends, one through a pointer and one
 * through the log.
 */
#include "runtime/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "support/test_support.h"

namespace {

using pwr::test::ScopedEnvironment;

TEST(TimerTest, PointerFormStoresElapsedMicrosecondsAndLogsNothing) {
    ScopedEnvironment scope(PW_LOG_LEVEL_INFO);
    double elapsed = 1e12;  // replaced, not added to
    {
        pwr::Timer timer(&elapsed);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The sleep is 20000 microseconds. The lower bound leaves slack for clocks, and the upper one
    // also rules out adding to the old 1e12.
    EXPECT_GE(elapsed, 15000.0);
    EXPECT_LT(elapsed, 5e6);
    EXPECT_EQ(scope.debug().text(), "");
    EXPECT_EQ(scope.errors().text(), "");
}

TEST(TimerTest, NamedFormLogsOnlyAtInfo) {
    {
        // The debug level does not include this INFO line, so it must not be treated as the more
        // verbose setting.
        ScopedEnvironment scope(PW_LOG_LEVEL_DEBUG);
        { pwr::Timer timer("parse"); }
        EXPECT_EQ(scope.debug().text(), "");
    }
    ScopedEnvironment scope(PW_LOG_LEVEL_INFO);
    { pwr::Timer timer("parse"); }
    const std::regex line(R"(INFO: Total time elapsed during parse = \d+\.\d\d usecs or \d+\.\d\d secs\n)");
    EXPECT_TRUE(std::regex_match(scope.debug().text(), line)) << scope.debug().text();
}

}  // namespace
