// The PCH activity model: units and their stores, the decoding of register words, enable
// fields, and the streams that turn readings into residencies, counts and lane codes.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include <deque>

#include "common/framework/framework_test_access.h"
#include "framework/writer_stream.h"
#include "runtime/writer_message.h"
#include "framework/system_metadata.h"
#include "metrics/data_element.h"
#include "plugins/core/platform_controller/pch_out_streams.h"
#include "plugins/core/platform_controller/pch_out_tables.h"
#include "plugins/core/platform_controller/pch_units.h"
#include "runtime/data.h"
#include "runtime/data_handle.h"
#include "runtime/unique_id.h"
#include "support/test_support.h"

namespace {

TEST(PchUnitsTest, PropertiesAndStores) {
    Unit unit(new UnitProperty("XHCI"));
    EXPECT_FALSE(unit.hasProperty(DESCRIPTION));
    EXPECT_EQ(unit.getProperty(DESCRIPTION), PropertyPair("description", ""));
    EXPECT_TRUE(unit.hasProperty(DESCRIPTION));
    EXPECT_EQ(propertyKeyName(5), "unknown");
    EXPECT_EQ(propertyKeyName(9), "unknown");
    EXPECT_TRUE(unit.matchesProperty({"name", "XHCI"}));
    EXPECT_FALSE(unit.matchesProperty({"name", "xhci"}));

    UnitStore store;
    auto* first = new Unit(new UnitProperty("A"));
    auto* second = new Unit(new UnitProperty("A"));
    EXPECT_TRUE(store.insert(first));
    EXPECT_TRUE(store.insert(second));
    EXPECT_FALSE(store.insert(first));
    // Insertion order decides which of several matches is found.
    EXPECT_EQ(store.findUnit({"name", "A"}), first);
    EXPECT_EQ(store.countUnits({"name", "A"}), 2u);
    EXPECT_EQ(store.findUnit({"", "A"}), nullptr);
    EXPECT_EQ(store.countUnits({"", "A"}), 0u);

    UnitStore components;
    components.insert(new PCHComponent(new UnitProperty("X"), new HWMetaInfo()));
    EXPECT_TRUE(hasAllComponents(components, {"None", "X"}));
    EXPECT_TRUE(hasAllComponents(components, {}));
    EXPECT_FALSE(hasAllComponents(components, {"x"}));
    EXPECT_FALSE(hasAllComponents(components, {"X", "PMC"}));
}

TEST(PchUnitsTest, DecodesRegisterWords) {
    struct Case {
        const char* name;
        uint32_t raw;
        const char* startBit;
        const char* mask;
        const char* scale;
        const char* swap;
        uint64_t expected;
    };
    const Case cases[] = {
        {"byte-swapped field", 0x11223344, "8", "0xFF", "2", "1", 68},
        {"start bit taken modulo 32", 0x11223344, "40", "0xFF", "2", "1", 68},
        {"defaults", 0xFFFFFFFF, "0", "4294967295", "1", "0", 0xFFFFFFFF},
        {"mask beyond 32 bits decodes with its low bits", 0x12345678, "0", "8589934591", "1", "0", 0x12345678},
        {"scale 100", 2500, "0", "0xFFFFFFFF", "100", "0", 250000},
        {"unreadable scale is 0", 2500, "0", "0xFFFFFFFF", "abc", "0", 0},
    };
    for (const Case& c : cases) {
        HWMetaInfo meta;
        meta.setValue(START_BIT, c.startBit);
        meta.setValue(MASK, c.mask);
        meta.setValue(SCALE, c.scale);
        meta.setValue(BYTE_SWAP, c.swap);
        EXPECT_EQ(meta.decode(c.raw), c.expected) << c.name;
    }
    HWMetaInfo defaults;
    EXPECT_EQ(defaults.getValue(MASK), "4294967295");
    EXPECT_EQ(defaults.getValue(SCALE), "1");
    EXPECT_EQ(defaults.getValue(7), "unknown");
}

TEST(PchUnitsTest, EnableFieldsMergeAndClear) {
    EnableInfo info("POLICY");
    info.m_meta->setValue(START_BIT, "4");
    info.m_meta->setValue(MASK, "0x3");
    info.m_enableValue = 2;
    EXPECT_EQ(info.mergeInto(0xFFFFFFFF), 0xFFFFFFEFu);
    EXPECT_EQ(info.clearInto(0xFFFFFFFF), 0xFFFFFFDFu);  // the complement (1), other bits kept
    EXPECT_EQ(info.mergeInto(0), 0x20u);
    // A mask wider than 32 bits reads back as 0: the register is left as it is.
    info.m_meta->setValue(MASK, "8589934591");
    EXPECT_EQ(info.mergeInto(0x1234), 0x1234u);
}

TEST(PchUnitsTest, RegistersAlreadyInTheWantedStateAreNotWritten) {
    EnableRegister reg;
    auto* field = new EnableInfo("HALT");
    field->m_meta->setValue(MASK, "1");
    field->m_enableValue = 1;
    reg.m_infos.insert(field);
    reg.m_initialValue = reg.m_currentValue = 0x10;  // the field is clear
    EXPECT_TRUE(reg.setEnabled(false));
    // Enabling needs a write, and there is no operation (nor overwrite) to make it.
    EXPECT_FALSE(reg.setEnabled(true));
    EXPECT_EQ(reg.m_currentValue, 0x10u);
}

// A residency table that records what its streams hand it.
class RecordingTable : public DiffOutTable {
  public:
    RecordingTable() : DiffOutTable("TSC", new UnitProperty()) {}
    struct Row {
        uint64_t timestamp;
        std::string state;
        uint64_t value;
        uint64_t duration;
    };
    int setElement(uint64_t timestamp, pwr::DataElement* element, uint64_t duration) override {
        uint64_t value = 0;
        element->getValue()->toUInt(value);
        rows.push_back({timestamp, element->getDescriptor()->getName(), value, duration});
        return 0;
    }
    int setElement(uint64_t timestamp, pwr::DataElement* element) override {
        return setElement(timestamp, element, 0);
    }
    std::vector<Row> rows;
};

class PchStreamTest : public ::testing::Test {
  protected:
    void SetUp() override { pwr::UniqueIdRegistry::getInstance(); }

