/*
 * Checks the residency and entry count tables of a metric fed with state changes. A value is
 * reported at the moment it ends, so the time since the previous change, or since the start of
 * collection for the first one, belongs to the value being set. The transitions helper turns hold
 * times in milliseconds into such timestamps by advancing the fixture's clock, and finalize then
 * writes the tables that the tests look up by title.
 */
#include "metrics/traced_transition_accumulator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metric_test_support.h"
#include "runtime/descriptions.h"
#include "runtime/quantity.h"

namespace {

using pwr::DataElement;
using pwr::EntityHandle;
using pwr::Metric;
using Row = std::vector<std::string>;

constexpr uint64_t kMillisecond = 1000000;  // ticks at 1000 MHz

class TracedTransitionTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        metadata.pvaClockFreqMHz = 1000.0f;
        cpu = EntityHandle::create("GT", nullptr);
    }
    // The default names suit tests that need no output configuration; the transposed test passes
    // names that its loaded file refers to.
    std::unique_ptr<Metric> make(const std::string& container = "C", const std::string& feature = "F") {
        auto metric = std::make_unique<Metric>("Gfx", Metric::TracedValueTransition, container, feature,
                                               metadata, nullptr);
        metric->setValueGroupInfo(pwr::FieldDescription("State", ""));
        metric->setEntityGroupInfo(pwr::FieldDescription("Engine", ""));
        return metric;
    }
    // Transitions, each value held for its milliseconds up to its transition point.
    template <class T>
    void transitions(Metric& metric, DataElement& e, const std::vector<std::pair<T, uint64_t>>& held) {
        for (const auto& [value, milliseconds] : held) {
            // Advanced before setData because the timestamp marks the end of the hold. The clock
            // is kept between calls, so a test that starts a second timeline must set it back to
            // 0.
            now += milliseconds * kMillisecond;
            e.setValue(value);
            ASSERT_EQ(metric.setData(now, e, 0), 0);
        }
    }

    const EntityHandle* cpu = nullptr;
    uint64_t now = 0;
};

// A for 2 ms, B for 6 ms, A for 2 ms.
TEST_F(TracedTransitionTest, WorkedExample) {
    auto metric = make();
    DataElement e(cpu, nullptr);
    transitions<std::string>(*metric, e, {{"A", 2}, {"B", 6}, {"A", 2}});
    ASSERT_EQ(metric->finalize(), 0);
    const auto& both = stream.table("Gfx Summary: Residency (Percentage and Time)");
    EXPECT_EQ(both.header, (Row{"State", "GT Residency (%)", "GT Residency (msec)"}));
    // A has 2 + 2 = 4 ms of 10 ms in all, giving 40%, and B has the other 6 ms.
    EXPECT_EQ(both.rows, (std::vector<Row>{{"A", "40.00", "4.00"}, {"B", "60.00", "6.00"}}));
    // The total row is labelled whatever the kind of value.
    const auto& counts = stream.table("Gfx Summary: Entry Counts");
    EXPECT_EQ(counts.header, (Row{"State", "GT Entry Count"}));
    // Each arrival counts, so A is entered twice although its time is merged into one row.
    EXPECT_EQ(counts.rows, (std::vector<Row>{{"A", "2"}, {"B", "1"}, {"Total", "3"}}));
}

TEST_F(TracedTransitionTest, TotalRowIsLabelledForNumbersAndHandles) {
    {
        auto metric = make();
        DataElement e(cpu, nullptr);
        // Numbers are listed in ascending order, 300 before 800, not in the order they arrived.
        transitions<uint64_t>(*metric, e, {{800, 1}, {300, 1}, {800, 1}});
        ASSERT_EQ(metric->finalize(), 0);
        EXPECT_EQ(stream.table("Gfx Summary: Entry Counts").rows,
                  (std::vector<Row>{{"300", "1"}, {"800", "2"}, {"Total", "3"}}));
    }
    // The second block looks up a table of the same title, so the first one has to go.
    stream.clear();
    {
        auto metric = make();
        DataElement e(cpu, nullptr);
        // RC6 is expected ahead of RC0, so handles are not sorted by their names. The clock still
        // stands at 3 ms from the first block, which lengthens the first hold but does not affect
        // the counts compared here.
        for (const char* state : {"RC6", "RC0"}) {
            e.setValue(*descriptor(state));
            now += kMillisecond;
            ASSERT_EQ(metric->setData(now, e, 0), 0);
        }
        ASSERT_EQ(metric->finalize(), 0);
        EXPECT_EQ(stream.table("Gfx Summary: Entry Counts").rows,
                  (std::vector<Row>{{"RC6", "1"}, {"RC0", "1"}, {"Total", "2"}}));
    }
}

