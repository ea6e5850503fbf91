// Module C-state residency: counter and entity names, the scale, the inferred and Unknown
// states, the interval cap, the reset rules and the samples it refuses.
#include "plugins/platform/pmc/module_cstate.h"
#include "framework/pmt_helpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "plugins/driver_message.h"
#include "plugins/platform/link/link_test_support.h"

namespace {

using pwr::test::driverMessage;
using pwr::test::operationsMessage;
using pwr::test::valuesRecord;
using pwr::test::wordPayload;
using Elements = std::vector<std::string>;

// Feeds a ModuleCState plug-in the metadata and driver samples of a post-processing run and
// compares the elements and summary it delivers. setUp must come first, because the operation
// names decide which module and state each reading of the payload belongs to. The first good
// sample is a baseline, and later ones give the ticks per state since the sample before, with the
// inferred state taking what is left. Elements are compared after finalizeReports, which also
// delivers the last point. Tests that loop over cases begin a new run for each one on the same
// plug-in.
constexpr int kModuleCstateTestSid = 4;

class ModuleCStateTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        plugin.setSID(kModuleCstateTestSid);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
    }

    // Counters named by the operations, with a scale of 1 (one count a tick) and C0 inferred.
    int setUp(const std::vector<std::string>& counters, const char* scale = "1") {
        std::vector<std::string> operations;
        for (const std::string& counter : counters) {
            // The name needs three pieces parted by underscores, as in
            // MODULE-CSTATE_Module0-C6_MMIO; the middle one is the counter name.
            operations.push_back("MODULE-CSTATE_" + counter + "_MMIO");
        }
        EXPECT_EQ(plugin.processMetadata(operationsMessage(kModuleCstateTestSid, 0, 0, operations).get()), 0);
        EXPECT_EQ(plugin.processMetadata(valuesRecord(kModuleCstateTestSid, 0,
                                                      {{"MODULE-CSTATE_SCALE_CALC-SCALE", scale},
                                                       {"MODULE-CSTATE_INFERRED_INFERRED-STATE", "C0"}})
                                             .get()),
                  0);
        return plugin.initReports(nullptr, metadata);
    }
    // A reason of -1 sends no reset. Otherwise the reset precedes the sample with the same TSC, so
    // that it decides how this sample is taken.
    int sample(uint64_t tsc, const std::vector<uint64_t>& counters, int reason = -1) {
        if (reason >= 0) {
            plugin.reset(static_cast<Plugin::ResetReason>(reason), tsc, metadata);
        }
        auto message = driverMessage(tsc, {kModuleCstateTestSid, 0, 0, 0}, wordPayload(counters));
        return plugin.process(metadata, &message->record);
    }
    // What the container delivered, its last point included.
    Elements elements() {
        EXPECT_EQ(plugin.finalizeReports(), 0);
        return stream.elementsStartingWith("");
    }

    ModuleCState plugin;
};

TEST_F(ModuleCStateTest, TheScaleTurnsCountsIntoSampleClockTicks) {
    // CALC-SCALE 25 at a 1000 MHz sample clock: 40 ticks a count.
    metadata.pvaClockFreqMHz = 1000.0f;
    ASSERT_EQ(setUp({"Module0-C6"}, "25"), 0);
    ASSERT_EQ(sample(1000, {0}), 0);
    ASSERT_EQ(sample(21000, {250}), 0);
    // The ticks a count are the clock in MHz divided by the scale, 1000 / 25 = 40. So 250 counts
    // are 10000 ticks of the 20000 in the interval, and C0 gets the other 10000.
    EXPECT_EQ(elements(),
              (Elements{"CPU/Package_0/Module_0/C6=10000@20000", "CPU/Package_0/Module_0/C0=10000@20000"}));
    // The helper is checked on its own with the same numbers.
    EXPECT_EQ(pwr::scaledTicksSingle(250, 40.0f), 10000u);
}

