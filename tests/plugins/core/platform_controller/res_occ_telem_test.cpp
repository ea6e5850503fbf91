// PMC IP residency and occurrences: one feature per collection, the counter arithmetic
// (wrap, scale, cut to the interval), resets, and the metrics of both kinds.
#include "plugins/core/platform_controller/res_occ_telem.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/metrics/metric_test_support.h"
#include "framework/metadata.h"
#include "plugins/driver_message.h"
#include "runtime/held_sample_feeds.h"
#include "runtime/unique_id.h"

namespace {

using pwr::test::driverMessage;
using pwr::test::wordBytes;

TEST(ResOccTelemDeltaTest, CountersWrapAfterTheMask) {
    EXPECT_EQ(ResOccTelem::Impl::delta(0xFFFFFFFFu - 15, 0x10, 0xFFFFFFFFu), 0x20u);
    EXPECT_EQ(ResOccTelem::Impl::delta(5, 12, 0xFFFFFFFFu), 7u);
    EXPECT_EQ(ResOccTelem::Impl::delta(~uint64_t{0} - 1, 3, ~uint64_t{0}), 5u);
    // No mask given: the whole 64 bits.
    EXPECT_EQ(ResOccTelem::Impl::delta(~uint64_t{0} - 1, 3, 0), 5u);
}

class ResOccTelemTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        pwr::UniqueIdRegistry::getInstance();
    }
    // Set-up and metadata as a collection of the feature hands them to post-processing.
    void prepare(const std::string& feature, const pwr::OptionPairs& options) {
        std::vector<pwr::InputMsg*> messages;
        std::vector<pwr::Metadata*> records;
        ASSERT_EQ(plugin.initializeCollection(messages, records, feature, options, metadata), 0);
        EXPECT_EQ(records.size(), options.size());
        metricId = static_cast<const pwr::MetricMetadata*>(records.at(0))->getMetricID();
        pwr::MsgMetadata message(2, metricId, 0);
        for (const char* name : {"RES-D3_XHCI_TELEM", "RES-D3_NVME_TELEM"}) {
            message.addMetaValue(new pwr::OperationMetadata(name, "TELEM", 8));
        }
        ASSERT_EQ(plugin.processMetadata(&message), 0);
        for (pwr::Metadata* record : records) {
            ASSERT_EQ(plugin.processMetadata(record), 0);
            delete record;
        }
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    }
    int sample(uint64_t timestamp, const std::vector<uint64_t>& counters, int metric = -1) {
        auto message = driverMessage(timestamp, {2, static_cast<uint8_t>(metric < 0 ? metricId : metric), 0},
                                     wordBytes(counters));
        return plugin.process(metadata, &message->record);
    }
    std::vector<std::string> fed() const {
        std::vector<std::string> out;
        for (const auto& point : stream.points) {
            out.insert(out.end(), point.elements.begin(), point.elements.end());
        }
        return out;
    }
    ResOccTelem plugin;
    int metricId = -1;
};

