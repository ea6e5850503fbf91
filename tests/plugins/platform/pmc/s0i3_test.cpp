// S0i3 residency: counter names and their states, the tick scale, wraps, invalid samples,
// clamped residencies, payload sizes and the reset rules.
#include "plugins/platform/pmc/s0i3.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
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
using Values = std::vector<std::pair<std::string, std::string>>;

constexpr int kS0i3TestSid = 34;
constexpr uint64_t kInvalid = S0i3::Impl::kInvalidValue;

class S0i3Test : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        metadata.pvaClockFreqMHz = 2400.0f;
        plugin.setSID(kS0i3TestSid);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
    }
    int setUp(const Values& constants, const std::vector<std::string>& counters = {"RES-PCS-S0i3", "OCC-PCS-S0i3"}) {
        std::vector<std::string> operations;
        for (const std::string& counter : counters) {
            operations.push_back("S0I3-SSTATE_" + counter + "_TELEM");
        }
        EXPECT_EQ(plugin.processMetadata(operationsMessage(kS0i3TestSid, 0, 0, operations).get()), 0);
        EXPECT_EQ(plugin.processMetadata(valuesRecord(kS0i3TestSid, 0, constants).get()), 0);
        return plugin.initReports(nullptr, metadata);
    }
    int sample(uint64_t tsc, const std::vector<uint64_t>& values, int reason = -1) {
        if (reason >= 0) {
            plugin.reset(static_cast<Plugin::ResetReason>(reason), tsc, metadata);
        }
        auto message = driverMessage(tsc, {kS0i3TestSid, 0, 0, 0}, wordPayload(values));
        return plugin.process(metadata, &message->record);
    }
    Elements elements() {
        EXPECT_EQ(plugin.finalizeReports(), 0);
        return stream.elementsStartingWith("");
    }

    S0i3 plugin;
};

const Values kScale24 = {{"S0I3-SSTATE_SCALE_CALC-SCALE", "24"}, {"S0I3-SSTATE_MASK_CALC-MASK", "255"}};

TEST_F(S0i3Test, ScaledResidenciesAndWrappedEntryCounts) {
    ASSERT_EQ(setUp(kScale24), 0);
    ASSERT_EQ(sample(1000, {10, 250}), 0);
    ASSERT_EQ(sample(2000, {15, 4}), 0);  // 5 counts at a tick scale of 100; 10 entries across the wrap
    EXPECT_EQ(elements(), (Elements{"/PCS-S0i3=500@1000", "/PCS-S0i3=10@2000"}));
}

TEST_F(S0i3Test, WithoutScaleResidenciesAreZeroAndEntriesCounted) {
    ASSERT_EQ(setUp({}), 0);
    ASSERT_EQ(sample(1000, {10, 1}), 0);
    ASSERT_EQ(sample(2000, {15, 3}), 0);
    EXPECT_EQ(elements(), (Elements{"/PCS-S0i3=0@1000", "/PCS-S0i3=2@2000"}));
}

TEST_F(S0i3Test, CounterNamesGiveStatesWithTheirDescriptions) {
    EXPECT_EQ(setUp({}, {"RES-Total"}), 1);
    EXPECT_NE(logged().find("WARNING: Error reading the state names"), std::string::npos);
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    ASSERT_EQ(setUp({{"X_CALC-SCALE", "2400"}}, {"RES-ABC-DEF", "RES-S0i3-Total"}), 0);
    ASSERT_EQ(sample(1000, {0, 0}), 0);
    ASSERT_EQ(sample(2000, {3, 4}), 0);
    EXPECT_EQ(elements(), (Elements{"/ABC-DEF=3@1000", "/S0i3-Total=4@1000"}));
    EXPECT_EQ(descriptor("ABC-DEF"), descriptor("ABC-DEF"));
}

