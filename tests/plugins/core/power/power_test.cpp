// The package and DRAM power plug-in fed directly: message descriptions and the echoed
// energy unit and power limits, then 32-bit energy-counter samples on a 1 MHz timestamp
// clock (one tick a microsecond). The unit register 0xA0E03 gives ESU 14: 16,384 counter
// steps are one joule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/framework/framework_test_access.h"
#include "common/metrics/metric_test_support.h"
#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "hw_operations/hw_operation.h"
#include "plugins/core/power/power.h"
#include "plugins/driver_message.h"
#include "runtime/data_handle.h"
#include "runtime/entity_handle.h"
#include "runtime/table_message.h"
#include "runtime/writer_message.h"

namespace pwr::test {
namespace {

// The one plug-in id given to setSID, to the metadata records and to the raw driver messages, so
// that a sample and the description announcing it name the same plug-in.
constexpr int kSid = 3;
// Bits 12:8 of 0xA0E03 are 0x0E, which is 14. The low four bits are 3, the power unit that the
// limit tests take from the same register value.
constexpr uint64_t kEsu14 = 0xA0E03;
constexpr uint64_t kJoule = 16384;  // counter steps at ESU 14

// Takes the payload as loose bytes rather than a number, so that the malformed-record test can
// build samples of 0, 4 or 7 bytes; sample() goes through here with a full register value.
std::unique_ptr<DriverMessage> rawMessage(uint64_t tsc, uint8_t metricId, uint8_t msgId,
                                          std::vector<uint8_t> bytes) {
    return driverMessage(tsc, {kSid, metricId, msgId}, std::move(bytes));
}

std::vector<uint8_t> word(uint64_t value) {
    return littleEndian(value);
}

// The value and the duration of a recorded element "entity/descriptor=value@duration".
double valueOf(const std::string& element) {
    // atof stops at the first character that is no part of a number, so the "@duration" tail needs
    // no cutting: "Power=31.25@1000" gives 31.25. Without a '=' find gives npos, npos + 1 wraps to
    // 0, and the text is parsed from its start.
    return std::atof(element.substr(element.find('=') + 1).c_str());
}
// Timestamp ticks, which are microseconds on this clock.
uint64_t durationOf(const std::string& element) {
    return std::strtoull(element.substr(element.find('@') + 1).c_str(), nullptr, 10);
}

// Records the static tables announced with a container, one row per announcement.
class StaticRowRecorder : public WriterPlugin {
  public:
    // The base class is built first, then the members in declaration order, so the set already
    // holds this writer when the stream is made from it. The recorder owns the stream and deletes
    // it in its destructor.
    StaticRowRecorder()
        : WriterPlugin("static-row-recorder"),
          m_writers{this},
          m_stream(PluginFrameworkTestAccess::newStream(m_writers)) {}
    ~StaticRowRecorder() override { PluginFrameworkTestAccess::deleteStream(m_stream); }
    int openOutput(const std::string&, bool) override { return 0; }
    int closeOutput() override { return 0; }
    WriterStream* stream() const { return m_stream; }

    // titles and rows grow together, one entry per announced table; a test that runs several cases
    // on one recorder has to clear both between them.
    std::vector<std::string> titles;
    std::vector<std::string> featureTags;
    std::vector<std::vector<std::string>> rows;

  private:
    // Called for each container announced to the stream. Containers without a static table are
    // passed over with 0, so an empty rows vector means that no table was announced.
    int writeMessage(const pwr::MetricContainerInfoMessage& message) override {
        const pwr::TableMessage* table = message.getStaticTableRowInfo();
        if (table == nullptr) {
            return 0;
        }
        titles.push_back(table->getTitle());
        featureTags.push_back(message.getMetricFeatureTag());
        std::vector<std::string> cells;
        for (auto field = table->fieldBegin(); field != table->fieldEnd(); ++field) {
            std::string text;
            bool valid = false;
            // The valid flag is not looked at: whatever text the call leaves is kept as the cell,
            // so a field without a value still holds its column and the expected rows can show it
            // as "".
            table->getFieldAsString(*field, text, valid);
            cells.push_back(text);
        }
        rows.push_back(cells);
        return 0;
    }

    // Has to stay declared before m_stream, whose initialiser uses it.
    WriterStream::WriterSet m_writers;
    WriterStream* m_stream;
};

// Drives a Power plug-in along its two paths. collect() runs the collection side and fills
// messages and records; begin(), sample() and end(), in that order, run the reporting side, whose
// output the tests read back from the recording stream.
class PowerTest : public MetricTest {
  protected:
    // The default machine has four threads, all in package 0 (the fourth argument), so the package
    // counter and the DRAM counter have one element each.
    void SetUp() override {
        MetricTest::SetUp();
        useTopology([](pwr::SystemMetadata& system) {
            for (int thread = 0; thread < 4; ++thread) {
                system.cpuTopology.addNode(thread, thread / 2, -1, 0);
            }
        });
    }
    void TearDown() override {
        clearLists();
        pwr::resetCPUEntityMap();
        MetricTest::TearDown();
    }
    // The fixture owns what collect() puts in the two lists. Emptying them after the deletes lets
    // a test call this between collections and TearDown call it again without deleting anything
    // twice; it also keeps the size checks of one case from counting the messages of the case
    // before.
    void clearLists() {
        for (pwr::InputMsg* message : messages) {
            delete message;
        }
        for (pwr::Metadata* record : records) {
            delete record;
        }
        messages.clear();
        records.clear();
    }
    // Replaces the whole topology, so it has to run before begin() or collect(), which use the
    // metadata. Old CPU entities and nodes are dropped first, then build adds its own, and
    // initTopology comes last because it needs the finished metadata.
    template <class Build>
    void useTopology(Build build) {
        pwr::resetCPUEntityMap();
        metadata.cpuTopology = pwr::TopTree();
        build(metadata);
        // The collection starts at tick 1000. Tests whose first sample is at 2000 therefore leave
        // a gap of 1000 ticks, which would show in a duration wrongly counted from the start.
        metadata.startTSC = 1000;
        pwr::DataHandleProvider::initTopology(metadata);
    }