// CALC-SCALE 24 at a 2400 MHz clock: 100 ticks per count. The first sample is the baseline;
// the second carries its whole interval; a residency above the interval is cut to it.
TEST_F(ResOccTelemTest, ResidencyInTicksOfTheClock) {
    metadata.pvaClockFreqMHz = 2400.0f;
    prepare("pmc-ip-d3-res", {{"RES-D3_CALC_CALC-SCALE", "24"}, {"RES-D3_CALC_CALC-MASK", "0xFFFFFFFF"}});
    EXPECT_EQ(plugin.impl()->scale(), 100.0f);
    EXPECT_EQ(plugin.impl()->mask(), 0xFFFFFFFFu);
    EXPECT_EQ(sample(1000, {10, 0xFFFFFFF0u}), 0);
    EXPECT_EQ(sample(2000, {15, 0x1}), 0);
    EXPECT_EQ(sample(3000, {27, 0x1}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(fed(), (std::vector<std::string>{"XHCI/D3=500@1000", "NVME/D3=1000@1000", "XHCI/D3=1000@1000",
                                               "NVME/D3=0@1000"}));
    EXPECT_NE(logged().find("WARNING: Residency of D3-state = 1200 TSC ticks, but actual sample duration = 1000 TSC "
                            "ticks.\n"),
              std::string::npos);
    const auto& table = stream.table("PMC D3 State Summary: Residency (Percentage and Time)");
    EXPECT_FALSE(table.rows.empty());
}

// A scaled delta beyond 64 bits (or below zero) does not wrap: it is cut to the interval (or 0).
TEST_F(ResOccTelemTest, ScaledDeltasOutsideSixtyFourBits) {
    metadata.pvaClockFreqMHz = 1.0f;
    prepare("pmc-ip-d3-res", {{"RES-D3_CALC_CALC-SCALE", "0.000001"}});
    sample(1000, {0, 0});
    sample(2000, {uint64_t{1} << 62, 0});
    plugin.finalizeReports();
    EXPECT_EQ(fed(), (std::vector<std::string>{"XHCI/D3=1000@1000", "NVME/D3=0@1000"}));
}

TEST_F(ResOccTelemTest, WithoutAScaleEveryResidencyIsZero) {
    prepare("pmc-ip-d0i3-res", {{"RES-D0i3_CALC_CALC-MASK", "0xFFFFFFFF"}});
    sample(1000, {0, 0});
    sample(2000, {500, 9});
    plugin.finalizeReports();
    EXPECT_EQ(fed(), (std::vector<std::string>{"XHCI/D0i3=0@1000", "NVME/D0i3=0@1000"}));
}

TEST_F(ResOccTelemTest, OccurrencesAreTheCountersIncreases) {
    prepare("pmc-ip-d3-occ", {{"OCC-D3_CALC_CALC-MASK", "0xFFFFFFFFFFFFFFFF"}});
    EXPECT_EQ(plugin.impl()->metricId(), 3);
    sample(1000, {100, 7});
    sample(2000, {105, 7});
    sample(3000, {112, 9});
    plugin.finalizeReports();
    const auto& table = stream.table("PMC D3 State Entry Summary: Total");
    EXPECT_EQ(table.cell("XHCI", "Total (Entry Count)"), "12.00") << stream.render();
    EXPECT_EQ(table.cell("NVME", "Total (Entry Count)"), "2.00");
}

// A counter reading all ones was not read: its component gets nothing from the intervals it
// ends or begins (no residency cut to the whole interval, no entries counted to it), the next
// reading is only a new reference, the other component keeps its numbers, and the loss is
// said once.
TEST_F(ResOccTelemTest, ACounterReadingAllOnesIsLeftOut) {
    constexpr uint64_t kOnes = ~uint64_t{0};
    metadata.pvaClockFreqMHz = 2400.0f;
    prepare("pmc-ip-d3-res", {{"RES-D3_CALC_CALC-SCALE", "24"}, {"RES-D3_CALC_CALC-MASK", "0xFFFFFFFFFFFFFFFF"}});
    EXPECT_EQ(sample(1000, {10, 0}), 0);
    EXPECT_EQ(sample(2000, {kOnes, 4}), 0);
    EXPECT_EQ(sample(3000, {kOnes, 8}), 0);
    EXPECT_EQ(sample(4000, {20, 9}), 0);
    EXPECT_EQ(sample(5000, {23, 9}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    // XHCI's point measures its own interval, not the gap before it.
    EXPECT_EQ(fed(), (std::vector<std::string>{"NVME/D3=400@1000", "NVME/D3=400@1000", "NVME/D3=100@1000",
                                               "XHCI/D3=300@1000", "NVME/D3=0@1000"}));
    EXPECT_EQ(environment->errors().text(),
              "ERROR: pmc-ip-d3-res: The counter of XHCI reads all ones (no reading); the samples that read so are "
              "left out of the report\n");
}

// Once the component has a residency, a counter that reads all ones leaves its time up to that
// sample not measured (Unknown), and the next reading is only its new baseline.
TEST_F(ResOccTelemTest, ACounterReadingAllOnesAfterAResidencyLeavesItsTimeUnknown) {
    constexpr uint64_t kOnes = ~uint64_t{0};
    metadata.pvaClockFreqMHz = 2400.0f;
    prepare("pmc-ip-d3-res", {{"RES-D3_CALC_CALC-SCALE", "24"}, {"RES-D3_CALC_CALC-MASK", "0xFFFFFFFFFFFFFFFF"}});
    EXPECT_EQ(sample(1000, {10, 0}), 0);
    EXPECT_EQ(sample(2000, {13, 4}), 0);
    EXPECT_EQ(sample(3000, {kOnes, 8}), 0);
    EXPECT_EQ(sample(4000, {20, 9}), 0);
    EXPECT_EQ(sample(5000, {23, 9}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(fed(), (std::vector<std::string>{"XHCI/D3=300@1000", "NVME/D3=400@1000", "NVME/D3=400@1000",
                                               "NVME/D3=100@1000", "XHCI/D3=300@1000", "NVME/D3=0@1000"}));
    EXPECT_FALSE(stream.table("PMC D3 State Summary: Residency (Time)").row("Unknown").empty()) << stream.render();
}

TEST_F(ResOccTelemTest, AnEntryCounterReadingAllOnesCountsNoEntries) {
    prepare("pmc-ip-d3-occ", {{"OCC-D3_CALC_CALC-MASK", "0xFFFFFFFFFFFFFFFF"}});
    sample(1000, {100, 7});
    sample(2000, {105, ~uint64_t{0}});
    sample(3000, {112, 9});
    sample(4000, {113, 12});
    plugin.finalizeReports();
    const auto& table = stream.table("PMC D3 State Entry Summary: Total");
    EXPECT_EQ(table.cell("XHCI", "Total (Entry Count)"), "13.00") << stream.render();
    EXPECT_EQ(table.cell("NVME", "Total (Entry Count)"), "3.00");
    EXPECT_EQ(environment->errors().text(),
              "ERROR: pmc-ip-d3-occ: The counter of NVME reads all ones (no reading); the samples that read so are "
              "left out of the report\n");
}

// An entry counter's all ones may be its top: held until the next reading, which continues it
// (below the last value read, within half the range) and counts across the wrap.
TEST_F(ResOccTelemTest, AnEntryCounterPassingThroughAllOnesCountsAcrossTheWrap) {
    constexpr uint64_t kOnes = ~uint64_t{0};
    prepare("pmc-ip-d3-occ", {{"OCC-D3_CALC_CALC-MASK", "0xFFFFFFFFFFFFFFFF"}});
    sample(1000, {100, kOnes - 2});
    sample(2000, {105, kOnes});
    sample(3000, {112, kOnes});
    sample(4000, {113, 1});
    sample(5000, {114, 4});
    plugin.finalizeReports();
    const auto& table = stream.table("PMC D3 State Entry Summary: Total");
    EXPECT_EQ(table.cell("XHCI", "Total (Entry Count)"), "14.00") << stream.render();
    EXPECT_EQ(table.cell("NVME", "Total (Entry Count)"), "7.00") << stream.render();
    EXPECT_EQ(environment->errors().text(), "");
}

// While an entry counter is held at all ones the samples wait for the reading that tells: each
// part of its advance is then given in the interval it lies in (the climb where it first read
// the top, 0 while it stays there, the rest after it), in the order of the samples, the other
// component's counts beside them. A hold that the run's end leaves open gives the other
// component's counts, and nothing for the held one.
TEST_F(ResOccTelemTest, AHeldCounterIsGivenInTheIntervalsItsAdvanceLiesIn) {
    constexpr uint64_t kOnes = ~uint64_t{0};
    prepare("pmc-ip-d3-occ", {{"OCC-D3_CALC_CALC-MASK", "0xFFFFFFFFFFFFFFFF"}});
    sample(1000, {100, kOnes - 2});
    sample(2000, {101, kOnes});
    sample(3000, {103, kOnes});
    sample(4000, {106, 1});
    sample(5000, {110, kOnes});
    sample(6000, {115, kOnes});
    plugin.finalizeReports();
    std::vector<std::string> points;
    for (const auto& point : stream.points) {
        std::string text = std::to_string(point.timestamp) + ":";
        for (const std::string& element : point.elements) {
            text += " " + element.substr(0, element.find('@'));
        }
        points.push_back(text);
    }
    EXPECT_EQ(points, (std::vector<std::string>{"2000: XHCI/D3=1 NVME/D3=2", "3000: XHCI/D3=2 NVME/D3=0",
                                                "4000: XHCI/D3=3 NVME/D3=2", "5000: XHCI/D3=4", "6000: XHCI/D3=5"}))
        << stream.render();
    const auto& table = stream.table("PMC D3 State Entry Summary: Total");
    EXPECT_EQ(table.cell("XHCI", "Total (Entry Count)"), "15.00") << stream.render();
    EXPECT_EQ(table.cell("NVME", "Total (Entry Count)"), "4.00") << stream.render();
}

// A counter that stays at all ones for longer than the samples may wait is taken as not read:
// the samples that waited give the other component's counts, and the held one counts again only
// from its next reading after that, as from any counter that was not read.
TEST_F(ResOccTelemTest, AHoldLongerThanTheSamplesMayWaitIsNoReading) {
    constexpr uint64_t kOnes = ~uint64_t{0};
    constexpr uint64_t kHeldSamples = pwr::HeldSampleFeeds::kLongestWait + 4;
    prepare("pmc-ip-d3-occ", {{"OCC-D3_CALC_CALC-MASK", "0xFFFFFFFFFFFFFFFF"}});
    uint64_t timestamp = 1000;
    uint64_t xhci = 100;
    sample(timestamp, {xhci, kOnes - 2});
    for (uint64_t i = 0; i < kHeldSamples; ++i) {
        sample(timestamp += 1000, {++xhci, kOnes});
    }
    sample(timestamp += 1000, {++xhci, 1});
    sample(timestamp += 1000, {++xhci, 4});
    plugin.finalizeReports();
    const auto& table = stream.table("PMC D3 State Entry Summary: Total");
    EXPECT_EQ(table.cell("XHCI", "Total (Entry Count)"), std::to_string(kHeldSamples + 2) + ".00") << stream.render();
    EXPECT_EQ(table.cell("NVME", "Total (Entry Count)"), "3.00") << stream.render();
}

// An entry counter held at its top across a sleep: its climb to the top lies before the first
// all ones, its advance from the top after the last one, and each counts only where it lies in
// measured time. A sleep's samples (reason 1) and the first after it (reason 0) are baselines.
struct AcrossSleepCase {
    const char* name;
    struct Step {
        uint64_t timestamp;
        int reset;  // -1: none
        uint64_t nvme;  // NVME's counter (XHCI's counts 1 a sample)
    };
    std::vector<Step> steps;
    const char* nvmeTotal;
};

void PrintTo(const AcrossSleepCase& c, std::ostream* out) {
    *out << c.name;
}

class ResOccTelemAcrossSleepTest : public ResOccTelemTest, public ::testing::WithParamInterface<AcrossSleepCase> {};

TEST_P(ResOccTelemAcrossSleepTest, OnlyTheMeasuredPartsOfAWrapCount) {
    prepare("pmc-ip-d3-occ", {{"OCC-D3_CALC_CALC-MASK", "0xFFFFFFFFFFFFFFFF"}});
    uint64_t xhci = 100;
    for (const auto& step : GetParam().steps) {
        if (step.reset >= 0) {
            plugin.reset(static_cast<Plugin::ResetReason>(step.reset), step.timestamp, metadata);
        }
        ASSERT_EQ(sample(step.timestamp, {xhci++, step.nvme}), 0);
    }
    plugin.finalizeReports();
    const auto& table = stream.table("PMC D3 State Entry Summary: Total");
    EXPECT_EQ(table.cell("NVME", "Total (Entry Count)"), GetParam().nvmeTotal) << stream.render();
    // Every entity counts from the sample after the resume: where a sample follows it, no
    // sampling interval holds the sleep.
    const auto& steps = GetParam().steps;
    const auto lastReset = std::find_if(steps.rbegin(), steps.rend(), [](const auto& step) { return step.reset >= 0; });
    if (lastReset - steps.rbegin() >= 1) {
        EXPECT_EQ(stream.table("PMC D3 State Entry Summary: Total Samples Received")
                      .cell("XHCI", "Max sampling interval (msec)"),
                  "1.00");
    }
    EXPECT_EQ(environment->errors().text(), "");
}

constexpr uint64_t kTop = ~uint64_t{0};

const AcrossSleepCase kAcrossSleep[] = {
    // Climbs 2 to the top in measured time, sleeps at the top, is seen past it (at 1) only in
    // the first sample after the resume: the climb counts, in the interval that first read the
    // top; the advance from the top (2, across the sleep) does not; then 3 more.
    {"ClimbBeforeASleep",
     {{1000, -1, kTop - 2}, {2000, -1, kTop}, {3000, Plugin::RESET_FROM_STATE_4, kTop},
      {4000, Plugin::RESET_FROM_STATE_1, 1}, {5000, -1, 4}},
     "5.00"},
    // The same, with the run ending at the first sample after the resume: the climb was
    // measured, and counts though no measured interval follows.
    {"ClimbBeforeASleepThatEndsTheRun",
     {{1000, -1, kTop - 2}, {2000, -1, kTop}, {3000, Plugin::RESET_FROM_STATE_4, kTop},
      {4000, Plugin::RESET_FROM_STATE_1, 1}},
     "2.00"},
    // Still at the top in the first sample after the resume, which every entity takes as its
    // new baseline behind the samples that wait: the climb (2) counts, the advance from the top
    // to 1 (2) in the measured interval after the resume, then 3 more.
    {"HeldAtTheResume",
     {{1000, -1, kTop - 2}, {2000, -1, kTop}, {3000, Plugin::RESET_FROM_STATE_4, kTop},
      {4000, Plugin::RESET_FROM_STATE_1, kTop}, {5000, -1, 1}, {6000, -1, 4}},
     "7.00"},
    // Last read at 3 below the top before a sleep, read at the top first after the resume: the
    // climb lies in the sleep and does not count; the advance from the top to 2 (3) and on to
    // 4 (2) do.
    {"ClimbInASleep",
     {{1000, -1, kTop - 3}, {2000, Plugin::RESET_FROM_STATE_4, kTop - 3}, {3000, Plugin::RESET_FROM_STATE_1, kTop},
      {4000, -1, 2}, {5000, -1, 4}},
     "5.00"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ResOccTelemAcrossSleepTest, ::testing::ValuesIn(kAcrossSleep),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResOccTelemTest, OnlyOneFeatureACollection) {
    prepare("pmc-ip-d3-res", {{"RES-D3_CALC_CALC-SCALE", "1"}});
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    EXPECT_EQ(plugin.initializeCollection(messages, records, "pmc-ip-d3-occ", {{"K", "V"}}, metadata), 1);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(environment->errors().text(),
              "ERROR: Only one of the following metrics can be collected at a time due to hardware limitations: "
              "pmc-ip-d3-res, pmc-ip-d3-occ.\n");
    // The next run starts afresh.
    plugin.beginRun(pwr::RunPhase::kCollection);
    EXPECT_EQ(plugin.initializeCollection(messages, records, "pmc-ip-d3-occ", {{"K", "V"}}, metadata), 0);
    ASSERT_EQ(records.size(), 1u);
    delete records[0];
    EXPECT_EQ(plugin.initializeCollection(messages, records, "pmc-ip-x", {}, metadata), 1);
}

// A sample of another metric id changes nothing; one at a reset of reason 1 or 2 feeds
// nothing but becomes the baseline.
TEST_F(ResOccTelemTest, ForeignSamplesAndResets) {
    metadata.pvaClockFreqMHz = 1.0f;
    prepare("pmc-ip-d3-res", {{"RES-D3_CALC_CALC-SCALE", "1"}, {"RES-D3_CALC_CALC-MASK", "0xFFFFFFFF"}});
    EXPECT_EQ(sample(1000, {0, 0}), 0);
    EXPECT_EQ(sample(1500, {400, 400}, 4), 1);
    EXPECT_NE(logged().find("WARNING: Expected metric ID of 0, got 4!\n"), std::string::npos);
    plugin.reset(Plugin::RESET_FROM_STATE_4, 2000, metadata);
    EXPECT_EQ(sample(2000, {900, 900}), 0);
    EXPECT_EQ(sample(3000, {1000, 950}), 0);
    plugin.finalizeReports();
    // The interval is the one since the last sample kept (1000), no longer the first.
    std::vector<std::string> values;
    for (const std::string& element : fed()) {
        values.push_back(element.substr(0, element.find('@')));
    }
    EXPECT_EQ(values, (std::vector<std::string>{"XHCI/D3=100", "NVME/D3=50"}));
}

TEST_F(ResOccTelemTest, AShortSampleIsRefused) {
    prepare("pmc-ip-d3-res", {{"RES-D3_CALC_CALC-SCALE", "1"}});
    EXPECT_EQ(sample(1000, {1}), 1);
    EXPECT_NE(logged().find("holds fewer than 2 counters"), std::string::npos);
}

TEST(ResOccTelemPluginTest, WithoutMetadataTheSlotsWarn) {
    pwr::test::ScopedEnvironment environment(PW_LOG_LEVEL_WARNING);
    ResOccTelem plugin;
    EXPECT_EQ(plugin.finalizeReports(), 1);
    EXPECT_EQ(plugin.getDynamicHelpDisplayType("pmc-ip-d3-res", {}, pwr::SystemMetadata()), PV_DYNAMIC_HELP_NO_MESSAGES);
    EXPECT_NE(plugin.impl(), nullptr);
    EXPECT_NE(environment.debug().text().find(
                  "WARNING: ResOccTelem::finalizeReports Invalid instance. Metadata may be missing or corrupted.\n"),
              std::string::npos);
}

}  // namespace