TEST_F(S0i3Test, InvalidSamplesAreDroppedAndKeepTheIntervalsStart) {
    ASSERT_EQ(setUp(kScale24), 0);
    ASSERT_EQ(sample(1000, {10, 1}), 0);
    ASSERT_EQ(sample(2000, {kInvalid, 2}), 0);  // the marker: dropped without a word
    EXPECT_EQ(logged().find("Invalid"), std::string::npos);
    ASSERT_EQ(sample(3000, {0, 3}), 0);         // a counter fallen to 0
    EXPECT_NE(logged().find("WARNING: Invalid \"s0i3-sstate\" sample found at TSC 3000, discarding!"),
              std::string::npos);
    ASSERT_EQ(sample(4000, {25, 4}), 0);  // against the first: 15 counts (1500 ticks) in 3000 ticks
    EXPECT_EQ(elements(), (Elements{"/PCS-S0i3=1500@3000", "/PCS-S0i3=3@4000"}));
}

TEST_F(S0i3Test, ResidencyBeyondTheIntervalIsClamped) {
    ASSERT_EQ(setUp(kScale24), 0);
    ASSERT_EQ(sample(1000, {10, 1}), 0);
    ASSERT_EQ(sample(1100, {12, 1}), 0);  // 200 ticks in 100
    EXPECT_NE(logged().find("Residency of s0i3-state = 200 TSC ticks, but actual sample duration = 100"),
              std::string::npos);
    EXPECT_EQ(elements(), (Elements{"/PCS-S0i3=100@100", "/PCS-S0i3=0@1100"}));
}

TEST_F(S0i3Test, AScaleBeyond64BitsSaturatesAndIsClamped) {
    ASSERT_EQ(setUp({{"X_CALC-SCALE", "1e-30"}}), 0);  // a tick scale of 2400e30
    ASSERT_EQ(sample(1000, {10, 1}), 0);
    ASSERT_EQ(sample(1100, {1000, 1}), 0);
    EXPECT_EQ(elements(), (Elements{"/PCS-S0i3=100@100", "/PCS-S0i3=0@1100"}));
}

// A sample taken while the machine slept (reason 1) is dropped; the first after the sleep is
// taken as any other, and the containers take it as the new baseline of both metrics.
TEST_F(S0i3Test, SleepsAndPayloadSizes) {
    environment->env().addSystemStateEvent(1500, 4);
    environment->env().addSystemStateEvent(2500, 1);
    ASSERT_EQ(setUp(kScale24), 0);
    ASSERT_EQ(sample(1000, {10, 1}), 0);
    ASSERT_EQ(sample(2000, {20, 5}, 1), 0);  // asleep: dropped
    ASSERT_EQ(sample(3000, {21, 6}, 0), 0);  // the interval holds the sleep: only a baseline
    EXPECT_EQ(sample(4000, {22}), 1);        // one counter short
    EXPECT_NE(logged().find("holds 1 counters, 2 expected"), std::string::npos);
    ASSERT_EQ(sample(5000, {23, 9}), 0);     // 2 counts and 3 entries over the 2000 ticks since 3000
    EXPECT_EQ(elements(), (Elements{"/PCS-S0i3=200@2000", "/PCS-S0i3=3@2000"}));
}

// A counter that reads all ones was not read: once residencies were given, the time up to that
// sample is not measured, and the next sample is only their new baseline; the entry count goes
// on from its last reading. The loss is said once.
TEST_F(S0i3Test, ACounterReadingAllOnesLeavesTheResidenciesTimeUnknown) {
    environment->env().setVerbosity(PW_LOG_LEVEL_ERROR);
    ASSERT_EQ(setUp(kScale24), 0);
    constexpr uint64_t kOnes = ~uint64_t{0};
    const std::vector<std::vector<uint64_t>> samples = {{10, 1}, {20, 2}, {kOnes, 3}, {40, 4}, {50, 5}};
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(sample(1000 * (i + 1), samples[i]), 0);
    }
    EXPECT_EQ(elements(), (Elements{"/PCS-S0i3=1000@1000", "/PCS-S0i3=1@2000", "/PCS-S0i3=2@2000",
                                    "/PCS-S0i3=1000@1000", "/PCS-S0i3=1@1000"}));
    EXPECT_FALSE(stream.table("System S0i3 State Summary: Residency (Time)").row("Unknown").empty())
        << stream.render();
    EXPECT_EQ(environment->errors().text(), "ERROR: s0i3-sstate: The counter RES-PCS-S0i3 reads all ones (no "
                                            "reading); the samples that read so are left out of the report\n");
}