    DiffOutStream* stream(RecordingTable& table, uint32_t aggregated, bool complement = false,
                          const std::string& name = "XHCI") {
        auto* made = new DiffOutStream(&table, pwr::EntityHandle::getSystemHandle(), name, "USB",
                                       complement ? std::vector<std::string>{"Not in SLP-S0", "SLP-S0"}
                                                  : std::vector<std::string>{"Active", "Not Active"},
                                       aggregated, 0xFFFFFFFF, 1.0, 2400.0f);
        made->setResidencyBehavior(complement ? new ResidencyUseRefAsComplement() : new ResidencyUseRefAsDivisor());
        m_streams.emplace_back(made);
        return made;
    }
    pwr::test::ScopedEnvironment m_environment{PW_LOG_LEVEL_ERROR};
    std::vector<std::unique_ptr<DiffOutStream>> m_streams;
};

TEST_F(PchStreamTest, CounterDeltasWrap) {
    RecordingTable table;
    DiffOutStream* s = stream(table, 1);
    EXPECT_EQ(s->counterDelta(0x10, 0xFFFFFFF0), 32u);
    EXPECT_EQ(s->counterDelta(5, 5), 0u);
    EXPECT_EQ(s->counterDelta(7, 5), 2u);
}

TEST_F(PchStreamTest, ElapsedTimeIsTheReference) {
    RecordingTable table;
    DiffOutStream* s = stream(table, 1);
    EXPECT_EQ(table.m_combinations.size(), 2u);
    s->flushDataElement(1'000'000, 100);
    EXPECT_TRUE(table.rows.empty());  // the first sample only starts the interval
    // 2,400,000 ticks at 2400 MHz are 1000 us, of which the counter was active 250.
    s->flushDataElement(3'400'000, 350);
    ASSERT_EQ(table.rows.size(), 2u);
    EXPECT_EQ(table.rows[0].state, "Active");
    EXPECT_EQ(table.rows[0].value, 600'000u);
    EXPECT_EQ(table.rows[0].duration, 2'400'000u);
    EXPECT_EQ(table.rows[1].state, "Not Active");
    EXPECT_EQ(table.rows[1].value, 1'800'000u);
    // Later samples leave the interval to the container.
    s->flushDataElement(5'800'000, 350);
    ASSERT_EQ(table.rows.size(), 4u);
    EXPECT_EQ(table.rows[2].value, 0u);
    EXPECT_EQ(table.rows[3].value, 2'400'000u);
    EXPECT_EQ(table.rows[3].duration, 0u);
}

TEST_F(PchStreamTest, AggregatedCounterAgainstObservedReferences) {
    RecordingTable table;
    DiffOutStream* s = stream(table, 8, false, "USB2-AFE");
    EXPECT_EQ(s->entity()->getName(), "8:USB2-AFE");
    // The first value of a reference adds nothing; the second its increase.
    s->update("PMC", 1000);
    s->flushDataElement(1000, 0);
    s->update("PMC", 1100);
    s->flushDataElement(2000, 800);
    ASSERT_EQ(table.rows.size(), 2u);
    EXPECT_EQ(table.rows[0].value, 8 * 1000u);  // 800 / 8 per device against 100: all active
    EXPECT_EQ(table.rows[1].value, 0u);
}

TEST_F(PchStreamTest, ResidencyBehaviours) {
    const ResidencyUseRefAsDivisor divisor;
    const ResidencyUseRefAsComplement complement;
    EXPECT_EQ(divisor.computeResidency(0, 100, 50), std::make_pair(uint64_t{0}, uint64_t{50}));
    EXPECT_EQ(complement.computeResidency(0, 100, 50), std::make_pair(uint64_t{50}, uint64_t{0}));
    EXPECT_EQ(divisor.computeResidency(10, 0, 50), std::make_pair(uint64_t{50}, uint64_t{0}));
    EXPECT_EQ(divisor.computeResidency(25, 100, 40), std::make_pair(uint64_t{10}, uint64_t{30}));
    EXPECT_EQ(complement.computeResidency(25, 100, 40), std::make_pair(uint64_t{30}, uint64_t{10}));
}

TEST_F(PchStreamTest, ZeroAggregatedCountReportsNothing) {
    RecordingTable table;
    DiffOutStream* s = stream(table, 0);
    s->flushDataElement(1000, 0);
    s->flushDataElement(2000, 10);
    ASSERT_EQ(table.rows.size(), 2u);
    EXPECT_EQ(table.rows[0].value + table.rows[1].value, 0u);
}

// The sample after a sleep is flushed as any other: the container takes the one whose interval
// holds the sleep as a new baseline. No state of the stream's own stands for the sleep.
TEST_F(PchStreamTest, AResetSampleIsFlushedAsAnyOther) {
    RecordingTable reset;
    RecordingTable plain;
    DiffOutStream* a = stream(reset, 2);
    DiffOutStream* b = stream(plain, 2);
    EXPECT_EQ(reset.m_combinations.size(), 2u);
    for (const auto& [timestamp, value] : {std::pair<uint64_t, uint64_t>{5000, 7}, {6000, 9}, {8000, 12}}) {
        a->flushResetDataElement(timestamp, value);
        b->flushDataElement(timestamp, value);
    }
    ASSERT_EQ(reset.rows.size(), 4u);
    for (std::size_t i = 0; i < reset.rows.size(); ++i) {
        EXPECT_EQ(reset.rows[i].state, plain.rows[i].state);
        EXPECT_EQ(reset.rows[i].value, plain.rows[i].value);
        EXPECT_EQ(reset.rows[i].duration, plain.rows[i].duration);
    }
}

// A counter word that was not read (its own, or a reference's) leaves the stream's next reading
// only a new baseline, handed over at 0, whatever it holds: a counter that reads less after the
// word than before it is no wrap. A stream that never gave a residency takes that reading
// silently, and its first residency gives its interval.
TEST_F(PchStreamTest, AWordNotReadMakesTheNextReadingABaseline) {
    struct Case {
        const char* name;
        bool reference;      // the reference's word is the one not read
        bool afterResidency;  // the stream gave a residency before
    };
    const Case cases[] = {
        {"its own word, after a residency", false, true},
        {"a reference's word, after a residency", true, true},
        {"its own word, before any residency", false, false},
    };
    for (const Case& c : cases) {
        RecordingTable table;
        DiffOutStream* s = stream(table, 1);
        // 2,400,000 ticks at 2400 MHz are 1000 us; the reference advances 1000 each interval.
        uint64_t t = 1'000'000;
        uint64_t pmc = 0;
        const auto read = [&](uint64_t value) {
            s->update("PMC", pmc);
            s->flushDataElement(t, value);
            t += 2'400'000;
            pmc += 1000;
        };
        read(100);
        if (c.afterResidency) {
            read(350);
        }
        if (c.reference) {
            s->unread("PMC");
            s->flushDataElement(t, 600);
            t += 2'400'000;
            pmc += 1000;
        } else {
            s->skipUnread(t);
            t += 2'400'000;
            pmc += 1000;
        }
        const std::size_t before = table.rows.size();
        read(90);   // fewer than before the word not read: only the baseline
        read(340);  // measured against the baseline: 250 of 1000
        ASSERT_EQ(table.rows.size(), before + (c.afterResidency ? 4u : 2u)) << c.name;
        if (c.afterResidency) {
            EXPECT_EQ(table.rows[before].value, 0u) << c.name;
            EXPECT_EQ(table.rows[before + 1].value, 0u) << c.name;
        }
        const RecordingTable::Row& active = table.rows[table.rows.size() - 2];
        EXPECT_EQ(active.state, "Active") << c.name;
        EXPECT_EQ(active.value, 600'000u) << c.name;
        EXPECT_EQ(active.duration, c.afterResidency ? 0u : 2'400'000u) << c.name;
    }
}

// A counter that steps back further than it can count in the interval was reset, the stream's
// own or a reference: the line names the counter that stepped back with its own readings, once
// however many streams of the feature observe it.
TEST_F(PchStreamTest, AResetIsSaidOfTheCounterThatSteppedBack) {
    struct Case {
        const char* name;
        uint64_t xhci;       // the XHCI counter's third reading (SATA's is 600)
        uint64_t reference;  // the reference's third reading
        const char* line;
    };
    const Case cases[] = {
        {"the stream's own counter", 5, 3000, "ERROR: pch-ip-active: The counter of XHCI went from 350 to 5,"},
        {"the reference of two streams", 600, 7, "ERROR: pch-ip-active: The counter of PMC went from 2000 to 7,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_environment.errors().clear();
        RecordingTable table;
        pwr::CounterOutrun resets("pch-ip-active");
        const std::string pmc = "PMC";
        const std::string xhci = "XHCI";
        const std::string sata = "SATA";
        DiffOutStream* a = stream(table, 1, false, xhci);
        DiffOutStream* b = stream(table, 1, false, sata);
        a->shareResets(&resets, reinterpret_cast<uintptr_t>(&xhci));
        b->shareResets(&resets, reinterpret_cast<uintptr_t>(&sata));
        // 2,400,000 ticks at 2400 MHz are 1000 us: the counters can count 1000 in an interval.
        const auto read = [&](uint64_t t, uint64_t reference, uint64_t first, uint64_t second) {
            a->update(pmc, reference);
            b->update(pmc, reference);
            a->flushDataElement(t, first);
            b->flushDataElement(t, second);
        };
        read(1'000'000, 1000, 100, 100);
        read(3'400'000, 2000, 350, 350);
        read(5'800'000, c.reference, c.xhci, 600);
        const std::string text = m_environment.errors().text();
        const std::size_t at = text.find(c.line);
        EXPECT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find("went from", at + std::strlen(c.line)), std::string::npos) << text;
    }
}

// A 16-bit counter of microseconds (mask 0xFFFF, scale 1), measured against the elapsed time,
// passes its whole range in 65.5 ms: an interval of 100 ms gives no residency, is said once with
// a poll interval that measures it, and its reading is the new baseline of the next interval.
TEST_F(PchStreamTest, AnIntervalLongerThanTheCounterCanMeasureGivesNoResidency) {
    RecordingTable table;
    DiffOutStream s(&table, pwr::EntityHandle::getSystemHandle(), "XHCI", "USB", {"Active", "Not Active"}, 1, 0xFFFF,
                    1.0, 2400.0f);
    s.setResidencyBehavior(new ResidencyUseRefAsDivisor());
    s.setFeature("pch-ip-active");
    s.flushDataElement(1'000'000, 100);
    s.flushDataElement(3'400'000, 350);  // 250 of 1000 us
    ASSERT_EQ(table.rows.size(), 2u);
    s.flushDataElement(243'400'000, 40000);  // 100 ms later
    s.flushDataElement(245'800'000, 40500);  // 500 of 1000 us
    ASSERT_EQ(table.rows.size(), 4u);
    EXPECT_EQ(table.rows[2].state, "Active");
    EXPECT_EQ(table.rows[2].value, 1'200'000u);
    EXPECT_EQ(table.rows[2].timestamp, 245'800'000u);
    EXPECT_EQ(m_environment.errors().text(),
              "ERROR: pch-ip-active: The counter of XHCI is 16 bits wide and can pass its whole range in 66 ms; the "
              "intervals of 100 ms are left out of the report (not measured, Unknown): a poll interval of 32 ms "
              "(-n 32) measures it\n");
}

// The limit holds for every stream of a 16-bit counter of microseconds: one that aggregates
// eight devices counts up to eight microseconds a microsecond and passes its range in 8.2 ms, so
// a 20 ms interval is not measured; one measured against a reference counter (whose wrap is
// taken at the stream's own width) cannot tell a 100 ms interval either. Each says so once, and
// the interval after it is measured from its reading.
TEST_F(PchStreamTest, EveryStreamLeavesOutAnIntervalLongerThanItsCounterCanMeasure) {
    struct Case {
        const char* name;
        uint32_t aggregated;
        bool reference;
        uint64_t longTicks;   // the interval the counter cannot measure
        uint64_t longValue;   // the reading after it
        const char* line;
    };
    const Case cases[] = {
        {"eight devices against the elapsed time", 8, false, 48'000'000, 20'000,
         "ERROR: pch-ip-active: The counter of USB2-AFE is 16 bits wide and can pass its whole range in 8 ms; the "
         "intervals of 20 ms are left out of the report (not measured, Unknown): a poll interval of 4 ms (-n 4) "
         "measures it\n"},
        {"one device against a reference counter", 1, true, 240'000'000, 40'000,
         "ERROR: pch-ip-active: The counter of USB2-AFE is 16 bits wide and can pass its whole range in 66 ms; the "
         "intervals of 100 ms are left out of the report (not measured, Unknown): a poll interval of 32 ms (-n 32) "
         "measures it\n"},
    };
    for (const Case& c : cases) {
        m_environment.errors().clear();
        RecordingTable table;
        DiffOutStream s(&table, pwr::EntityHandle::getSystemHandle(), "USB2-AFE", "USB", {"Active", "Not Active"},
                        c.aggregated, 0xFFFF, 1.0, 2400.0f);
        s.setResidencyBehavior(new ResidencyUseRefAsDivisor());
        s.setFeature("pch-ip-active");
        // The reference advances as the elapsed time (1 per microsecond), modulo 16 bits.
        uint64_t t = 1'000'000;
        uint64_t pmc = 0;
        const auto read = [&](uint64_t ticks, uint64_t value) {
            t += ticks;
            pmc = (pmc + ticks / 2400) & 0xFFFF;
            if (c.reference) {
                s.update("PMC", pmc);
            }
            s.flushDataElement(t, value);
        };
        read(0, 100);
        read(2'400'000, 100 + 250 * c.aggregated);  // 1000 us, each device 250 of them active
        ASSERT_EQ(table.rows.size(), 2u) << c.name;
        read(c.longTicks, c.longValue);
        read(2'400'000, c.longValue + 500 * c.aggregated);  // 500 of 1000 us
        ASSERT_EQ(table.rows.size(), 4u) << c.name;
        EXPECT_EQ(table.rows[2].state, "Active") << c.name;
        EXPECT_EQ(table.rows[2].value, 1'200'000u * c.aggregated) << c.name;
        EXPECT_EQ(table.rows[2].timestamp, t) << c.name;
        EXPECT_EQ(m_environment.errors().text(), c.line) << c.name;
    }
}

TEST_F(PchStreamTest, LaneStreamsAndTheLaneTable) {
    resetLaneLimit();
    ModphyOutTable table("ModPhy", {{0, "None"}, {1, "USB3"}}, {{{1, 2}, "USB3 Gen2"}}, new UnitProperty());
    struct Case {
        const char* name;
        bool function;
        bool rate;
        uint32_t lane;
    };
    const Case cases[] = {
        {"USB-FUNC-LANE3", true, false, 3},
        {"USB-RATE-LANE010", false, true, 8},
        {"USB-RATE-LANE0x2", false, true, 2},
        {"USB-LANE3", false, false, 0},
    };
    for (const Case& c : cases) {
        ModPhyOutStream lane(&table, c.name);
        EXPECT_EQ(lane.isFunction(), c.function) << c.name;
        EXPECT_EQ(lane.isRate(), c.rate) << c.name;
        EXPECT_EQ(lane.laneIndex(), c.lane) << c.name;
    }
    ModPhyOutStream function0(&table, "USB-FUNC-LANE0");
    ModPhyOutStream rate0(&table, "USB-RATE-LANE0");
    ModPhyOutStream function2(&table, "USB-FUNC-LANE2");
    ModPhyOutStream beyond(&table, "USB-FUNC-LANE16");
    function0.flushDataElement(1, 1);
    rate0.flushDataElement(1, 2);
    function2.flushResetDataElement(1, 1);
    beyond.flushDataElement(1, 1);
    EXPECT_EQ(table.m_laneCount, 3u);
    EXPECT_EQ(table.m_laneFunctions.size(), 16u);
    EXPECT_EQ(table.m_laneFunctions[1], 0u);
    EXPECT_EQ(table.m_laneRates[0], 2u);
    setLaneLimit(4);
    function2.flushDataElement(2, 1);
    EXPECT_EQ(table.m_laneFunctions.size(), 4u);
    resetLaneLimit();
}

// The static rows a container sends, each as the writers lay it out when it arrives.
class StaticRowRecorder : public WriterPlugin {
  public:
    StaticRowRecorder()
        : WriterPlugin("static-row-recorder"), m_writers{this}, m_stream(PluginFrameworkTestAccess::newStream(m_writers)) {}
    ~StaticRowRecorder() override { PluginFrameworkTestAccess::deleteStream(m_stream); }
    int openOutput(const std::string&, bool) override { return 0; }
    int closeOutput() override { return 0; }
    WriterStream* stream() const { return m_stream; }

    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;

  private:
    int writeMessage(const pwr::MetricContainerInfoMessage& message) override {
        const pwr::TableMessage* table = message.getStaticTableRowInfo();
        if (table == nullptr) {
            return 0;
        }
        std::deque<std::string> cells;
        if (header.empty()) {
            getColumnTitles(*table, cells);
            header.assign(cells.begin(), cells.end());
            return 0;  // the first delivery is the empty table
        }
        getRowValues(*table, cells);
        rows.emplace_back(cells.begin(), cells.end());
        return 0;
    }

    WriterStream::WriterSet m_writers;
    WriterStream* m_stream;
};

TEST_F(PchStreamTest, LaneRowsNameWhatTheMapsKnow) {
    pwr::SystemMetadata system;
    system.pvaClockFreqMHz = 10.0f;
    for (const bool written : {false, true}) {
        StaticRowRecorder recorder;
        m_environment.env().setWriterStream(recorder.stream());
        RecordingTable tsc;
        tsc.setName("PCH Active State");
        tsc.initialize(system);
        ModphyOutTable lanes("ModPhy", {{1, "USB3"}}, {{{1, 2}, "USB3 Gen2"}, {{0, 0}, "Off"}}, new UnitProperty());
        lanes.initialize(system);
        lanes.borrowMetric(tsc.metric());
        if (written) {
            lanes.setLane(0, true, 1);
            lanes.setLane(0, false, 2);
            lanes.setLane(2, true, 7);
        }
        lanes.finalize();
        lanes.release();
        m_environment.env().setWriterStream(nullptr);
        EXPECT_EQ(recorder.header, (std::vector<std::string>{"Lane ID", "Lane Function", "LANE Rate"}));
        if (!written) {
            EXPECT_TRUE(recorder.rows.empty());
            continue;
        }
        ASSERT_EQ(recorder.rows.size(), 3u);
        EXPECT_EQ(recorder.rows[0], (std::vector<std::string>{"LANE0", "USB3", "USB3 Gen2"}));
        EXPECT_EQ(recorder.rows[1], (std::vector<std::string>{"LANE1", "Unknown(0)", "Off"}));
        EXPECT_EQ(recorder.rows[2], (std::vector<std::string>{"LANE2", "Unknown(7)", "Unknown(0)"}));
    }
}

// A lane word that reads all ones was not read: a lane none of whose samples read one of its
// words has no known assignment and is left out (not function 0 or rate 0); one good
// reading of each word gives the lane its row. The other lanes keep theirs.
TEST_F(PchStreamTest, ALaneWhoseWordReadsAllOnesIsLeftOut) {
    constexpr int64_t kUnread = -1;
    struct Event {
        bool function;  // the lane-0 word: function or rate
        int64_t value;  // kUnread: the word read all ones
    };
    struct Case {
        const char* name;
        std::vector<Event> events;
        bool lane0;
    };
    const Case cases[] = {
        {"the function word never read", {{true, kUnread}, {false, 2}, {true, kUnread}}, false},
        {"the rate word never read", {{true, 1}, {false, kUnread}}, false},
        {"both words never read", {{true, kUnread}, {false, kUnread}}, false},
        {"the function word read after an unread sample", {{true, kUnread}, {true, 1}, {false, 2}}, true},
        {"the rate word unread after it was read", {{true, 1}, {false, 2}, {false, kUnread}}, true},
    };
    pwr::SystemMetadata system;
    system.pvaClockFreqMHz = 10.0f;
    resetLaneLimit();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StaticRowRecorder recorder;
        m_environment.env().setWriterStream(recorder.stream());
        RecordingTable tsc;
        tsc.setName("PCH Active State");
        tsc.initialize(system);
        ModphyOutTable lanes("ModPhy", {{1, "USB3"}}, {{{1, 2}, "USB3 Gen2"}}, new UnitProperty());
        lanes.initialize(system);
        lanes.borrowMetric(tsc.metric());
        lanes.setLane(1, true, 1);
        lanes.setLane(1, false, 2);
        ModPhyOutStream function0(&lanes, "USB-FUNC-LANE0");
        ModPhyOutStream rate0(&lanes, "USB-RATE-LANE0");
        for (const Event& event : c.events) {
            ModPhyOutStream& stream = event.function ? function0 : rate0;
            if (event.value == kUnread) {
                stream.skipUnread(2);
            } else {
                stream.flushDataElement(2, static_cast<uint64_t>(event.value));
            }
        }
        lanes.finalize();
        lanes.release();
        m_environment.env().setWriterStream(nullptr);
        std::vector<std::vector<std::string>> expected;
        if (c.lane0) {
            expected.push_back({"LANE0", "USB3", "USB3 Gen2"});
        }
        expected.push_back({"LANE1", "USB3", "USB3 Gen2"});
        EXPECT_EQ(recorder.rows, expected);
    }
}

}  // namespace