TEST_F(ModuleCStateTest, ModulesShareStatesAndTheInferredStateTakesTheRest) {
    ASSERT_EQ(setUp({"Module0-C1", "Module0-C6", "Module1-C1", "Module1-C6"}), 0);
    ASSERT_EQ(sample(1000, {0, 0, 0, 0}), 0);
    ASSERT_EQ(sample(2000, {250, 500, 50, 800}), 0);
    // The readings are running totals. Each is twice the one before, so the second interval
    // repeats the numbers of the first.
    ASSERT_EQ(sample(3000, {500, 1000, 100, 1600}), 0);
    // C0 is worked out for each module on its own: 1000 - 250 - 500 = 250 for module 0 and 1000 -
    // 50 - 800 = 150 for module 1. The inferred elements follow the measured ones of both modules.
    EXPECT_EQ(elements(),
              (Elements{"CPU/Package_0/Module_0/C1=250@1000", "CPU/Package_0/Module_0/C6=500@1000",
                        "CPU/Package_0/Module_1/C1=50@1000", "CPU/Package_0/Module_1/C6=800@1000",
                        "CPU/Package_0/Module_0/C0=250@1000", "CPU/Package_0/Module_1/C0=150@1000",
                        "CPU/Package_0/Module_0/C1=250@1000", "CPU/Package_0/Module_0/C6=500@1000",
                        "CPU/Package_0/Module_1/C1=50@1000", "CPU/Package_0/Module_1/C6=800@1000",
                        "CPU/Package_0/Module_0/C0=250@1000", "CPU/Package_0/Module_1/C0=150@1000"}));
}

TEST_F(ModuleCStateTest, MalformedNamesFailTheReportSetUp) {
    // The first name lacks the dash between module and state, the second has a letter where the
    // module number belongs.
    const struct {
        const char* counter;
        const char* logged;
    } cases[] = {
        {"Module0C6", "WARNING: Invalid module-cstate counter name Module0C6 received."},
        {"ModuleA-C6", "ERROR: Invalid module-cstate entity name ModuleA received."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counter);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        environment->debug().clear();
        environment->errors().clear();
        // The operation records are accepted, as setUp checks; the bad name fails only when
        // initReports takes it apart.
        EXPECT_EQ(setUp({c.counter}), 1);
        // The log and the error text are searched together, so the case does not depend on which
        // of them takes the message.
        EXPECT_NE((logged() + environment->errors().text()).find(c.logged), std::string::npos)
            << logged() << environment->errors().text();
    }
    // An operation name of other than three pieces stops the reading of names.
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    // Here the _MMIO piece is absent, and processMetadata itself refuses the record, before any
    // report set-up.
    EXPECT_EQ(plugin.processMetadata(operationsMessage(kModuleCstateTestSid, 0, 0, {"MODULE-CSTATE_Module0-C1"}).get()), 1);
    EXPECT_NE(logged().find("WARNING: Invalid module-cstate metadata MODULE-CSTATE_Module0-C1 received."),
              std::string::npos);
}

TEST_F(ModuleCStateTest, AResidencyBeyondTheIntervalIsCutToIt) {
    ASSERT_EQ(setUp({"Module0-C6"}), 0);
    ASSERT_EQ(sample(1000, {0}), 0);
    ASSERT_EQ(sample(2000, {1200}), 0);
    // C6 is cut from 1200 to the 1000 ticks of the interval before C0 is worked out, so C0 comes
    // to 0 and not to a negative rest.
    EXPECT_EQ(elements(),
              (Elements{"CPU/Package_0/Module_0/C6=1000@1000", "CPU/Package_0/Module_0/C0=0@1000"}));
    EXPECT_NE(logged().find("WARNING: CPU/Package_0/Module_0 C-state got Module0-C6=1200 greater than the "
                            "duration=1000 since last sampling point. Adjusted data by 200."),
              std::string::npos)
        << logged();
}

TEST_F(ModuleCStateTest, ResetRules) {
    // Reason 1 drops the sample: the next interval reaches back to the sample before it.
    ASSERT_EQ(setUp({"Module0-C6"}), 0);
    ASSERT_EQ(sample(1000, {0}), 0);
    // The reading of 999 is higher than the 600 that follows. Had it been kept as the baseline,
    // the counter would seem to run backwards; instead C6 is 600 - 0 over the 2000 ticks since
    // 1000.
    ASSERT_EQ(sample(2000, {999}, 1), 0);
    ASSERT_EQ(sample(3000, {600}), 0);
    EXPECT_EQ(elements(),
              (Elements{"CPU/Package_0/Module_0/C6=600@2000", "CPU/Package_0/Module_0/C0=1400@2000"}));
}

