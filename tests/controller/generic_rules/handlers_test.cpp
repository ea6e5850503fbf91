// Value handlers: differences of counters, values as they are, and residency cycles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/generic_rules/handlers.h"
#include "support/test_support.h"

namespace {

// Feeds samples in order through handleValue, which overwrites its argument with the value to
// report, and compares what comes back. The DIFF cases are built by createHandler with their
// counter modes set before the first sample; a null counterRead leaves that mode unset. The
// residency tests alternate samples with takeResidency, which closes one cycle and opens the next.
// Tests that compare log text open their environment at warning level first.
struct DiffCase {
    const char* name;
    const char* counterRead;  // null: not set
    std::vector<double> samples;
    std::vector<double> reported;
};

class DiffHandlerTest : public ::testing::TestWithParam<DiffCase> {};

TEST_P(DiffHandlerTest, ReportsTheIncreaseSinceThePreviousSample) {
    const DiffCase& c = GetParam();
    pwr::test::ScopedEnvironment env;
    std::unique_ptr<Handler> handler = createHandler(Handler::DIFF);
    handler->setSetting("COUNTER-START", "RESET-AT-START");
    if (c.counterRead != nullptr) {
        handler->setSetting("COUNTER-READ", c.counterRead);
    }
    std::vector<double> reported;
    for (double sample : c.samples) {
        double value = sample;
        ASSERT_TRUE(handler->handleValue(value));
        reported.push_back(value);
    }
    EXPECT_EQ(reported, c.reported);
    // Samples that report 0, such as the first or a wrapped one, are counted too.
    EXPECT_EQ(handler->count(), c.samples.size());
}

// After a fall the lower sample becomes the new base: 100, 40, 50 reports 0, 0, 50 - 40 = 10. With
// RESET-ON-READ a fall is normal, so 3 and 9 are reported whole, but the first sample still gives
// 0.
INSTANTIATE_TEST_SUITE_P(Samples, DiffHandlerTest,
                         ::testing::Values(DiffCase{"Growing", nullptr, {10, 15, 15, 30}, {0, 5, 0, 15}},
                                           DiffCase{"Wrapped", nullptr, {100, 40, 50}, {0, 0, 10}},
                                           DiffCase{"ResetOnRead", "RESET-ON-READ", {7, 3, 9}, {0, 3, 9}},
                                           DiffCase{"Rolling", "ROLLING", {7, 3, 9}, {0, 0, 6}}),
                         [](const ::testing::TestParamInfo<DiffCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(DiffHandlerWarningTest, AWrapNamesBothValues) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    DiffHandler handler;
    for (double sample : {100.0, 40.0}) {
        double value = sample;
        handler.handleValue(value);
    }
    EXPECT_EQ(
        env.debug().text(),
        "WARNING: WARNING: data appears to have wrapped around: previous value = 100.00, current value = "
        "40.00; won't compute delta!\n");
}

TEST(DiffHandlerWarningTest, CounterModesAreReadAtTheFirstSampleOnly) {
    pwr::test::ScopedEnvironment env;
    DiffHandler handler;
    double value = 5;
    handler.handleValue(value);
    // The mode was fixed by the sample 5, so 8 reports 8 - 5 = 3; reset-on-read would have
    // reported 8.
    handler.setSetting("COUNTER-READ", "RESET-ON-READ");
    value = 8;
    handler.handleValue(value);
    EXPECT_EQ(value, 3);
    EXPECT_FALSE(handler.resetOnRead());
}

TEST(InstanceHandlerTest, ReportsTheValueAsItIs) {
    pwr::test::ScopedEnvironment env;
    std::unique_ptr<Handler> handler = createHandler(Handler::INSTANCE);
    EXPECT_EQ(handler->kind(), Handler::INSTANCE);
    EXPECT_EQ(createHandler(7)->kind(), Handler::INSTANCE);
    for (double sample : {7.0, 3.0}) {
        double value = sample;
        ASSERT_TRUE(handler->handleValue(value));
        EXPECT_EQ(value, sample);
    }
}

TEST(ResHandlerTest, TheInferredResidencyIsTheCycleLessTheMeasuredStates) {
    pwr::test::ScopedEnvironment env;
    ResHandler handler;
    EXPECT_EQ(handler.takeResidency(1000), 0u);  // no boundary yet: only records it
    EXPECT_EQ(handler.lastTsc(), 1000u);
    for (double sample : {200.7, 300.2}) {
        double value = sample;
        ASSERT_TRUE(handler.handleValue(value));
        EXPECT_EQ(value, sample);
    }
    // Fractions are dropped: 200.7 and 300.2 count as 500, where rounding would give 501.
    EXPECT_EQ(handler.counterTotal(), 500u);
    // Elapsed 2000 - 1000, less the 500 measured. The call also clears the total and moves the
    // boundary to 2000.
    EXPECT_EQ(handler.takeResidency(2000), 500u);
    EXPECT_EQ(handler.counterTotal(), 0u);
    EXPECT_EQ(handler.lastTsc(), 2000u);
}

TEST(ResHandlerTest, MoreMeasuredThanElapsedGivesZeroWithAWarningAndTheNextCycleStartsAfresh) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    ResHandler handler;
    handler.setLastTsc(1000);
    double value = 1500;
    handler.handleValue(value);
    EXPECT_EQ(handler.takeResidency(2000), 0u);
    EXPECT_EQ(env.debug().text(),
              "WARNING: at TSC = 2000, tscDelta = 1000 which is LESS than counter total = 1500\n");
    value = 400;
    handler.handleValue(value);
    // 3000 - 2000 - 400 = 600. The 500 measured in excess is not carried over, or this would be
    // 100.
    EXPECT_EQ(handler.takeResidency(3000), 600u);
}

}  // namespace
