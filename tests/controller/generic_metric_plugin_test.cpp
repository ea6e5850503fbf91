// The generic metric plug-in with the demo platform's core C-state rules: from the INIT
// pairs of the configuration to the residency table, directly and through the metric
// manager's post-processing, which starts every run from no rules.
#include "controller/generic_metric_plugin.h"
#include "controller/generic_rules/generic_rule_set.h"

#include <gtest/gtest.h>

#include "common/metrics/metric_test_support.h"
#include "controller/metric_engine_kit.h"
#include "controller/metric_manager.h"
#include "controller/writer_manager.h"

namespace pwr::test {
namespace {

// The INIT pairs of the shipped core-cstates feature, as its constant messages give them.
const pwr::OptionPairs kCoreCStateRules = {
    {"CSTATE_C1_CALC-SCALE", "@C1CTR"},
    {"CSTATE_C1_CALC-DESCRIPTION", "core in C1"},
    {"CSTATE_C6_CALC-SCALE", "@C6CTR"},
    {"CSTATE_C6_CALC-DESCRIPTION", "core in C6"},
    {"CSTATE_C0_CALC-DESCRIPTION", "core active (inferred)"},
    {"CSTATE_xtal_MHZ", "100"},
    {"CSTATE_core0_REPORT-GROUP", "C1,C6,C0"},
    {"CSTATE_core0_REPORT-SEMANTIC", "RESIDENCY"},
    {"CSTATE_core0_REPORT-TABLE-NAME", "Core C-State Residency"},
    {"CSTATE_core0_REPORT-EVENT-NAME", "C-State"},
    {"CSTATE_core0_REPORT-METRIC-TAG", "CORE-CSTATE"},
    {"CSTATE_core0_REPORT-TSC-SCALING-FACTOR", "@TSC / @xtal"},
};
// The start of this title is the REPORT-TABLE-NAME rule above, so a change to that rule means a
// change here too.
constexpr const char* kTable = "Core C-State Residency Summary: Residency (Percentage and Time)";

// Holds one plug-in set up from the rules, the metadata records that its initialisation produced
// and a fixed series of polls. The table tests either drive the plug-in through postProcess() or
// release it to a MetricManager, and in both cases compare with the same expectations in
// expectTheDemoTable().
class GenericMetricPluginTest : public MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        metadata = systemWithPlugins({{1, GenericMetricPlugin::kUUID}});
        // At 10 MHz the 20 intervals of 1,000,000 ticks between the polls last 2000 ms, the total
        // that the expected times add up to.
        metadata.pvaClockFreqMHz = 10.0f;
        pwr::DataHandleProvider::initTopology(metadata);
        plugin = std::make_unique<GenericMetricPlugin>();
        plugin->setSID(1);
        std::vector<pwr::InputMsg*> messages;
        ASSERT_EQ(plugin->initializeCollection(messages, records.records, "core-cstates", kCoreCStateRules,
                                               metadata),
                  0);
        records.records.push_back(
            messageMetadata(1, 0, 0, "core-cstates", "RES",
                            {{"CSTATE_C1CTR_MSR", "MSR", 8}, {"CSTATE_C6CTR_MSR", "MSR", 8}}));
        // Polls every 100 ms (10 MHz ticks) of counters at 100 MHz: C1 a quarter, C6 half the time.
        for (uint64_t poll = 0; poll <= 20; ++poll) {
            // The series starts well above zero, so the counters already hold a value at the first
            // poll. C1 goes from 12,500,000 to 62,500,000 while a 100 MHz clock advances by
            // 200,000,000, which is 25 %; C6 gains 100,000,000, which is 50 %.
            const uint64_t tsc = 5'000'000 + poll * 1'000'000;
            polls.add(0, tsc, 1, 0, 0, payload(tsc * 10 / 4, tsc * 10 / 2));
        }
    }
    void TearDown() override {
        plugin.reset();
        MetricTest::TearDown();
    }

    static std::vector<uint8_t> payload(uint64_t c1, uint64_t c6) {
        std::vector<uint8_t> bytes;
        for (uint64_t value : {c1, c6}) {
            // Least significant byte first, so 0x0102 becomes 02 01 and six zero bytes. C1 goes
            // before C6, as the message metadata lists them.
            for (int i = 0; i < 8; ++i) {
                bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
            }
        }
        return bytes;
    }
    // Post-processing as the manager runs it for one plug-in.
    void postProcess() {
        // The records go in first: after resetRules() they are where the groups come from again.
        // An ASSERT that fails in here ends just this helper, and the calling test goes on.
        for (const pwr::Metadata* record : records.records) {
            ASSERT_EQ(plugin->processMetadata(record), 0);
        }
        ASSERT_EQ(plugin->initReports(stream.stream(), metadata), 0)
            << environment->errors().text() << logged();
        // Rewinding lets a test call this twice over the same polls.
        polls.buffer().reset();
        while (const pv_driver_msg* message = polls.buffer().nextMessage()) {
            ASSERT_EQ(plugin->process(metadata, message), 0);
        }
        ASSERT_EQ(plugin->process(metadata, nullptr), 0);
        ASSERT_EQ(plugin->finalizeReports(), 0);
    }
    void expectTheDemoTable() {
        const RecordedTable& table = stream.table(kTable);
        EXPECT_EQ(table.header,
                  (std::vector<std::string>{"C-State", "core0 Residency (%)", "core0 Residency (msec)"}));
        // Stops before the rows are indexed if one is missing. The rows follow the order of the
        // REPORT-GROUP rule: C1, C6, C0.
        ASSERT_EQ(table.rows.size(), 3u);
        EXPECT_EQ(table.rows[0], (std::vector<std::string>{"C1", "25.00", "500.00"}));
        EXPECT_EQ(table.rows[1], (std::vector<std::string>{"C6", "50.00", "1000.00"}));
        // C0 has no CALC-SCALE rule: its share is what the others leave, 100 - 25 - 50 = 25 %, or
        // 500 of the 2000 ms.
        EXPECT_EQ(table.rows[2], (std::vector<std::string>{"C0", "25.00", "500.00"}));
        // The legend is the container's note, printed before its tables.
        std::vector<std::string> notes;
        for (const pwr::MetricContainerInfoMessage& info : stream.infos) {
            if (info.getContainerHeader().find("\nCore C-State Residency\n") != std::string::npos &&
                info.getTextInfo() != nullptr) {
                info.getTextInfo()->getPreTableNotes(notes);
            }
        }
        // Comparing the whole vector also shows that the note comes once. Its entries are in name
        // order, C0 first, unlike the table rows.
        EXPECT_EQ(notes,
                  (std::vector<std::string>{
                      "Legend:\n\tC0 = core active (inferred)\n\tC1 = core in C1\n\tC6 = core in C6\n"}));
    }

