// Type-C telemetry: the option tcss-ip and the IP selection, the TCx state residency and entry
// counts, the per-IP power-management telemetry, and the collection set-up's IOM_TELEM_CONFIG
// writes and write-backs against the simulated collection driver.
#include "plugins/platform/typec/type_c_telem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "config/operation.h"
#include "plugins/core/collection/driver_connection.h"
#include "plugins/core/collection/kernel_collector.h"
#include "plugins/core_test_support.h"
#include "plugins/driver_message.h"
#include "plugins/platform/link/link_test_support.h"
#include "plugins/platform/typec/typec_test_support.h"
#include "sim/sim_driver_support.h"

namespace {

constexpr const char* kResidencyColumn = " Residency (msec)";
const std::map<std::string, uint32_t> kKnown = {{"PCIE0", 1}, {"PCIE1", 2}, {"FLK0", 3}, {"DMA0", 4}};

TEST(TcssIpSelectionTest, RequestedNamesAreCheckedAndCompletedWithTheDefaults) {
    struct Case {
        std::vector<std::string> requested;
        bool ok;
        std::vector<std::string> selected;
    };
    const Case cases[] = {
        {{}, true, {"PCIE0", "PCIE1", "FLK0"}},
        {{"PCIE1", "FLK0"}, true, {"PCIE1", "FLK0", "PCIE0"}},
        {{"DMA0"}, true, {"DMA0", "PCIE0", "PCIE1"}},
        {{"FLK0", "PCIE0", "DMA0"}, true, {"FLK0", "PCIE0", "DMA0"}},
        {{"PCIE0", "PCIE1", "FLK0", "DMA0"}, false, {}},  // more than three
        {{"PCIE0", "PCIE0"}, false, {}},                  // duplicate, though known
        {{"XHCI", "XHCI"}, false, {}},                    // unknown before duplicate
    };
    for (const Case& c : cases) {
        std::vector<std::string> selected;
        EXPECT_EQ(selectTcssIps(c.requested, kKnown, selected), c.ok);
        if (c.ok) {
            EXPECT_EQ(selected, c.selected);
        }
    }
}

TEST(TcssIpSelectionTest, OnlyTheFirstTcssIpOptionCounts) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_ERROR);
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> requested;
        bool missingListError;
    };
    const Case cases[] = {
        {{"tcss-ip=pcie1,flk0"}, {"PCIE1", "FLK0"}, false},
        {{"tcss-ip=pcie1", "tcss-ip=dma0"}, {"PCIE1"}, false},
        {{"tcss-ip"}, {}, true},
        {{"tcss-ip="}, {}, true},
        {{"TCSS-IP=pcie1"}, {}, false},
        {{"tcss-ipx=pcie1"}, {}, false},
    };
    for (const Case& c : cases) {
        TypeCTelem plugin;
        env.errors().clear();
        for (const std::string& option : c.options) {
            plugin.handleBroadcastOption(option);
        }
        EXPECT_EQ(plugin.requestedIps(), c.requested);
        EXPECT_EQ(env.errors().text().find("ERROR: IP list is missing for --option tcss-ip.") != std::string::npos,
                  c.missingListError);
    }
}

// The options reach the plug-in at the collection and again at its post-processing: a
// "tcss-ip" without value is said once an invocation, and again in the next one.
TEST(TcssIpSelectionTest, AMissingIpListIsSaidOnceAnInvocation) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_ERROR);
    TypeCTelem plugin;
    const std::string error = "ERROR: IP list is missing for --option tcss-ip.\n";
    for (int invocation = 0; invocation < 2; ++invocation) {
        env.errors().clear();
        plugin.handleBroadcastOption("tcss-ip");
        plugin.beginRun(pwr::RunPhase::kCollection);
        plugin.handleBroadcastOption("tcss-ip");
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        EXPECT_EQ(env.errors().text(), error) << invocation;
    }
    // A post-processing of a stored result alone says it too.
    env.errors().clear();
    plugin.handleBroadcastOption("tcss-ip=");
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    EXPECT_EQ(env.errors().text(), error);
}

class TypeCTelemTest : public pwr::test::MetricTest {
  protected:
    void TearDown() override {
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        MetricTest::TearDown();
    }
    void prepare(const std::vector<std::string>& fields, const std::string& mask = "0xFFFFFFFF") {
        metadata.pvaClockFreqMHz = 2400.0f;
        pwr::MetricMetadata scale(1, 1);
        scale.addValue("TCSS-TCX-TELEM_TCX-METADATA_CALC-SCALE", "19.2");
        scale.addValue("TCSS-TCX-TELEM_TCX-METADATA_CALC-MASK", mask);
        scale.addValue("TCSS-TCX-TELEM_TCX-METADATA_INFERRED-STATE", "TC0");
        scale.addValue("TCSS-TCX-TELEM_TCX-METADATA_TCCOLD-STATE", "TCCold");
        ASSERT_EQ(plugin.processMetadata(&scale), 0);
        pwr::MsgMetadata message(1, 1, 10);
        for (const std::string& field : fields) {
            message.addMetaValue(new pwr::OperationMetadata(field, "MMIO", 4));
        }
        ASSERT_EQ(plugin.processMetadata(&message), 0);
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    }
    int sample(uint64_t tsc, const std::vector<uint32_t>& words, uint8_t metricId = 1, uint8_t msgId = 10) {
        auto message = pwr::test::driverMessage(tsc, {1, metricId, msgId}, pwr::test::wordBytes(words));
        return plugin.process(metadata, &message->record);
    }
    // The values pushed for the state, in delivery order ("/TC7=1200000@..." elements).
    std::vector<std::string> valuesOf(const std::string& state, int64_t metricId = -1) const {
        std::vector<std::string> values;
        for (const pwr::test::RecordedPoint& point : stream.points) {
            if (metricId >= 0 && point.metricId != static_cast<uint32_t>(metricId)) {
                continue;
            }
            for (const std::string& element : point.elements) {
                const std::size_t at = element.find("/" + state + "=");
                if (at != std::string::npos) {
                    const std::size_t start = at + state.size() + 2;
                    values.push_back(element.substr(start, element.find('@') - start));
                }
            }
        }
        return values;
    }
    const pwr::test::RecordedTable& residencyTable() const {
        return stream.table("TypeC Subsystem C-State Summary: Residency (Percentage and Time)");
    }
    // The power-management counters of three IPs: request counts, then accumulated latencies.
    void preparePm() {
        pwr::MetricMetadata names(1, 2);
        names.addValue("ENTITY-LIST_0", "PCIE0");
        names.addValue("ENTITY-LIST_1", "PCIE1");
        names.addValue("ENTITY-LIST_2", "FLK0");
        ASSERT_EQ(plugin.processMetadata(&names), 0);
        pwr::MsgMetadata message(1, 2, 15);
        for (const char* field :
             {"NUM-PMREQ-IP0", "NUM-PMREQ-IP1", "NUM-PMREQ-IP2", "ACC-LTR-IP0", "ACC-LTR-IP1", "ACC-LTR-IP2"}) {
            message.addMetaValue(new pwr::OperationMetadata(field, "MMIO", 4));
        }
        ASSERT_EQ(plugin.processMetadata(&message), 0);
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    }
    // PCIE0's request deltas and average latencies as given, in order ("R2 R4 L1000 L1000").
    std::string pmGiven() const {
        std::string given[2];
        for (const pwr::test::RecordedPoint& point : stream.points) {
            const int kind = point.metricId == plugin.pmWorker()->metric(0)->getId() ? 0 : 1;
            for (const std::string& element : point.elements) {
                const std::size_t at = element.find("PCIE0/-=");
                if (at != std::string::npos) {
                    given[kind] += std::string(kind == 0 ? " R" : " L") +
                                   element.substr(at + 8, element.find('@') - at - 8);
                }
            }
        }
        const std::string both = given[0] + given[1];
        return both.empty() ? both : both.substr(1);
    }

