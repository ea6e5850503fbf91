// The CPU C-state and P-state plug-in: its metadata, its containers and reports over whole
// post-processing runs, and its collection set-up against a fake register collector.
#include <gtest/gtest.h>
#include <cstring>

#include <deque>
#include <functional>
#include <map>
#include <set>

#include "config/input_msg.h"
#include "config/operation.h"
#include "plugins/cpu_cp_state_support.h"
#include "plugins/fake_msr_collector.h"
#include "framework/plugin_capability.h"
#include "hw_operations/hw_operation.h"
#include "metrics/metric.h"
#include "plugins/core/cpu/cpu_cp_state.h"
#include "plugins/core/cpu/cpu_node.h"
#include "runtime/process_manager.h"
#include "runtime/quantity.h"
#include "runtime/writer_message.h"

namespace {

using pwr::test::CpuCPStateTest;
using pwr::test::FakeMsrCollector;
using pwr::test::makeMessage;
using pwr::test::messageMetadata;

// The titles are lookup keys: percent() passes them to the recording stream, which finds a table
// by its full text. A title that differs in one character finds no table, and the residency
// expectations then fail on the lookup and not on the numbers.
const char* kCpuCpStateTestPackageTitle = "Package C-State Summary: Residency (Percentage and Time)";
const char* kCpuCpStateTestCoreTitle = "Core C-State Summary: Residency (Percentage and Time)";

// The collector lookup is a plain function pointer and cannot capture a fixture, so the fake
// collector reaches it through this global. SetUp points it at the fixture's own member and
// TearDown clears it before that member is destroyed.
FakeMsrCollector* g_fakeCollector = nullptr;

// Records the rows of the static tables that containers announce, by title.
class StaticRowsStream : public pwr::test::RecordingMetricStream {
  public:
    // Rows accumulate under their title in the order announced. Reusing one stream for several
    // runs therefore needs this map cleared as well as the base class's recordings, as the reset
    // test does with both clear() and rows.clear().
    std::map<std::string, std::vector<std::vector<std::string>>> rows;

    // The cell of the row whose first cell is `first`, in column i.
    std::string cell(const std::string& title, const std::string& first, std::size_t column) const {
        // A missing table and a missing row give two different marker texts, so a failed
        // comparison shows which lookup went wrong. A row too short for the column counts as no
        // row. When several rows share a first cell, the first one long enough wins.
        const auto table = rows.find(title);
        if (table == rows.end()) {
            return "<no table>";
        }
        for (const std::vector<std::string>& row : table->second) {
            if (!row.empty() && row.front() == first && column < row.size()) {
                return row[column];
            }
        }
        return "<no row>";
    }

    // Per published point whose value is a descriptor with attribute values:
    // "timestamp:name(attribute=value,...)".
    std::vector<std::string> describedValues;

  private:
    // Inspects the elements first and then hands the same metric to the base class, which records
    // the ordinary points and tables. Without that last call the tests that read points or tables
    // from this stream would see none.
    int writeMessage(const pwr::Metric& metric) override {
        for (const pwr::DataElement* element : metric.getData().elements) {
            const pwr::DataHandle* handle = nullptr;
            // An element may have no value, a value that is not a handle, or a handle that is not
            // a descriptor. Each is passed over, so describedValues holds just the descriptors
            // that carry attributes, such as the cause of an interrupt wakeup.
            const pwr::Data* value = element->getValue();
            if (value == nullptr || value->getType() != pwr::DataType::HANDLE ||
                value->toHandle(handle) != 0) {
                continue;
            }
            const auto* descriptor = dynamic_cast<const pwr::DataDescriptor*>(handle);
            if (descriptor == nullptr || descriptor->getAttributeCount() == 0) {
                continue;
            }
            std::string text = std::to_string(metric.getData().timestamp) + ":" + descriptor->getName() + "(";
            for (const auto& [attribute, attributeValue] : *descriptor) {
                std::string formatted;
                attributeValue.toFormattedString(formatted);
                // The last character written decides the separator: straight after the opening
                // bracket there is no comma, after an earlier attribute there is one. Two
                // attributes give text such as "10600:IRQ(IRQ=9,Name=9-fasteoi acpi)".
                text += (text.back() == '(' ? "" : ",") + attribute->getName() + "=" + formatted;
            }
            describedValues.push_back(text + ")");
        }
        return RecordingMetricStream::writeMessage(metric);
    }
    // Container messages reach the plug-in's tests through their static table rows alone. A
    // message without such a row is accepted with 0, so the sender sees no failure from this
    // stream.
    int writeMessage(const pwr::MetricContainerInfoMessage& message) override {
        const pwr::TableMessage* table = message.getStaticTableRowInfo();
        if (table == nullptr) {
            return 0;
        }
        std::deque<std::string> values;
        getRowValues(*table, values);
        // A row whose first cell is empty could not be found by cell(), which searches by that
        // cell, so it is left out.
        if (!values.empty() && !values.front().empty()) {
            rows[table->getTitle()].emplace_back(values.begin(), values.end());
        }
        return 0;
    }
};

// Answers for the register collector's keyword alone. Any other keyword gets null, so code under
// test that asks for a different collector finds none here.
CollectorPlugin* fakeLookup(const std::string& keyword) {
    return keyword == "MSR" ? g_fakeCollector : nullptr;
}

// Joins a plug-in and a fake register collector to the shared C-state fixture. The plug-in keeps
// part of its state in the CPUCPStateConfig singleton, so two plug-in objects in one test still
// share that part; tests that need a clean start reset it themselves.
class CpuCPStatePluginTest : public CpuCPStateTest {
  protected:
    void SetUp() override {
        CpuCPStateTest::SetUp();
        // The pointer is set before the lookup is installed, so the lookup cannot hand out null
        // for the registers between the two steps.
        g_fakeCollector = &collector;
        pwr::setCollectorLookup(&fakeLookup);
        plugin.setSID(1);
    }
    void TearDown() override {
        // The lookup is removed first and the pointer cleared next, the reverse of SetUp. The
        // collector is a member of this fixture, and leaving either in place would give a later
        // test a pointer to a destroyed object.
        pwr::setCollectorLookup(nullptr);
        g_fakeCollector = nullptr;
        CpuCPStateTest::TearDown();
    }

    // Feeds key and value pairs to the plug-in as one metric-level record, and returns the
    // plug-in's own result so the caller can assert on it. The leading 1 is the same number that
    // SetUp gives to setSID.
    int metricMetadata(int metricId, const pwr::MetadataValues& values) {
        pwr::MetricMetadata record(1, metricId);
        for (const auto& [key, value] : values) {
            record.addValue(key, value);
        }
        return plugin.processMetadata(&record);
    }
    // Announces the C-state message as metric 0, message 5. Samples meant for it must be built
    // with the same pair, as in makeMessage(t, cpu, 0, 5, values), and list their values in the
    // order of the operations named here.
    int cStateMessage(const std::vector<std::string>& operations, const std::vector<std::string>& triggers) {
        return plugin.processMetadata(messageMetadata(0, 5, operations, triggers).get());
    }

    // A polled run over the fixture's topology: per 100000 ticks each thread's fixed counter
    // advances 25000 (core 0) or 10000 (core 1), core C6 50000 and package C6 20000.
    void pollRun(const std::string& inferred = "CC1,PC0") {
        // The three values follow the order of the three operations: CC0, CC6, PC6. CC1 and PC0
        // have no counter and are what remains: over 100000 ticks core 0 has 100000 - 25000 -
        // 50000 = 25000 in CC1, core 1 has 40000, and the package has 80000 in PC0.
        pollRunOf(inferred, {"HW-CPU-CSTATE_CC0_MSR", "HW-CPU-CSTATE_CC6_MSR", "HW-CPU-CSTATE_PC6_MSR"}, 4,
                  [](uint16_t cpu, uint64_t, uint64_t t) {
                      return std::vector<uint64_t>{cpu < 2 ? t / 4 : t / 10, t / 2, t / 5};
                  });
    }
    // A polled run of the operations whose processor cpu reads the values at its sample t
    // (100000 per poll from 1, plus 100 per processor); the first value is its fixed counter.
    // The message is read with the collection's begin readings too: the run begins with the
    // first poll's readings, so its first interval is measured from the begin.
    using PollValues = std::function<std::vector<uint64_t>(uint16_t cpu, uint64_t poll, uint64_t t)>;
    // Goes through a whole run in the order the plug-in needs: inferred states, message
    // description, reports, samples, end of data, final tables. The assertions return from this
    // helper alone, so after a failure the calling test carries on and its own expectations fail
    // too.
    void pollRunOf(const std::string& inferred, const std::vector<std::string>& operations, uint64_t polls,
                   const PollValues& valuesAt) {
        metadata.startTSC = 100000;
        // The inferred list comes before the message, because the operations are read against it:
        // an operation for a state already inferred is skipped, so the other order would give a
        // different state list.
        ASSERT_EQ(metricMetadata(0, {{"INFERRED-STATES", inferred}}), 0);
        ASSERT_EQ(cStateMessage(operations, {"BEGIN", "POLL", "END"}), 0);
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
        for (uint64_t poll = 1; poll <= polls; ++poll) {
            for (uint16_t cpu = 0; cpu < 4; ++cpu) {
                // Processors read 100 ticks apart within a poll, as real ones would: poll 1 gives
                // 100000, 100100, 100200 and 100300. Two threads of one core thus never share a
                // timestamp, and messages still arrive in time order.
                const uint64_t t = 100000 * poll + 100 * cpu;
                auto message = makeMessage(t, cpu, 0, 5, valuesAt(cpu, poll, t));
                plugin.process(metadata, &message->record);
            }
        }
        // A null record stands for the end of the messages. It is handed over once, after the last
        // sample and before the reports are finalised, so that intervals still held back are
        // published first.
        plugin.process(metadata, nullptr);
        plugin.finalizeReports();
    }
    double percent(const char* title, const std::string& state, const std::string& entity) {
        // The recording stream returns text, and text that is no number converts to 0. A missing
        // row or column therefore fails any expectation of a clearly positive percentage, but
        // would satisfy one near zero, so an expected zero needs a different check.
        return std::atof(stream.table(title).cell(state, entity + " Residency (%)").c_str());
    }

    FakeMsrCollector collector;
    CPUCPState plugin;
};

// The inferred rows are remainders of 100 percent: PC0 is 100 - 20 = 80, CC1 is 100 - 25 - 50 = 25
// on core 0 and 100 - 10 - 50 = 40 on core 1. The tolerance of 0.1 absorbs the ticks by which the
// processors' samples are offset.
TEST_F(CpuCPStatePluginTest, PolledRunReportsPackageAndCoreResidencies) {
    pollRun();
    EXPECT_NEAR(percent(kCpuCpStateTestPackageTitle, "PC0", "CPU/Package_0"), 80.0, 0.1) << stream.render();
    EXPECT_NEAR(percent(kCpuCpStateTestPackageTitle, "PC6", "CPU/Package_0"), 20.0, 0.1);
    EXPECT_NEAR(percent(kCpuCpStateTestCoreTitle, "CC0", "CPU/Package_0/Core_0"), 25.0, 0.1);
    EXPECT_NEAR(percent(kCpuCpStateTestCoreTitle, "CC1", "CPU/Package_0/Core_0"), 25.0, 0.1);
    EXPECT_NEAR(percent(kCpuCpStateTestCoreTitle, "CC6", "CPU/Package_0/Core_0"), 50.0, 0.1);
    EXPECT_NEAR(percent(kCpuCpStateTestCoreTitle, "CC0", "CPU/Package_0/Core_1"), 10.0, 0.1);
    EXPECT_NEAR(percent(kCpuCpStateTestCoreTitle, "CC1", "CPU/Package_0/Core_1"), 40.0, 0.1);
}

// Guards the state that outlives a run. Were the inferred list kept, the second run would infer
// CC1 on top of the first CC1 and log the complaint about multiple states; were metrics kept, the
// rendered tables would differ from the first.
TEST_F(CpuCPStatePluginTest, ASecondPostProcessingInTheProcessStartsAfresh) {
    pollRun();
    const std::string first = stream.render();
    stream.clear();
    // The log is emptied so that the search below sees the second run alone.
    environment->debug().clear();
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    pollRun();
    EXPECT_EQ(logged().find("trying to infer multiple states"), std::string::npos);
    EXPECT_EQ(stream.render(), first);
}

// With C0 inferred, nothing separates C0 from C1, so one row takes all that is not C6: 100 - 50 =
// 50 percent. The CC0 counter is still among the operations but is skipped, as its state is
// inferred.
TEST_F(CpuCPStatePluginTest, CoreC0InferredReportsActiveAndC1AsOneState) {
    pollRun("CC0,PC0");
    EXPECT_NEAR(percent(kCpuCpStateTestCoreTitle, "CC0+CC1", "CPU/Package_0/Core_0"), 50.0, 0.1) << stream.render();
    EXPECT_NEAR(percent(kCpuCpStateTestCoreTitle, "CC6", "CPU/Package_0/Core_1"), 50.0, 0.1);
    const pwr::Metric* core = CPUCPStateConfig::instance().polledCStateMetrics[pwr::TOP_NODE_CORE];
    // The metric is reached through the shared config by level. Both pointers are asserted before
    // use, since a metric has text information only once a note was attached.
    ASSERT_NE(core, nullptr);
    ASSERT_NE(core->getTextInfo(), nullptr);
    std::vector<std::string> notes;
    core->getTextInfo()->getPreTableNotes(notes);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes.front().rfind("Note: Core C0 and C1 residency is reported as a sum", 0), 0u);
}