    std::unique_ptr<GenericMetricPlugin> plugin;
    MetadataList records;
    MessageBufferBuilder polls{1};
};

TEST_F(GenericMetricPluginTest, TheDemoRulesGiveTheCoreCStateResidenciesOverThePolledSpan) {
    ASSERT_EQ(records.records.size(), 4u);  // element, group and constant records, and the message
    postProcess();
    expectTheDemoTable();
    EXPECT_EQ(environment->errors().text(), "");
    // The reports' end empties the identifier table.
    EXPECT_EQ(plugin->getRuleSet()->getTables().find("TSC"), nullptr);
}

TEST_F(GenericMetricPluginTest, RenewedRulesGiveTheSameTableAgain) {
    postProcess();
    // The groups go but the SID stays; the second run gets its groups back from the records.
    plugin->resetRules();
    EXPECT_TRUE(plugin->getRuleSet()->getGroups().empty());
    EXPECT_EQ(plugin->getRuleSet()->getSID(), 1);
    // Without this the table of the first run could satisfy the second check.
    stream.clear();
    postProcess();
    expectTheDemoTable();
}

TEST_F(GenericMetricPluginTest, EveryPostProcessingOfTheManagerStartsFromNoRules) {
    // release() ends the fixture's ownership, so TearDown() does not delete a plug-in that the
    // manager holds.
    auto* generic = plugin.release();
    MetricManager manager;
    manager.setGenericPlugin(generic);
    manager.registerPlugin(generic);
    ASSERT_EQ(generic->getSID(), 1);
    WriterManager writers;
    for (int run = 0; run < 2; ++run) {
        stream.clear();
        ASSERT_EQ(manager.process(writers, polls.buffer(), metadata, records.records, "", {}, false), 0);
        expectTheDemoTable();
    }
    EXPECT_EQ(environment->errors().text(), "");
}

TEST_F(GenericMetricPluginTest, EveryContinuousCollectionStartsFromNoRules) {
    auto* generic = plugin.release();
    MetricManager manager;
    manager.setGenericPlugin(generic);
    manager.registerPlugin(generic);
    WriterManager writers;
    for (int collection = 0; collection < 2; ++collection) {
        stream.clear();
        // Every poll in a tick of its own; the last call finalises.
        MessageBufferBuilder empty{1};
        for (uint64_t poll = 0; poll <= 20; ++poll) {
            MessageBufferBuilder tick{1};
            const uint64_t tsc = 5'000'000 + poll * 1'000'000;
            tick.add(0, tsc, 1, 0, 0, payload(tsc * 10 / 4, tsc * 10 / 2));
            ASSERT_EQ(manager.processContinuous(writers, tick.buffer(), metadata, records.records, false), 0);
        }
        // The empty buffer with the last argument true ends the collection without adding a poll,
        // so the span stays 2000 ms.
        ASSERT_EQ(manager.processContinuous(writers, empty.buffer(), metadata, records.records, true), 0);
        expectTheDemoTable();
    }
    EXPECT_EQ(environment->errors().text(), "");
}

TEST_F(GenericMetricPluginTest, FinalisingWithoutGroupsSucceedsAndEmptiesTheTable) {
    plugin->resetRules();
    // An entry without any group shows that the table is emptied even when there is nothing to
    // report.
    plugin->getRuleSet()->getTables().enter("left-over");
    EXPECT_EQ(plugin->finalizeReports(), 0);
    EXPECT_FALSE(plugin->getRuleSet()->getTables().isKey("left-over"));
}

TEST_F(GenericMetricPluginTest, ParametersOnlyProduceADebugLine) {
    // The line is written at debug level, so the verbosity is raised first; the exact comparison
    // shows that nothing else is logged.
    environment->env().setVerbosity(PW_LOG_LEVEL_DEBUG);
    plugin->setCommandlineParams("x=1");
    EXPECT_EQ(logged(), "3DEBUG: generic MP was given x=1 as command line params!\n");
}

}  // namespace
}  // namespace pwr::test