    TypeCTelem plugin;
};

TEST(TcxStateFieldsTest, NamesSplitIntoStateAndKindAndCountersWrapUnderTheMask) {
    struct Name {
        const char* name;
        const char* state;
        const char* kind;
    };
    const Name names[] = {{"TC7-X-RES", "TC7", "RES"}, {"TCA-Y-COUNT", "TCA", "COUNT"}, {"TCA", "TCA", "TCA"},
                          {"TCCold-STS", "TCCold", "STS"}};
    for (const Name& n : names) {
        EXPECT_EQ(TCSSTCxStateMetric::stateOf(n.name), n.state);
        EXPECT_EQ(TCSSTCxStateMetric::kindOf(n.name), n.kind);
    }
    EXPECT_EQ(TCSSTCxStateMetric::wrappedDelta(0x10, 0xFFFFFFF0, 0xFFFFFFFF), 0x20u);
    EXPECT_EQ(TCSSTCxStateMetric::wrappedDelta(0x10, 0xFFFFFFF0, 0), 0x21u);
    EXPECT_EQ(TCSSTCxStateMetric::wrappedDelta(30, 10, 0xFFFFFFFF), 20u);
}

TEST_F(TypeCTelemTest, CountersGiveResidencyEntriesAndTheInferredRest) {
    prepare({"TC7-X-RES", "TC7-X-COUNT", "TC10-X-RES", "TC10-X-COUNT", "TCCold-STS"});
    EXPECT_DOUBLE_EQ(plugin.tcxWorker()->calcScale(), 125.0);  // 2400 MHz / 19.2 MHz
    ASSERT_EQ(sample(1000, {0, 0, 0, 0, 0}), 0);                 // baseline only
    ASSERT_EQ(sample(1000 + 2400000, {9600, 10, 4800, 4, 0}), 0);  // 1 ms
    ASSERT_EQ(sample(1000 + 4800000, {9600, 10, 4800, 4, 1}), 0);  // in TCCold
    ASSERT_EQ(plugin.finalizeReports(), 0) << logged();
    EXPECT_EQ(valuesOf("TC7"), (std::vector<std::string>{"1200000", "10", "0"}));
    EXPECT_EQ(valuesOf("TC10"), (std::vector<std::string>{"600000", "4", "0"}));
    EXPECT_EQ(valuesOf("TC0"), (std::vector<std::string>{"600000"}));
    EXPECT_EQ(valuesOf("TCCold"), (std::vector<std::string>{"2400000"}));
}

TEST_F(TypeCTelemTest, WithoutATCColdStatusNoSampleGoesToTCCold) {
    // TCA-X-RES and TCA-Y-COUNT make one state; a field without a kind is ignored.
    prepare({"TCA-X-RES", "TCA-Y-COUNT", "TCB"});
    ASSERT_EQ(sample(1000, {0, 0, 0}), 0);
    ASSERT_EQ(sample(1000 + 2400000, {1, 1, 1}), 0);  // field 0 holds 1: no TCCold status
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(valuesOf("TCA"), (std::vector<std::string>{"125", "1"}));
    EXPECT_TRUE(valuesOf("TCCold").empty());
    EXPECT_TRUE(valuesOf("TCB").empty());
}

// A residency counter that reads all ones (not its top: the next reading does not continue it),
// or a TCCold status that does, leaves the residencies of its sample out: its interval and the
// next one, whose reading is only a new baseline, are Unknown, since their states cannot be
// told apart; the intervals read on both ends keep their numbers. The other states' entries are
// counted on (a TCCold status not read leaves out the whole sample). Each loss is said once.
TEST_F(TypeCTelemTest, CountersReadingAllOnesAreLeftOut) {
    constexpr uint32_t kOnes = 0xFFFFFFFFu;
    constexpr uint64_t kMs = 2400000;
    prepare({"TC7-X-RES", "TC7-X-COUNT", "TC10-X-RES", "TC10-X-COUNT", "TCCold-STS"});
    ASSERT_EQ(sample(1000, {0, 0, 0, 0, 0}), 0);
    ASSERT_EQ(sample(1000 + kMs, {9600, 10, 4800, 4, 0}), 0);
    ASSERT_EQ(sample(1000 + 2 * kMs, {kOnes, kOnes, 9600, 8, 0}), 0);
    ASSERT_EQ(sample(1000 + 3 * kMs, {28800, 30, 14400, 12, 0}), 0);
    ASSERT_EQ(sample(1000 + 4 * kMs, {38400, 40, 19200, 16, kOnes}), 0);
    ASSERT_EQ(sample(1000 + 5 * kMs, {48000, 50, 24000, 20, 0}), 0);
    ASSERT_EQ(sample(1000 + 6 * kMs, {57600, 60, 28800, 24, 0}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0) << logged();
    const int64_t residencies = plugin.tcxWorker()->residencyMetric()->getId();
    const int64_t entries = plugin.tcxWorker()->entryMetric()->getId();
    EXPECT_EQ(valuesOf("TC7", residencies), (std::vector<std::string>{"1200000", "1200000"}));
    EXPECT_EQ(valuesOf("TC7", entries), (std::vector<std::string>{"10", "10"}));
    EXPECT_EQ(valuesOf("TC10", residencies), (std::vector<std::string>{"600000", "600000"}));
    EXPECT_EQ(valuesOf("TC10", entries), (std::vector<std::string>{"4", "4", "4", "4"}));
    EXPECT_EQ(valuesOf("TC0"), (std::vector<std::string>{"600000", "600000"}));
    const auto& table = residencyTable();
    EXPECT_EQ(table.cell("Unknown", kResidencyColumn), "4.00");
    EXPECT_EQ(table.cell("TC7", kResidencyColumn), "1.00");
    EXPECT_EQ(environment->errors().text(),
              "ERROR: tcss-state: The counter TC7-X-RES reads all ones (no reading); the samples that read so are "
              "left out of the report\n"
              "ERROR: tcss-state: The counter TC7-X-COUNT reads all ones (no reading); the samples that read so are "
              "left out of the report\n"
              "ERROR: tcss-state: The counter TCCold-STS reads all ones (no reading); the samples that read so are "
              "left out of the report\n");
}

// A residency counter that reads all ones at its top is a value when its next reading continues
// it: the table is the one the same counter gives away from its top. One still all ones at the
// stop was never continued: its last interval is Unknown, and said; one all ones at the first
// sample has nothing to continue: the residencies begin at the next. The entries are counted
// in every interval whatever the residencies lose.
TEST_F(TypeCTelemTest, AResidencyCounterPassingThroughAllOnesCountsAsAwayFromItsTop) {
    constexpr uint32_t kOnes = 0xFFFFFFFFu;
    constexpr uint64_t kMs = 2400000;
    struct Case {
        const char* name;
        uint32_t from;  // TC7's residency counter at the first sample; 9,600 more each ms
        const char* tc7;
        const char* others;  // TC10's and TC0's
        const char* unknown;
        bool said;
    };
    const Case cases[] = {
        {"away from its top", 0, "2.00", "1.00", "<missing>", false},
        {"all ones at 2 ms", kOnes - 2 * 9600, "2.00", "1.00", "<missing>", false},
        {"all ones at the stop", kOnes - 4 * 9600, "1.50", "0.75", "1.00", true},
        {"all ones at the start", kOnes, "1.50", "0.75", "<missing>", true},
    };
    uint64_t start = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        stream.clear();
        environment->errors().clear();
        prepare({"TC7-X-RES", "TC7-X-COUNT", "TC10-X-RES", "TC10-X-COUNT", "TCCold-STS"});
        for (uint32_t i = 0; i < 5; ++i) {
            ASSERT_EQ(sample(start + i * kMs, {c.from + 9600 * i, 10 * i, 4800 * i, 4 * i, 0}), 0) << i;
        }
        start += 100 * kMs;
        ASSERT_EQ(plugin.finalizeReports(), 0) << logged();
        const auto& table = residencyTable();
        EXPECT_EQ(table.cell("TC7", kResidencyColumn), c.tc7) << stream.render();
        EXPECT_EQ(table.cell("TC10", kResidencyColumn), c.others);
        EXPECT_EQ(table.cell("TC0", kResidencyColumn), c.others);
        EXPECT_EQ(table.cell("Unknown", kResidencyColumn), c.unknown);
        EXPECT_EQ(environment->errors().text().find("TC7-X-RES reads all ones") != std::string::npos, c.said)
            << environment->errors().text();
        // The entries are counted in every interval.
        const uint32_t entries = plugin.tcxWorker()->entryMetric()->getId();
        EXPECT_EQ(valuesOf("TC10", entries), (std::vector<std::string>{"4", "4", "4", "4"}));
    }
}

