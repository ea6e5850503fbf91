// The core concurrency accumulator on a traced-transition container of two cores at 1 MHz.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "plugins/cpu_cp_state_support.h"
#include "metrics/accumulator.h"
#include "plugins/core/cpu/cpu_concurrency_accumulator.h"
#include "runtime/descriptions.h"

namespace pwr::test {
namespace {

// Records the static tables that containers push: the title and the cells of each row.
class StaticTableWriter : public WriterPlugin {
  public:
    StaticTableWriter() : WriterPlugin("static-table-writer"), m_writers{this} {
        m_stream = PluginFrameworkTestAccess::newStream(m_writers);
    }
    ~StaticTableWriter() override { PluginFrameworkTestAccess::deleteStream(m_stream); }
    int openOutput(const std::string&, bool) override { return 0; }
    int closeOutput() override { return 0; }
    WriterStream* stream() const { return m_stream; }

    // "title" per table head, then "cell|cell|cell" per delivered row.
    std::vector<std::string> lines;

  private:
    int writeMessage(const pwr::MetricContainerInfoMessage& message) override {
        const pwr::TableMessage* table = message.getStaticTableRowInfo();
        if (table == nullptr) {
            return 0;
        }
        // The first message with a new id is the table's head and gives the title without a row;
        // the messages that follow with the same id are its rows. The last id starts at 0, so a
        // head needs an id other than 0 to be seen as one.
        if (table->getMessageId() != m_lastTableId) {
            m_lastTableId = table->getMessageId();
            lines.push_back(table->getTitle());
            return 0;
        }
        std::deque<std::string> values;
        getRowValues(*table, values);
        std::string row;
        for (const std::string& value : values) {
            // An empty cell keeps its place: 0, no value and 0.00 give 0||0.00. An empty row
            // stands for "first cell", which works because that cell holds the label.
            row += (row.empty() ? "" : "|") + value;
        }
        lines.push_back(row);
        return 0;
    }

    WriterStream::WriterSet m_writers;
    WriterStream* m_stream;
    uint32_t m_lastTableId = 0;
};

class ConcurrencyAccumulatorTest : public CpuCPStateTest {
  protected:
    void SetUp() override {
        CpuCPStateTest::SetUp();
        environment->env().setWriterStream(writer.stream());
        metadata.startTSC = 1000;
        core0 = EntityHandle::getCPUEntityHandle(node(pwr::TOP_NODE_CORE, 0));
        core1 = EntityHandle::getCPUEntityHandle(node(pwr::TOP_NODE_CORE, 1));
        container = std::make_unique<pwr::Metric>("Core C-State", pwr::Metric::TracedValueTransition, "CORE-TRACED",
                                                  "CPU-CSTATE-TRACED", metadata, nullptr);
    }
    void TearDown() override {
        // The container goes first: it was built on the metadata of the base fixture and does not
        // own its accumulators, which are released after it.
        container.reset();
        CpuCPStateTest::TearDown();
    }

    CPUConcurrencyAccumulator* attach(const std::string& suffix, const std::string& active,
                                      const std::string& secondActive) {
        owned.push_back(std::make_unique<CPUConcurrencyAccumulator>(suffix, active, secondActive));
        EXPECT_EQ(container->addAccumulator(owned.back().get()), 0);
        return owned.back().get();
    }
    // A point at the end of an interval of the given state and length.
    void point(const EntityHandle* core, const std::string& state, uint64_t end, uint64_t duration) {
        // A point names the state of the interval that has just ended, from end - duration to end,
        // and so tells what the core does next: after CC0 it goes idle, after CC6 it becomes
        // active. The tests give the points in order of their ends.
        pwr::DataElement e(core, nullptr);
        e.setValue(*descriptor(state));
        ASSERT_EQ(container->setData(end, e, duration), 0) << logged();
    }

