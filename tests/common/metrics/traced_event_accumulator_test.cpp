/*
 * Checks the tables made from traced events: a count per event name for all entities, and a
 * top-ten list per entity. Events go into one Metric through setData, and finalize turns them into
 * tables in the fixture's stream, which the tests look up by title. Descriptors and the
 * combinations set on the metric decide which titles exist and which rows or columns appear
 * without data.
 */
#include "metrics/traced_event_accumulator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metric_test_support.h"
#include "runtime/descriptions.h"

namespace {

using pwr::DataElement;
using pwr::EntityHandle;
using pwr::Metric;
using Row = std::vector<std::string>;

class TracedEventTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        cpu = EntityHandle::create("CPU0", nullptr);
        metric = std::make_unique<Metric>("Wakeups", Metric::TracedEvent, "C", "F", metadata, nullptr);
        metric->setValueGroupInfo(pwr::FieldDescription("Event", ""));
    }
    // One event per name, at timestamps 1, 2, 3...
    void events(DataElement& e, const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            // The same element is used again for the next event; its value is replaced while
            // entity and descriptor stay.
            e.setValue(*descriptor(name));
            ASSERT_EQ(metric->setData(++now, e, 0), 0);
        }
    }

    const EntityHandle* cpu = nullptr;
    std::unique_ptr<Metric> metric;
    uint64_t now = 0;
};

TEST_F(TracedEventTest, CountsPerEventNameAndMostFrequentFirst) {
    DataElement e(cpu, nullptr);
    events(e, {"A", "B", "A", "C", "A", "B"});
    ASSERT_EQ(metric->finalize(), 0);
    const auto& names = stream.table("Wakeups Summary: Type Count");
    EXPECT_EQ(names.header, (Row{"Event", "CPU0 Count"}));
    EXPECT_EQ(names.rows, (std::vector<Row>{{"A", "3"}, {"B", "2"}, {"C", "1"}}));
    const auto& top = stream.table("Wakeups Summary: Top 10 Most-Frequent for CPU0");
    EXPECT_EQ(top.header, (Row{"Event", "Count"}));
    EXPECT_EQ(top.rows, (std::vector<Row>{{"A", "3"}, {"B", "2"}, {"C", "1"}}));
}

TEST_F(TracedEventTest, TopTableKeepsTenAndLeavesOutTheFirstInValueOrder) {
    DataElement e(cpu, descriptor("IRQ"));
    // Eleven values with one event each tie for ten places. Ties are listed from the highest value
    // down, so 11 comes first, 2 last, and 1 is dropped.
    for (uint64_t value = 1; value <= 11; ++value) {
        e.setValue(value);
        ASSERT_EQ(metric->setData(value, e, 0), 0);
    }
    ASSERT_EQ(metric->finalize(), 0);
    // The element's descriptor appears in this title, whereas the Type Count table below has no
    // suffix, as no combinations were set.
    const auto& top = stream.table("Wakeups Summary: Top 10 Most-Frequent for CPU0 and IRQ");
    ASSERT_EQ(top.rows.size(), 10u);
    EXPECT_EQ(top.rows.front(), (Row{"11", "1"}));
    EXPECT_EQ(top.rows.back(), (Row{"2", "1"}));
    // Values that name no event count under the empty name.
    EXPECT_EQ(stream.table("Wakeups Summary: Type Count").rows, (std::vector<Row>{{"", "11"}}));
}

TEST_F(TracedEventTest, CombinationsAddRowsAndTables) {
    const EntityHandle* idle = EntityHandle::create("CPU1", nullptr);
    const pwr::DataDescriptor* irq = descriptor("IRQ");
    const pwr::DataDescriptor* dpc = descriptor("DPC");
    // CPU1 gets no events, but being named here earns it a column, filled with 0, in the IRQ
    // table.
    metric->setEntityDescriptorCombinations({{cpu, irq}, {idle, dpc}});
    DataElement e(cpu, irq);
    events(e, {"Timer"});
    ASSERT_EQ(metric->finalize(), 0);
    const auto& irqTable = stream.table("Wakeups Summary: Type Count for IRQ");
    EXPECT_EQ(irqTable.header, (Row{"Event", "CPU0 Count", "CPU1 Count"}));
    EXPECT_EQ(irqTable.rows, (std::vector<Row>{{"Timer", "1", "0"}}));
    // The DPC table is still written; it has no rows because no event carried that descriptor.
    EXPECT_TRUE(stream.table("Wakeups Summary: Type Count for DPC").rows.empty());
}

// Events without a descriptor stay visible beside the descriptors that the combinations
// name.
TEST_F(TracedEventTest, EventsWithoutDescriptorAreShownBesideNamedDescriptors) {
    metric->setEntityDescriptorCombinations({{cpu, descriptor("IRQ")}});
    DataElement e(cpu, nullptr);
    events(e, {"Timer", "Timer"});
    ASSERT_EQ(metric->finalize(), 0);
    // The events land in the table without a suffix and are not counted under IRQ.
    EXPECT_EQ(stream.table("Wakeups Summary: Type Count").rows, (std::vector<Row>{{"Timer", "2"}}));
    EXPECT_TRUE(stream.table("Wakeups Summary: Type Count for IRQ").rows.empty());
}

}  // namespace