// Residency counters of 16 bits (CALC-MASK) at 19.2 MHz pass their whole range in 3.4 ms: an
// interval of 4 ms gives no residency, its time Unknown and said once with a poll interval that
// measures it, and its sample is the residencies' new baseline; the entry counts, whose rate is
// not known, count every interval.
TEST_F(TypeCTelemTest, AnIntervalLongerThanTheResidencyCountersCanMeasureIsUnknown) {
    constexpr uint64_t kMs = 2400000;
    prepare({"TC7-X-RES", "TC7-X-COUNT", "TC10-X-RES", "TC10-X-COUNT", "TCCold-STS"}, "0xFFFF");
    ASSERT_EQ(sample(1000, {0, 0, 0, 0, 0}), 0);
    ASSERT_EQ(sample(1000 + kMs, {9600, 10, 4800, 4, 0}), 0);
    ASSERT_EQ(sample(1000 + 5 * kMs, {100, 15, 200, 6, 0}), 0);
    ASSERT_EQ(sample(1000 + 6 * kMs, {9700, 25, 5000, 10, 0}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0) << logged();
    EXPECT_EQ(valuesOf("TC7"), (std::vector<std::string>{"1200000", "10", "5", "1200000", "10"}));
    EXPECT_EQ(valuesOf("TC10"), (std::vector<std::string>{"600000", "4", "2", "600000", "4"}));
    EXPECT_EQ(valuesOf("TC0"), (std::vector<std::string>{"600000", "600000"}));
    EXPECT_EQ(residencyTable().cell("Unknown", kResidencyColumn), "4.00") << stream.render();
    EXPECT_EQ(environment->errors().text(),
              "ERROR: tcss-state: The residency counter of each state is 16 bits wide and can pass its whole range in "
              "3 ms; the intervals of 4 ms are left out of the report (not measured, Unknown): a poll interval of 1 "
              "ms (-n 1) measures it\n");
}

// An entry counter that reads all ones leaves out only its own count: the residencies, the
// inferred state and the other counts keep every interval, and the loss is said once.
TEST_F(TypeCTelemTest, AnEntryCounterReadingAllOnesLeavesOutOnlyItsCount) {
    constexpr uint32_t kOnes = 0xFFFFFFFFu;
    constexpr uint64_t kMs = 2400000;
    prepare({"TC7-X-RES", "TC7-X-COUNT", "TC10-X-RES", "TC10-X-COUNT", "TCCold-STS"});
    ASSERT_EQ(sample(1000, {0, 0, 0, kOnes, 0}), 0);
    ASSERT_EQ(sample(1000 + kMs, {9600, 10, 4800, kOnes, 0}), 0);
    ASSERT_EQ(sample(1000 + 2 * kMs, {19200, 20, 9600, kOnes, 0}), 0);
    ASSERT_EQ(plugin.finalizeReports(), 0) << logged();
    EXPECT_EQ(valuesOf("TC7"), (std::vector<std::string>{"1200000", "10", "1200000", "10"}));
    EXPECT_EQ(valuesOf("TC10"), (std::vector<std::string>{"600000", "600000"}));
    EXPECT_EQ(valuesOf("TC0"), (std::vector<std::string>{"600000", "600000"}));
    EXPECT_EQ(residencyTable().cell("Unknown", kResidencyColumn), "<missing>") << stream.render();
    EXPECT_EQ(environment->errors().text(),
              "ERROR: tcss-state: The counter TC10-X-COUNT reads all ones (no reading); the samples that read so are "
              "left out of the report\n");
}

// An entry counter read as all ones now and then (not its top: the next reading does not
// continue it) costs its count the interval up to the all ones and the one after it, whose
// reading is only the new baseline; one still all ones at the stop costs its last interval. The
// entries table says that time as not measured beside it, naming the table (its one entity has no
// name), and counts only the intervals read on both ends; the residencies keep every interval.
TEST_F(TypeCTelemTest, AnEntryCounterReadAsAllOnesNowAndThenSaysItsTimeNotMeasured) {
    constexpr uint32_t kOnes = 0xFFFFFFFFu;
    constexpr uint64_t kMs = 2400000;
    metadata.startTSC = 1000;
    metadata.stopTSC = 1000 + 7 * kMs;
    prepare({"TC7-X-RES", "TC7-X-COUNT", "TC10-X-RES", "TC10-X-COUNT", "TCCold-STS"});
    const uint32_t tc10[] = {0, 4, kOnes, 12, 16, kOnes, 24, kOnes};
    for (uint32_t i = 0; i < std::size(tc10); ++i) {
        ASSERT_EQ(sample(1000 + i * kMs, {9600 * i, 10 * i, 4800 * i, tc10[i], 0}), 0) << i;
    }
    ASSERT_EQ(plugin.finalizeReports(), 0) << logged();
    const uint32_t entries = plugin.tcxWorker()->entryMetric()->getId();
    EXPECT_EQ(valuesOf("TC10", entries), (std::vector<std::string>{"4", "4"}));
    EXPECT_EQ(valuesOf("TC7", entries).size(), 7u);
    EXPECT_EQ(residencyTable().cell("Unknown", kResidencyColumn), "<missing>") << stream.render();
    std::vector<std::string> notes;
    for (const pwr::MetricContainerInfoMessage& info : stream.infos) {
        if (info.getTextInfo() != nullptr) {
            info.getTextInfo()->getPostTableNotes(notes);
        }
    }
    // (1, 3] and (4, 6] ms, whose readings at 2 and 5 ms were no readings, and (6, 7] ms.
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "Time not measured: TC10 5.00 ms (71.43 % of 7.00 ms): samples "
                         "left out 5.00 ms. Totals and "
                         "rates, where the table gives them, cover the measured time only."}))
        << stream.render();
}