TEST_F(CpuCPStatePluginTest, SamplesOfProcessorsWithoutANodeAreSkippedWithOneWarning) {
    ASSERT_EQ(cStateMessage({"HW-CPU-CSTATE_PC6_MSR"}, {"POLL"}), 0);
    // Without recorded topology changes the plug-in has just the fixture's four processors to go
    // by, and processor 9 is not one of them.
    metadata.topologyChanges.clear();
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    for (uint64_t t = 1000; t < 4000; t += 1000) {
        auto message = makeMessage(t, 9, 0, 5, {t / 2});
        EXPECT_EQ(plugin.process(metadata, &message->record), 0);
    }
    const std::string text = logged();
    const std::string warning = "WARNING: CPU 9 has no node in the recorded topology";
    ASSERT_NE(text.find(warning), std::string::npos);
    // The second search starts one character after the first hit, so it finds a repeat of the
    // warning but not the same text again. Three samples were sent, hence a warning per sample
    // would show up here.
    EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos);
}

TEST_F(CpuCPStatePluginTest, ShortPayloadsAreIgnored) {
    ASSERT_EQ(
        cStateMessage({"HW-CPU-CSTATE_CC0_MSR", "HW-CPU-CSTATE_CC6_MSR", "HW-CPU-CSTATE_PC6_MSR"}, {"POLL"}),
        0);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    for (uint64_t t = 1000; t < 4000; t += 1000) {
        auto message = makeMessage(t, 0, 0, 5, {t / 2});
        // Three counters of 8 bytes need 24, so a stated length of 12 is too short. The length
        // field decides, and the sample must be skipped with a log line while process() still
        // returns 0, so that one bad message does not end the run.
        message->record.payload_len = 12;  // one and a half values
        EXPECT_EQ(plugin.process(metadata, &message->record), 0);
    }
    plugin.process(metadata, nullptr);
    plugin.finalizeReports();
    EXPECT_NE(logged().find("fewer than its counters need"), std::string::npos);
}

// One list of inferred states with what must come of it. The state lists are compared even when
// the extraction fails, because states read before the failing entry stay in place: "CC0,CC1"
// returns -1 and leaves core state 0.
struct InferredCase {
    const char* value;
    int result;  // of the extraction
    std::vector<int> core;
    std::vector<int> package;
    const char* logged;
};

TEST_F(CpuCPStatePluginTest, InferredStateLists) {
    const std::vector<InferredCase> cases = {
        {"CC0,PC0", 0, {0}, {0}, ""},
        {"CC1", 0, {1}, {}, "WARNING: inferring Core c-state 1 -- your C-state results may be inaccurate!"},
        {",,CC1,", 0, {1}, {}, "inferring Core c-state 1"},
        {"PC10", 0, {}, {10}, "inferring Package c-state 10"},
        {"CC0,CC1", -1, {0}, {}, "FATAL: non-empty c-state indices list"},
        {"C", -1, {}, {}, "unknown inferred c-state value: C"},
        {"XX1", -1, {}, {}, "unknown inferred c-state value: XX1"},
        {"PC1x", -1, {}, {}, "unknown inferred c-state value: PC1x"},
        {"CC", -1, {}, {}, "unknown inferred c-state value: CC"},
    };
    for (const InferredCase& c : cases) {
        SCOPED_TRACE(c.value);
        // The level lists live in the plug-in object, so each case gets a new one. The config
        // singleton and both logs are shared between objects and are cleared by hand; otherwise a
        // line from an earlier case could satisfy a later one.
        CPUCPState subject;
        CPUCPStateConfig::instance().reset();
        environment->debug().clear();
        environment->errors().clear();
        EXPECT_EQ(extractInferredStates(subject, c.value), c.result);
        std::vector<int> core;
        for (const CStateEntry& entry : subject.getLevelCStates(pwr::TOP_NODE_CORE)) {
            // An inferred state has no counter, so its index into the sample's values is -1. Code
            // that reads values by index has to check for this first.
            EXPECT_EQ(entry.valueIndex, -1);
            core.push_back(static_cast<int>(entry.state));
        }
        std::vector<int> package;
        for (const CStateEntry& entry : subject.getLevelCStates(pwr::TOP_NODE_PACKAGE)) {
            package.push_back(static_cast<int>(entry.state));
        }
        EXPECT_EQ(core, c.core);
        EXPECT_EQ(package, c.package);
        // Warnings go to the debug log and some failures to the error stream, so the expected text
        // is searched in both joined together.
        EXPECT_NE((logged() + environment->errors().text()).find(c.logged), std::string::npos)
            << logged() << environment->errors().text();
    }
}

// Each state is tied to the position of its operation: CC0 is value 0, PC10 is value 1, and PC2 in
// the third name is value 2. That third name also holds "CC1x", which is reported as no number
// while the search goes on to PC2 in the same name.
TEST_F(CpuCPStatePluginTest, OperationNamesGiveLevelsAndStates) {
    ASSERT_EQ(metricMetadata(0, {{"INFERRED-STATES", "CC1,PC0"}}), 0);
    ASSERT_EQ(cStateMessage({"HW-CPU-CSTATE_CC0_MSR", "HW-CPU-CSTATE_PC10_MSR", "X_CC1x_PC2_MSR",
                             "HW-CPU-CSTATE_CC1_MSR", "HW-CPU-CSTATE_CC6"},
                            {"POLL"}),
              0);
    // Inferred C1 first; the CC1 operation is skipped, CC0 is measured at 0. The name ending
    // in CC6 without "_" stops the message before its entry, and the lists stay in the order
    // read, unsorted.
    const auto describeList = [this](int level) {
        // Writes each entry as state@index, so that one comparison covers the states, their order
        // and the counter each one reads.
        std::string text;
        for (const CStateEntry& entry : plugin.getLevelCStates(level)) {
            text += std::to_string(entry.state) + "@" + std::to_string(entry.valueIndex) + " ";
        }
        return text;
    };
    EXPECT_EQ(describeList(pwr::TOP_NODE_CORE), "1@-1 0@0 ");
    EXPECT_EQ(describeList(pwr::TOP_NODE_PACKAGE), "0@-1 10@1 2@2 ");
    // C1 is inferred and C0 has its own counter here, so both can be told apart. The combined row
    // belongs to an inferred C0.
    EXPECT_FALSE(plugin.isCoreC0C1Combined());
    EXPECT_NE(environment->errors().text().find("Error: c-state specifier 1x MUST be a number!"),
              std::string::npos);
    EXPECT_NE(logged().find("Unknown c-state value string HW-CPU-CSTATE_CC6 found!"), std::string::npos);
    EXPECT_TRUE(CPUCPStateConfig::instance().polled);

    // With every operation recognised the lists come sorted by state.
    CPUCPState sorted;
    ASSERT_EQ(
        sorted.processMetadata(
            messageMetadata(0, 5, {"A_PC10_MSR", "A_CC6_MSR", "A_PC2_MSR", "A_CC1_MSR"}, {"BEGIN", "END"})
                .get()),
        0);
    std::string text;
    for (const CStateEntry& entry : sorted.getLevelCStates(pwr::TOP_NODE_PACKAGE)) {
        text += std::to_string(entry.state) + "@" + std::to_string(entry.valueIndex) + " ";
    }
    EXPECT_EQ(text, "2@2 10@0 ");
    // BEGIN and END do not make a message traced; the tests that expect a traced run announce
    // TRACEPOINT.
    EXPECT_FALSE(CPUCPStateConfig::instance().traced);
}

// The positions come from the order of the operation names: MPERF is at 1 and APERF at 3 of four
// values. The plug-in refuses this layout when samples arrive, not when the message is announced,
// so the set-up succeeds and each sample is ignored with a single warning for all of them.
TEST_F(CpuCPStatePluginTest, PStateSamplesWithUnusableCounterPositionsAreIgnored) {
    metadata.lfmFreqMHz = 800.0f;
    metadata.hfmFreqMHz = 1000.0f;
    metadata.busFreqMHz = 100.0f;
    metadata.baseFreqMHz = 1000.0f;
    ASSERT_EQ(
        plugin.processMetadata(
            messageMetadata(3, 6, {"A_PERF-STATUS_MSR", "B_MPERF_MSR", "C_PERF-STATUS_MSR", "D_APERF_MSR"},
                            {"POLL"}, "P")
                .get()),
        0);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    for (uint64_t t = 1000; t < 5000; t += 1000) {
        auto message = makeMessage(t, 0, 3, 6, {0, t, 0, t});
        EXPECT_EQ(plugin.process(metadata, &message->record), 0);
    }
    const std::string text = logged();
    const std::string warning = "APERF at 3 and MPERF at 1 among 4 values cannot be read";
    ASSERT_NE(text.find(warning), std::string::npos) << text;
    EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos);
}

TEST_F(CpuCPStatePluginTest, PStateDescriptorsNameEachFrequencyBin) {
    StaticRowsStream statics;
    // Static tables go out through the environment's writer stream, metric tables through the
    // stream given to initReports. The same recording stream serves as both, so that both kinds of
    // table can be checked.
    environment->env().setWriterStream(statics.stream());
    metadata.lfmFreqMHz = 800.0f;
    metadata.hfmFreqMHz = 1000.0f;
    metadata.busFreqMHz = 100.0f;
    metadata.baseFreqMHz = 1000.0f;
    ASSERT_EQ(
        plugin.processMetadata(messageMetadata(3, 6, {"P_APERF_MSR", "P_MPERF_MSR"}, {"POLL"}, "P").get()),
        0);
    ASSERT_EQ(plugin.initReports(statics.stream(), metadata), 0);
    const CPUCPStateConfig& config = CPUCPStateConfig::instance();
    // The list starts with a 0 entry and then steps from 800 to 1000 by the bus frequency of 100.
    // A frequency's index in this list is the key of its descriptor below, which makes the leading
    // 0 significant.
    EXPECT_EQ(config.availableFrequencies, (std::vector<int>{0, 800, 900, 1000}));
    std::map<int, std::string> names;
    for (const auto& [key, descriptor] : config.pStateDescriptors) {
        names[key] = descriptor->getName();
    }
    // Names count down from the highest frequency: key 3 is 1000 MHz and P0, key 1 is 800 MHz and
    // P2. Key 0, the 0 MHz entry, has no descriptor, and key 4, one past the last frequency, is
    // the idle state.
    EXPECT_EQ(names, (std::map<int, std::string>{{1, "P2"}, {2, "P1"}, {3, "P0"}, {4, "CPU Idle"}}));

    // Thread 0 runs at 2000 MHz a quarter of the time, then does not run at all.
    const std::vector<std::pair<uint64_t, uint64_t>> counters = {
        {0, 0}, {500, 250}, {1000, 500}, {1000, 500}};
    uint64_t t = 1000;
    for (const auto& [aperf, mperf] : counters) {
        auto message = makeMessage(t, 0, 3, 6, {aperf, mperf});
        plugin.process(metadata, &message->record);
        // Thread 1 keeps MPERF at 0, so it never counts as running: its whole time is idle and it
        // has no average frequency, whatever its APERF value does.
        auto other = makeMessage(t + 1, 1, 3, 6, {aperf, 0});
        plugin.process(metadata, &other->record);
        t += 1000;
    }
    plugin.process(metadata, nullptr);
    plugin.finalizeReports();
    const char* averages = "CPU P-State Average Frequency (excluding CPU idle time)";
    EXPECT_EQ(statics.cell(averages, "CPU/Package_0/Core_0/Thread_0", 1), "2000");
    EXPECT_EQ(statics.cell(averages, "CPU/Package_0/Core_0/Thread_1", 1), "N/A");
    // Thread 2 has sent no sample at all and is still listed, with no average, so the table covers
    // the topology and not just the processors heard from.
    EXPECT_EQ(statics.cell(averages, "CPU/Package_0/Core_1/Thread_2", 1), "N/A");
    const std::string residency = "CPU P-State/Frequency Summary: Residency (Percentage and Time)";
    EXPECT_NEAR(
        std::atof(
            statics.table(residency).cell("CPU Idle", "CPU/Package_0/Core_0/Thread_1 Residency (%)").c_str()),
        100.0, 0.01)
        << statics.render();
    // 2000 MHz lies above the highest listed frequency and is counted under P0. Running time is
    // 250 + 250 = 500 ticks, and the collection spans 1000 to 4001, the last sample of thread 1,
    // which gives 500 / 3001 or about 16.66 percent.
    EXPECT_NEAR(
        std::atof(statics.table(residency).cell("P0", "CPU/Package_0/Core_0/Thread_0 Residency (%)").c_str()),
        100.0 * 500 / 3001, 0.01);
    const char* supported = "Supported CPU Frequencies (P/T-states)";
    // The 0 MHz entry of the frequency list is internal and must not appear as a supported
    // frequency.
    EXPECT_EQ(statics.cell(supported, "0", 1), "<no row>");
    EXPECT_EQ(statics.cell(supported, "1000", 1), "Normal");
    EXPECT_EQ(statics.cell(supported, "900", 1), "Normal");
    EXPECT_EQ(statics.cell(supported, "800", 2), "N/A");
}