// Each element carries the time that ended at its transition point: the time after the
// last point belongs to a state nobody reported, even when the collection's end is known.
TEST_F(TracedTransitionTest, TimeAfterTheLastTransitionCountsInNoTable) {
    // With the time up to 20 ms included, the shares would drop to 20% and 30%; the expected
    // values are still based on the 10 ms that were reported.
    metadata.stopTSC = 20 * kMillisecond;
    auto metric = make();
    DataElement e(cpu, nullptr);
    transitions<std::string>(*metric, e, {{"A", 2}, {"B", 6}, {"A", 2}});
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(stream.table("Gfx Summary: Residency (Percentage and Time)").rows,
              (std::vector<Row>{{"A", "40.00", "4.00"}, {"B", "60.00", "6.00"}}));
    EXPECT_EQ(stream.table("Gfx Summary: Entry Counts").rows,
              (std::vector<Row>{{"A", "2"}, {"B", "1"}, {"Total", "3"}}));
}

TEST_F(TracedTransitionTest, DescriptorsGetTheirOwnTablesAndFiniteSetsOrderValues) {
    auto metric = make();
    // These values come first in the given order, even Z, which is never reported and shows 0.00.
    // B is outside the set and follows after it.
    ASSERT_EQ(metric->setFiniteSetValues(std::vector<std::string>{"Z", "A"}), 0);
    DataElement render(cpu, descriptor("Render"));
    DataElement media(cpu, descriptor("Media"));
    transitions<std::string>(*metric, render, {{"B", 1}, {"A", 3}});
    // Media has its own timeline from the start of collection. Without this its A would end at 8
    // ms and count as 8 ms instead of 4.
    now = 0;
    transitions<std::string>(*metric, media, {{"A", 4}});
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(stream.table("Gfx Summary: Residency (Percentage) for Render").rows,
              (std::vector<Row>{{"Z", "0.00"}, {"A", "75.00"}, {"B", "25.00"}}));
    EXPECT_EQ(stream.table("Gfx Summary: Residency (Percentage) for Media").rows,
              (std::vector<Row>{{"Z", "0.00"}, {"A", "100.00"}}));
}

TEST_F(TracedTransitionTest, TransposedResidencyAndCombinationEntities) {
    loadOutputConfig("summaries.txt");
    auto metric = make("TRANSPOSED-TRANSITION", "TEST");
    const EntityHandle* idle = EntityHandle::create("VCS", nullptr);
    // VCS has no transitions; it appears as a row because of this pair.
    metric->setEntityDescriptorCombinations({{idle, nullptr}});
    DataElement e(cpu, nullptr);
    transitions<std::string>(*metric, e, {{"A", 1}, {"B", 3}});
    ASSERT_EQ(metric->finalize(), 0);
    const auto& table = stream.table("Gfx Summary: Residency (Percentage)");
    EXPECT_EQ(table.header, (Row{"Engine", "A (%)", "B (%)"}));
    // An entity without data gets blank cells, which keeps it apart from a state with a measured
    // share of 0.00. GT has 1 ms and 3 ms of 4 ms.
    EXPECT_EQ(table.rows, (std::vector<Row>{{"GT", "25.00", "75.00"}, {"VCS", "", ""}}));
    // Entry counts ignore TRANSPOSE.
    EXPECT_EQ(stream.table("Gfx Summary: Entry Counts").header,
              (Row{"State", "GT Entry Count", "VCS Entry Count"}));
}

// Data without a descriptor stays visible beside the descriptors that the combinations
// name; a pair whose transitions took no time gives no percentage rather than NaN.
TEST_F(TracedTransitionTest, DataWithoutDescriptorBesideCombinationDescriptors) {
    // The one transition below is at the same tick, so its hold and the pair's total time are both
    // 0 and a percentage would be 0 divided by 0.
    metadata.startTSC = 5;
    auto metric = make();
    metric->setEntityDescriptorCombinations({{cpu, descriptor("Render")}});
    DataElement e = element(cpu, nullptr, std::string("A"));
    ASSERT_EQ(metric->setData(5, e, 0), 0);
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(stream.table("Gfx Summary: Residency (Percentage and Time)").rows,
              (std::vector<Row>{{"A", "", "0.00"}}));
    EXPECT_TRUE(stream.table("Gfx Summary: Residency (Percentage and Time) for Render").rows.empty());
    EXPECT_EQ(stream.table("Gfx Summary: Entry Counts for Render").rows, (std::vector<Row>{{"Total", "0"}}));
}

}  // namespace