// An entry counter's reading after one that was no reading (all ones at the first sample) is
// only its new baseline, and one that steps back further than a wrap explains was reset: its
// interval is not measured, said once, and the reading is the new baseline. Either way the
// entries table counts only the intervals read on both ends and says the rest as not measured,
// never a count over the time before.
TEST_F(TypeCTelemTest, AnEntryCountAfterNoReadingOrAResetCountsOnlyTheTimeItMeasures) {
    constexpr uint32_t kOnes = 0xFFFFFFFFu;
    constexpr uint64_t kMs = 2400000;
    struct Case {
        const char* name;
        std::vector<uint32_t> counts;  // TC10's entries at 0, 1, 2, ... ms
        const char* notMeasured;
        const char* said;
    };
    const Case cases[] = {
        {"no reading at the first sample", {kOnes, 4, 8, 12},
         "Time not measured: TC10 1.00 ms (33.33 % of 3.00 ms): samples left out 1.00 ms. "
         "Totals and rates, where the table gives them, cover the measured time only.",
         "TC10-X-COUNT reads all ones"},
        {"a reset", {0, 4, 8, 1, 5},
         "Time not measured: TC10 1.00 ms (25.00 % of 4.00 ms): samples left out 1.00 ms. "
         "Totals and rates, where the table gives them, cover the measured time only.",
         "ERROR: tcss-state: The counter TC10-X-COUNT went from 8 to 1, more than it can count in 1 ms: it was "
         "reset; the interval up to that reading is left out of the report (not measured, Unknown) and the reading "
         "is the counter's new baseline\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        stream.clear();
        environment->errors().clear();
        metadata.startTSC = 1000;
        metadata.stopTSC = 1000 + (c.counts.size() - 1) * kMs;
        prepare({"TC7-X-RES", "TC7-X-COUNT", "TC10-X-RES", "TC10-X-COUNT", "TCCold-STS"});
        for (uint32_t i = 0; i < c.counts.size(); ++i) {
            ASSERT_EQ(sample(1000 + i * kMs, {9600 * i, 10 * i, 4800 * i, c.counts[i], 0}), 0) << i;
        }
        ASSERT_EQ(plugin.finalizeReports(), 0) << logged();
        const uint32_t entries = plugin.tcxWorker()->entryMetric()->getId();
        EXPECT_EQ(valuesOf("TC10", entries), std::vector<std::string>(c.counts.size() - 2, "4")) << stream.render();
        std::vector<std::string> notes;
        for (const pwr::MetricContainerInfoMessage& info : stream.infos) {
            if (info.getTextInfo() != nullptr) {
                info.getTextInfo()->getPostTableNotes(notes);
            }
        }
        EXPECT_EQ(notes, std::vector<std::string>{c.notMeasured}) << stream.render();
        EXPECT_NE(environment->errors().text().find(c.said), std::string::npos) << environment->errors().text();
    }
}

// An entry counter's all ones may be its top: its next reading tells. One that continues the
// last value read (below it, within half the range) is counted across the wrap, each part in the
// interval it lies in: the climb to the top in the one that first read all ones, the advance from
// the top in the one that reads past it; any other is only a new baseline, and the all ones is
// said as no reading. Across a sleep, only the parts of the wrap that lie in measured time count:
// a climb before the sleep counts also when the run ends at the first sample after the resume,
// and a climb inside the sleep is not counted.
TEST_F(TypeCTelemTest, AnEntryCounterPassingThroughAllOnesIsCountedWhenTheNextReadingContinuesIt) {
    constexpr uint32_t kOnes = 0xFFFFFFFFu;
    constexpr uint64_t kMs = 2400000;
    struct Case {
        const char* name;
        std::vector<uint32_t> counts;  // TC10's entries at 0, 1, 2, ... ms
        std::vector<std::string> tc10;
        bool said;
        // The machine sleeps from just after the sample at this ms to just before the one two
        // ms later (the sample between is taken asleep); -1: no sleep.
        int sleepAfter = -1;
    };
    const Case cases[] = {
        {"through its top", {0xFFFFFFFEu, kOnes, 2, 5}, {"600000", "1", "600000", "3", "600000", "3"}, false},
        {"not read, then read on", {5, kOnes, 7, 9}, {"600000", "600000", "600000", "2"}, true},
        // 2 to the top measured, at the top through the sleep, 1 past it after the resume, then
        // 3 more: the 2 are counted where they were measured.
        {"climb before a sleep", {kOnes - 2, kOnes, kOnes, 1, 4}, {"600000", "2", "600000", "3"}, false, 1},
        // The same, with the run ending at the first sample after the resume.
        {"climb before a sleep that ends the run", {kOnes - 2, kOnes, kOnes, 1}, {"600000", "2"}, false, 1},
        // Last read 3 below the top before the sleep, at the top first after it: the climb lies
        // in the sleep; the advance from the top (3) and on (2) count.
        {"climb inside a sleep", {kOnes - 3, kOnes - 3, kOnes, 2, 4}, {"600000", "3", "600000", "2"}, false, 0},
    };
    uint64_t start = 1000;  // each case's run after the one before: a sleep recorded stays
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        stream.clear();
        environment->errors().clear();
        prepare({"TC7-X-RES", "TC7-X-COUNT", "TC10-X-RES", "TC10-X-COUNT", "TCCold-STS"});
        std::vector<uint64_t> times;
        for (uint32_t i = 0; i < c.counts.size(); ++i) {
            times.push_back(start + i * kMs);
        }
        // The run's own time: the sleeps of the runs before lie outside it.
        metadata.startTSC = times.front();
        metadata.stopTSC = times.back();
        start += 100 * kMs;
        if (c.sleepAfter >= 0) {
            const uint64_t from = times[static_cast<std::size_t>(c.sleepAfter)];
            pwr::test::recordSleep(environment->env(), {1, 1, 10}, from + 100, from + 2 * kMs - 100, times);
        }
        for (uint32_t i = 0; i < c.counts.size(); ++i) {
            ASSERT_EQ(sample(times[i], {9600 * i, 10 * i, 4800 * i, c.counts[i], 0}), 0);
        }
        ASSERT_EQ(plugin.finalizeReports(), 0) << logged();
        EXPECT_EQ(valuesOf("TC10"), c.tc10) << stream.render();
        EXPECT_EQ(environment->errors().text().find("TC10-X-COUNT reads all ones") != std::string::npos, c.said)
            << environment->errors().text();
    }
}