// The three frequencies in MHz with the result and list expected of them. On failure the list must
// stay empty, so a caller cannot go on with a partial one.
struct FrequencyCase {
    float lfm;
    float hfm;
    float bus;
    int result;
    std::vector<int> list;
};

// The steps are truncated to whole MHz: 800 + 133.33 gives 933, and the next step, about 1066,
// passes the top, so 1000 itself is not in that list. A step of 0.5 yields 800, 800 and 801,
// duplicates included. A zero or negative step, a tiny one and a range of two million steps are
// refused.
TEST_F(CpuCPStatePluginTest, AvailableFrequenciesStepFromLfmToHfm) {
    const std::vector<FrequencyCase> cases = {
        {800, 1000, 100, 0, {0, 800, 900, 1000}},
        {800, 1000, 133.33f, 0, {0, 800, 933}},
        {800, 801, 0.5f, 0, {0, 800, 800, 801}},
        {800, 1000, 0, -1, {}},
        {800, 1000, -100, -1, {}},
        {800, 4000, 1e-6f, -1, {}},
        {800, 2000000, 1, -1, {}},
    };
    for (const FrequencyCase& c : cases) {
        SCOPED_TRACE(c.bus);
        metadata.lfmFreqMHz = c.lfm;
        metadata.hfmFreqMHz = c.hfm;
        metadata.busFreqMHz = c.bus;
        std::vector<int> list;
        EXPECT_EQ(buildAvailableFrequencies(list, metadata), c.result);
        EXPECT_EQ(list, c.list);
    }
}

// Settings as read from a configuration, with the record they must turn into. A result of 0
// together with an empty record means that the settings were acceptable but gave nothing to write.
struct PStateMetadataCase {
    pwr::OptionPairs initValues;
    int result;
    pwr::MetadataValues record;  // empty: none written
};

// The mask has high - low + 1 one bits and the shift is the low bit: bits 8 to 15 give 255 and 8.
// Bits 0 to 63 need all 64 bits set, which cannot be computed by shifting 1 left by 64, an
// undefined shift in C++. A reversed range, bit 64 or a missing end fails.
TEST_F(CpuCPStatePluginTest, PStateSettingsBecomeMetadata) {
    const std::vector<PStateMetadataCase> cases = {
        {{{"X_PERF-STATUS-BITS_LOW_VALUE", "8"}, {"X_PERF-STATUS-BITS_HIGH_VALUE", "15"}},
         0,
         {{"PERF-STATUS-MASK", "255"}, {"PERF-STATUS-SHIFT", "8"}}},
        {{{"X_PERF-STATUS-BITS_LOW_VALUE", "32"}, {"X_PERF-STATUS-BITS_HIGH_VALUE", "63"}},
         0,
         {{"PERF-STATUS-MASK", "4294967295"}, {"PERF-STATUS-SHIFT", "32"}}},
        {{{"X_PERF-STATUS-BITS_LOW_VALUE", "0"}, {"X_PERF-STATUS-BITS_HIGH_VALUE", "63"}},
         0,
         {{"PERF-STATUS-MASK", "18446744073709551615"}, {"PERF-STATUS-SHIFT", "0"}}},
        {{{"X_PERF-STATUS-BITS_LOW_VALUE", "15"}, {"X_PERF-STATUS-BITS_HIGH_VALUE", "8"}}, -1, {}},
        {{{"X_PERF-STATUS-BITS_LOW_VALUE", "8"}, {"X_PERF-STATUS-BITS_HIGH_VALUE", "64"}}, -1, {}},
        {{{"X_PERF-STATUS-BITS_LOW_VALUE", "8"}}, -1, {}},
        {{{"scaling_available_frequencies", "800000 900000"}}, 0, {}},
        {{{"X_APERF-SCALING-FACTOR", "2"},
          {"scaling_available_frequencies", std::string("800000\0junk", 11)}},
         0,
         {{"APERF-SCALING-FACTOR", "2"}, {"AVAIL-FREQS-LIST", "800000"}}},
        // A list that is no list of frequencies is not recorded; the rest is.
        {{{"X_APERF-SCALING-FACTOR", "2"}, {"scaling_available_frequencies", "-800000 -2000000"}},
         0,
         {{"APERF-SCALING-FACTOR", "2"}}},
    };
    for (const PStateMetadataCase& c : cases) {
        // Records are handed over as raw pointers that the caller owns, hence the deletion at the
        // end of each case.
        std::vector<pwr::Metadata*> records;
        EXPECT_EQ(plugin.addPStateMetadata(records, c.initValues), c.result);
        if (c.record.empty()) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            const auto* record = static_cast<const pwr::MetricMetadata*>(records.front());
            EXPECT_EQ(record->getMetricID(), 3);
            EXPECT_EQ(record->getValues(), c.record);
        }
        for (pwr::Metadata* record : records) {
            delete record;
        }
    }
}

// Each processor's registers are read, the missing bits added, and one message per changed
// register is queued to write the old value back. Processor 1 goes from 0x1 to 0x701 and is
// restored to 1; processor 2 has 0x700 within 0x7F0, so its control register is neither written
// nor restored.
TEST_F(CpuCPStatePluginTest, FixedCountersAreEnabledWhereNeededAndRestoredAtTheEnd) {
    // CPU 2 already has the fixed enable bits; bits outside the mask stay.
    collector.valuesOn[{0x38D, "2"}] = 0x7F0;
    collector.valuesOn[{0x38D, "1"}] = 0x1;
    std::vector<pwr::InputMsg*> messages;
    ASSERT_TRUE(enableFixedCounters(messages, 0x700, 0x400000000, 1, metadata));
    EXPECT_EQ(collector.writes,
              "0x38D@0=0x700;0x38F@0=0x400000000;0x38D@1=0x701;0x38F@1=0x400000000;0x38F@2=0x400000000;"
              "0x38D@3=0x700;0x38F@3=0x400000000;");
    std::vector<std::string> names;
    for (pwr::InputMsg* message : messages) {
        names.push_back(message->getName());
        // The trigger makes the write happen when the collection finishes. A message with another
        // trigger would switch the counters off while they are still being read.
        EXPECT_EQ(message->getTriggers().count("FINI"), 1u);
        // The last character of the name is the processor number, which works because the
        // fixture's processors have one digit.
        EXPECT_EQ(message->getCPUString(), message->getName().substr(message->getName().size() - 1));
        ASSERT_EQ(message->getOperationCount(), 1u);
        std::string value;
        EXPECT_TRUE(message->getOperations().front()->getSetting("VALUE", value));
        EXPECT_EQ(value, message->getName() == "IA32_FIXED_CTR_CTL_1" ? "1" : "0");
        delete message;
    }
    // All control-register restores come before all global-enable restores, whereas the writes
    // above went processor by processor. The list has seven names, matching the seven writes.
    EXPECT_EQ(names, (std::vector<std::string>{"IA32_FIXED_CTR_CTL_0", "IA32_FIXED_CTR_CTL_1",
                                               "IA32_FIXED_CTR_CTL_3", "IA32_PERF_GLOBAL_CTR_CTL_0",
                                               "IA32_PERF_GLOBAL_CTR_CTL_1", "IA32_PERF_GLOBAL_CTR_CTL_2",
                                               "IA32_PERF_GLOBAL_CTR_CTL_3"}));
}

// The control register of processor 0 is already changed when the global register turns out to be
// unreadable. That write must be undone at once, since no restore message will be queued: the fake
// records 0x700 and then 0x0, and the other processors are not touched.
TEST_F(CpuCPStatePluginTest, AFailedAccessPutsBackWhatWasWrittenAndInfersCoreC0) {
    collector.denied.insert(0x38F);
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    const pwr::OptionPairs initValues = {{"HW-CPU-CSTATE_IA32-FIXED-CTR-MASK_VALUE", "0x700"},
                                         {"HW-CPU-CSTATE_IA32-PERF-GLOBAL-CTR-MASK_VALUE", "0x400000000"},
                                         {"HW-CPU-CSTATE_INFERRED-STATES_VALUE", "CC1,PC0"}};
    // The failure is no error for the caller: collection goes on without the counters and returns
    // 0. The configured CC1 needs a measured C0, so the list is rewritten to infer CC0, and the
    // extra key tells the later report stage why.
    ASSERT_EQ(plugin.initializeCollection(messages, records, "hw-cpu-cstate", initValues, metadata), 0);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(collector.writes, "0x38D@0=0x700;0x38D@0=0x0;");
    EXPECT_NE(logged().find("WARNING: cpu-cstate metric plugin couldn't enable fixed-ctr!"),
              std::string::npos);
    // Said at the default verbosity, once: the core table's C0 and C1 rows become their sum.
    const std::string line =
        "ERROR: hw-cpu-cstate: The register IA32_PERF_GLOBAL_CTR_CTL (0x38F) cannot be read on CPU 0; core C0 "
        "and C1 are left out and reported as their sum\n";
    const std::string said = environment->errors().text();
    // The line must be present once and not once per processor or register.
    ASSERT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find(line, said.find(line) + 1), std::string::npos) << said;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(static_cast<pwr::MetricMetadata*>(records.front())->getValues(),
              (pwr::MetadataValues{{"INFERRED-STATES", "CC0,PC0"}, {"FIXED-COUNTERS-NOT-ENABLED", "1"}}));
    for (pwr::Metadata* record : records) {
        delete record;
    }
}

struct RewriteCase {
    const char* list;
    const char* rewritten;
};

// All core states in the list give way to a single CC0 placed first, and package states are kept:
// "CC1,PC0" becomes "CC0,PC0", "PC0" gains CC0, and "CC6" becomes "CC0". The last argument says
// that enabling the counters failed.
TEST_F(CpuCPStatePluginTest, FailedCountersRewriteTheInferredStates) {
    for (const RewriteCase& c :
         {RewriteCase{"CC1,PC0", "CC0,PC0"}, RewriteCase{"PC0", "CC0,PC0"}, RewriteCase{"CC6", "CC0"}}) {
        std::vector<pwr::Metadata*> records;
        ASSERT_EQ(plugin.addInferredStatesMetadata(records, {{"A_INFERRED-STATES_VALUE", c.list}}, true), 0);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(static_cast<pwr::MetricMetadata*>(records.front())->getValues(),
                  (pwr::MetadataValues{{"INFERRED-STATES", c.rewritten}, {"FIXED-COUNTERS-NOT-ENABLED", "1"}}));
        delete records.front();
    }
}

