#include "metrics/sampled_value_accumulator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metric_test_support.h"
#include "runtime/quantity.h"

namespace {

using pwr::DataElement;
using pwr::EntityHandle;
using pwr::Metric;
using Row = std::vector<std::string>;

class SampledValueTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        cpu = EntityHandle::create("CPU0", nullptr);
    }
    std::unique_ptr<Metric> make(const pwr::Quantity* quantity = nullptr) {
        return std::make_unique<Metric>("Test", Metric::SampledValue, "C", "F", metadata, quantity);
    }
    // Feeds the values, each held from the previous timestamp to its own.
    template <class T>
    void feed(Metric& metric, DataElement& e, const std::vector<std::pair<uint64_t, T>>& samples) {
        for (const auto& [timestamp, value] : samples) {
            e.setValue(value);
            ASSERT_EQ(metric.setData(timestamp, e, 0), 0);
        }
    }

    const EntityHandle* cpu = nullptr;
};

// Values 3, 5 and 3 held for 1000, 1000 and 2000 ticks at 1 MHz.
TEST_F(SampledValueTest, WorkedExample) {
    auto metric = make();
    DataElement e(cpu, nullptr);
    feed<int64_t>(*metric, e, {{1000, 3}, {2000, 5}, {4000, 3}});
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(stream.titles(),
              (std::vector<std::string>{
                  "Test Summary - Sampled: Total Samples Received", "Test Summary - Sampled: Min/Max/Avg",
                  "Test Summary - Sampled: Counts", "Test Summary - Sampled: Sample Distribution",
                  "Test Summary - Sampled: Min/Max",
                  "Test Summary - Sampled: Approximated Residency (Percentage)"}));
    const auto& minMaxAvg = stream.table("Test Summary - Sampled: Min/Max/Avg");
    EXPECT_EQ(minMaxAvg.header, (Row{"", "Min", "Max", "Avg", "Time-weighted Avg"}));
    EXPECT_EQ(minMaxAvg.rows, (std::vector<Row>{{"CPU0", "3", "5", "3.67", "3.50"}}));
    EXPECT_EQ(stream.table("Test Summary - Sampled: Min/Max").rows, (std::vector<Row>{{"CPU0", "3", "5"}}));
    const auto& counts = stream.table("Test Summary - Sampled: Counts");
    EXPECT_EQ(counts.header, (Row{"", "CPU0"}));
    EXPECT_EQ(counts.rows, (std::vector<Row>{{"3", "2"}, {"5", "1"}}));
    EXPECT_EQ(stream.table("Test Summary - Sampled: Sample Distribution").rows,
              (std::vector<Row>{{"3", "66.67"}, {"5", "33.33"}}));
    const auto& residency = stream.table("Test Summary - Sampled: Approximated Residency (Percentage)");
    EXPECT_EQ(residency.header, (Row{"", "CPU0 (%)"}));
    EXPECT_EQ(residency.rows, (std::vector<Row>{{"3", "75.00"}, {"5", "25.00"}}));
}

TEST_F(SampledValueTest, NegativeRealsKeepTheirOrder) {
    auto metric = make(pwr::Quantity::power());
    DataElement e(cpu, nullptr);
    feed<double>(*metric, e, {{10, -2.5}, {20, -7.5}, {30, -1.0}});
    ASSERT_EQ(metric->finalize(), 0);
    const auto& table = stream.table("Test Summary - Sampled: Min/Max");
    EXPECT_EQ(table.header, (Row{"", "Min (mW)", "Max (mW)"}));
    EXPECT_EQ(table.rows, (std::vector<Row>{{"CPU0", "-7.5", "-1.0"}}));
}

// Samples without duration have no weight: they count as samples and occurrences, and
// the cells that divide by the time stay empty instead of showing inf or NaN.
TEST_F(SampledValueTest, ZeroTotalWeightLeavesTimeCellsEmpty) {
    auto metric = make();
    DataElement e(cpu, nullptr);
    e.setValue(uint64_t{4});
    ASSERT_EQ(metric->setData(10, e, Metric::kResetDuration), 0);
    ASSERT_EQ(metric->setData(20, e, Metric::kResetDuration), 0);
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_NE(logged().find("WARNING: SampledValueAccumulator has zero weight!\n"), std::string::npos);
    EXPECT_EQ(stream.table("Test Summary - Sampled: Min/Max/Avg").rows,
              (std::vector<Row>{{"CPU0", "4", "4", "4.00", ""}}));
    EXPECT_EQ(stream.table("Test Summary - Sampled: Counts").rows, (std::vector<Row>{{"4", "2"}}));
    EXPECT_EQ(stream.table("Test Summary - Sampled: Approximated Residency (Percentage)").rows,
              (std::vector<Row>{{"4", ""}}));
}

// The time-weighted average weighs every value the same above and below the line, so it
// stays between Min and Max however the weights round.
TEST_F(SampledValueTest, TimeWeightedAverageUsesOneWeightAboveAndBelowTheLine) {
    struct Case {
        std::vector<std::pair<uint64_t, int64_t>> samples;  // timestamp, value held up to it
        Row row;
    } cases[] = {
        {{{1400, 10}, {2800, 10}, {4200, 10}}, {"CPU0", "10", "10", "10.00", "10.00"}},
        {{{1400, 10}, {4000, 20}}, {"CPU0", "10", "20", "15.00", "16.50"}},
        {{{400, 7}, {800, 7}}, {"CPU0", "7", "7", "7.00", "7.00"}},  // every weight rounds to 0
    };
    metadata.pvaClockFreqMHz = 1000.0f;
    for (const Case& k : cases) {
        stream.clear();
        auto metric = make();
        DataElement e(cpu, nullptr);
        feed<int64_t>(*metric, e, k.samples);
        ASSERT_EQ(metric->finalize(), 0);
        EXPECT_EQ(stream.table("Test Summary - Sampled: Min/Max/Avg").rows, (std::vector<Row>{k.row}));
    }
}