// The sample after a sleep is only a new baseline: the interval that holds the sleep reaches
// no state, and the summary shows it as Unknown.
TEST_F(ModuleCStateTest, TheIntervalOfASleepIsUnknown) {
    const id_config_t id{kModuleCstateTestSid, 0, 0};
    // Both events lie between the samples at 2000 and 3000, so the one at 3000 is the first after
    // the sleep. They are entered before the loop checks the sample times against them.
    environment->env().addSystemStateEvent(2500, 4);
    environment->env().addSystemStateEvent(2600, 1);
    for (uint64_t t : {1000u, 2000u, 3000u, 4000u}) {
        environment->env().checkAndRecordReset(id, t);
    }
    ASSERT_TRUE(environment->env().checkResetOccurred());
    ASSERT_EQ(setUp({"Module0-C6"}), 0);
    ASSERT_EQ(sample(1000, {0}), 0);
    ASSERT_EQ(sample(2000, {300}), 0);
    // Reason 0 comes with the first sample after the sleep. Its 600 is the new baseline, so the
    // next interval counts 900 - 600 = 300.
    ASSERT_EQ(sample(3000, {600}, 0), 0);
    ASSERT_EQ(sample(4000, {900}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    std::vector<Elements> points;
    for (const auto& point : stream.points) {
        points.push_back(point.elements);
    }
    const Elements measured = {"CPU/Package_0/Module_0/C6=300@1000", "CPU/Package_0/Module_0/C0=700@1000"};
    // Exactly two points are expected, for 1000 to 2000 and 3000 to 4000. The interval between
    // them delivers none at all, not even a C0 element.
    EXPECT_EQ(points, (std::vector<Elements>{measured, measured}));
    const auto& table = stream.table("Module C-State Summary: Residency (Time)");
    EXPECT_EQ(table.header, (std::vector<std::string>{"C-State", "CPU/Package_0/Module_0 Residency (msec)"}));
    // C0 has 2 * 700 ticks and C6 has 2 * 300. The remaining 1000 of the 3000 ticks are Unknown,
    // so C0 must not take them as its rest.
    EXPECT_EQ(table.rows, (std::vector<std::vector<std::string>>{{"C0", "1.40"}, {"C6", "0.60"}, {"Unknown", "1.00"}}))
        << stream.render();
}

TEST_F(ModuleCStateTest, AResetWithoutTheObjectIsConsumed) {
    // No metadata has arrived yet, so there is no implementation object. The reset warns, returns
    // 2 and does not create one.
    EXPECT_EQ(plugin.reset(static_cast<Plugin::ResetReason>(0), 100, metadata), 2);
    EXPECT_EQ(plugin.implementation(), nullptr);
    EXPECT_NE(logged().find("WARNING: ModuleCState::reset Invalid instance."), std::string::npos);
}

TEST_F(ModuleCStateTest, APayloadShorterThanTheCountersIsRefused) {
    ASSERT_EQ(setUp({"Module0-C1", "Module0-C6"}), 0);
    EXPECT_EQ(sample(500, {0}), 1);          // not even a baseline
    ASSERT_EQ(sample(1000, {0, 0, 77}), 0);  // a reading beyond the counters is not looked at
    EXPECT_EQ(sample(2000, {100}), 1);
    // 15 bytes hold one whole 8-byte reading and a part of a second, too little for two counters.
    auto odd = driverMessage(2500, {kModuleCstateTestSid, 0, 0, 0}, std::vector<uint8_t>(15, 0xFF));
    EXPECT_EQ(plugin.process(metadata, &odd->record), 1);
    EXPECT_NE(
        logged().find("WARNING: module c-state sample at TSC 2000 holds 1 readings for 2 counters; ignored"),
        std::string::npos);
    ASSERT_EQ(sample(3000, {100, 200, 5}), 0);
    // The samples refused at 2000 and 2500 left the baseline of 1000 alone, so the interval is
    // 2000 ticks long and C0 gets 2000 - 100 - 200 = 1700.
    EXPECT_EQ(elements(),
              (Elements{"CPU/Package_0/Module_0/C1=100@2000", "CPU/Package_0/Module_0/C6=200@2000",
                        "CPU/Package_0/Module_0/C0=1700@2000"}));
}

TEST_F(ModuleCStateTest, ACounterReadingAllOnesLeavesItsModuleOutAndTheOtherKeepsItsNumbers) {
    // Module 0 spends 100 ticks of each 1000 in C1 and 500 in C6, module 1 50 and 800. The
    // module of a counter that reads all ones is left out of that sample and of the next one
    // read, its new baseline; it is then measured over its own interval again.
    constexpr uint64_t kOnes = ~uint64_t{0};
    const Elements both = {"CPU/Package_0/Module_0/C1=100@1000", "CPU/Package_0/Module_0/C6=500@1000",
                           "CPU/Package_0/Module_1/C1=50@1000",  "CPU/Package_0/Module_1/C6=800@1000",
                           "CPU/Package_0/Module_0/C0=400@1000", "CPU/Package_0/Module_1/C0=150@1000"};
    // Module 0 is missing altogether, its C1 included, although that counter was read. With C6
    // unknown, the rest given to C0 would be wrong.
    const Elements second = {"CPU/Package_0/Module_1/C1=50@1000", "CPU/Package_0/Module_1/C6=800@1000",
                             "CPU/Package_0/Module_1/C0=150@1000"};
    const struct {
        const char* name;
        uint64_t unreadAt;  // the sample whose Module0-C6 reads all ones
        // Five samples give four points, at 2000, 3000, 4000 and 5000. A loss at 3000 costs module
        // 0 the points at 3000 and 4000, one at 1000 the point at 2000, and one at 5000 just the
        // last.
        std::vector<Elements> points;
    } cases[] = {
        {"in the middle of the run", 3000, {both, second, second, both}},
        {"at the first sample", 1000, {second, both, both, both}},
        {"at the last sample", 5000, {both, both, both, second}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        // The stream belongs to the fixture and keeps its points from case to case, so it is
        // emptied before the next comparison.
        stream.points.clear();
        environment->debug().clear();
        environment->errors().clear();
        ASSERT_EQ(setUp({"Module0-C1", "Module0-C6", "Module1-C1", "Module1-C6"}), 0);
        for (uint64_t i = 0; i < 5; ++i) {
            const uint64_t t = 1000 * (i + 1);
            ASSERT_EQ(sample(t, {100 * i, t == c.unreadAt ? kOnes : 500 * i, 50 * i, 800 * i}), 0);
        }
        ASSERT_EQ(plugin.finalizeReports(), 0);
        std::vector<Elements> points;
        for (const auto& point : stream.points) {
            points.push_back(point.elements);
        }
        EXPECT_EQ(points, c.points);
        const std::string said = logged() + environment->errors().text();
        const std::string line = "ERROR: module-cstate: The Module0-C6 residency counter reads all ones (no reading); "
                                 "its module is left out of the samples that read so";
        const std::size_t at = said.find(line);
        EXPECT_NE(at, std::string::npos) << said;
        // The search goes on behind the first hit, so a repeated message fails. If there was no
        // hit, at + 1 wraps to 0 and this check passes, leaving the one above to report it.
        EXPECT_EQ(said.find(line, at + 1), std::string::npos) << said;
    }
}

TEST_F(ModuleCStateTest, NoCounterNamesFailTheReportSetUp) {
    ASSERT_EQ(plugin.processMetadata(valuesRecord(kModuleCstateTestSid, 0, {{"X_CALC-SCALE", "1"}}).get()), 0);
    // A scale without counter names is not enough to set up the report. Samples are then refused,
    // while finalizeReports still returns 0.
    EXPECT_EQ(plugin.initReports(nullptr, metadata), 1);
    EXPECT_EQ(sample(1000, {1}), 1);
    EXPECT_EQ(plugin.finalizeReports(), 0);
}

}  // namespace