TEST_F(CpuCPStatePluginTest, CapabilitiesAndTheFrequencyRequirement) {
    std::vector<pwr::PluginCapability*> capabilities;
    plugin.getAllCapabilities(capabilities);
    // The order matters here: the C-state capability comes first and the P-state capability
    // second, and the casts below rely on both being metric capabilities.
    ASSERT_EQ(capabilities.size(), 2u);
    auto* cstate = static_cast<pwr::MetricPluginCapability*>(capabilities[0]);
    auto* pstate = static_cast<pwr::MetricPluginCapability*>(capabilities[1]);
    EXPECT_EQ(cstate->getConfigFilePrefix(), "HW-CPU-CSTATE");
    EXPECT_EQ(cstate->getMetricID(), 0);
    EXPECT_FALSE(cstate->doesSupportContinuousCollection());
    EXPECT_EQ(pstate->getConfigFilePrefix(), "HW-CPU-PSTATE-PER-THREAD");
    // Metric ids 0 and 3 are the ones the records and samples in these tests carry for C-states
    // and P-states.
    EXPECT_EQ(pstate->getMetricID(), 3);
    EXPECT_TRUE(pstate->doesSupportContinuousCollection());
    for (const char* group : {"cpu-cstate", "cpu-hw", "cpu", "sys"}) {
        EXPECT_EQ(cstate->getGroupNames().count(group), 1u) << group;
    }

    // The requirement looks at the three frequencies of the metadata, so the same object is asked
    // twice. A bus frequency of 0 offers no step from low to high, and the message then prints all
    // three values with two decimals.
    FrequencyPluginRequirement requirement;
    metadata.lfmFreqMHz = 800.0f;
    metadata.hfmFreqMHz = 4000.0f;
    metadata.busFreqMHz = 100.0f;
    EXPECT_TRUE(requirement.isPluginRequirementSatisfied(metadata, {}));
    metadata.busFreqMHz = 0.0f;
    EXPECT_FALSE(requirement.isPluginRequirementSatisfied(metadata, {}));
    EXPECT_NE(
        environment->errors().text().find("ERROR: CANNOT collect hw-cpu-pstate metric because invalid low, "
                                          "high and bus frequency values (800.00, 4000.00, 0.00)"),
        std::string::npos);
}

// The list as text in kHz, the resulting frequencies in MHz and the step between them. An empty
// result goes with a step of 0.
struct FrequencyListCase {
    const char* text;
    std::vector<int> frequencies;
    float step;
};

// Values are divided by 1000, sorted upwards and given a leading 0, so a descending and an
// ascending list give the same shape. One bad entry discards the good ones too: "800000 2000000x"
// yields nothing.
TEST_F(CpuCPStatePluginTest, AvailableFrequencyListsFromMetadata) {
    const std::vector<FrequencyListCase> cases = {
        {"3000000 2000000 1000000", {0, 1000, 2000, 3000}, 1000.0f},
        {"1000000 2000000", {0, 1000, 2000}, 1000.0f},
        {"   ", {}, 0.0f},
        // A list with anything but frequencies is refused whole, with a line: never negative
        // "Throttle" frequencies or a P-state row of 0 MHz.
        {"0 800000", {}, 0.0f},
        {"junk 800000", {}, 0.0f},
        {"-800000 -2000000", {}, 0.0f},
        {"abc def", {}, 0.0f},
        {"800000 2000000x", {}, 0.0f},
    };
    for (const FrequencyListCase& c : cases) {
        SCOPED_TRACE(c.text);
        CPUCPStateConfig::instance().reset();
        environment->errors().clear();
        // A refused list still returns 0: the frequencies can be stepped from the low and high
        // values instead, so the run is not given up for it.
        ASSERT_EQ(metricMetadata(3, {{"AVAIL-FREQS-LIST", c.text}}), 0);
        EXPECT_EQ(CPUCPStateConfig::instance().availableFrequencies, c.frequencies);
        EXPECT_EQ(CPUCPStateConfig::instance().frequencyStepMHz, c.step);
        // Blank text holds no frequencies but is no error either, so it is the one empty result
        // for which the error line must be absent.
        const bool refused = c.frequencies.empty() && std::string(c.text) != "   ";
        EXPECT_EQ(environment->errors().text().find(std::string("ERROR: the available frequencies \"") + c.text +
                                                    "\" are no list of frequencies in kHz") != std::string::npos,
                  refused)
            << environment->errors().text();
    }
}

TEST_F(CpuCPStatePluginTest, SamplesBeforeAProcessorComesOnlineAreDiscarded) {
    // CPU 3 comes online at 2500; its earlier samples are dropped.
    pv_driver_topology_change record{2500, pwr::CPU_ACTION_ONLINE, 3, 1, 0};
    // The change is added after those of the fixture, so it applies on top of the known topology:
    // processor 3, core 1, package 0, online from 2500 on.
    metadata.topologyChanges.emplace_back(record, 0);
    ASSERT_EQ(cStateMessage({"HW-CPU-CSTATE_PC6_MSR"}, {"POLL"}), 0);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    for (uint64_t t = 1000; t <= 4000; t += 1000) {
        // Clearing the log before each sample ties the message found below to this sample. The
        // samples at 1000 and 2000 must be dropped, those at 3000 and 4000 kept.
        environment->debug().clear();
        auto message = makeMessage(t, 3, 0, 5, {t / 2});
        plugin.process(metadata, &message->record);
        const bool dropped = logged().find("C/P-state sample received at TSC = " + std::to_string(t) +
                                           " for a core marked offline") != std::string::npos;
        EXPECT_EQ(dropped, t < 2500) << t;
    }
}

TEST_F(CpuCPStatePluginTest, AfterAResetEveryStatePublishesNothingAndUnknownTheInterval) {
    // A sleep between the samples at 2000 and 3000 makes 3000 a reset timestamp.
    const id_config_t id{1, 0, 5};
    // The system enters sleep state 4 at 2500 and is back in state 1 at 2600. Between the readings
    // at 2000 and 3000 the counters may have been cleared, so their difference means nothing.
    environment->env().addSystemStateEvent(2500, 4);
    environment->env().addSystemStateEvent(2600, 1);
    for (uint64_t t : {1000u, 2000u, 3000u}) {
        environment->env().checkAndRecordReset(id, t);
    }
    ASSERT_TRUE(environment->env().checkResetOccurred());
    ASSERT_EQ(metricMetadata(0, {{"INFERRED-STATES", "PC0"}}), 0);
    ASSERT_EQ(cStateMessage({"HW-CPU-CSTATE_PC6_MSR"}, {"POLL"}), 0);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    for (uint64_t t : {1000u, 2000u, 3000u, 4000u}) {
        if (t == 3000) {
            // No metric engine runs here, so the test itself calls reset() ahead of the sample,
            // with the same timestamp the sample carries.
            EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_1, t, metadata), 0);
        }
        auto message = makeMessage(t, 0, 0, 5, {t / 4});
        plugin.process(metadata, &message->record);
    }
    plugin.process(metadata, nullptr);
    plugin.finalizeReports();
    // Of 3000 ticks, 1000 are unknown, 500 in C6 and 1500 active.
    EXPECT_NEAR(percent(kCpuCpStateTestPackageTitle, "Unknown", "CPU/Package_0"), 100.0 / 3, 0.1) << stream.render();
    EXPECT_NEAR(percent(kCpuCpStateTestPackageTitle, "PC6", "CPU/Package_0"), 100.0 / 6, 0.1);
    EXPECT_NEAR(percent(kCpuCpStateTestPackageTitle, "PC0", "CPU/Package_0"), 50.0, 0.1);
}

// Every CPU's sample of a poll has the same kind and timestamp, so the metric engine hands a
// reset over before each of them: each node is still marked once, and only the interval that
// spans the sleep is unknown, on every level alike, besides the time before the first poll
// (the message is read at the polls only: its first reading is a baseline).
TEST_F(CpuCPStatePluginTest, AResetCarriedByEveryCpuOfAPollMarksEachNodeOnce) {
    const id_config_t id{1, 0, 5};
    environment->env().addSystemStateEvent(250000, 4);
    environment->env().addSystemStateEvent(260000, 1);
    for (uint64_t t : {200000u, 300000u}) {
        environment->env().checkAndRecordReset(id, t);
    }
    ASSERT_TRUE(environment->env().checkResetOccurred());
    ASSERT_EQ(metricMetadata(0, {{"INFERRED-STATES", "CC1,PC0"}}), 0);
    ASSERT_EQ(cStateMessage({"HW-CPU-CSTATE_CC0_MSR", "HW-CPU-CSTATE_CC6_MSR", "HW-CPU-CSTATE_PC6_MSR"}, {"POLL"}),
              0);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    for (uint64_t poll = 1; poll <= 5; ++poll) {
        // All four processors share one timestamp in a poll, unlike in pollRunOf. This is what
        // makes the reset arrive four times for the same moment.
        const uint64_t t = 100000 * poll;
        for (uint16_t cpu = 0; cpu < 4; ++cpu) {
            if (poll == 3) {
                // If each of the four calls marked the nodes anew, a node already measured at this
                // timestamp would lose its fresh baseline, and the next interval would become
                // unknown as well.
                EXPECT_EQ(plugin.reset(Plugin::RESET_FROM_STATE_1, t, metadata), 0);
            }
            auto message = makeMessage(t, cpu, 0, 5, {cpu < 2 ? t / 4 : t / 10, t / 2, t / 5});
            plugin.process(metadata, &message->record);
        }
    }
    plugin.process(metadata, nullptr);
    plugin.finalizeReports();
    // Of the 499000 ticks from the begin (1000), the 99000 up to the first poll and the 100000
    // that span the sleep; C6 holds half of each of the three intervals measured.
    const double unknown = 100.0 * (99000 + 100000) / 499000;
    EXPECT_NEAR(percent(kCpuCpStateTestPackageTitle, "Unknown", "CPU/Package_0"), unknown, 0.1) << stream.render();
    for (const char* core : {"CPU/Package_0/Core_0", "CPU/Package_0/Core_1"}) {
        EXPECT_NEAR(percent(kCpuCpStateTestCoreTitle, "Unknown", core), unknown, 0.1) << core;
        EXPECT_NEAR(percent(kCpuCpStateTestCoreTitle, "CC6", core), 100.0 * 150000 / 499000, 0.1) << core;
    }
}

// A sleep at the very start: the first samples are taken within it. The first is the
// baseline all the same (dropping it would leave nothing to measure the sleep from), the
// next one within the sleep is dropped, and the time from the begin up to the first sample
// after the resume is unknown.
TEST_F(CpuCPStatePluginTest, ASleepBeforeTheFirstSampleIsUnknown) {
    const id_config_t id{1, 0, 5};
    // The sleep lasts from 50000 to 250000 and so covers polls 1 and 2; poll 3 at 300000 is the
    // first reading after the resume.
    environment->env().addSystemStateEvent(50000, 4);
    environment->env().addSystemStateEvent(250000, 1);
    for (uint64_t t : {100000u, 200000u, 300000u}) {
        environment->env().checkAndRecordReset(id, t);
    }
    ASSERT_TRUE(environment->env().checkResetOccurred());
    ASSERT_EQ(metricMetadata(0, {{"INFERRED-STATES", "CC1,PC0"}}), 0);
    ASSERT_EQ(cStateMessage({"HW-CPU-CSTATE_CC0_MSR", "HW-CPU-CSTATE_CC6_MSR", "HW-CPU-CSTATE_PC6_MSR"}, {"POLL"}),
              0);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    for (uint64_t poll = 1; poll <= 5; ++poll) {
        const uint64_t t = 100000 * poll;
        for (uint16_t cpu = 0; cpu < 4; ++cpu) {
            if (poll <= 3) {
                // Polls 1 and 2 lie within the sleep and carry the reason for state 4; poll 3
                // follows the return to state 1. The two reasons are handled differently: the
                // first asks for the sample to be dropped, the second for a discontinuity at it.
                const auto reason = poll == 3 ? Plugin::RESET_FROM_STATE_1 : Plugin::RESET_FROM_STATE_4;
                EXPECT_EQ(plugin.reset(reason, t, metadata), 0);
            }
            auto message = makeMessage(t, cpu, 0, 5, {cpu < 2 ? t / 4 : t / 10, t / 2, t / 5});
            plugin.process(metadata, &message->record);
        }
    }
    plugin.process(metadata, nullptr);
    plugin.finalizeReports();
    // Of the 499000 ticks from the begin (1000), the 299000 up to the first sample after the
    // resume; C6 holds half of each of the two intervals measured.
    EXPECT_NEAR(percent(kCpuCpStateTestPackageTitle, "Unknown", "CPU/Package_0"), 100.0 * 299000 / 499000, 0.1)
        << stream.render();
    for (const char* core : {"CPU/Package_0/Core_0", "CPU/Package_0/Core_1"}) {
        EXPECT_NEAR(percent(kCpuCpStateTestCoreTitle, "Unknown", core), 100.0 * 299000 / 499000, 0.1) << core;
        EXPECT_NEAR(percent(kCpuCpStateTestCoreTitle, "CC6", core), 100.0 * 100000 / 499000, 0.1) << core;
    }
}