// The samples wait for a counter held at all ones only so long: one that reads all ones for
// more than 4,096 samples is taken as not read (said once, its count left out), and every other
// count of the samples that waited is given, in order.
TEST_F(TypeCTelemTest, ACounterAtAllOnesForTooLongIsNoReadingAndTheOthersAreGiven) {
    constexpr uint32_t kOnes = 0xFFFFFFFFu;
    constexpr uint64_t kMs = 2400000;
    constexpr uint32_t kSamples = 4104;
    metadata.startTSC = 1000;
    metadata.stopTSC = 1000 + (kSamples - 1) * kMs;
    prepare({"TC7-X-RES", "TC7-X-COUNT", "TC10-X-RES", "TC10-X-COUNT", "TCCold-STS"});
    for (uint32_t i = 0; i < kSamples; ++i) {
        // TC10's entries: 2 below the top, then at it, then 1 and 4.
        const uint32_t tc10 = i == 0 ? kOnes - 2 : i < kSamples - 2 ? kOnes : i == kSamples - 2 ? 1 : 4;
        ASSERT_EQ(sample(1000 + i * kMs, {9600 * i, 10 * i, 4800 * i, tc10, 0}), 0) << i;
    }
    ASSERT_EQ(plugin.finalizeReports(), 0) << logged();
    const uint32_t entries = plugin.tcxWorker()->entryMetric()->getId();
    const std::vector<std::string> tc7 = valuesOf("TC7", entries);
    EXPECT_EQ(tc7.size(), kSamples - 1);
    EXPECT_EQ(std::count(tc7.begin(), tc7.end(), "10"), kSamples - 1);
    // Counted again from two readings that continue each other.
    EXPECT_EQ(valuesOf("TC10", entries), (std::vector<std::string>{"3"}));
    EXPECT_EQ(logged().find("Timestamps must be monotonically increasing"), std::string::npos);
    EXPECT_EQ(environment->errors().text(),
              "ERROR: tcss-state: The counter TC10-X-COUNT reads all ones (no reading); the samples that read so are "
              "left out of the report\n");
}