TEST_F(SampledValueTest, FiniteSetComesFirstThenOtherValuesAsSeen) {
    auto metric = make();
    ASSERT_EQ(metric->setFiniteSetValues(std::vector<uint64_t>{7, 1}), 0);
    DataElement e(cpu, nullptr);
    feed<uint64_t>(*metric, e, {{10, 9}, {20, 1}, {30, 3}});
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(stream.table("Test Summary - Sampled: Counts").rows,
              (std::vector<Row>{{"7", "0"}, {"1", "1"}, {"9", "1"}, {"3", "1"}}));
}

TEST_F(SampledValueTest, OneTablePerDescriptorWhenThereAreSeveral) {
    auto metric = make(pwr::Quantity::voltage());
    metric->setValueGroupInfo(pwr::FieldDescription("Level", ""));
    DataElement core(cpu, descriptor("Core"));
    DataElement ring(cpu, descriptor("Ring"));
    feed<uint64_t>(*metric, core, {{10, 800}});
    feed<uint64_t>(*metric, ring, {{10, 700}});
    ASSERT_EQ(metric->finalize(), 0);
    const auto counts = stream.tablesTitled("Test Summary - Sampled: Counts");
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0]->title, "Test Summary - Sampled: Counts for Core (mV)");
    EXPECT_EQ(counts[1]->title, "Test Summary - Sampled: Counts for Ring (mV)");
    EXPECT_EQ(counts[0]->header, (Row{"Level", "CPU0"}));
    const auto& minMax = stream.table("Test Summary - Sampled: Min/Max");
    EXPECT_EQ(minMax.rows,
              (std::vector<Row>{{"CPU0", "Core", "800", "800"}, {"CPU0", "Ring", "700", "700"}}));
}

TEST_F(SampledValueTest, TransposedTablesPutValuesInColumns) {
    loadOutputConfig("summaries.txt");
    auto metric = std::make_unique<Metric>("Test", Metric::SampledValue, "TRANSPOSED-VALUE", "TEST", metadata,
                                           pwr::Quantity::frequency());
    metric->setSuppressEntityInfoInSummary(true);
    const EntityHandle* cpu1 = EntityHandle::create("CPU1", nullptr);
    DataElement a(cpu, nullptr);
    DataElement b(cpu1, nullptr);
    feed<uint64_t>(*metric, a, {{10, 800}, {30, 1200}});
    feed<uint64_t>(*metric, b, {{40, 1200}});
    ASSERT_EQ(metric->finalize(), 0);
    const auto& counts = stream.table("Test Summary - Sampled: Counts");
    EXPECT_EQ(counts.header, (Row{"", "800", "1200"}));
    EXPECT_EQ(counts.rows, (std::vector<Row>{{"CPU0", "1", "1"}, {"CPU1", "0", "1"}}));
    // The entity column is left out when asked; these percentages print with the real
    // type's own formatter.
    const auto& residency = stream.table("Test Summary - Sampled: Approximated Residency (Percentage)");
    EXPECT_EQ(residency.header, (Row{"800 (%)", "1200 (%)"}));
    EXPECT_EQ(residency.rows, (std::vector<Row>{{"33.3", "66.7"}, {"0.0", "100.0"}}));
    // "yes" is not "YES".
    EXPECT_EQ(stream.table("Test Summary - Sampled: Sample Distribution").header,
              (Row{"Frequency (MHz)", "CPU0 (%)", "CPU1 (%)"}));
}

// Real values are nearly always distinct: past the cap, new values are left out of the
// per-value tables (which say so), but still count in every total.
TEST_F(SampledValueTest, DistinctValuesBeyondTheCapAreCountedButNotListed) {
    auto metric = make();
    DataElement e(cpu, nullptr);
    const uint64_t values = SampledValueAccumulator::kMaxDistinctValues + 5;
    for (uint64_t i = 1; i <= values; ++i) {
        e.setValue(static_cast<double>(i) + 0.5);
        ASSERT_EQ(metric->setData(i, e, 0), 0);
    }
    ASSERT_EQ(metric->finalize(), 0);
    const auto& counts = stream.table("Test Summary - Sampled: Counts");
    EXPECT_EQ(counts.rows.size(), SampledValueAccumulator::kMaxDistinctValues);
    ASSERT_EQ(counts.postNotes.size(), 1u);
    EXPECT_NE(counts.postNotes[0].find("more than 16384 distinct values"), std::string::npos);
    EXPECT_TRUE(stream.table("Test Summary - Sampled: Min/Max/Avg").postNotes.empty());
    EXPECT_EQ(stream.table("Test Summary - Sampled: Min/Max").rows,
              (std::vector<Row>{{"CPU0", "1.5", "16389.5"}}));
    EXPECT_EQ(stream.table("Test Summary - Sampled: Total Samples Received").rows[0][1],
              std::to_string(values));
}

}  // namespace