// A core residency counter that reads all ones in the first sample of every core is one the
// machine lacks: the first interval is measured all the same, the counter's time with the
// inferred state under both names, and each core's states add up to the undamaged run's time.
// A counter that read all ones in one core's first samples only is no missing one: with no
// reading of it up to the second poll, that core's time up to there is not measured (Unknown,
// from the collection's begin, as for any first sample after samples left out), with no delta
// from the all-ones reading; the other core keeps the undamaged run's numbers.
TEST_F(CpuCPStatePluginTest, ACounterReadingAllOnesInTheFirstSamplesIsMissingOrLeavesOnlyItsIntervalOut) {
    struct Case {
        const char* name;
        // Whether the CC7 counter reads all ones in the processor's sample of the poll (1 to 5).
        bool (*unread)(uint16_t cpu, uint64_t poll);
        // The row of the inferred state: CC1, or CC1+CC7 where CC7 is missing.
        const char* inferred;
        // Core_0's first interval is Unknown.
        bool firstIntervalUnknown;
    };
    // The undamaged case has to stay first: its times are stored and the later cases are compared
    // against them. The order of the others does not matter.
    const Case cases[] = {
        {"undamaged", [](uint16_t, uint64_t) { return false; }, "CC1", false},
        {"missing on every processor", [](uint16_t, uint64_t) { return true; }, "CC1+CC7", false},
        // Each core's first sample comes from its first thread: the second threads read it.
        {"all ones in each core's first sample only",
         [](uint16_t cpu, uint64_t poll) { return poll == 1 && cpu % 2 == 0; }, "CC1+CC7", false},
        // The second thread's first sample, read, is the core's baseline: nothing is lost.
        {"all ones in Core_0's first sample only", [](uint16_t cpu, uint64_t poll) { return poll == 1 && cpu == 0; },
         "CC1", false},
        {"all ones in Core_0's samples of the first poll",
         [](uint16_t cpu, uint64_t poll) { return poll == 1 && cpu < 2; }, "CC1", true},
    };
    const char* cores[] = {"CPU/Package_0/Core_0", "CPU/Package_0/Core_1"};
    const std::string msec = " Residency (msec)";
    // The undamaged run's times by core and row.
    std::map<std::string, double> undamaged;
    // One plug-in object serves all cases, so the stream, both logs and, through beginRun, the
    // plug-in's state are cleared for each. A counter judged missing in one case must not stay
    // missing in the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream.clear();
        environment->debug().clear();
        environment->errors().clear();
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        pollRunOf("CC1,PC0",
                  {"HW-CPU-CSTATE_CC0_MSR", "HW-CPU-CSTATE_CC6_MSR", "HW-CPU-CSTATE_CC7_MSR", "HW-CPU-CSTATE_PC6_MSR"},
                  5, [&c](uint16_t cpu, uint64_t poll, uint64_t t) {
                      // C6 and C7 take a larger share after the first interval.
                      const uint64_t c6 = poll == 1 ? t / 8 : t / 2 - 37500;
                      // Unsigned arithmetic needs the guard on the first poll: t / 10 - 20000
                      // would wrap around below 200000. The smallest t of poll 2 is exactly 200000
                      // and gives 0, so processor 0 reads 0 in both polls and 10000 at poll 3.
                      const uint64_t c7 = poll == 1 ? 0 : t / 10 - 20000;
                      return std::vector<uint64_t>{cpu < 2 ? t / 4 : t / 10, c6,
                                                   c.unread(cpu, poll) ? ~uint64_t{0} : c7, t / 5};
                  });
        const pwr::test::RecordedTable& table = stream.table(kCpuCpStateTestCoreTitle);
        const std::string render = stream.render();
        // An all-ones reading is the largest possible value, so the next normal reading would look
        // like a counter running backwards if it were used as a baseline. The absence of that
        // message shows that it was not.
        EXPECT_EQ(logged().find("BACKWARDS"), std::string::npos) << logged();
        for (const char* core : cores) {
            SCOPED_TRACE(core);
            // The comparison is between pointers, which is sound because the loop variable is
            // copied from this same array.
            const bool unknown = c.firstIntervalUnknown && core == cores[0];
            std::map<std::string, double> times;
            double total = 0.0;
            // The state may appear under different names depending on the case, so all possible
            // rows are tried. Those present are stored and added up, which gives the total time
            // the table accounts for.
            for (const char* row : {"CC0", "CC1", "CC1+CC7", "CC6", "CC7", "Unknown"}) {
                const std::string cell = table.cell(row, core + msec);
                // An absent cell and a cell of zero time must stay apart, since later checks count
                // whether a row exists at all; converting the marker to a number would hide the
                // difference.
                if (cell != "<missing>") {
                    times[row] = std::atof(cell.c_str());
                    total += times[row];
                }
            }
            if (std::string(c.name) == "undamaged") {
                for (const auto& [row, time] : times) {
                    undamaged[core + std::string("/") + row] = time;
                }
                undamaged[core] = total;
                continue;
            }
            // The table's Unknown row, where it has one, holds only the time not measured.
            EXPECT_EQ(times["Unknown"] > 0.0, unknown) << render;
            // Whether CC7 keeps its own row or is merged with the inferred state. If merged, its
            // row must be gone, or its time would be shown twice.
            const bool kept = std::string(c.inferred) == "CC1";
            EXPECT_EQ(times.count("CC7"), kept ? 1u : 0u) << render;
            ASSERT_EQ(times.count(c.inferred), 1u) << render;
            if (unknown) {
                // Measured from the second poll's sample on (the undamaged run less its first
                // interval of 99.9 ms), Unknown from the begin (the first poll, 100000) up to it.
                EXPECT_NEAR(times["Unknown"], 100.0, 0.01) << render;
                // The core's two threads sample at 100000 and 100100, and the next reading is at
                // 200000. The undamaged run's first full interval is therefore 99900 ticks, or
                // 99.9 ms, while the unknown time starts at 100000 and lasts 100 ms.
                EXPECT_NEAR(total - times["Unknown"], undamaged[core] - 99.9, 0.01) << render;
                continue;
            }
            // Every core covers the undamaged run's time, the first interval included.
            EXPECT_NEAR(total, undamaged[core], 0.01) << render;
            const std::string ref = core + std::string("/");
            EXPECT_NEAR(times["CC0"], undamaged[ref + "CC0"], 0.01) << render;
            EXPECT_NEAR(times["CC6"], undamaged[ref + "CC6"], 0.01) << render;
            // For a missing counter its time cannot be told from the inferred state, so the joint
            // row must hold the sum of both undamaged rows: nothing is lost, it is only less
            // finely divided.
            EXPECT_NEAR(times[c.inferred], undamaged[ref + "CC1"] + (kept ? 0.0 : undamaged[ref + "CC7"]), 0.01)
                << render;
            if (kept) {
                EXPECT_NEAR(times["CC7"], undamaged[ref + "CC7"], 0.01) << render;
            }
        }
        // The error line belongs to a counter that is missing on all cores. In the cases where
        // another thread or core read it, printing the line would be wrong.
        const bool missing = std::string(c.inferred) != "CC1";
        EXPECT_EQ(environment->errors().text().find("it gave no reading on any Core from the start") != std::string::npos,
                  missing)
            << environment->errors().text();
    }
}

// A tracepoint trigger selects the traced metrics, which publish transitions as points, in place
// of the polled residencies. Wakeup and abort metrics are created with them, even though no wakeup
// message was announced.
TEST_F(CpuCPStatePluginTest, TracedRunPublishesTransitionsOfEveryLevel) {
    ASSERT_EQ(metricMetadata(0, {{"INFERRED-STATES", "CC1,PC0"}}), 0);
    ASSERT_EQ(cStateMessage({"HW-CPU-CSTATE_CC0_MSR", "HW-CPU-CSTATE_CC6_MSR", "HW-CPU-CSTATE_PC6_MSR"},
                            {"TRACEPOINT"}),
              0);
    ASSERT_TRUE(CPUCPStateConfig::instance().traced);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    const CPUCPStateConfig& config = CPUCPStateConfig::instance();
    ASSERT_NE(config.tracedCStateMetrics[pwr::TOP_NODE_PACKAGE], nullptr);
    ASSERT_NE(config.tracedCStateMetrics[pwr::TOP_NODE_CORE], nullptr);
    EXPECT_NE(config.wakeupMetric, nullptr);
    EXPECT_NE(config.abortMetric, nullptr);
    for (uint64_t poll = 1; poll <= 4; ++poll) {
        for (uint16_t cpu = 0; cpu < 4; ++cpu) {
            const uint64_t t = 100000 * poll + 100 * cpu;
            auto message = makeMessage(t, cpu, 0, 5, {t / 4, t / 2, t / 5});
            plugin.process(metadata, &message->record);
        }
    }
    plugin.process(metadata, nullptr);
    plugin.finalizeReports();
    // Points must have arrived on both levels: the package's state is worked out from its
    // processors' samples just as the core's is.
    EXPECT_FALSE(config.tracedCStateMetrics[pwr::TOP_NODE_PACKAGE]->isEmpty());
    EXPECT_FALSE(config.tracedCStateMetrics[pwr::TOP_NODE_CORE]->isEmpty());
    bool packageTable = false;
    for (const std::string& title : stream.titles()) {
        // Matched by its beginning, so the check does not depend on the rest of the traced table's
        // title.
        packageTable = packageTable || title.rfind("Package C-State Summary", 0) == 0;
    }
    EXPECT_TRUE(packageTable) << stream.render();
    EXPECT_EQ(logged().find("couldn't set"), std::string::npos) << logged();
}

// Fills the shared config by hand and calls just the final step, so the arithmetic of the summary
// is tested without samples. The interval is 2000 - 1000 = 1000 ticks, while states 0, 1 and 6
// claim 600 + 300 + 300 = 1200.
TEST_F(CpuCPStatePluginTest, SnapshotResidenciesAreCappedAtTheirInterval) {
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    // The list is indexed by topology level, so it needs an entry for each level before the core's
    // can be assigned.
    config.polledCStateMetrics.assign(pwr::kNumTopNodeTypes, nullptr);
    config.polledCStateMetrics[pwr::TOP_NODE_CORE] =
        new pwr::Metric("Core C-State", pwr::Metric::SampledResidency, "CORE-SAMPLED-HW-CPU-CSTATE-RESIDENCY",
                        "HW-CPU-CSTATE", metadata, pwr::Quantity::time());
    config.cStateDescriptors[pwr::TOP_NODE_CORE] = {
        {0, descriptor("CC0")}, {1, descriptor("CC1")}, {6, descriptor("CC6")}};
    const pwr::TNode* core = node(pwr::TOP_NODE_CORE, 0);
    SnapshotSummary& summary = config.snapshotSummaries[pwr::TOP_NODE_CORE][core->getUniqueID()];
    summary.entity = pwr::EntityHandle::getCPUEntityHandle(core);
    summary.firstTSC = 1000;
    summary.lastTSC = 2000;
    // The time is given out in order of state: 600 and 300 leave 100, so C6 gets 100 of its 300
    // and shows 10 percent. State 7 has no descriptor; it is reported and its 50 ticks do not
    // enter the total of 1200 in the message.
    summary.residency = {{0, 600}, {1, 300}, {6, 300}, {7, 50}};
    plugin.finalizeCStateMetrics();
    const std::string entity = "CPU/Package_0/Core_0";
    EXPECT_NEAR(percent(kCpuCpStateTestCoreTitle, "CC0", entity), 60.0, 0.01) << stream.render();
    EXPECT_NEAR(percent(kCpuCpStateTestCoreTitle, "CC1", entity), 30.0, 0.01);
    EXPECT_NEAR(percent(kCpuCpStateTestCoreTitle, "CC6", entity), 10.0, 0.01);
    EXPECT_NE(logged().find("WARNING: Total residency (1200) for " + summary.entity->getName() +
                            " is GREATER than the TSC delta (1000); capping residency for state 6!"),
              std::string::npos)
        << logged();
    EXPECT_NE(logged().find("couldn't find a valid descriptor for idle state 7!"), std::string::npos);
}