    // The messages of the metric are announced, the energy unit and (optionally) the limits
    // echoed, and the reports initialised.
    void begin(Power& plugin, const std::vector<std::pair<int, int>>& announced, uint64_t energyUnit = kEsu14,
               const pwr::MetadataValues& limits = {}) {
        // The fatal ASSERT macros below leave begin() alone, not the test that called it, and they
        // need it to return void.
        plugin.setSID(kSid);
        for (const auto& [metricId, msgId] : announced) {
            pwr::MsgMetadata description(kSid, metricId, msgId);
            ASSERT_EQ(plugin.processMetadata(&description), 0);
        }
        // Metric id -1 is what the collection side puts on its own energy unit record, so the
        // plug-in gets the unit here in the form it would be read back in.
        pwr::MetricMetadata unit(kSid, -1);
        unit.addValue("PKG-PWR_PKG-EU_MSR", std::to_string(energyUnit));
        ASSERT_EQ(plugin.processMetadata(&unit), 0);
        // The limits travel in a record of their own, as they do when collect() produces them.
        // With the default empty map none is sent, and the plug-in sees no limits at all.
        if (!limits.empty()) {
            pwr::MetricMetadata record(kSid, -1);
            for (const auto& [key, value] : limits) {
                record.addValue(key, value);
            }
            ASSERT_EQ(plugin.processMetadata(&record), 0);
        }
        // Must follow the descriptions and the unit, and must come before the first sample: a
        // sample sent earlier is refused with 1.
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
    }
    // Gives back what process() returns: 0 for a sample taken, 1 for one refused. A reading of all
    // ones also gives 0, although no energy comes of it.
    int sample(Power& plugin, uint64_t tsc, uint8_t metricId, uint8_t msgId, uint64_t raw) {
        // The record handed to process() lives inside this message, so the message is kept in a
        // local until the call is over.
        auto message = rawMessage(tsc, metricId, msgId, word(raw));
        return plugin.process(metadata, &message->record);
    }
    // A null record tells the plug-in that the samples are over. It has to come before
    // finalizeReports, whose result is the one the tests check.
    int end(Power& plugin) {
        plugin.process(metadata, nullptr);
        return plugin.finalizeReports();
    }
    // The recorded elements whose text begins with the prefix, in delivery order.
    std::vector<std::string> elements(const std::string& prefix) const {
        return stream.elementsStartingWith(prefix);
    }
    // The feature name does not restrict the messages: with the default "pkg-pwr", a DRAM address
    // among the values still gives a DRAM message.
    int collect(Power& plugin, const pwr::OptionPairs& values, const std::string& feature = "pkg-pwr") {
        plugin.setSID(kSid);
        return plugin.initializeCollection(messages, records, feature, values, metadata);
    }

    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
};

TEST_F(PowerTest, EnergyIsTheCounterDeltaInUnitsOfTwoToTheMinusEsuJoules) {
    struct Case {
        const char* name;
        uint64_t energyUnit;
        uint64_t first;
        uint64_t second;
        // The expected total, worked out as steps / 2^ESU * 1000.
        double millijoules;
    };
    // The counter is the low 32 bits and the delta is taken modulo 2^32. From 0xFFFFFF00 to 256 is
    // 512 steps, and 512 / 16384 J is 31.25 mJ; 0x100 to 0x300 below differing upper halves is 512
    // steps too. In 0xFFFFEEFF bits 12:8 are 01110, again 14. At ESU 0 two steps are 2 J; at ESU
    // 31 it takes 2^31 steps to make 1 J.
    const Case cases[] = {
        {"256 below the wrap to 256 is one wrap of 512 steps", kEsu14, 0x100000000ull - 256, 256, 31.25},
        {"one joule of steps", kEsu14, 1000, 1000 + kJoule, 1000.0},
        {"ESU is bits 12:8 whatever the other bits", 0xFFFFEEFF, 1000, 1000 + kJoule, 1000.0},
        {"the upper half of the register is not counted", kEsu14, 0x123400000100ull, 0x999900000300ull,
         31.25},
        {"a first reading of 0 is a baseline like any other", kEsu14, 0, kJoule, 1000.0},
        {"a counter stuck at 0 counts no energy", kEsu14, 0, 0, 0.0},
        {"a counter stuck elsewhere counts no energy", kEsu14, 5000, 5000, 0.0},
        {"ESU 0 counts whole joules", 0x3, 1, 3, 2000.0},
        {"ESU 31", 0x1F00, 1, 1 + 0x80000000ull, 1000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream.clear();
        // A new plug-in for each case, so that neither the baseline nor the energy unit of the
        // case before carries over.
        Power plugin;
        begin(plugin, {{0, 0}}, c.energyUnit);
        ASSERT_EQ(sample(plugin, 2000, 0, 0, c.first), 0);
        ASSERT_EQ(sample(plugin, 3000, 0, 0, c.second), 0);
        ASSERT_EQ(end(plugin), 0);
        // The first reading only sets the baseline: the one sample spans the time since it,
        // not the time since the collection's start, whose energy is unknown.
        const auto energies = elements("CPU/Package_0/Power=");
        ASSERT_EQ(energies.size(), 1u);
        // 3000 - 2000. Counting from the collection's start at 1000 would give 2000.
        EXPECT_EQ(durationOf(energies[0]), 1000u);
        // The points show a few digits; the total has them all (to two decimals).
        const RecordedTable& summary = stream.table("Package Power Summary: Average Rate and Total");
        EXPECT_DOUBLE_EQ(std::atof(summary.cell("CPU/Package_0", "Total (mJ)").c_str()), c.millijoules)
            << stream.render();
    }
}

// The energy before a message's first reading is unknown: the average rate is the same
// whether the first reading comes at the collection's start or later.
TEST_F(PowerTest, TheAverageRateIsTakenFromTheFirstReadingOn) {
    std::vector<std::string> rates;
    // 1000 is the start of the collection itself, 4000 is 3000 ticks after it.
    for (uint64_t first : {1000, 4000}) {
        SCOPED_TRACE(first);
        stream.clear();
        Power plugin;
        begin(plugin, {{0, 0}});
        for (uint64_t n = 0; n <= 2; ++n) {
            // Three readings make two deltas of one joule over 2000 microseconds: 2000 mJ in 2 ms,
            // the same in both rounds. If the time before the first reading counted, the round
            // from 4000 would spread the same energy over 5000 microseconds and its rate would
            // drop to two fifths.
            ASSERT_EQ(sample(plugin, first + 1000 * n, 0, 0, 100 + n * kJoule), 0);
        }
        ASSERT_EQ(end(plugin), 0);
        const RecordedTable& summary = stream.table("Package Power Summary: Average Rate and Total");
        EXPECT_EQ(summary.cell("CPU/Package_0", "Total (mJ)"), "2000.00");
        rates.push_back(summary.cell("CPU/Package_0", "Average Rate (mW)"));
    }
    EXPECT_EQ(rates[0], rates[1]);
}

// A sleep between 2000 and 3000 makes each message's next sample only a new baseline,
// whatever reason its reset gives and whatever the counter reads after it: the energy across
// the sleep is not counted, and neither is its time.
TEST_F(PowerTest, ASleepMakesTheNextSampleOfEachMessageOnlyANewBaseline) {
    // State 4 is entered at 2500 and state 1 at 2600, so both events fall between the samples at
    // 2000 and those at 3000 and 3200.
    environment->env().addSystemStateEvent(2500, 4);
    environment->env().addSystemStateEvent(2600, 1);
    for (const auto reason : {Plugin::RESET_FROM_STATE_1, Plugin::RESET_FROM_STATE_4, Plugin::RESET_FROM_STATE_5}) {
        SCOPED_TRACE(static_cast<int>(reason));
        stream.clear();
        Power plugin;
        begin(plugin, {{0, 0}, {1, 0}});
        ASSERT_EQ(sample(plugin, 1000, 0, 0, 100), 0);
        ASSERT_EQ(sample(plugin, 1000, 1, 0, 100), 0);
        ASSERT_EQ(sample(plugin, 2000, 0, 0, 100 + kJoule), 0);
        ASSERT_EQ(sample(plugin, 2000, 1, 0, 100 + kJoule), 0);
        // The package counter restarted in the sleep.
        ASSERT_EQ(plugin.reset(reason, 3000, metadata), 0);
        // Taken as a delta from 16484, this reading would add 33516 steps, about 2 J, that were
        // never measured.
        ASSERT_EQ(sample(plugin, 3000, 0, 0, 50000), 0);
        // The resets come per message, each just before that message's next sample. This second
        // one arrives after the package has taken its new baseline at 3000 and must leave it
        // alone, or the package's span from 3000 to 4000 would be lost.
        ASSERT_EQ(plugin.reset(reason, 3200, metadata), 0);
        // The DRAM counter ran on through the sleep: the four joules since the reading at 2000
        // must not be counted either.
        ASSERT_EQ(sample(plugin, 3200, 1, 0, 100 + 5 * kJoule), 0);
        ASSERT_EQ(sample(plugin, 4000, 0, 0, 50000 + kJoule), 0);
        ASSERT_EQ(sample(plugin, 4200, 1, 0, 100 + 6 * kJoule), 0);
        ASSERT_EQ(end(plugin), 0);

        for (const char* prefix : {"CPU/Package_0/Power=", "DRAM/DRAM_0/Power="}) {
            const auto energies = elements(prefix);
            // One span before the sleep, 1000 to 2000, and one after it: 3000 to 4000 for the
            // package, 3200 to 4200 for DRAM. Each holds one joule in 1000 ticks.
            ASSERT_EQ(energies.size(), 2u) << prefix;
            for (const std::string& energy : energies) {
                EXPECT_DOUBLE_EQ(valueOf(energy), 1000.0) << prefix;
                EXPECT_EQ(durationOf(energy), 1000u) << prefix;
            }
        }
        const RecordedTable& summary = stream.table("Package Power Summary: Average Rate and Total");
        EXPECT_EQ(summary.cell("CPU/Package_0", "Total (mJ)"), "2000.00") << stream.render();
    }
}

TEST_F(PowerTest, OnlyAnAnnouncedMessageIdFeedsItsNodesElement) {
    useTopology([](pwr::SystemMetadata& system) {
        for (int thread = 0; thread < 4; ++thread) {
            system.cpuTopology.addNode(thread, thread, -1, thread / 2);  // packages 0 and 1
        }
    });
    Power plugin;
    // Announced out of order: the table keeps id order, each id once.
    begin(plugin, {{0, 2}, {0, 0}, {0, 2}});
    ASSERT_EQ(sample(plugin, 1000, 0, 0, 100), 0);
    ASSERT_EQ(sample(plugin, 1000, 0, 2, 100), 0);
    ASSERT_EQ(sample(plugin, 2000, 0, 0, 100 + kJoule), 0);
    ASSERT_EQ(sample(plugin, 2000, 0, 2, 100 + 2 * kJoule), 0);
    // Drops what was logged so far, so that the warnings found below come from the two refused
    // samples.
    environment->debug().clear();
    // Id 1 lies inside the range 0 to 2, so a check against the highest id alone would let it
    // through.
    EXPECT_EQ(sample(plugin, 2500, 0, 1, 100), 1) << "an id between the announced ones";
    EXPECT_EQ(sample(plugin, 2500, 0, 3, 100), 1) << "an id beyond them";
    EXPECT_NE(logged().find("WARNING: Invalid msg ID 1 received by power plugin\n"), std::string::npos)
        << logged();
    EXPECT_NE(logged().find("WARNING: Invalid msg ID 3 received by power plugin\n"), std::string::npos);
    ASSERT_EQ(end(plugin), 0);
    EXPECT_DOUBLE_EQ(valueOf(elements("CPU/Package_0/Power=").back()), 1000.0);
    // Message ids are matched to nodes by their place in the sorted table, not by their value: id
    // 2 is the second id kept and feeds package 1, with two joules.
    EXPECT_DOUBLE_EQ(valueOf(elements("CPU/Package_1/Power=").back()), 2000.0);
}

TEST_F(PowerTest, TwoDiesMakeTwoPackageMessagesAndElementsWhileDramStaysPerPackage) {
    // Threads 0 and 1 on die 0, threads 2 and 3 on die 1, all in package 0.
    useTopology([](pwr::SystemMetadata& system) {
        // Six numbers describe each thread: the first is the thread and the fifth is its die.
        system.cpuTopology.buildTopology("0 0 0 0 0 -1 1 0 1 0 0 -1 2 0 2 0 1 -1 3 0 3 0 1 -1", 0);
    });
    Power collecting;
    ASSERT_EQ(collect(collecting,
                      {{"PKG-PWR_PKG-E_MSR-ADDRESS", "0x611"}, {"DRAM-PWR_DRAM-E_MSR-ADDRESS", "0x619"}}),
              0);
    // Two package messages, one per die, and a single DRAM message for the package.
    ASSERT_EQ(messages.size(), 3u);
    // The name joins the message id and the CPU the register is read on: the second die is read on
    // CPU 2, its first thread. Addresses given in hexadecimal come out in decimal: 0x611 is 1553
    // and 0x619 is 1561. Message ids start again at 0 for the DRAM metric.
    const struct {
        const char* name;
        int metricId;
        int msgId;
        const char* cpu;
        const char* address;
    } expected[] = {
        {"PWR-0-0", 0, 0, "0", "1553"}, {"PWR-1-2", 0, 1, "2", "1553"}, {"PWR-0-0", 1, 0, "0", "1561"}};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        const pwr::InputMsg& message = *messages[i];
        EXPECT_EQ(message.getName(), expected[i].name);
        EXPECT_EQ(message.getPluginID(), kSid);
        EXPECT_EQ(message.getMetricID(), expected[i].metricId);
        EXPECT_EQ(message.getMsgID(), expected[i].msgId);
        EXPECT_EQ(message.getCPUString(), expected[i].cpu);
        // The size together with the three counts below pins the set exactly: a read at the begin,
        // at each poll and at the end, and no other trigger.
        EXPECT_EQ(message.getTriggers().size(), 3u);
        for (const char* trigger : {"BEGIN", "POLL", "END"}) {
            EXPECT_EQ(message.getTriggers().count(trigger), 1u) << trigger;
        }
        ASSERT_EQ(message.getOperationCount(), 1u);
        const auto* msr = dynamic_cast<const MSROperation*>(message.getOperations().front());
        ASSERT_NE(msr, nullptr);
        EXPECT_EQ(msr->getValue("ADDRESS"), expected[i].address);
        EXPECT_EQ(msr->getValue("TYPE"), "PACKAGE");
    }

    Power plugin;
    begin(plugin, {{0, 0}, {0, 1}, {1, 0}});
    for (const auto& [metricId, msgId] : std::vector<std::pair<uint8_t, uint8_t>>{{0, 0}, {0, 1}, {1, 0}}) {
        ASSERT_EQ(sample(plugin, 1000, metricId, msgId, 100), 0);
        ASSERT_EQ(sample(plugin, 2000, metricId, msgId, 100 + kJoule), 0);
    }
    ASSERT_EQ(end(plugin), 0);
    std::vector<std::string> entities;
    // Collects each entity once, in order of first appearance, so the comparison also shows that
    // no element for the whole package stands beside the two dies.
    for (const std::string& element : elements("")) {
        const std::string entity = element.substr(0, element.find("/Power="));
        if (std::find(entities.begin(), entities.end(), entity) == entities.end()) {
            entities.push_back(entity);
        }
    }
    EXPECT_EQ(entities,
              (std::vector<std::string>{"CPU/Package_0/Die_0", "CPU/Package_0/Die_1", "DRAM/DRAM_0"}));
}

TEST_F(PowerTest, WithoutPackagesNoMessageIsBuiltAndOneElementStandsForTheSystem) {
    useTopology([](pwr::SystemMetadata&) {});
    Power collecting;
    ASSERT_EQ(collect(collecting,
                      {{"PKG-PWR_PKG-E_MSR-ADDRESS", "0x611"}, {"DRAM-PWR_DRAM-E_MSR-ADDRESS", "0x619"}}),
              0);
    // Messages are built per package, so an empty topology gives none, and the collection still
    // succeeds.
    EXPECT_TRUE(messages.empty());

    Power plugin;
    // The reporting side still accepts announced messages here and feeds one element per metric,
    // named without an index.
    begin(plugin, {{0, 0}, {1, 0}});
    for (uint64_t t : {2000, 3000}) {
        ASSERT_EQ(sample(plugin, t, 0, 0, 100 + t), 0);
        ASSERT_EQ(sample(plugin, t, 1, 0, 100 + t), 0);
    }
    ASSERT_EQ(end(plugin), 0);
    // Two readings, of which the first is the baseline, leave one element.
    EXPECT_EQ(elements("Package/Power=").size(), 1u) << stream.render();
    EXPECT_EQ(elements("DRAM/Power=").size(), 1u);
}

TEST_F(PowerTest, TheLimitsTableGivesWattsTruncatedToTwoDecimals) {
    StaticRowRecorder recorder;
    // The limits table is announced to the environment's writer stream, not to the one initReports
    // gets, so the recorder is put in its place for this test.
    environment->env().setWriterStream(recorder.stream());
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> announced;
        const char* pl1;
        std::vector<std::vector<std::string>> rows;  // empty: no table
    };
    const std::vector<std::vector<std::string>> none;
    // A power unit of 3 means steps of 2^-3 W: 120 / 8 is 15, 512 / 8 is 64, and 801 / 8 is
    // 100.125, which is cut to 100.12. Whole watts are written without decimals. The table opens
    // with an empty row before the two limits, and DRAM messages alone do not bring it out.
    const Case cases[] = {
        {"120 units of 1/8 W",
         {{0, 0}},
         "120",
         {{"", ""}, {"Package Limit 1", "15"}, {"Package Limit 2", "64"}}},
        {"801 units: 100.125 W",
         {{0, 0}},
         "801",
         {{"", ""}, {"Package Limit 1", "100.12"}, {"Package Limit 2", "64"}}},
        {"DRAM messages alone", {{1, 0}}, "120", none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.rows.clear();
        recorder.titles.clear();
        Power plugin;
        begin(plugin, c.announced, kEsu14,
              {{"PL1-LIMIT-VALUE", c.pl1}, {"PL2-LIMIT-VALUE", "512"}, {"POWER-UNIT-VAL", "3"}});
        EXPECT_EQ(recorder.rows, c.rows);
        for (const std::string& title : recorder.titles) {
            EXPECT_EQ(title, "Package Limits Summary");
        }
    }
    // Without the limits record there is no table.
    recorder.rows.clear();
    Power plugin;
    begin(plugin, {{0, 0}});
    EXPECT_TRUE(recorder.rows.empty());
    // The recorder deletes its stream when the test ends, so the environment must be pointed
    // elsewhere before that.
    environment->env().setWriterStream(stream.stream());
}

// Init values as the shipped configuration gives them on the demo machine.
const pwr::OptionPairs kDemoInit = {
    {"PKG-PWR_PKG-E_MSR-ADDRESS", "0x611"},
    {"PKG-PWR_PKG-EU_MSR", "658947"},  // 0xA0E03
    {"PKG-PWR_POWER-UNIT-VAL_MSR", "658947"},
    {"PKG-PWR_POWER-UNIT-MASK-LOW_VALUE", "0"},
    {"PKG-PWR_POWER-UNIT-MASK-HIGH_VALUE", "3"},
    {"PKG-PWR_PL1-LIMIT-VAL_MSR", "2199023255776"},  // 0x200000000E0
    {"PKG-PWR_PL1-LIMIT-MASK-LOW_VALUE", "0"},
    {"PKG-PWR_PL1-LIMIT-MASK-HIGH_VALUE", "14"},
    {"PKG-PWR_PL2-LIMIT-VAL_MSR", "2199023255776"},
    {"PKG-PWR_PL2-LIMIT-MASK-LOW_VALUE", "32"},
    {"PKG-PWR_PL2-LIMIT-MASK-HIGH_VALUE", "46"},
};

TEST_F(PowerTest, InitValuesBuildTheMessagesAndEchoTheUnitAndTheLimitFields) {
    Power plugin;
    ASSERT_EQ(collect(plugin, kDemoInit), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]->getName(), "PWR-0-0");
    ASSERT_EQ(records.size(), 2u);
    const auto* unit = dynamic_cast<const pwr::MetricMetadata*>(records[0]);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->getMetricID(), -1);
    EXPECT_EQ(unit->getValues(), (pwr::MetadataValues{{"PKG-PWR_PKG-EU_MSR", "658947"}}));
    const auto* limits = dynamic_cast<const pwr::MetricMetadata*>(records[1]);
    ASSERT_NE(limits, nullptr);
    // Bits 14:0 of 0x200000000E0 are 0xE0, which is 224, and bits 46:32 are 0x200, which is 512.
    // The fields are echoed in raw units; turning them into watts (224 / 8 = 28) is left to the
    // reports.
    EXPECT_EQ(limits->getValues(),
              (pwr::MetadataValues{
                  {"PL1-LIMIT-VALUE", "224"}, {"PL2-LIMIT-VALUE", "512"}, {"POWER-UNIT-VAL", "3"}}));
}