    StaticTableWriter writer;
    const EntityHandle* core0 = nullptr;
    const EntityHandle* core1 = nullptr;
    std::unique_ptr<pwr::Metric> container;
    std::vector<std::unique_ptr<CPUConcurrencyAccumulator>> owned;  // containers do not own them
};

TEST_F(ConcurrencyAccumulatorTest, WorkedExampleGivesRowsForEveryCountAndTheActiveFooter) {
    // At 1 MHz 1000 ticks are 1 ms. Core 0 is active from 1000 to 1100 and core 1 from 1150 on, so
    // no core is active for 50 of the 300 ticks, 16.67 percent or 0.05 ms, and one core for 100 +
    // 150 = 250. The footer adds the rows from 1 up.
    attach("", "CC0", "CC1");
    point(core0, "CC0", 1100, 100);
    point(core1, "CC6", 1150, 150);
    point(core0, "CC6", 1300, 200);
    ASSERT_EQ(container->finalize(), 0) << logged();
    const std::vector<std::string> expected = {
        "CPU Core Concurrency",
        "0|16.67|0.05",
        "1|83.33|0.25",
        "2|0.00|0.00",
        "Total time during which at least one core was active: 0.25ms",
    };
    EXPECT_EQ(writer.lines, expected);
}

TEST_F(ConcurrencyAccumulatorTest, ResetIntervalGoesToUnknownRowAndCoreIsActiveAfterwards) {
    // The 300 ticks fall into three equal parts: one core active, unknown, both active. The
    // unknown part counts in the total, which makes the shares 33.33, but not in the footer's 0.20
    // ms.
    attach("", "CC0", "CC1");
    point(core0, "CC0", 1100, 100);  // active 1000-1100, then idle
    point(core1, "CC6", 1100, 100);  // idle 1000-1100, then active
    point(core0, "Unknown", 1200, 100);  // 1100-1200 excluded; core 0 active afterwards
    point(core1, "CC0", 1300, 200);  // both active 1200-1300
    ASSERT_EQ(container->finalize(), 0) << logged();
    const std::vector<std::string> expected = {
        "CPU Core Concurrency",
        "0|0.00|0.00",
        "1|33.33|0.10",
        "2|33.33|0.10",
        "Unknown|33.33|0.10",
        "Total time during which at least one core was active: 0.20ms",
    };
    EXPECT_EQ(writer.lines, expected);
}

TEST_F(ConcurrencyAccumulatorTest, AfterAResetTheCoreFollowsItsNextInterval) {
    // Traced cores lay out the first interval after a reset from its idle share: core 0 is
    // idle from 1200 to 1300, and counts so, though the reset left its state unknown.
    attach("", "CC0", "CC1");
    // One core is active from 1000 to 1100 and from 1200 to 1300, both from 1300 to 1400: 200 and
    // 100 of 400 ticks. Were core 0 taken as active right after the reset, the part from 1200 to
    // 1300 would move to the row of 2.
    point(core0, "CC0", 1100, 100);
    point(core1, "CC6", 1100, 100);
    point(core0, "Unknown", 1200, 100);
    point(core0, "CC6", 1300, 100);
    point(core1, "CC0", 1400, 300);
    ASSERT_EQ(container->finalize(), 0) << logged();
    const std::vector<std::string> expected = {
        "CPU Core Concurrency", "0|0.00|0.00",
        "1|50.00|0.20",         "2|25.00|0.10",
        "Unknown|25.00|0.10",   "Total time during which at least one core was active: 0.30ms",
    };
    EXPECT_EQ(writer.lines, expected);
}

TEST_F(ConcurrencyAccumulatorTest, TimestampsAndDurationsOfAnySizeComeBackFromTheStores) {
    // Records are kept in a few bytes each: an interval of 2^33 ticks takes the widest form.
    attach("", "CC0", "CC1");
    // 2^33 is 8589934592. One core is active for 100 ticks and again from 1150 to 1100 + 2^33,
    // together 8589934642 ticks or 8589934.64 ms. The 50 idle ticks vanish in the percentage but
    // not in the milliseconds.
    const uint64_t wide = uint64_t{1} << 33;
    point(core0, "CC0", 1100, 100);
    point(core1, "CC6", 1150, 150);
    point(core0, "CC6", 1100 + wide, wide);
    ASSERT_EQ(container->finalize(), 0) << logged();
    const std::vector<std::string> expected = {
        "CPU Core Concurrency",
        "0|0.00|0.05",
        "1|100.00|8589934.64",
        "2|0.00|0.00",
        "Total time during which at least one core was active: 8589934.64ms",
    };
    EXPECT_EQ(writer.lines, expected);
}

TEST_F(ConcurrencyAccumulatorTest, ManyRecordsComeBackInOrderAcrossTheStoreBlocks) {
    // 10,000 periods of 100 ticks, both cores active for the first 30 of each: far more
    // records than one block of the stores holds.
    attach("", "CC0", "CC1");
    for (uint64_t n = 0; n < 10000; ++n) {
        const uint64_t start = 1000 + 100 * n;
        // Both cores get the earlier end before either gets the later one, so the ends never run
        // backwards. Over 10,000 periods, 30 and 70 ticks add up to 300 and 700 ms.
        for (const EntityHandle* core : {core0, core1}) {
            point(core, "CC0", start + 30, 30);
        }
        for (const EntityHandle* core : {core0, core1}) {
            point(core, "CC6", start + 100, 70);
        }
    }
    ASSERT_EQ(container->finalize(), 0) << logged();
    const std::vector<std::string> expected = {
        "CPU Core Concurrency",
        "0|70.00|700.00",
        "1|0.00|0.00",
        "2|30.00|300.00",
        "Total time during which at least one core was active: 300.00ms",
    };
    EXPECT_EQ(writer.lines, expected);
}

TEST_F(ConcurrencyAccumulatorTest, ParkedCoreWhoseFirstRecordIsResetIsIdleUntilIt) {
    // Core 0 makes no transition before a sleep that ends at 1200: its first record is the
    // unknown interval. It counts as idle before, so that only core 1 is active 1000-1100.
    attach("", "CC0", "CC1");
    point(core1, "CC0", 1100, 100);      // core 1 active 1000-1100, then idle
    point(core0, "Unknown", 1200, 200);  // parked since 1000, then the sleep
    // Ends at the same tick as the point before and so adds nothing: the excluded 100 ticks are
    // counted once, not once per core.
    point(core1, "Unknown", 1200, 100);  // 1100-1200 excluded
    point(core0, "CC0", 1300, 100);      // core 0 active 1200-1300
    point(core1, "CC6", 1300, 100);      // core 1 idle 1200-1300
    ASSERT_EQ(container->finalize(), 0) << logged();
    const std::vector<std::string> expected = {
        "CPU Core Concurrency",
        "0|0.00|0.00",
        "1|66.67|0.20",
        "2|0.00|0.00",
        "Unknown|33.33|0.10",
        "Total time during which at least one core was active: 0.20ms",
    };
    EXPECT_EQ(writer.lines, expected);
    EXPECT_EQ(logged().find("invalid event type"), std::string::npos) << logged();
}

TEST_F(ConcurrencyAccumulatorTest, ClassifiesStatesByTheActiveNames) {
    struct Case {
        std::string active, second, state;
        int32_t kind;
    };
    // An event lies at the end of its interval, hence the turn in the names: an interval in an
    // active state ends with IDLE_ENTER, one in another known state with IDLE_EXIT. CC0+CC1 is
    // compared as one whole name, and an empty second name adds no active state.
    const std::vector<Case> cases = {
        {"CC0", "CC1", "CC0", ConcurrencyEvent::IDLE_ENTER},
        {"CC0", "CC1", "CC1", ConcurrencyEvent::IDLE_ENTER},
        {"CC0", "CC1", "CC6", ConcurrencyEvent::IDLE_EXIT},
        {"CC0", "CC1", "Unknown", ConcurrencyEvent::RESET},
        {"ACPI C0", "", "ACPI C1", ConcurrencyEvent::IDLE_EXIT},
        {"ACPI C0", "", "ACPI C0", ConcurrencyEvent::IDLE_ENTER},
        {"CC0+CC1", "", "CC0+CC1", ConcurrencyEvent::IDLE_ENTER},
        {"CC0+CC1", "", "CC6", ConcurrencyEvent::IDLE_EXIT},
    };
    for (const Case& c : cases) {
        CPUConcurrencyAccumulator accumulator("", c.active, c.second);
        pwr::Data value(*descriptor(c.state));
        EXPECT_EQ(accumulator.classifyEvent(&value), c.kind) << c.active << " / " << c.state;
    }
    CPUConcurrencyAccumulator accumulator(" (OS)", "ACPI C0", "");
    pwr::Data number(uint64_t{5});
    EXPECT_EQ(accumulator.classifyEvent(&number), ConcurrencyEvent::INVALID);
}

TEST_F(ConcurrencyAccumulatorTest, OsVariantCountsTheC1IntervalAsIdle) {
    // The suffix goes behind the title. Core 0 is active for 200 of 300 ticks and core 1 for none,
    // so the row of 2 stays at 0.
    attach(" (OS)", "ACPI C0", "");
    point(core0, "ACPI C1", 1100, 100);  // idle 1000-1100, active after
    point(core0, "ACPI C0", 1300, 200);  // active 1100-1300
    point(core1, "ACPI C1", 1300, 300);  // idle all along
    ASSERT_EQ(container->finalize(), 0) << logged();
    const std::vector<std::string> expected = {
        "CPU Core Concurrency (OS)",
        "0|33.33|0.10",
        "1|66.67|0.20",
        "2|0.00|0.00",
        "Total time during which at least one core was active: 0.20ms",
    };
    EXPECT_EQ(writer.lines, expected);
}

TEST_F(ConcurrencyAccumulatorTest, NonHandleValueStopsTheDataPoint) {
    // An event container takes any value, so the accumulator sees a number.
    pwr::Metric events("Events", pwr::Metric::TracedEvent, "EVENTS", "CPU-CSTATE-TRACED", metadata, nullptr);
    CPUConcurrencyAccumulator accumulator("", "CC0", "CC1");
    ASSERT_EQ(events.addAccumulator(&accumulator), 0);
    pwr::DataElement wrong(core1, nullptr);
    wrong.setValue(uint64_t{3});
    environment->debug().clear();
    // setData gives 0 although the accumulator refuses the value, and the result of finalize is
    // not checked: the refusal shows in the logs alone. The debug text was cleared just before, so
    // what is found there comes from these calls.
    ASSERT_EQ(events.setData(1150, wrong, 0), 0) << logged();
    events.finalize();
    EXPECT_NE(logged().find("reports an accumulator processMessage error"), std::string::npos) << logged();
    EXPECT_NE(logged().find("-- MUST be 7 for accumulator!"), std::string::npos) << logged();
    EXPECT_NE(environment->errors().text().find("invalid event passed to CPUConcurrencyAccumulator at TSC 1150"),
              std::string::npos);
}

TEST_F(ConcurrencyAccumulatorTest, NoEventsLeaveSharesWithoutValue) {
    auto* accumulator = attach("", "CC0", "CC1");
    // The accumulator is driven by hand, without a single point. The total is then 0, a share of
    // it has no value and its cell stays empty, while the times are plain 0.00.
    ASSERT_EQ(accumulator->initialize(container.get(), metadata), 0);
    ASSERT_EQ(accumulator->finalize(container.get()), 0);
    const std::vector<std::string> expected = {
        "CPU Core Concurrency",
        "0||0.00",
        "1||0.00",
        "2||0.00",
        "Total time during which at least one core was active: 0.00ms",
    };
    EXPECT_EQ(writer.lines, expected);
}

TEST_F(ConcurrencyAccumulatorTest, EntityThatIsNoCoreIsSkippedWithOneWarning) {
    attach("", "CC0", "CC1");
    const EntityHandle* thread = EntityHandle::getCPUEntityHandle(node(pwr::TOP_NODE_THREAD, 0));
    point(core0, "CC0", 1100, 100);
    point(thread, "CC6", 1120, 120);
    point(thread, "CC0", 1140, 20);
    point(core1, "CC6", 1150, 150);
    ASSERT_EQ(container->finalize(), 0) << logged();
    // The thread's points at 1120 and 1140 change nothing: no core is active from 1100 to 1150, 50
    // of 150 ticks, which is 33.33 percent.
    EXPECT_EQ(writer.lines.at(1), "0|33.33|0.05");
    const std::string log = logged();
    const std::string warning = "not a core of the topology";
    ASSERT_NE(log.find(warning), std::string::npos) << log;
    // A second search, from one character behind the first hit, must find nothing: two points of
    // the thread give one warning.
    EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << log;
}

// What the table must show for the given records of each core (in the cores' store order),
// worked out the plain way: the earliest head record of all cores comes next, the first
// core in store order on a tie.
struct CoreRecord {
    std::string state;
    uint64_t end;
    uint64_t duration;
};

std::string twoDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.2f", value);
    return text;
}

std::vector<std::string> expectedTable(const std::vector<std::vector<CoreRecord>>& cores) {
    const std::size_t n = cores.size();
    std::vector<std::size_t> next(n, 0);
    std::vector<int> active(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // The first record tells the state at the start: a core whose first interval was CC0 was
        // active during it. A core without records, or with another first state, starts idle.
        active[i] = !cores[i].empty() && cores[i][0].state == "CC0" ? 1 : 0;
    }
    std::vector<uint64_t> buckets(n + 1, 0);
    uint64_t excluded = 0;
    uint64_t prev = 0;
    for (;;) {
        std::size_t pick = n;
        for (std::size_t i = 0; i < n; ++i) {
            if (next[i] < cores[i].size() &&
                (pick == n || cores[i][next[i]].end < cores[pick][next[pick]].end)) {
                pick = i;
            }
        }
        if (pick == n) {
            break;
        }
        const CoreRecord& record = cores[pick][next[pick]++];
        // The first record fixes the start of the time line, such as 1040 - 40 = 1000. From then
        // on the gaps between the ends are counted and durations no longer matter. 0 can mean "not
        // yet set" because the intervals here start at 1000 or later.
        if (prev == 0) {
            prev = record.end - record.duration;
        }
        const uint64_t delta = record.end - prev;
        // Counted before this record changes the state of its core, because the delta lies before
        // the record's end.
        int count = 0;
        for (const int a : active) {
            count += a;
        }
        if (record.state == "Unknown") {
            excluded += delta;
            // next[pick] has moved on already, so this looks at the record after the unknown one:
            // CC0 there means active from here on, another state idle. With no record left the
            // core is taken as active, as in the reset test above.
            const bool telling = next[pick] < cores[pick].size();
            active[pick] = !telling || cores[pick][next[pick]].state == "CC0" ? 1 : 0;
        } else {
            buckets[static_cast<std::size_t>(count)] += delta;
            active[pick] = record.state == "CC0" ? 0 : 1;
        }
        prev = record.end;
    }
    uint64_t total = excluded;
    for (const uint64_t ticks : buckets) {
        total += ticks;
    }
    std::vector<std::string> lines = {"CPU Core Concurrency"};
    double activeMs = 0.0;
    const auto row = [&](const std::string& label, uint64_t ticks) {
        double percent = 0.0;
        double ms = 0.0;
        // The total includes the excluded ticks. If it is 0 there is no ratio, and the cell stays
        // empty.
        const bool hasPercent =
            pwr::summary::ratio(static_cast<double>(ticks), static_cast<double>(total), 100.0, percent);
        pwr::summary::ticksToMilliseconds(static_cast<double>(ticks), 1.0, ms);
        lines.push_back(label + "|" + (hasPercent ? twoDecimals(percent) : "") + "|" + twoDecimals(ms));
        return ms;
    };
    for (std::size_t k = 0; k <= n; ++k) {
        const double ms = row(std::to_string(k), buckets[k]);
        // Row 0 is left out, as no core was active then. The sum uses the times before rounding,
        // so it can differ in the last digit from the sum of the printed rows.
        activeMs += k != 0 ? ms : 0.0;
    }
    if (excluded > 0) {
        row("Unknown", excluded);
    }
    lines.push_back("Total time during which at least one core was active: " + twoDecimals(activeMs) + "ms");
    return lines;
}

TEST_F(ConcurrencyAccumulatorTest, MergeOfManyCoresMatchesThePlainOrder) {
    // Five cores, so that the merge orders more heads than two; records of many sizes,
    // ends shared between cores, unknown intervals, and far more records than a lane reads
    // back at a time.
    for (int thread = 4; thread < 10; ++thread) {
        metadata.cpuTopology.addNode(thread, thread / 2, -1, 0);
    }
    // Threads 4 to 9 have made cores 2, 3 and 4. The entity map and the provider are renewed for
    // the larger topology, and the handles are then fetched anew; core0 and core1 of the set-up
    // are not used here.
    pwr::resetCPUEntityMap();
    pwr::DataHandleProvider::initTopology(metadata);
    std::vector<const EntityHandle*> handles;
    for (int core = 0; core < 5; ++core) {
        handles.push_back(EntityHandle::getCPUEntityHandle(node(pwr::TOP_NODE_CORE, core)));
    }
    // The order is that of the addresses. expectedTable settles ties by index, so the index must
    // follow the stores' order, or records with equal ends would be taken in a different order.
    std::sort(handles.begin(), handles.end());  // the stores' order
    struct Case {
        const char* name;
        uint64_t records;
        uint64_t seed;
    };
    const std::vector<Case> cases = {
        {"one record each", 1, 7},
        {"hundreds each", 700, 11},
        {"thousands each, across store blocks and read-backs", 3000, 23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writer.lines.clear();
        container = std::make_unique<pwr::Metric>("Core C-State", pwr::Metric::TracedValueTransition,
                                                  "CORE-TRACED", "CPU-CSTATE-TRACED", metadata, nullptr);
        attach("", "CC0", "CC1");
        uint64_t random = c.seed;
        const auto draw = [&random](uint64_t range) {
            // The fixed seeds give the same records in each run; the unsigned product wraps round,
            // which is defined. The shift leaves 31 bits, enough for the largest range asked for,
            // 2^33 / 10 = 858993459.
            random = random * 6364136223846793005ull + 1442695040888963407ull;
            return (random >> 33) % range;
        };
        std::vector<std::vector<CoreRecord>> records(handles.size());
        for (std::size_t core = 0; core < handles.size(); ++core) {
            uint64_t end = 1000;
            for (uint64_t i = 0; i < c.records; ++i) {
                const uint64_t roll = draw(100);
                // Of 100 rolls one gives 2^33, four give 70000 and the rest 10 to 40 in tens, so
                // records of different widths occur and ends of different cores can meet.
                const uint64_t step = roll == 0 ? (uint64_t{1} << 33) : roll < 5 ? 70000 : 10 * (1 + draw(4));
                end += step;
                const char* state = i != 0 && draw(50) == 0 ? "Unknown" : draw(2) == 0 ? "CC0" : "CC6";
                // About a third of the intervals fill the whole step; the others last from 10
                // ticks up to the step at most, so none starts before the end of the one before. A
                // step is at least 10, which keeps the range given to draw above 0.
                const uint64_t duration = draw(3) == 0 ? step : 10 * (1 + draw(step / 10));
                records[core].push_back(CoreRecord{state, end, duration});
            }
        }
        // Delivered in time order, as a traced container receives them.
        std::vector<std::pair<uint64_t, std::size_t>> order;
        for (std::size_t core = 0; core < records.size(); ++core) {
            for (std::size_t i = 0; i < records[core].size(); ++i) {
                // Core and record are packed into one number: record 5 of core 2, with 700 records
                // each, is 1405, and 1405 / 700 and 1405 % 700 give 2 and 5 back. Sorting by end
                // and then by this number keeps the records of a core in order.
                order.emplace_back(records[core][i].end, core * c.records + i);
            }
        }
        std::sort(order.begin(), order.end());
        for (const auto& [end, at] : order) {
            const CoreRecord& record = records[at / c.records][at % c.records];
            point(handles[at / c.records], record.state, record.end, record.duration);
        }
        ASSERT_EQ(container->finalize(), 0) << logged();
        EXPECT_EQ(writer.lines, expectedTable(records));
    }
}

}  // namespace
}  // namespace pwr::test