// A residency counter of 24 bits (CALC-MASK) counting every 100 ticks passes its whole range in
// 699 ms at 2400 MHz: an interval of 833 ms is not measured (Unknown), said once with a poll
// interval that measures it, and its sample is the residencies' new baseline; the entry
// counter, whose rate is not known, counts every interval.
TEST_F(S0i3Test, AnIntervalLongerThanTheResidencyCounterCanMeasureIsUnknown) {
    ASSERT_EQ(setUp({{"S0I3-SSTATE_SCALE_CALC-SCALE", "24"}, {"S0I3-SSTATE_MASK_CALC-MASK", "0xFFFFFF"}}), 0);
    ASSERT_EQ(sample(1000, {10, 1}), 0);
    ASSERT_EQ(sample(2001000, {30, 2}), 0);
    ASSERT_EQ(sample(2002001000, {5, 4}), 0);
    ASSERT_EQ(sample(2004001000, {15, 7}), 0);
    EXPECT_EQ(elements(), (Elements{"/PCS-S0i3=2000@2000000", "/PCS-S0i3=1@2001000", "/PCS-S0i3=2@2000000000",
                                    "/PCS-S0i3=1000@2000000", "/PCS-S0i3=3@2000000"}));
    EXPECT_EQ(stream.table("System S0i3 State Summary: Residency (Time)").cell("Unknown", " Residency (msec)"),
              "833.33")
        << stream.render();
    EXPECT_EQ(environment->errors().text(),
              "ERROR: s0i3-sstate: The residency counter of each state is 24 bits wide and can pass its whole range "
              "in 699 ms; the intervals of 833 ms are left out of the report (not measured, Unknown): a poll "
              "interval of 349 ms (-n 349) measures it\n");
}

// An entry counter that reads all ones now and then loses no residency: every interval's
// residency is measured (no Unknown time), and the entry count goes on from its last reading.
TEST_F(S0i3Test, AnEntryCounterReadingAllOnesLeavesTheResidenciesMeasured) {
    environment->env().setVerbosity(PW_LOG_LEVEL_ERROR);
    ASSERT_EQ(setUp(kScale24), 0);
    constexpr uint64_t kOnes = ~uint64_t{0};
    const std::vector<std::vector<uint64_t>> samples = {{10, 1}, {20, 2}, {30, kOnes}, {40, 4}, {50, kOnes}};
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(sample(1000 * (i + 1), samples[i]), 0);
    }
    EXPECT_EQ(elements(), (Elements{"/PCS-S0i3=1000@1000", "/PCS-S0i3=1000@1000", "/PCS-S0i3=1@2000",
                                    "/PCS-S0i3=1000@1000", "/PCS-S0i3=1000@1000", "/PCS-S0i3=2@2000"}));
    EXPECT_TRUE(stream.table("System S0i3 State Summary: Residency (Time)").row("Unknown").empty())
        << stream.render();
    EXPECT_EQ(environment->errors().text(), "ERROR: s0i3-sstate: The counter OCC-PCS-S0i3 reads all ones (no "
                                            "reading); the samples that read so are left out of the report\n");
}