TEST_F(CpuCPStatePluginTest, LevelListsNameTheirStatesAndNotes) {
    // Die states without die nodes become the package's; PC2 and PC3 carry their notes.
    ASSERT_EQ(cStateMessage({"X_DC2_MSR", "X_DC3_MSR", "X_CC6_MSR"}, {"POLL"}), 0);
    ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    const CPUCPStateConfig& config = CPUCPStateConfig::instance();
    std::map<int, std::string> package;
    for (const auto& [state, descriptor] : config.cStateDescriptors.at(pwr::TOP_NODE_PACKAGE)) {
        package[state] = descriptor->getName();
    }
    EXPECT_EQ(package, (std::map<int, std::string>{{2, "PC2"}, {3, "PC3"}}));
    // The die level must have no entry at all and not just an empty one, since reports may go by
    // the levels that are present.
    EXPECT_EQ(config.cStateDescriptors.count(pwr::TOP_NODE_DIE), 0u);
    const pwr::Metric* metric = config.polledCStateMetrics[pwr::TOP_NODE_PACKAGE];
    ASSERT_NE(metric, nullptr);
    std::vector<std::string> notes;
    ASSERT_NE(metric->getTextInfo(), nullptr);
    metric->getTextInfo()->getPreTableNotes(notes);
    ASSERT_EQ(notes.size(), 1u);
    // Both notes share one text, so their positions are compared to check that the lower state
    // comes first.
    const std::size_t pc2 = notes.front().find("Note: PC2 is non-architectural state");
    const std::size_t pc3 = notes.front().find("Note: PC3 is non-architectural state");
    EXPECT_NE(pc2, std::string::npos);
    EXPECT_NE(pc3, std::string::npos);
    EXPECT_LT(pc2, pc3);
    // Core C0 and C1 have no counter: the combined name only appears for an inferred C0.
    std::map<int, std::string> core;
    for (const auto& [state, descriptor] : config.cStateDescriptors.at(pwr::TOP_NODE_CORE)) {
        core[state] = descriptor->getName();
    }
    EXPECT_EQ(core, (std::map<int, std::string>{{6, "CC6"}}));
}

}  // namespace

namespace {

// A driver message of int32 values, or of raw bytes.
std::unique_ptr<pwr::test::OwnedMessage> intMessage(uint64_t tsc, uint16_t cpu, uint8_t metricId,
                                                    uint8_t msgId, const std::vector<int32_t>& values) {
    // Starts from an empty message and fills the bytes itself, because makeMessage writes 64-bit
    // counters while these events carry 32-bit integers.
    auto message = makeMessage(tsc, cpu, metricId, msgId, {});
    message->bytes.resize(values.size() * sizeof(int32_t));
    if (!values.empty()) {
        // Copying is skipped for an empty list, whose data pointer may be null; memcpy requires
        // valid pointers even for a length of zero.
        std::memcpy(message->bytes.data(), values.data(), message->bytes.size());
    }
    message->record.payload_len = static_cast<uint16_t>(message->bytes.size());
    // The pointer is taken after the resize, which may have moved the buffer. An event without
    // values gets a null payload and length 0, as the IPI and work queue wakeups use.
    message->record.payload = message->bytes.empty() ? nullptr : message->bytes.data();
    return message;
}

// A file payload of (path, content) pairs.
std::unique_ptr<pwr::test::OwnedMessage> fileMessage(
    uint64_t tsc, uint16_t cpu, uint8_t msgId,
    const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto message = makeMessage(tsc, cpu, 0, msgId, {});
    std::vector<uint8_t>& bytes = message->bytes;
    // Writes a 16-bit number with the low byte first. Values above 65535 would lose their upper
    // bits, so the texts of a test must stay shorter than that.
    const auto put16 = [&bytes](std::size_t n) {
        bytes.push_back(static_cast<uint8_t>(n & 0xFF));
        bytes.push_back(static_cast<uint8_t>(n >> 8));
    };
    const auto putText = [&](const std::string& text) {
        // The length counts the terminating zero: "/a" is written as 3, 0, '/', 'a', 0. The reader
        // can thus step over a text by its length and still treat it as a C string.
        put16(text.size() + 1);
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
    };
    put16(pairs.size());
    for (const auto& [path, content] : pairs) {
        putText(path);
        putText(content);
    }
    message->record.payload_len = static_cast<uint16_t>(bytes.size());
    // Set last, since each append above may move the buffer and leave an earlier pointer dangling.
    message->record.payload = bytes.data();
    return message;
}

// Sets up a traced run with one message for each kind of wakeup and process event, on top of the
// fixture's topology. Tests then send events and samples in time order and read back which cause
// was published for each idle period.
class TracedWakeupTest : public CpuCPStatePluginTest {
  protected:
    // Message ids, unique within these tests. 5 is left out because cStateMessage uses it, and the
    // last id is never announced, so an event that carries it has no known kind.
    enum : uint8_t {
        kIrq = 1,
        kTimer = 2,
        kSched = 3,
        kFork = 4,
        kProcNames = 6,
        kIrqNames = 7,
        kIpi = 8,
        kWorkQueue = 9,
        kExit = 10,
        kUnregistered = 11
    };

    void SetUp() override {
        CpuCPStatePluginTest::SetUp();
        // The message about multiple wakeups is a debug line and would not be logged at a lower
        // level.
        environment->env().setVerbosity(PW_LOG_LEVEL_DEBUG);
        ASSERT_EQ(metricMetadata(0, {{"INFERRED-STATES", "CC1,PC0"}}), 0);
        ASSERT_EQ(cStateMessage({"HW-CPU-CSTATE_CC0_MSR", "HW-CPU-CSTATE_CC6_MSR"}, {"TRACEPOINT"}), 0);
        ASSERT_EQ(
            plugin.processMetadata(messageMetadata(2, kIrq, {"IRQ"}, {"TRACEPOINT"}, "WAKEUP_IRQ").get()), 0);
        ASSERT_EQ(
            plugin.processMetadata(messageMetadata(2, kTimer, {"TIMER"}, {"TRACEPOINT"}, "WAKEUP_T").get()),
            0);
        ASSERT_EQ(
            plugin.processMetadata(messageMetadata(2, kSched, {"SCHED"}, {"TRACEPOINT"}, "WAKEUP_S").get()),
            0);
        ASSERT_EQ(
            plugin.processMetadata(messageMetadata(2, kFork, {"PROCESS_FORK"}, {"TRACEPOINT"}, "F").get()),
            0);
        ASSERT_EQ(plugin.processMetadata(messageMetadata(2, kIpi, {"IPI"}, {"TRACEPOINT"}, "WAKEUP_I").get()),
                  0);
        ASSERT_EQ(
            plugin.processMetadata(messageMetadata(2, kWorkQueue, {"WORKQUEUE"}, {"TRACEPOINT"}, "W").get()),
            0);
        ASSERT_EQ(
            plugin.processMetadata(messageMetadata(2, kExit, {"PROCESS_EXIT"}, {"TRACEPOINT"}, "E").get()),
            0);
        // The two name messages belong to metric 0 and not to the wakeup metric 2. fileMessage
        // builds its records with metric 0 for the same reason.
        ASSERT_EQ(
            plugin.processMetadata(messageMetadata(0, kProcNames, {"FILE"}, {"BEGIN"}, "PROC-NAMES").get()),
            0);
        ASSERT_EQ(
            plugin.processMetadata(messageMetadata(0, kIrqNames, {"FILE"}, {"BEGIN"}, "IRQ-NAMES").get()), 0);
        ASSERT_TRUE(CPUCPStateConfig::instance().traced);
        // Comes after all descriptions, since the metrics and descriptors are created from the
        // messages known at this point.
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    }
    // Takes ownership, so the payload is freed once the call is over. Whatever the plug-in needs
    // later, such as a process name, it must have copied by then.
    void send(std::unique_ptr<pwr::test::OwnedMessage> message) {
        plugin.process(metadata, &message->record);
    }
    // A C-state sample on the first thread of the core: CC0 and CC6 counter values.
    void sample(uint64_t t, uint16_t cpu, uint64_t cc0, uint64_t cc6) {
        send(makeMessage(t, cpu, 0, 5, {cc0, cc6}));
    }
    // The wakeup points of the run: "entity/descriptor=value@duration".
    std::vector<std::string> wakeups() const {
        std::vector<std::string> out;
        // All metrics share the stream's list of points, so they are filtered by the id of the
        // wakeup metric. The timestamp put in front tells apart two periods with the same cause.
        for (const pwr::test::RecordedPoint& point : stream.points) {
            if (point.metricId == CPUCPStateConfig::instance().wakeupMetric->getId()) {
                for (const std::string& element : point.elements) {
                    out.push_back(std::to_string(point.timestamp) + ":" + element);
                }
            }
        }
        return out;
    }
};

// One point is published per idle period. The interrupts at 10300 and 10400 fall into the same
// period, so they give a single point and a log line for the second. The period without an event
// is published as unknown, and one whose interrupt has no name still counts as an interrupt.
TEST_F(TracedWakeupTest, FirstWakeupAfterIdleIsAttributedAndUnknownOtherwise) {
    const std::string listing = "CPU0 CPU1 CPU2 CPU3\n  9:  1 2 3 4  IO-APIC   9-fasteoi   acpi\n";
    send(fileMessage(1000, 0, kIrqNames, {{"/proc/interrupts", listing}}));
    // Core 0 (CPU 0): 1000 ticks per interval, 600 of them in CC6.
    sample(10000, 0, 100000, 100000);
    send(intMessage(10300, 0, 2, kIrq, {9}));
    send(intMessage(10400, 0, 2, kIrq, {11}));  // a second wakeup before the next sample
    sample(11000, 0, 100400, 100600);
    sample(12000, 0, 100800, 101200);           // no wakeup event: unknown
    send(intMessage(12300, 0, 2, kIrq, {42}));  // not in the listing
    sample(13000, 0, 101200, 101800);
    plugin.process(metadata, nullptr);
    plugin.finalizeReports();
    const std::vector<std::string> points = wakeups();
    ASSERT_EQ(points.size(), 3u) << logged();
    EXPECT_NE(points[0].find("IRQ"), std::string::npos) << points[0];
    EXPECT_NE(points[1].find("UNKNOWN"), std::string::npos) << points[1];
    EXPECT_NE(points[2].find("IRQ"), std::string::npos) << points[2];
    EXPECT_NE(logged().find("DEBUG: Multiple wakeups seen for"), std::string::npos) << logged();
    EXPECT_NE(logged().find("Last wakeup type = IRQ, Current wakeup msg ID = 1"), std::string::npos);
    EXPECT_NE(logged().find("WARNING: Wakeup caused by unknown IRQ number 42!"), std::string::npos);
    EXPECT_EQ(logged().find("WARNING: Wakeup caused by unknown IRQ number 9!"), std::string::npos);
}

// The header has two processor columns, so two counts are skipped after the number, then one field
// for the interrupt controller; the rest is joined by single spaces with commas dropped. "1-edge,
// xhci_hcd" thus becomes "1-edge xhci_hcd".
TEST_F(TracedWakeupTest, InterruptListingRowsGiveNamesUnderTheirNumbers) {
    struct Case {
        std::string row;
        int irq;  // -1: nothing stored
        std::string name;
        bool invalidLine;
    };
    const std::vector<Case> cases = {
        {"9:   12   34   IO-APIC   acpi timer", 9, "acpi timer", false},
        {"16:  1 2 PCI-MSI 1-edge, xhci_hcd", 16, "1-edge xhci_hcd", false},
        {"NMI:  1 2 Non-maskable interrupts", -1, "", false},
        {"NMI:  1", -1, "", true},
    };
    for (const Case& c : cases) {
        // Names pile up in the shared config, so without clearing it a row that stores nothing
        // would still find the names of the row before.
        CPUCPStateConfig::instance().irqNames.clear();
        environment->debug().clear();
        EXPECT_EQ(parseInterruptsFile("           CPU0       CPU1\n" + c.row + "\n"), 0) << c.row;
        const auto& names = CPUCPStateConfig::instance().irqNames;
        if (c.irq >= 0) {
            ASSERT_EQ(names.count(c.irq), 1u) << c.row;
            EXPECT_EQ(names.at(c.irq), c.name);
        } else {
            EXPECT_TRUE(names.empty()) << c.row;
        }
        // A row with a word in place of a number is passed over quietly if it has its counts, but
        // "NMI:  1" has one count for two processors and is reported as invalid.
        EXPECT_EQ(logged().find("Invalid line " + c.row) != std::string::npos, c.invalidLine) << logged();
    }
    // The header fixes the number of count columns, so a header with a foreign token or with no
    // processor at all makes the whole listing unusable.
    EXPECT_EQ(parseInterruptsFile("CPU0 9: x\n"), -1);
    EXPECT_NE(environment->errors().text().find("Invalid token 9: found in header line"), std::string::npos);
    EXPECT_EQ(parseInterruptsFile("\n"), -1);
}

TEST_F(TracedWakeupTest, NamePayloadsRegisterProcessesAndRefuseTwoIrqListings) {
    // A listing for interrupts is expected as exactly one pair; with two there is no telling which
    // to use, so neither is read.
    send(fileMessage(1000, 0, kIrqNames, {{"/a", "CPU0\n"}, {"/b", "CPU0\n"}}));
    EXPECT_NE(logged().find(
                  "WARNING: invalid number (2) of path <-> value pairs found while parsing IRQ mappings!"),
              std::string::npos)
        << logged();
    // The path supplies the ids: process 1234 and thread 1240 both get the name in the content.
    // The second path has no task part, so no thread id can be taken from it and it is logged and
    // skipped.
    send(fileMessage(1000, 0, kProcNames, {{"/proc/1234/task/1240/comm", "worker"}, {"/77/comm", "short"}}));
    EXPECT_EQ(pwr::Process::get(1234)->getName(), "worker");
    EXPECT_EQ(pwr::Thread::get(1240)->getName(), "worker");
    // No payload names process 0; the plug-in registers it and its thread itself, so idle time has
    // an owner.
    EXPECT_EQ(pwr::Process::get(0)->getName(), "swapper");
    EXPECT_EQ(pwr::Thread::get(0)->getName(), "swapper");
    EXPECT_NE(logged().find("name path /77/comm holds no process and thread id"), std::string::npos);
}

TEST_F(TracedWakeupTest, TimerAndSchedulerWakeupsNameTheirCause) {
    send(fileMessage(1000, 0, kProcNames, {{"/proc/1234/task/1240/comm", "worker"}}));
    sample(10000, 0, 100000, 100000);
    sample(10000, 2, 100000, 100000);
    send(intMessage(10300, 0, 2, kTimer, {1234, 1240}));
    // Recorded on CPU 0, naming CPU 2: it reaches core 1.
    send(intMessage(10300, 0, 2, kSched, {0, 2}));
    sample(11000, 0, 100400, 100600);
    sample(11000, 2, 100400, 100600);
    // A fork whose name has no terminating zero in the payload.
    auto fork = intMessage(11100, 0, 2, kFork, {555, 556});
    fork->bytes.insert(fork->bytes.end(), {'a', 'b', 'c'});
    // Appending may move the bytes, so the pointer and the length are set again. Without a
    // terminating zero the length is the only end of the name: 11 bytes less two ids of 4 leave
    // "abc".
    fork->record.payload = fork->bytes.data();
    fork->record.payload_len = static_cast<uint16_t>(fork->bytes.size());
    send(std::move(fork));
    // One id is 4 bytes and a fork needs two, so the event is refused before the second is read.
    send(intMessage(11200, 0, 2, kFork, {555}));  // too short
    plugin.process(metadata, nullptr);
    plugin.finalizeReports();
    const std::vector<std::string> points = wakeups();
    ASSERT_EQ(points.size(), 2u) << logged();
    EXPECT_NE(points[0].find("Core_0/-=TIMER"), std::string::npos) << points[0];
    EXPECT_NE(points[1].find("Core_1/-=SCHEDULER"), std::string::npos) << points[1];
    EXPECT_EQ(pwr::Process::get(555)->getName(), "abc");
    EXPECT_NE(logged().find("process fork event at tsc = 11200 is too short (4 bytes)"), std::string::npos);
}

// Wakeups with an empty payload are told apart by their message id alone. The unregistered id 11
// is logged with its time and core, and its idle period is published as unknown instead of being
// left out.
TEST_F(TracedWakeupTest, InterProcessorWorkQueueAndUnregisteredWakeupsArePublishedByKind) {
    sample(10000, 0, 100000, 100000);
    send(intMessage(10300, 0, 2, kIpi, {}));
    sample(11000, 0, 100400, 100600);
    send(intMessage(11300, 0, 2, kWorkQueue, {}));
    sample(12000, 0, 100800, 101200);
    send(intMessage(12300, 0, 2, kUnregistered, {1}));
    sample(13000, 0, 101200, 101800);
    // The same cause again reuses its published descriptor.
    send(intMessage(13300, 0, 2, kIpi, {}));
    sample(14000, 0, 101600, 102400);
    plugin.process(metadata, nullptr);
    plugin.finalizeReports();
    const std::vector<std::string> points = wakeups();
    ASSERT_EQ(points.size(), 4u) << logged();
    EXPECT_NE(points[0].find("Core_0/-=IPI"), std::string::npos) << points[0];
    EXPECT_NE(points[1].find("Core_0/-=WORKQUEUE"), std::string::npos) << points[1];
    EXPECT_NE(points[2].find("Core_0/-=UNKNOWN"), std::string::npos) << points[2];
    EXPECT_NE(points[3].find("Core_0/-=IPI"), std::string::npos) << points[3];
    EXPECT_NE(logged().find("WARNING: Unknown wakeup type 11 at tsc = 12300 on Core 0"), std::string::npos)
        << logged();
}

TEST_F(TracedWakeupTest, ProcessExitEndsTheThread) {
    auto fork = intMessage(11100, 0, 2, kFork, {555, 556});
    fork->bytes.insert(fork->bytes.end(), {'j', 'o', 'b', 0});
    fork->record.payload = fork->bytes.data();
    fork->record.payload_len = static_cast<uint16_t>(fork->bytes.size());
    send(std::move(fork));
    // An end time of 0 means that the thread is still running. The exit event sets it to its own
    // timestamp.
    EXPECT_EQ(pwr::Thread::get(556)->getEndTime(), 0u);
    send(intMessage(11900, 0, 2, kExit, {555, 556}));
    EXPECT_EQ(pwr::Thread::get(556)->getEndTime(), 11900u) << logged();
    EXPECT_EQ(pwr::Process::get(555)->getName(), "job");
}

// Two cores of one thread each: their samples carry the abort flag.
class TracedSingleThreadTest : public pwr::test::MetricTest {
  protected:
    // Builds its own small topology in place of the shared fixture's: processor n is core n in
    // package 0, with -1 for no die. The topology is initialised after the nodes are added, as the
    // entity names such as CPU/Package_0/Core_1 are derived from it.
    void SetUp() override {
        MetricTest::SetUp();
        environment->env().setDefaultClockToTSCRatio(1.0f, 1.0f);
        environment->env().setWriterStream(rows.stream());
        CPUCPStateConfig::instance().reset();
        for (int cpu = 0; cpu < 2; ++cpu) {
            metadata.cpuTopology.addNode(cpu, cpu, -1, 0);
        }
        // At 1 MHz a tick is a microsecond, so 1000 ticks are 1 ms. With the clock ratios of 1
        // above, the tick counts of the samples can be compared directly with the times in the
        // tables.
        metadata.pvaClockFreqMHz = 1.0f;
        metadata.startTSC = 10000;
        metadata.appVersion = 0x07EA0100;
        pwr::DataHandleProvider::initTopology(metadata);
        plugin.setSID(1);
    }
    void TearDown() override {
        // The config and the map of processor entities outlive the test, so both are emptied; a
        // following test with another topology would otherwise find the entities of this one.
        CPUCPStateConfig::instance().reset();
        pwr::resetCPUEntityMap();
        MetricTest::TearDown();
    }
    void sample(uint64_t t, uint16_t cpu, uint64_t cc0, uint64_t cc6) {
        auto message = makeMessage(t, cpu, 0, 5, {cc0, cc6});
        plugin.process(metadata, &message->record);
    }