TEST_F(PowerTest, IncompleteOrUnusableLimitFieldsGiveNoLimitsRecord) {
    struct Case {
        const char* name;
        const char* key;    // replaced or removed
        const char* value;  // null removes the key
        int result;
        std::size_t messages;
        std::size_t records;
        const char* warning;  // null: no warning at all
    };
    // Bits 0 to 31 make 32 bits, one too many for a limit field, while the demo's 0 to 14 pass. A
    // bad bit position gives a warning, but a missing or zero register value drops the limits in
    // silence. In these cases the energy unit record stays and the result is 0. The address comes
    // first in the list, so the unknown key finds one message already built, whereas a bad address
    // fails before any record is made.
    const Case cases[] = {
        {"a missing bit position", "PKG-PWR_PL2-LIMIT-MASK-HIGH_VALUE", nullptr, 0, 1, 1,
         "WARNING: All required information to get Package Power Limits not present, table will not be "
         "generated."},
        {"a 32-bit field", "PKG-PWR_PL1-LIMIT-MASK-HIGH_VALUE", "31", 0, 1, 1,
         "WARNING: All required information"},
        {"high below low", "PKG-PWR_PL2-LIMIT-MASK-HIGH_VALUE", "20", 0, 1, 1,
         "WARNING: All required information"},
        {"a field beyond bit 63", "PKG-PWR_PL2-LIMIT-MASK-HIGH_VALUE", "64", 0, 1, 1,
         "WARNING: All required information"},
        {"a missing register value", "PKG-PWR_PL1-LIMIT-VAL_MSR", nullptr, 0, 1, 1, nullptr},
        {"a zero register value", "PKG-PWR_POWER-UNIT-VAL_MSR", "0", 0, 1, 1, nullptr},
        {"an unknown key stops at once", "PKG-PWR_PKG-EU_MSR", "X_UNKNOWN", 1, 1, 0,
         "WARNING: Invalid key PKG-PWR_UNKNOWN_VALUE passed to power plugin\n"},
        {"an address that is no number", "PKG-PWR_PKG-E_MSR-ADDRESS", "0xZZ", 1, 0, 0,
         "WARNING: Couldn't create messages for PKG-PWR\n"},
        {"an address beyond 32 bits", "PKG-PWR_PKG-E_MSR-ADDRESS", "0x100000000", 1, 0, 0,
         "WARNING: Couldn't create messages for PKG-PWR\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        environment->debug().clear();
        clearLists();
        pwr::OptionPairs values;
        for (const auto& pair : kDemoInit) {
            if (pair.first != c.key) {
                values.push_back(pair);
            } else if (c.value != nullptr && std::string(c.value) == "X_UNKNOWN") {
                // The unknown key goes in ahead of the energy unit and the unit is kept after it:
                // no record in the result shows that the reading of keys ended there.
                values.emplace_back("PKG-PWR_UNKNOWN_VALUE", "1");
                values.push_back(pair);
            } else if (c.value != nullptr) {
                values.emplace_back(pair.first, c.value);
            }
        }
        Power plugin;
        EXPECT_EQ(collect(plugin, values), c.result);
        EXPECT_EQ(messages.size(), c.messages);
        EXPECT_EQ(records.size(), c.records);
        if (c.warning != nullptr) {
            EXPECT_NE(logged().find(c.warning), std::string::npos) << logged();
        } else {
            // The silent cases must log no warning of any kind.
            EXPECT_EQ(logged().find("WARNING"), std::string::npos) << logged();
        }
    }
}

// A register that reads all ones was not read: no limits of all ones' value, no energy in
// units of 2^-31 J, no counter standing still at 0 mW. Each is said at the default verbosity.
TEST_F(PowerTest, RegistersReadingAllOnesAreNoReading) {
    // Register values reach the plug-in as decimal text; all ones is 18446744073709551615.
    const std::string ones = std::to_string(~uint64_t{0});
    // Copies the demo values and replaces one in place, keeping the order of the keys. A key that
    // is not among them changes nothing.
    const auto with = [](const char* key, const std::string& value) {
        pwr::OptionPairs values = kDemoInit;
        for (auto& pair : values) {
            if (pair.first == key) {
                pair.second = value;
            }
        }
        return values;
    };
    {
        Power plugin;
        EXPECT_EQ(collect(plugin, with("PKG-PWR_POWER-UNIT-VAL_MSR", ones)), 0);
        EXPECT_EQ(messages.size(), 1u);
        EXPECT_EQ(records.size(), 1u);  // the energy unit, no limits
        EXPECT_NE(environment->errors().text().find(
                      "ERROR: pkg-pwr: The power unit register reads all ones (no reading); the package limits "
                      "table is left out"),
                  std::string::npos)
            << environment->errors().text();
    }
    clearLists();
    {
        Power plugin;
        // One unreadable limit is enough to drop the whole record, even though the other limit
        // could be read.
        EXPECT_EQ(collect(plugin, with("PKG-PWR_PL2-LIMIT-VAL_MSR", ones)), 0);
        EXPECT_EQ(records.size(), 1u);
        EXPECT_NE(environment->errors().text().find("The power limit register reads all ones"), std::string::npos);
    }
    clearLists();
    {
        Power plugin;
        // Unlike the limits, the energy unit is essential: without it the collection itself fails.
        EXPECT_NE(collect(plugin, with("PKG-PWR_PKG-EU_MSR", ones)), 0);
        EXPECT_NE(environment->errors().text().find(
                      "ERROR: pkg-pwr: The energy unit register reads all ones (no reading); its energy cannot be "
                      "measured"),
                  std::string::npos)
            << environment->errors().text();
    }
    // The counter: the samples that read all ones give nothing, the next reading is a new
    // baseline, and the loss is said once.
    stream.clear();
    Power plugin;
    begin(plugin, {{0, 0}});
    ASSERT_EQ(sample(plugin, 2000, 0, 0, 1000), 0);
    // Taken as a counter value, the low half 0xFFFFFFFF would lie 4294966295 steps above the
    // baseline, some 262,144 joules. The sample is accepted with 0 and gives no element.
    ASSERT_EQ(sample(plugin, 3000, 0, 0, ~uint64_t{0}), 0);
    ASSERT_EQ(sample(plugin, 4000, 0, 0, ~uint64_t{0}), 0);
    // Only a baseline, since the last good reading lies before the gap. The one span left is 5000
    // to 6000.
    ASSERT_EQ(sample(plugin, 5000, 0, 0, 7000), 0);
    ASSERT_EQ(sample(plugin, 6000, 0, 0, 7000 + kJoule), 0);
    ASSERT_EQ(end(plugin), 0);
    const auto energies = elements("CPU/Package_0/Power=");
    ASSERT_EQ(energies.size(), 1u);
    EXPECT_EQ(durationOf(energies[0]), 1000u);
    const RecordedTable& summary = stream.table("Package Power Summary: Average Rate and Total");
    EXPECT_DOUBLE_EQ(std::atof(summary.cell("CPU/Package_0", "Total (mJ)").c_str()), 1000.0) << stream.render();
    const std::string said = environment->errors().text();
    const std::string line =
        "ERROR: pkg-pwr: The energy counter reads all ones (no reading); its samples that read so are left out";
    ASSERT_NE(said.find(line), std::string::npos) << said;
    // Searches again from just past the first match: two samples read all ones, but the message
    // may appear once.
    EXPECT_EQ(said.find(line, said.find(line) + 1), std::string::npos) << said;
    // After energy was counted: the time up to the sample left out is not measured, and the
    // next reading is only a new baseline.
    stream.clear();
    Power counted;
    begin(counted, {{0, 0}});
    // One joule from 2000 to 3000 and one from 5000 to 6000 make the 2000 mJ. The eight joules
    // between the readings at 3000 and 5000 span the lost sample and are not counted.
    for (const auto& [tsc, raw] : std::vector<std::pair<uint64_t, uint64_t>>{
             {2000, 1000}, {3000, 1000 + kJoule}, {4000, ~uint64_t{0}}, {5000, 1000 + 9 * kJoule},
             {6000, 1000 + 10 * kJoule}}) {
        ASSERT_EQ(sample(counted, tsc, 0, 0, raw), 0);
    }
    ASSERT_EQ(end(counted), 0);
    EXPECT_EQ(stream.table("Package Power Summary: Average Rate and Total").cell("CPU/Package_0", "Total (mJ)"),
              "2000.00")
        << stream.render();
}

TEST_F(PowerTest, KeysMatchAnywhereAndBothCountersNumberTheirMessagesFromZero) {
    Power plugin;
    // The first key has extra text on both sides and is still recognised, and its address is
    // accepted in decimal as well as in hexadecimal.
    ASSERT_EQ(collect(plugin, {{"X-PKG-E_MSR-ADDRESS-Y", "1553"}, {"DRAM-PWR_DRAM-E_MSR-ADDRESS", "0x619"}}),
              0);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]->getMetricID(), 0);
    EXPECT_EQ(messages[0]->getMsgID(), 0);
    EXPECT_EQ(messages[1]->getMetricID(), 1);
    EXPECT_EQ(messages[1]->getMsgID(), 0);
}