// An interval that ends in TCCold counts no entries. A counter that passes its top counts, with
// TCCold anywhere, what the same counter away from its top counts: the climb to the top goes to
// the interval it lies in, none of it to one in TCCold.
TEST_F(TypeCTelemTest, ACounterPassingItsTopCountsAsOneAwayFromItWhateverIntervalIsInTCCold) {
    constexpr uint32_t kOnes = 0xFFFFFFFFu;
    constexpr uint64_t kMs = 2400000;
    const uint32_t advance[] = {0, 2, 5, 9};  // TC10's entries up to each sample
    // The TCCold status of each sample: none, at the all ones, at the reading that continues
    // it, and after it.
    const std::vector<uint32_t> statuses[] = {{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    uint64_t start = 1000;
    for (const std::vector<uint32_t>& status : statuses) {
        uint64_t totals[2] = {0, 0};
        for (const uint32_t from : {kOnes - 2, 100u}) {  // through its top, and away from it
            SCOPED_TRACE(::testing::Message() << "TCCold " << status[1] << status[2] << status[3] << " from " << from);
            plugin.beginRun(pwr::RunPhase::kPostProcessing);
            stream.clear();
            environment->errors().clear();
            prepare({"TC7-X-RES", "TC7-X-COUNT", "TC10-X-RES", "TC10-X-COUNT", "TCCold-STS"});
            for (uint32_t i = 0; i < std::size(advance); ++i) {
                ASSERT_EQ(sample(start + i * kMs, {9600 * i, 10 * i, 4800 * i, from + advance[i], status[i]}), 0);
            }
            start += 100 * kMs;
            ASSERT_EQ(plugin.finalizeReports(), 0) << logged();
            for (const std::string& value : valuesOf("TC10", plugin.tcxWorker()->entryMetric()->getId())) {
                totals[from == 100u] += std::stoull(value);
            }
            EXPECT_EQ(environment->errors().text(), "");
        }
        EXPECT_EQ(totals[0], totals[1]) << "TCCold " << status[1] << status[2] << status[3];
    }
}

TEST_F(TypeCTelemTest, ClampedResidenciesLeaveTheInferredStateAtZero) {
    prepare({"TC7-X-RES", "TC10-X-RES"});
    ASSERT_EQ(sample(1000, {0, 0}), 0);
    ASSERT_EQ(sample(1000 + 2400, {100, 100}), 0);  // each 12,500 ticks in a 2,400-tick interval
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(valuesOf("TC7"), (std::vector<std::string>{"2400"}));
    EXPECT_EQ(valuesOf("TC0"), (std::vector<std::string>{"0"}));
}

// The sample after a sleep moves the counters' baseline only: the next interval counts from
// there, not across the 10 ms asleep.
TEST_F(TypeCTelemTest, ASleepMovesTheValueBaselineAndTheIntervalStart) {
    prepare({"TC7-X-RES"});
    const uint64_t wake = 1000 + 24000000;
    pwr::test::recordSleep(environment->env(), {1, 1, 10}, 2000, wake - 100, {1000, wake, wake + 2400000});
    ASSERT_EQ(sample(1000, {0}), 0);
    ASSERT_EQ(sample(wake, {50}), 0);              // after the resume: nothing pushed
    ASSERT_EQ(sample(wake + 2400000, {9650}), 0);  // 1 ms after it
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_EQ(valuesOf("TC7"), (std::vector<std::string>{"1200000"}));
    EXPECT_EQ(valuesOf("TC0"), (std::vector<std::string>{"1200000"}));  // not the 10 ms asleep
}

// A sleep from just after the sample at 2 ms to just before the one at 10 ms, recorded as the
// engine records it: the sample at 5 ms, taken asleep, and the one after the resume are only
// new baselines. The whole interval from 2 to 10 ms is Unknown in the residency table, every
// other interval is as without the sleep, and every sample is taken.
TEST_F(TypeCTelemTest, ASleepRecordedAsAResetGoesToUnknownAndTheRestAsWithoutIt) {
    constexpr uint64_t kMs = 2400000;  // ticks at 2400 MHz; 19,200 counter ticks at 19.2 MHz
    constexpr uint64_t t0 = 1000;
    const std::vector<uint64_t> times = {t0,           t0 + kMs,      t0 + 2 * kMs,
                                         t0 + 5 * kMs, t0 + 10 * kMs, t0 + 11 * kMs};
    pwr::test::recordSleep(environment->env(), {1, 1, 10}, t0 + 2 * kMs + 100, t0 + 10 * kMs - 100, times);
    ASSERT_EQ(environment->env().isSystemReset(1, 1, 10, times[3]), 4u);
    ASSERT_EQ(environment->env().isSystemReset(1, 1, 10, times[4]), 1u);
    prepare({"TC7-X-RES", "TC7-X-COUNT", "TCCold-STS"});
    // Half of each millisecond in TC7 with 10 entries; the counters start again after the sleep.
    const std::vector<uint32_t> values[] = {{0, 0, 0},  {9600, 10, 0}, {19200, 20, 0},
                                            {30, 0, 0}, {50, 1, 0},    {9650, 11, 0}};
    for (std::size_t i = 0; i < std::size(times); ++i) {
        auto message = pwr::test::driverMessage(times[i], {1, 1, 10}, pwr::test::wordBytes(values[i]));
        EXPECT_EQ(PluginFrameworkTestAccess::processMessage(plugin, metadata, &message->record),
                  MetricPlugin::PROCESS_MESSAGE_DONE)
            << "sample " << i;
    }
    ASSERT_EQ(plugin.finalizeReports(), 0) << logged();
    EXPECT_EQ(logged().find("couldn't set"), std::string::npos) << logged();
    EXPECT_EQ(logged().find("Residency of TCX"), std::string::npos) << logged();
    const auto& table = residencyTable();
    EXPECT_EQ(table.cell("TC7", kResidencyColumn), "1.50");
    EXPECT_EQ(table.cell("TC0", kResidencyColumn), "1.50");
    EXPECT_EQ(table.cell("Unknown", kResidencyColumn), "8.00");
    const uint32_t entries = plugin.tcxWorker()->entryMetric()->getId();
    EXPECT_EQ(valuesOf("TC7", entries), (std::vector<std::string>{"10", "10", "10"}));
}

TEST_F(TypeCTelemTest, SamplesThatDoNotMatchTheFirstOneAreBaselinesOnly) {
    prepare({"TC7-X-RES", "TC7-X-COUNT"});
    ASSERT_EQ(sample(1000, {0, 0}), 0);
    auto ragged = pwr::test::driverMessage(1000 + 2400, {1, 1, 10}, std::vector<uint8_t>{1, 2, 3, 4, 5, 6});
    ASSERT_EQ(plugin.process(metadata, &ragged->record), 0);  // one whole word and two bytes
    ASSERT_EQ(sample(1000 + 4800, {}), 0);                      // no words at all
    ASSERT_EQ(plugin.finalizeReports(), 0);
    EXPECT_TRUE(stream.points.empty());
    const std::string text = logged();
    EXPECT_NE(text.find("skips samples that do not match the first one"), std::string::npos) << text;
}

TEST_F(TypeCTelemTest, PmRequestsGiveTheAverageLatencyPerIp) {
    metadata.pvaClockFreqMHz = 2400.0f;
    for (int i = 0; i < 3; ++i) {
        pwr::MetricMetadata name(1, 2);
        name.addValue("ENTITY-LIST_" + std::to_string(i), std::vector<std::string>{"PCIE1", "FLK0", "PCIE0"}[i]);
        ASSERT_EQ(plugin.processMetadata(&name), 0);
    }
    pwr::MsgMetadata message(1, 2, 15);
    for (const char* field : {"NUM-PMREQ-IP0", "NUM-PMREQ-IP1", "NUM-PMREQ-IP2", "ACC-LTR-IP0", "ACC-LTR-IP1",
                              "ACC-LTR-IP2", "LTR-LIMIT-IP0", "LTR-LIMIT-IP1", "LTR-LIMIT-IP2", "DEMOTION-CAUSES"}) {
        message.addMetaValue(new pwr::OperationMetadata(field, "MMIO", 4));
    }
    ASSERT_EQ(plugin.processMetadata(&message), 0);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    ASSERT_EQ(sample(1000, {0xFFFFFFFE, 0, 0, 0, 0, 0, 3000, 3000, 3000, 7}, 2, 15), 0);
    ASSERT_EQ(sample(1000 + 2400000, {1, 4, 0, 3, 10000, 5, 3000, 3000, 3000, 9}, 2, 15), 0);
    ASSERT_EQ(sample(1000 + 4800000, {1, 4, 0, 3, 10000, 5, 3000, 3000, 3000, 9}, 2, 20), 0);  // baseline only
    ASSERT_EQ(plugin.finalizeReports(), 0) << logged();
    std::vector<std::string> elements;
    for (const pwr::test::RecordedPoint& point : stream.points) {
        for (const std::string& element : point.elements) {
            elements.push_back(element.substr(0, element.find('@')));
        }
    }
    // 0xFFFFFFFE to 1 counts 3 requests; 10,000 over 4 requests is 2,500; no requests give 0.
    for (const char* expected : {"PCIE1/-=3", "FLK0/-=4", "PCIE0/-=0", "PCIE1/-=1", "FLK0/-=2500", "PCIE0/-=0"}) {
        EXPECT_NE(std::find_if(elements.begin(), elements.end(),
                               [&](const std::string& e) { return e.find(expected) != std::string::npos; }),
                  elements.end())
            << expected;
    }
    const std::string text = logged();
    EXPECT_NE(text.find("skips fields that no report shows"), std::string::npos);
    EXPECT_EQ(plugin.processMetadata(nullptr), 1);
    auto foreign = pwr::test::driverMessage(9, {1, 3, 15}, pwr::test::wordBytes(std::vector<uint32_t>{1}));
    EXPECT_EQ(plugin.process(metadata, &foreign->record), 1);
}

// A request count or an accumulated latency that passes through all ones is a value when its
// next reading continues it: the IP gives what it gives away from the counter's top, the same
// requests in the same intervals and an average of 1,000 ns for each of them, and nothing is
// said lost. One whose next
// reading does not continue it, or that still reads all ones at the stop, was no reading: its
// interval and the next are lost, said once, and told as not measured beside the requests.
TEST_F(TypeCTelemTest, PmCountersPassingThroughAllOnesCountAsAwayFromTheirTop) {
    constexpr uint32_t kOnes = 0xFFFFFFFFu;
    constexpr uint64_t kMs = 2400000;
    constexpr uint32_t kNotRead = 1;  // a sample at which the requests read all ones
    metadata.pvaClockFreqMHz = 2400.0f;
    const uint32_t requests[] = {0, 2, 6, 10, 12};  // IP 0's requests up to each sample
    struct Case {
        const char* name;
        uint32_t requestsFrom;  // where the counters start
        uint32_t latencyFrom;
        std::vector<uint32_t> notRead;  // per sample: kNotRead where the requests read all ones
        const char* given;              // IP 0's request deltas and averages as given, in order
        const char* notMeasured;        // the share of the run told as not measured; "" for none
    };
    const Case cases[] = {
        {"away from the top", 100, 5000, {}, "R2 R4 R4 R2 L1000 L1000 L1000 L1000", ""},
        {"requests through the top", kOnes - 2, 5000, {}, "R2 R4 R4 R2 L1000 L1000 L1000 L1000", ""},
        {"latency through the top", 100, kOnes - 2000, {}, "R2 R4 R4 R2 L1000 L1000 L1000 L1000", ""},
        // Not read at 2 ms (20 more requests by 3 ms: not a wrap), and at the stop: (1, 3] and
        // (3, 4] ms are not measured, and 3 ms is only a new baseline.
        {"requests not read", 100, 5000, {0, 0, kNotRead, 0, kNotRead}, "R2 L1000",
         "PCIE0 3.00 ms (75.00 % of 4.00 ms): samples left out 3.00 ms"},
    };
    uint64_t start = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        stream.clear();
        environment->errors().clear();
        metadata.startTSC = start;
        metadata.stopTSC = start + 4 * kMs;
        // Fields in groups of three, one per IP; IP 1 and 2 stay at 0.
        preparePm();
        for (uint32_t i = 0; i < std::size(requests); ++i) {
            const bool notRead = i < c.notRead.size() && c.notRead[i] == kNotRead;
            const uint32_t count = notRead ? kOnes : c.requestsFrom + requests[i] + (c.notRead.empty() || i < 2 ? 0 : 20);
            ASSERT_EQ(sample(start + i * kMs, {count, 0, 0, c.latencyFrom + 1000 * requests[i], 0, 0}, 2, 15), 0) << i;
        }
        ASSERT_EQ(plugin.finalizeReports(), 0) << logged();
        EXPECT_EQ(pmGiven(), c.given);
        std::vector<std::string> notes;
        for (const pwr::MetricContainerInfoMessage& info : stream.infos) {
            if (info.getTextInfo() != nullptr) {
                info.getTextInfo()->getPostTableNotes(notes);
            }
        }
        const std::string note = std::string("Time not measured: ") + c.notMeasured +
                                 ". Totals and rates, where the table gives them, cover the measured time only.";
        const std::vector<std::string> expected =
            *c.notMeasured == '\0' ? std::vector<std::string>{} : std::vector<std::string>{note};
        EXPECT_EQ(notes, expected) << stream.render();
        EXPECT_EQ(environment->errors().text().find("reads all ones") != std::string::npos, *c.notMeasured != '\0')
            << environment->errors().text();
        start += 100 * kMs;
    }
}

// A request count held at all ones before a sleep and seen past its top only after the resume:
// its climb to the top was measured and is given in the interval it lies in, as the same
// counter away from its top gives it, also when the run ends at the first sample after the
// resume; the intervals holding the sleep give nothing.
TEST_F(TypeCTelemTest, PmCountersHeldAtTheirTopAcrossASleepGiveWhatWasMeasured) {
    constexpr uint32_t kOnes = 0xFFFFFFFFu;
    constexpr uint64_t kMs = 2400000;
    metadata.pvaClockFreqMHz = 2400.0f;
    const uint32_t requests[] = {0, 2, 2, 4, 7};  // IP 0's requests up to each sample
    struct Case {
        uint32_t requestsFrom;
        std::size_t samples;
        const char* given;
    };
    const Case cases[] = {
        {100, 5, "R2 R3 L1000 L1000"},
        {kOnes - 2, 5, "R2 R3 L1000 L1000"},
        {100, 4, "R2 L1000"},
        {kOnes - 2, 4, "R2 L1000"},
    };
    uint64_t start = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "from " << c.requestsFrom << ", " << c.samples << " samples");
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        stream.clear();
        environment->errors().clear();
        metadata.startTSC = start;
        metadata.stopTSC = start + (c.samples - 1) * kMs;
        preparePm();
        std::vector<uint64_t> times;
        for (std::size_t i = 0; i < c.samples; ++i) {
            times.push_back(start + i * kMs);
        }
        // Asleep from just after the sample at 1 ms to just before the one at 3 ms.
        pwr::test::recordSleep(environment->env(), {1, 2, 15}, times[1] + 100, times[3] - 100, times);
        for (std::size_t i = 0; i < c.samples; ++i) {
            ASSERT_EQ(sample(times[i], {c.requestsFrom + requests[i], 0, 0, 5000 + 1000 * requests[i], 0, 0}, 2, 15), 0)
                << i;
        }
        ASSERT_EQ(plugin.finalizeReports(), 0) << logged();
        EXPECT_EQ(pmGiven(), c.given) << stream.render();
        EXPECT_EQ(environment->errors().text(), "");
        start += 100 * kMs;
    }
}