    // Announces a traced run to `run`: CC1 inferred, the C-state message (CC0, CC6) under
    // `messageId`, and a wakeup message of metric 2 under `wakeupId` when a kind is given;
    // then the reports.
    void announceTraced(CPUCPState& run, uint32_t messageId, uint32_t wakeupId = 0,
                        const char* wakeupKind = nullptr, const char* wakeupName = nullptr) {
        // The plug-in is a parameter because the reset test uses a new one per case. Callers wrap
        // the call in ASSERT_NO_FATAL_FAILURE, without which a failed assertion in here would not
        // stop them.
        pwr::MetricMetadata record(1, 0);
        record.addValue("INFERRED-STATES", "CC1");
        ASSERT_EQ(run.processMetadata(&record), 0);
        ASSERT_EQ(run.processMetadata(messageMetadata(0, messageId,
                                                      {"HW-CPU-CSTATE_CC0_MSR", "HW-CPU-CSTATE_CC6_MSR"},
                                                      {"TRACEPOINT"})
                                          .get()),
                  0);
        if (wakeupKind != nullptr) {
            ASSERT_EQ(run.processMetadata(
                          messageMetadata(2, wakeupId, {wakeupKind}, {"TRACEPOINT"}, wakeupName).get()),
                      0);
        }
        ASSERT_EQ(run.initReports(rows.stream(), metadata), 0);
    }