TEST_F(PowerTest, ThePackageFeatureNeedsTheConfigurationToEnableIt) {
    Power plugin;
    // DRAM power is offered whatever the option says. The same plug-in serves all three cases, so
    // the FALSE after the TRUE also shows that the answer depends on the options passed in and not
    // on an earlier call.
    const struct {
        pwr::OptionPairs options;
        std::vector<std::string> features;
    } cases[] = {
        {{}, {"dram-pwr"}},
        {{{"PKG-PWR_METRIC-ENABLED_VALUE", "TRUE"}}, {"pkg-pwr", "dram-pwr"}},
        {{{"PKG-PWR_METRIC-ENABLED_VALUE", "FALSE"}}, {"dram-pwr"}},
    };
    for (const auto& c : cases) {
        std::vector<pwr::PluginCapability*> offered;
        plugin.getCapabilitiesFor(offered, "power", metadata, c.options);
        std::vector<std::string> names;
        for (const pwr::PluginCapability* capability : offered) {
            names.push_back(capability->getName());
        }
        EXPECT_EQ(names, c.features);
    }
}

// A result read back whose energy counts come without a unit (or with one the register could
// not give) measures no energy: an energy in whole joules would be 16,384 times too high.
TEST_F(PowerTest, EnergyCountsReadBackWithoutAUsableUnitMeasureNoEnergy) {
    // A register of 0 as a whole is refused here, which differs from an ESU field of 0 in a
    // register that has other bits set: 0x3 is a valid unit of whole joules.
    const struct {
        const char* name;
        const char* unit;  // null: the result holds no unit
        const char* said;
    } cases[] = {
        {"no unit", nullptr, "ERROR: pkg-pwr: the result holds no energy unit; its energy cannot be measured\n"},
        {"unit 0", "0",
         "ERROR: pkg-pwr: the PKG-PWR_PKG-EU_MSR the result holds (\"0\") reads 0, which it cannot hold; its "
         "energy cannot be measured\n"},
        {"unit all ones", "18446744073709551615", "reads all ones (no reading); its energy cannot be measured\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stream.clear();
        environment->errors().clear();
        Power plugin;
        // Set up by hand, because begin() sends an energy unit in each case and this test needs to
        // leave it out.
        plugin.setSID(kSid);
        pwr::MsgMetadata description(kSid, 0, 0);
        ASSERT_EQ(plugin.processMetadata(&description), 0);
        if (c.unit != nullptr) {
            pwr::MetricMetadata unit(kSid, -1);
            unit.addValue("PKG-PWR_PKG-EU_MSR", c.unit);
            // An unusable unit is still taken with 0; it shows in the error text and in the
            // missing elements.
            ASSERT_EQ(plugin.processMetadata(&unit), 0);
        }
        ASSERT_EQ(plugin.initReports(stream.stream(), metadata), 0);
        ASSERT_EQ(sample(plugin, 2000, 0, 0, 1000), 0);
        // The samples themselves are accepted. With a usable unit this pair would give one element
        // of 1000 mJ.
        ASSERT_EQ(sample(plugin, 3000, 0, 0, 1000 + kJoule), 0);
        ASSERT_EQ(end(plugin), 0);
        EXPECT_TRUE(elements("CPU/Package_0/Power=").empty());
        EXPECT_NE(environment->errors().text().find(c.said), std::string::npos) << environment->errors().text();
    }
}

TEST_F(PowerTest, ShortPayloadsAndMalformedRecordsAreRefusedWithoutHarm) {
    Power plugin;
    begin(plugin, {{0, 0}});
    // The baseline that the refused records below must not touch.
    ASSERT_EQ(sample(plugin, 1000, 0, 0, 100), 0);
    struct Case {
        const char* name;
        std::unique_ptr<DriverMessage> message;
        const char* warning;
    };
    // A sample needs all eight register bytes although the counter is 32 bits wide, so seven are
    // refused. Metric 2 is unknown as such; metric 1 is known, but begin() announced no message
    // for it.
    Case cases[] = {
        {"no payload", rawMessage(1500, 0, 0, {}), "WARNING: Power sample of msg ID 0 has 0 payload bytes"},
        {"four bytes", rawMessage(1500, 0, 0, {1, 2, 3, 4}), "has 4 payload bytes"},
        {"seven bytes", rawMessage(1500, 0, 0, {1, 2, 3, 4, 5, 6, 7}), "has 7 payload bytes"},
        {"an unknown metric id", rawMessage(1500, 2, 0, word(5)),
         "WARNING: Unknown metric id 2 found in power plugin\n"},
        {"DRAM without announced messages", rawMessage(1500, 1, 0, word(5)),
         "WARNING: Invalid msg ID 0 received by power plugin\n"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        environment->debug().clear();
        EXPECT_EQ(plugin.process(metadata, &c.message->record), 1);
        EXPECT_NE(logged().find(c.warning), std::string::npos) << logged();
    }
    // The baseline survived them all.
    ASSERT_EQ(sample(plugin, 2000, 0, 0, 100 + kJoule), 0);

    environment->debug().clear();
    pwr::MsgMetadata foreign(kSid, 4, 0);
    EXPECT_EQ(plugin.processMetadata(&foreign), 1);
    EXPECT_NE(logged().find("WARNING: Invalid msg metric ID 4 received in Power::Impl::processMetadata\n"),
              std::string::npos);
    // Unfamiliar keys and text that is no number are passed over with 0, while a message
    // description with a foreign metric id is refused with 1. The energy checked below still comes
    // out at ESU 14.
    pwr::MetricMetadata garbled(kSid, 7);
    garbled.addValue("PKG-PWR_PKG-EU", "not a number");
    garbled.addValue("PL1-LIMIT-VAL", "");
    garbled.addValue("UNRELATED", "1");
    EXPECT_EQ(plugin.processMetadata(&garbled), 0);
    EXPECT_EQ(plugin.processMetadata(nullptr), 0);
    ASSERT_EQ(end(plugin), 0);
    EXPECT_DOUBLE_EQ(valueOf(elements("CPU/Package_0/Power=").back()), 1000.0);

    // Samples before the reports exist, and more messages than the topology has nodes.
    Power early;
    early.setSID(kSid);
    pwr::MsgMetadata first(kSid, 0, 0);
    pwr::MsgMetadata second(kSid, 0, 1);
    early.processMetadata(&first);
    early.processMetadata(&second);
    // Announced, but refused, because initReports has not run yet.
    EXPECT_EQ(sample(early, 1000, 0, 0, 100), 1);
    ASSERT_EQ(early.initReports(stream.stream(), metadata), 0);
    // The topology has one package, so the second announced message finds no node and its samples
    // are refused, while those of the first are taken.
    EXPECT_EQ(sample(early, 1000, 0, 1, 100), 1);
    EXPECT_EQ(sample(early, 1000, 0, 0, 100), 0);
}

}  // namespace
}  // namespace pwr::test