// A counter the machine lacks reads all ones in every sample: it alone is left out, the other
// counters are measured in every interval, and the loss is said once (not as empty results).
TEST_F(S0i3Test, ACounterThatNeverReadsIsLeftOutAlone) {
    environment->env().setVerbosity(PW_LOG_LEVEL_ERROR);
    ASSERT_EQ(setUp(kScale24, {"RES-PCS-S0i3", "RES-SOC-S0i3", "OCC-S0i3-Total"}), 0);
    constexpr uint64_t kOnes = ~uint64_t{0};
    for (uint64_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(sample(1000 * i, {kOnes, 10 * i, i}), 0);
    }
    EXPECT_EQ(elements(), (Elements{"/SOC-S0i3=1000@1000", "/S0i3-Total=1@2000", "/SOC-S0i3=1000@1000",
                                    "/S0i3-Total=1@1000"}));
    EXPECT_TRUE(stream.table("System S0i3 State Summary: Residency (Time)").row("Unknown").empty())
        << stream.render();
    EXPECT_EQ(environment->errors().text(), "ERROR: s0i3-sstate: The counter RES-PCS-S0i3 reads all ones (no "
                                            "reading); the samples that read so are left out of the report\n");
}

// A counter that steps back further than a wrap in the interval explains was reset (32-bit
// counters, samples 1 ms apart at 2400 MHz): a residency counter's reset leaves the residencies'
// interval not measured (Unknown), an entry counter's only its own count; each is said once and
// its reading is the counter's new baseline, every other interval measured.
TEST_F(S0i3Test, ACounterResetLeavesOnlyItsIntervalUnmeasured) {
    struct Case {
        const char* name;
        std::vector<uint64_t> pcs, entries;  // PCS: 12,000 counts (0.5 ms) a sample; SOC: 0.25 ms
        const char* pcsMs;
        const char* socMs;
        const char* unknownMs;
        const char* entryTotal;
        const char* said;
    };
    const Case cases[] = {
        {"a residency counter reset", {0, 12000, 24000, 500, 12500, 24500}, {1, 4, 7, 10, 13, 16}, "2.00", "1.00",
         "1.00", "15.00",
         "ERROR: s0i3-sstate: The counter RES-PCS-S0i3 went from 24000 to 500, more than it can count in 1 ms: it "
         "was reset; the interval up to that reading is left out of the report (not measured, Unknown) and the "
         "reading is the counter's new baseline\n"},
        {"an entry counter reset", {0, 12000, 24000, 36000, 48000, 60000}, {1, 4, 7, 2, 5, 8}, "2.50", "1.25",
         "<missing>", "12.00",
         "ERROR: s0i3-sstate: The counter OCC-S0i3-Total went from 7 to 2, more than it can count in 1 ms: it was "
         "reset; the interval up to that reading is left out of the report (not measured, Unknown) and the reading "
         "is the counter's new baseline\n"},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        stream.clear();
        environment->env().setVerbosity(PW_LOG_LEVEL_ERROR);
        ASSERT_EQ(setUp({{"S0I3-SSTATE_SCALE_CALC-SCALE", "24"}, {"S0I3-SSTATE_MASK_CALC-MASK", "0xFFFFFFFF"}},
                        {"RES-PCS-S0i3", "RES-SOC-S0i3", "OCC-S0i3-Total"}),
                  0);
        for (std::size_t i = 0; i < c.pcs.size(); ++i) {
            ASSERT_EQ(sample(2400000 * (i + 1), {c.pcs[i], 6000 * i, c.entries[i]}), 0) << c.name;
        }
        EXPECT_EQ(plugin.finalizeReports(), 0);
        const auto& residency = stream.table("System S0i3 State Summary: Residency (Time)");
        EXPECT_EQ(residency.cell("PCS-S0i3", " Residency (msec)"), c.pcsMs) << c.name << stream.render();
        EXPECT_EQ(residency.cell("SOC-S0i3", " Residency (msec)"), c.socMs) << c.name << stream.render();
        EXPECT_EQ(residency.cell("Unknown", " Residency (msec)"), c.unknownMs) << c.name << stream.render();
        EXPECT_EQ(stream.table("System S0i3 State Entry Summary: Average Rate and Total")
                      .cell("", "Total (Entry Count)"),
                  c.entryTotal)
            << c.name << stream.render();
        EXPECT_EQ(environment->errors().text(), c.said) << c.name;
    }
}

}  // namespace