    StaticRowsStream rows;
    CPUCPState plugin;
};

// Each period gives core 0 350 active and 600 idle ticks, core 1 150 and 800; the 50 left over in
// each are CC1. The sample at 12001 shows one more active tick and no idle time since 12000: the
// core was asked to sleep but did not, which is an abort.
TEST_F(TracedSingleThreadTest, AbortsArePublishedAndConcurrencyFollowsTheIdlePeriods) {
    ASSERT_NO_FATAL_FAILURE(announceTraced(plugin, 5));
    // Every 1000 ticks: core 0 idle for 600, core 1 for 800, the rest active less 50 (CC1).
    for (uint64_t n = 0; n <= 4; ++n) {
        const uint64_t t = 10000 + 1000 * n;
        sample(t, 0, 100000 + 350 * n, 100000 + 600 * n);
        sample(t, 1, 100000 + 150 * n, 100000 + 800 * n);
        if (n == 2) {
            sample(t + 1, 1, 100000 + 150 * n + 1, 100000 + 800 * n);  // no idle time: an abort
        }
    }
    plugin.process(metadata, nullptr);
    plugin.finalizeReports();
    // The id falls back to 0 if the metric is absent, so the test then fails on the number of
    // aborts instead of dereferencing null.
    const uint32_t abortId = CPUCPStateConfig::instance().abortMetric != nullptr
                                 ? CPUCPStateConfig::instance().abortMetric->getId()
                                 : 0;
    std::vector<std::string> aborts;
    for (const pwr::test::RecordedPoint& point : rows.points) {
        if (point.metricId == abortId) {
            for (const std::string& element : point.elements) {
                aborts.push_back(std::to_string(point.timestamp) + ":" + element);
            }
        }
    }
    ASSERT_EQ(aborts.size(), 1u) << logged();
    EXPECT_EQ(aborts[0].rfind("12001:CPU/Package_0/Core_1/", 0), 0u) << aborts[0];
    EXPECT_NE(aborts[0].find("ABORT"), std::string::npos) << aborts[0];
    // Both idle for 600 ticks of each of the four periods (less the aborted tick), one
    // core active for 200 (and the aborted tick).
    EXPECT_EQ(rows.cell("CPU Core Concurrency", "0", 2), "2.40") << logged();
    EXPECT_EQ(rows.cell("CPU Core Concurrency", "1", 2), "0.80");
    EXPECT_EQ(rows.cell("CPU Core Concurrency", "2", 0), "2");
}

TEST_F(TracedSingleThreadTest, SamplesSharingTheSchedulerWakeupIdStayOnTheirCpu) {
    // The C-state message has the same id as the scheduler wakeup of metric 2: only the
    // wakeup names another CPU.
    ASSERT_NO_FATAL_FAILURE(announceTraced(plugin, 3, 3, "SCHED", "WAKEUP_S"));
    for (uint64_t n = 0; n <= 2; ++n) {
        const uint64_t t = 10000 + 1000 * n;
        // Read as a scheduler event, this payload's second 32-bit value would be the upper half of
        // the first counter, which is 0 on a little-endian machine. The sample would move to
        // processor 0, and the abort below would be reported on Core_0.
        auto message = makeMessage(t, 1, 0, 3, {100000 + 150 * n, 100000 + 800 * n});
        plugin.process(metadata, &message->record);
    }
    auto aborted = makeMessage(12001, 1, 0, 3, {100000 + 150 * 2 + 1, 100000 + 800 * 2});
    plugin.process(metadata, &aborted->record);
    plugin.process(metadata, nullptr);
    plugin.finalizeReports();
    const uint32_t abortId = CPUCPStateConfig::instance().abortMetric->getId();
    std::vector<std::string> aborts;
    for (const pwr::test::RecordedPoint& point : rows.points) {
        if (point.metricId == abortId) {
            aborts.insert(aborts.end(), point.elements.begin(), point.elements.end());
        }
    }
    ASSERT_EQ(aborts.size(), 1u) << logged();
    EXPECT_EQ(aborts[0].rfind("CPU/Package_0/Core_1/", 0), 0u) << aborts[0];
}

// Core 0 idle in CC6 for 600 of its first 1000 ticks, then a sample whose counters did not
// move: the whole interval goes to the inferred CC1 and reaches the sample's timestamp.
TEST_F(TracedSingleThreadTest, SharesReachingTheSampleEndExactlyAtIt) {
    ASSERT_NO_FATAL_FAILURE(announceTraced(plugin, 5));
    environment->env().setVerbosity(PW_LOG_LEVEL_DEBUG);
    // The three samples add 350 active and 600 idle ticks in the first interval and nothing in the
    // second, where the counters account for no time at all.
    sample(10000, 0, 100000, 100000);
    sample(11000, 0, 100350, 100600);
    sample(12000, 0, 100350, 100600);
    plugin.process(metadata, nullptr);
    const uint32_t coreId = CPUCPStateConfig::instance().tracedCStateMetrics.at(pwr::TOP_NODE_CORE)->getId();
    const uint32_t wakeupId = CPUCPStateConfig::instance().wakeupMetric->getId();
    std::vector<std::string> core;
    std::vector<std::string> wakeups;
    for (const pwr::test::RecordedPoint& point : rows.points) {
        for (const std::string& element : point.elements) {
            const std::string text = std::to_string(point.timestamp) + ":" + element;
            if (point.metricId == coreId) {
                core.push_back(text);
            } else if (point.metricId == wakeupId) {
                wakeups.push_back(text);
            }
        }
    }
    // Idle comes first: 10000 + 600 gives the CC6 point at 10600. The remaining 400 ticks, 350
    // active and 50 in neither counter, are one CC0 point at 11000. With no counter movement the
    // next 1000 ticks belong to CC1.
    const std::vector<std::string> expectedCore = {"10600:CPU/Package_0/Core_0/-=CC6@600",
                                                   "11000:CPU/Package_0/Core_0/-=CC0@400",
                                                   "12000:CPU/Package_0/Core_0/-=CC1@1000"};
    EXPECT_EQ(core, expectedCore) << logged();
    // The second wakeup's duration runs from the previous wakeup and not from the sample: 12000 -
    // 10600 = 1400.
    const std::vector<std::string> expectedWakeups = {"10600:CPU/Package_0/Core_0/-=UNKNOWN@600",
                                                      "12000:CPU/Package_0/Core_0/-=UNKNOWN@1400"};
    EXPECT_EQ(wakeups, expectedWakeups);
    EXPECT_NE(logged().find("WARNING: Possible overcounting of C-state MSRs detected at TSC 12000"),
              std::string::npos);
    // The idle total lost its last tick (the attribution's idle), the points did not.
    EXPECT_NE(logged().find("DEBUG: OK, set time since last = 0 at TSC = 12000"), std::string::npos);
    // Called after the checks; the points they need were written by the time the null record was
    // processed.
    plugin.finalizeReports();
}

// Wakeup causes name their interrupt, or "unknown" for one the listing does not name.
TEST_F(TracedSingleThreadTest, InterruptWakeupsCarryTheirNumberAndName) {
    ASSERT_NO_FATAL_FAILURE(announceTraced(plugin, 5, 1, "IRQ", "WAKEUP_IRQ"));
    ASSERT_EQ(parseInterruptsFile("CPU0 CPU1\n  9:  1 2  IO-APIC  9-fasteoi   acpi\n"), 0);
    // Sends a wakeup of metric 2, message 1 on processor 0, matching the announcement above. The
    // message lives until the lambda returns, which is after process() has used it.
    const auto irq = [&](uint64_t t, int32_t number) {
        auto wakeup = makeMessage(t, 0, 2, 1, {});
        wakeup->bytes.resize(sizeof(number));
        std::memcpy(wakeup->bytes.data(), &number, sizeof(number));
        wakeup->record.payload = wakeup->bytes.data();
        wakeup->record.payload_len = sizeof(number);
        plugin.process(metadata, &wakeup->record);
    };
    sample(10000, 0, 100000, 100000);
    irq(10300, 9);
    sample(11000, 0, 100350, 100600);
    irq(11300, 42);
    sample(12000, 0, 100700, 101200);
    plugin.process(metadata, nullptr);
    plugin.finalizeReports();
    // The points are placed 600 ticks after each sample, where the idle time ends, and not at
    // 10300 or 11300, where the interrupts were recorded. The listing's run of spaces before
    // "acpi" has become one.
    const std::vector<std::string> expected = {"10600:IRQ(IRQ=9,Name=9-fasteoi acpi)",
                                               "11600:IRQ(IRQ=42,Name=unknown)"};
    EXPECT_EQ(rows.describedValues, expected) << logged();
}

// Resets before a C-state sample or a wakeup event of core 0. Every 1000 ticks core 0 is idle
// in CC6 for 600, core 1 for 800; an interrupt wakes core 0 300 ticks after each sample but
// the last.
TEST_F(TracedSingleThreadTest, ResetsMarkADiscontinuityOrDropTheirMessage) {
    // One reset and the traced output expected of it. Reason 5 is used by this test alone to mean
    // that reset() is not called; the others are passed on as they are.
    struct Case {
        const char* name;
        bool beforeSample;  // else before the wakeup of period 1
        uint8_t reason;
        std::vector<std::string> core0;  // traced points of core 0: "timestamp:state"
        std::vector<std::string> wakeups;
        std::vector<std::string> concurrency;  // rows "k|%|ms"
    };
    // With no reset, three periods give 3 * 600 ticks with both cores idle, 3 * 200 with one
    // active and 3 * 200 with two: 1.80, 0.60 and 0.60 ms of 3 ms.
    const std::vector<std::string> plainConcurrency = {"0|60.00|1.80", "1|20.00|0.60", "2|20.00|0.60"};
    const std::vector<Case> cases = {
        {"no reset",
         true,
         5,
         {"10600:CC6", "11000:CC0", "11600:CC6", "12000:CC0", "12600:CC6", "13000:CC0"},
         {"10600:IRQ", "11600:IRQ", "12600:IRQ"},
         plainConcurrency},
        // A discontinuity: the interval up to the sample is unknown on every core (and out of
        // the concurrency), the held wakeup is attributed at the sample.
        {"sample, reason 0",
         true,
         0,
         {"10600:CC6", "12000:Unknown", "12600:CC6", "13000:CC0"},
         {"10600:IRQ", "12000:IRQ", "12600:IRQ"},
         {"0|40.00|1.20", "1|13.33|0.40", "2|6.67|0.20", "Unknown|40.00|1.20"}},
        // The sample is dropped: the next one covers both intervals.
        {"sample, reason 1",
         true,
         1,
         {"10600:CC6", "11000:CC0", "12200:CC6", "13000:CC0"},
         {"10600:IRQ", "12200:IRQ"},
         {"0|53.33|1.60", "1|33.33|1.00", "2|13.33|0.40"}},
        {"sample, reason 2",
         true,
         2,
         {"10600:CC6", "11000:CC0", "12200:CC6", "13000:CC0"},
         {"10600:IRQ", "12200:IRQ"},
         {"0|53.33|1.60", "1|33.33|1.00", "2|13.33|0.40"}},
        // The wakeup is forgotten (reason 0) or dropped: its idle period has an unknown cause.
        {"wakeup, reason 0",
         false,
         0,
         {"10600:CC6", "11000:CC0", "11600:CC6", "12000:CC0", "12600:CC6", "13000:CC0"},
         {"10600:IRQ", "11600:UNKNOWN", "12600:IRQ"},
         plainConcurrency},
        {"wakeup, reason 1",
         false,
         1,
         {"10600:CC6", "11000:CC0", "11600:CC6", "12000:CC0", "12600:CC6", "13000:CC0"},
         {"10600:IRQ", "11600:UNKNOWN", "12600:IRQ"},
         plainConcurrency},
        {"wakeup, reason 2",
         false,
         2,
         {"10600:CC6", "11000:CC0", "11600:CC6", "12000:CC0", "12600:CC6", "13000:CC0"},
         {"10600:IRQ", "11600:UNKNOWN", "12600:IRQ"},
         plainConcurrency},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPUCPStateConfig::instance().reset();
        rows.clear();
        rows.rows.clear();
        // New plug-in, emptied config and emptied recordings for each case, so that a wakeup still
        // held by one run cannot be attributed in the next.
        CPUCPState run;
        run.setSID(1);
        ASSERT_NO_FATAL_FAILURE(announceTraced(run, 5, 1, "IRQ", "WAKEUP_IRQ"));
        CPUCPStateConfig::instance().irqNames[9] = "acpi";
        const auto reset = [&](uint64_t t) {
            EXPECT_EQ(run.reset(static_cast<Plugin::ResetReason>(c.reason), t, metadata), 0);
        };
        for (uint64_t n = 0; n <= 3; ++n) {
            const uint64_t t = 10000 + 1000 * n;
            // Just core 0's sample is preceded by the reset. If it is dropped, core 0 next reads
            // at 13000 with 1200 idle ticks from 11000 on, ending at 12200, while core 1 keeps its
            // own rhythm; both are then idle for 600 + 800 + 200 = 1600 ticks.
            if (c.beforeSample && n == 2 && c.reason != 5) {
                reset(t);
            }
            // The counters depend on n alone, so a dropped sample loses no time: the next one
            // holds the sum of both intervals.
            auto core0 = makeMessage(t, 0, 0, 5, {100000 + 350 * n, 100000 + 600 * n});
            run.process(metadata, &core0->record);
            auto core1 = makeMessage(t, 1, 0, 5, {100000 + 150 * n, 100000 + 800 * n});
            run.process(metadata, &core1->record);
            if (n == 3) {
                continue;
            }
            if (!c.beforeSample && n == 1) {
                // The reset carries the timestamp of the wakeup that follows, 11300 here. It
                // concerns the wakeup message, so the C-state points of the case stay those of a
                // run without a reset.
                reset(t + 300);
            }
            auto wakeup = makeMessage(t + 300, 0, 2, 1, {});
            const int32_t irq = 9;
            wakeup->bytes.resize(sizeof(irq));
            std::memcpy(wakeup->bytes.data(), &irq, sizeof(irq));
            wakeup->record.payload = wakeup->bytes.data();
            wakeup->record.payload_len = sizeof(irq);
            run.process(metadata, &wakeup->record);
        }
        run.process(metadata, nullptr);
        run.finalizeReports();

        const CPUCPStateConfig& config = CPUCPStateConfig::instance();
        const pwr::Metric* coreMetric = config.tracedCStateMetrics.at(pwr::TOP_NODE_CORE);
        std::vector<std::string> core0;
        std::vector<std::string> wakeups;
        for (const pwr::test::RecordedPoint& point : rows.points) {
            for (const std::string& element : point.elements) {
                // Core 1 has points in the same metrics; the prefix keeps core 0's.
                if (element.rfind("CPU/Package_0/Core_0/-=", 0) != 0) {
                    continue;
                }
                // The state is the text between "=" and "@", so "CPU/Package_0/Core_0/-=CC6@600"
                // gives CC6. The durations are left out, as the timestamps already fix the
                // intervals.
                const std::string state =
                    element.substr(element.find('=') + 1, element.find('@') - element.find('=') - 1);
                const std::string text = std::to_string(point.timestamp) + ":" + state;
                if (point.metricId == coreMetric->getId()) {
                    core0.push_back(text);
                } else if (point.metricId == config.wakeupMetric->getId()) {
                    wakeups.push_back(text);
                }
            }
        }
        EXPECT_EQ(core0, c.core0) << logged();
        EXPECT_EQ(wakeups, c.wakeups);
        std::vector<std::string> concurrency;
        for (const std::vector<std::string>& row : rows.rows["CPU Core Concurrency"]) {
            // Concurrency rows have three cells: the number of active cores, the percentage and
            // the milliseconds. Rows of another length and the row for invalid time are not
            // compared.
            if (row.size() == 3 && row[0] != "Invalid") {
                concurrency.push_back(row[0] + "|" + row[1] + "|" + row[2]);
            }
        }
        EXPECT_EQ(concurrency, c.concurrency);
        // The note of the unknown state, once; that of the unknown wakeup cause, once.
        std::vector<std::string> coreNotes;
        if (coreMetric->getTextInfo() != nullptr) {
            coreMetric->getTextInfo()->getPreTableNotes(coreNotes);
        }
        // Unknown C-state time arises just from the discontinuity before a sample, so the note
        // explaining it must be missing in all other cases, where it would describe a row that the
        // table does not have.
        EXPECT_EQ(!coreNotes.empty(), c.beforeSample && c.reason == 0);
        std::vector<std::string> wakeupNotes;
        if (config.wakeupMetric->getTextInfo() != nullptr) {
            config.wakeupMetric->getTextInfo()->getPreTableNotes(wakeupNotes);
        }
        EXPECT_EQ(wakeupNotes.size(), 1u);  // core 1 has no wakeup events: its causes are unknown
    }
}

}  // namespace