// The set-up against the simulated collection driver on the demo machine.
class TypeCTelemSetUpTest : public pwr::test::SimDriverTest {
  protected:
    TypeCTelemSetUpTest() : m_env(PW_LOG_LEVEL_WARNING) {
        s_collector = &m_collector;
        pwr::setCollectorLookup([](const std::string&) -> CollectorPlugin* { return s_collector; });
        m_system.fms = {6, 0x8C, 1};
    }
    ~TypeCTelemSetUpTest() override {
        pwr::setCollectorLookup(nullptr);
        s_collector = nullptr;
        DriverConnection::instance().forget();
    }
    void SetUp() override {
        SimDriverTest::SetUp();
        reconnect();
    }
    void reconnect() {
        DriverConnection::instance().forget();
        m_env.env().setPavritDrvHandle(m_device);
        m_env.env().setPavritDrvVersion(0x030400);
    }
    int setUp(TypeCTelem& plugin, const std::string& feature, typec_test::SetUpLists& lists,
              const pwr::OptionPairs& extra = {}) {
        pwr::OptionPairs pairs =
            typec_test::shippedPairs(feature == "tcss-state" ? "TCSS-TCX-TELEM" : "TCSS-IP-PM-TELEM");
        pairs.insert(pairs.end(), extra.begin(), extra.end());
        return plugin.initializeCollection(lists.messages, lists.metadata, feature, pairs, m_system);
    }
    std::vector<std::string> writes() const { return pwr::test::linesStartingWith(log(), "write MMIO 0xFCC10100"); }
    static void runFini(const typec_test::SetUpLists& lists) {
        for (pwr::InputMsg* message : lists.messages) {
            if (message->getTriggers().count("FINI") != 0) {
                pwr::InputMsg::Results ignored;
                EXPECT_EQ(message->execute(ignored), 0);
            }
        }
    }

    pwr::test::ScopedEnvironment m_env;
    PVKernelCollector m_collector;
    static inline PVKernelCollector* s_collector = nullptr;
    pwr::SystemMetadata m_system;
};

TEST_F(TypeCTelemSetUpTest, PmDebugSelectsTheRequestedIpsAndWritesTheOldValueBack) {
    TypeCTelem plugin;
    plugin.beginRun(pwr::RunPhase::kCollection);
    plugin.handleBroadcastOption("tcss-ip=pcie1,flk0");
    typec_test::SetUpLists lists;
    ASSERT_EQ(setUp(plugin, "tcss-pm-dbg", lists), 0) << m_env.debug().text();
    EXPECT_EQ(plugin.registerBase(), 0xFCC10000u);
    const pwr::InputMsg* counters = lists.message("TCSS-PM-DBG-TELEM");
    ASSERT_NE(counters, nullptr);
    EXPECT_EQ(counters->getOperationCount(), 9u);
    EXPECT_EQ(counters->getTriggers().count("POLL"), 0u);  // max detail off
    ASSERT_NE(lists.message("TCSS-IOM-TELEM-CONFIG_REGISTER-RESTORE"), nullptr);
    std::vector<std::string> entities;
    for (const pwr::Metadata* record : lists.metadata) {
        for (const auto& [key, value] : static_cast<const pwr::MetricMetadata*>(record)->getValues()) {
            entities.push_back(key + "=" + value);
        }
    }
    EXPECT_EQ(entities, (std::vector<std::string>{"ENTITY-LIST_0=PCIE1", "ENTITY-LIST_1=FLK0", "ENTITY-LIST_2=PCIE0"}));
    runFini(lists);
    const std::vector<std::string> written = writes();
    ASSERT_EQ(written.size(), 2u);
    // The select fields (bits 8-11, 12-15, 16-19) take 2, 3, 1; the enable bit 3 stays.
    EXPECT_EQ(written[0].rfind("write MMIO 0xFCC10100 cpu=0 value=0x13208 ", 0), 0u) << written[0];
    EXPECT_EQ(written[1].rfind("write MMIO 0xFCC10100 cpu=0 value=0x8 ", 0), 0u) << written[1];

    // A second set-up of the collection selects nothing again but still writes back.
    typec_test::SetUpLists again;
    ASSERT_EQ(setUp(plugin, "tcss-pm-dbg", again), 0);
    EXPECT_EQ(writes().size(), 2u);
    EXPECT_NE(again.message("TCSS-IOM-TELEM-CONFIG_REGISTER-RESTORE"), nullptr);
}

TEST_F(TypeCTelemSetUpTest, TcxStateClearsTheEnableBitForTheRunOnly) {
    TypeCTelem plugin;
    plugin.beginRun(pwr::RunPhase::kCollection);
    typec_test::SetUpLists lists;
    ASSERT_EQ(setUp(plugin, "tcss-state", lists), 0) << m_env.debug().text();
    const pwr::InputMsg* counters = lists.message("TCSS-TCX-TELEM");
    ASSERT_NE(counters, nullptr);
    EXPECT_EQ(counters->getOperationCount(), 5u);
    EXPECT_EQ(counters->getTriggers().count("POLL"), 1u);
    EXPECT_EQ(lists.metadata.size(), 4u);  // the four -METADATA pairs
    runFini(lists);
    const std::vector<std::string> written = writes();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].rfind("write MMIO 0xFCC10100 cpu=0 value=0x0 ", 0), 0u) << written[0];
    EXPECT_EQ(written[1].rfind("write MMIO 0xFCC10100 cpu=0 value=0x8 ", 0), 0u) << written[1];
}

// Without IOM_TELEM_CONFIG, or with one that reads all ones (not read), the TCx counters are
// still read: "tcss-state" takes the register as 0, writes nothing and collects;
// "tcss-pm-dbg", whose select fields and write-back value would be unknown, is refused. A
// register reading all ones is said once; nothing is ever written over it.
TEST_F(TypeCTelemSetUpTest, UnreadableConfigurationRegisterWritesNothing) {
    const struct {
        const char* damage;
        std::function<void(nlohmann::json&)> edit;
        const char* said;
    } damages[] = {
        {"removed", [](nlohmann::json& model) { model["mmio"].erase("0xfcc10100"); }, nullptr},
        {"all ones", [](nlohmann::json& model) { model["mmio"]["0xfcc10100"] = {{"value", "0xffffffff"}}; },
         "The telemetry configuration register IOM_TELEM_CONFIG reads all ones (no reading); "},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.damage);
        useDemoVariant(d.edit);
        reconnect();
        const struct {
            const char* feature;
            int result;
            const char* counters;
        } cases[] = {{"tcss-state", 0, "TCSS-TCX-TELEM"}, {"tcss-pm-dbg", 1, nullptr}};
        for (const auto& c : cases) {
            m_env.errors().clear();
            TypeCTelem plugin;
            plugin.beginRun(pwr::RunPhase::kCollection);
            typec_test::SetUpLists lists;
            EXPECT_EQ(setUp(plugin, c.feature, lists), c.result) << c.feature;
            EXPECT_EQ(lists.message("TCSS-IOM-TELEM-CONFIG_REGISTER-RESTORE"), nullptr) << c.feature;
            if (c.counters != nullptr) {
                const pwr::InputMsg* counters = lists.message(c.counters);
                ASSERT_NE(counters, nullptr) << c.feature;
                EXPECT_EQ(counters->getOperationCount(), 5u);
                EXPECT_EQ(plugin.tcxWorker()->telemConfigInitialValue(), 0u);
            }
            EXPECT_FALSE(plugin.pmSetUpDone());
            if (d.said != nullptr) {
                EXPECT_EQ(m_env.errors().text().rfind(std::string("ERROR: ") + c.feature + ": " + d.said, 0), 0u)
                    << m_env.errors().text();
                EXPECT_EQ(std::count(m_env.errors().text().begin(), m_env.errors().text().end(), '\n'), 1)
                    << m_env.errors().text();
            }
            runFini(lists);
        }
        EXPECT_TRUE(writes().empty());
    }
    EXPECT_NE(m_env.debug().text().find("WARNING: MMIO read failed for IOM_TELEM_CONFIG"), std::string::npos);
}

TEST_F(TypeCTelemSetUpTest, HelpAnswersFromTheConfigurationAlone) {
    TypeCTelem plugin;
    plugin.beginRun(pwr::RunPhase::kCollection);
    const pwr::OptionPairs pm = typec_test::shippedPairs("TCSS-IP-PM-TELEM");
    EXPECT_EQ(plugin.getDynamicHelpDisplayType("tcss-pm-dbg", pm, m_system), PV_DYNAMIC_HELP_SHOW);
    EXPECT_EQ(plugin.getDynamicHelpDisplayType("tcss-state", typec_test::shippedPairs("TCSS-TCX-TELEM"), m_system),
              PV_DYNAMIC_HELP_SHOW);
    EXPECT_EQ(plugin.getDynamicHelpDisplayType("tcss-state", {}, m_system), PV_DYNAMIC_HELP_ERROR);
    plugin.handleBroadcastOption("tcss-ip=xhci");
    EXPECT_EQ(plugin.getDynamicHelpDisplayType("tcss-pm-dbg", pm, m_system), PV_DYNAMIC_HELP_ERROR);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(plugin.registerBase(), 0u);
    EXPECT_FALSE(plugin.pmSetUpDone());
}

TEST_F(TypeCTelemSetUpTest, SetUpRefusals) {
    struct Case {
        const char* name;
        const char* feature;
        pwr::OptionPairs extra;
        std::string warning;
    };
    const Case cases[] = {
        {"no block mask", "tcss-state", {{"TCSS-TCX-TELEM_REGS_REGBAR-MASK", "0"}},
         "WARNING: Found invalid TypeC SubSystem REGBAR address."},
        // REG-BAR plus the port's block gives all ones in every address bit of the mask.
        {"a block of all ones", "tcss-state", {{"TCSS-TCX-TELEM_REGS_REG-BAR", "0xFFFFFFFFFF3E0000"}},
         "WARNING: Found invalid TypeC SubSystem REGBAR address."},
        {"unknown feature", "tcss-other", {}, "WARNING: Got unknown switch(tcss-other)"},
        {"register at 0", "tcss-state", {{"TCSS-TCX-TELEM_WRAP_ADDR-OFFSET", "0xFFFFFFFF033F0000"}},
         "WARNING: Unable to initialize TCSS message."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TypeCTelem plugin;
        plugin.beginRun(pwr::RunPhase::kCollection);
        m_env.debug().clear();
        typec_test::SetUpLists lists;
        EXPECT_EQ(setUp(plugin, c.feature, lists, c.extra), 1);
        for (const pwr::InputMsg* message : lists.messages) {
            EXPECT_NE(message->getTriggers().count("FINI"), 0u) << message->getName();
        }
        runFini(lists);
        EXPECT_NE(m_env.debug().text().find(c.warning), std::string::npos) << m_env.debug().text();
    }
}

}  // namespace
