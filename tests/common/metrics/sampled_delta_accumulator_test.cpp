/*
 * Checks the tables that a Metric of type SampledDelta writes at the end of a run: the sum of the
 * deltas fed and, where a quantity supplies the conversion, their average rate. A test builds a
 * metric through make(), feeds timestamped deltas with setData(), calls finalize() and then
 * compares the tables captured in stream. The accumulator is never named here; it is reached
 * through Metric. Tests that run several metrics clear stream before each one, since table titles
 * can repeat.
 */
#include "metrics/sampled_delta_accumulator.h"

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

constexpr uint64_t kSecond = 1000000000;  // ticks at 1000 MHz

class SampledDeltaTest : public pwr::test::MetricTest {
  protected:
    // The clock is changed after the base SetUp() and before a test calls make(), which hands
    // metadata to the metric. At 1000 MHz one delta fed at kSecond spans one second, so its rate
    // per second has the same number as the delta.
    void SetUp() override {
        MetricTest::SetUp();
        metadata.pvaClockFreqMHz = 1000.0f;
        package = EntityHandle::create("Package", nullptr);
    }
    // A null quantity leaves the metric without a rate conversion. The container name picks the
    // layout entry once a test has loaded an output configuration.
    std::unique_ptr<Metric> make(const pwr::Quantity* quantity, const std::string& container = "C") {
        return std::make_unique<Metric>("Energy", Metric::SampledDelta, container, "TEST", metadata,
                                        quantity);
    }

    const EntityHandle* package = nullptr;
};

TEST_F(SampledDeltaTest, AverageRateAndTotal) {
    struct Case {
        const pwr::Quantity* (*quantity)();
        std::vector<std::pair<uint64_t, uint64_t>> samples;  // (timestamp, delta)
        Row header;
        Row row;
    } cases[] = {
        // Two samples of 250 mJ over a second each: 250 mW on average.
        {pwr::Quantity::energy,
         {{kSecond, 250}, {2 * kSecond, 250}},
         {"", "Average Rate (mW)", "Total (mJ)"},
         {"Package", "250.00", "500.00"}},
        // 3,000,000 bytes in one second.
        {pwr::Quantity::data,
         {{kSecond, 3000000}},
         {"", "Average Rate (MB/s)", "Total (bytes)"},
         {"Package", "3.00", "3000000.00"}},
    };
    for (const Case& k : cases) {
        stream.clear();
        auto metric = make(k.quantity());
        DataElement e(package, nullptr);
        for (const auto& [timestamp, delta] : k.samples) {
            // One element is reused with a new value, so both samples add to the same row: (250 +
            // 250) mJ over 2 s gives 250 mW.
            e.setValue(delta);
            ASSERT_EQ(metric->setData(timestamp, e, 0), 0);
        }
        ASSERT_EQ(metric->finalize(), 0);
        EXPECT_EQ(stream.titles(), (std::vector<std::string>{"Energy Summary: Total Samples Received",
                                                             "Energy Summary: Average Rate and Total"}));
        const auto& table = stream.table("Energy Summary: Average Rate and Total");
        EXPECT_EQ(table.header, k.header);
        // The size is asserted first because the next lines index the entity row and the total
        // row.
        ASSERT_EQ(table.rows.size(), 2u);
        EXPECT_EQ(table.rows[0], k.row);
        EXPECT_EQ(table.rows[1][0], "Total");
    }
}

TEST_F(SampledDeltaTest, WithoutRateQuantityTheTotalsAloneAreShown) {
    auto metric = make(nullptr);
    DataElement e = element(package, nullptr, uint64_t{7});
    ASSERT_EQ(metric->setData(kSecond, e, 0), 0);
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_NE(logged().find(
                  "WARNING: Quantity and rate conversion are not specified. Disabling rate calculations.\n"),
              std::string::npos);
    EXPECT_EQ(stream.titles(),
              (std::vector<std::string>{"Energy Summary: Total Samples Received", "Energy Summary: Total"}));
    EXPECT_EQ(stream.table("Energy Summary: Total").rows,
              (std::vector<Row>{{"Package", "7.00"}, {"Total", "7.00"}}));
}

// The total row adds the rows' rates; an entity registered but never fed is left out (no
// empty row); a key whose intervals have no length gets no rate rather than inf or NaN.
TEST_F(SampledDeltaTest, TotalRowCombinationsAndZeroDurations) {
    auto metric = make(pwr::Quantity::energy());
    const EntityHandle* core0 = EntityHandle::create("Core0", nullptr);
    const EntityHandle* core1 = EntityHandle::create("Core1", nullptr);
    const EntityHandle* gt = EntityHandle::create("GT", nullptr);
    const EntityHandle* uncore = EntityHandle::create("Uncore", nullptr);
    metric->setEntityDescriptorCombinations({{uncore, nullptr}});
    DataElement a = element(core0, nullptr, 1.5);
    DataElement b = element(core1, nullptr, 2.25);
    DataElement c = element(gt, nullptr, 4.0);
    ASSERT_EQ(metric->setData(kSecond, a, 0), 0);
    ASSERT_EQ(metric->setData(kSecond, b, 0), 0);
    // The flag gives this sample an interval of no length, so GT has no rate, yet its delta still
    // enters the totals: rates 1.50 + 2.25 = 3.75, deltas 1.50 + 2.25 + 4.00 = 7.75.
    ASSERT_EQ(metric->setData(kSecond, c, Metric::kResetDuration), 0);
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(stream.table("Energy Summary: Average Rate and Total").rows,
              (std::vector<Row>{{"Core0", "1.50", "1.50"},
                                {"Core1", "2.25", "2.25"},
                                {"GT", "", "4.00"},
                                {"Total", "3.75", "7.75"}}));
}

TEST_F(SampledDeltaTest, SuppressedTotalAndTransposedLayoutWithoutDescriptors) {
    loadOutputConfig("summaries.txt");
    // The configured layout for this container has a single row with a pair of columns per entity
    // and no total. The row's label cell stays empty because the elements carry no descriptor.
    auto metric = make(pwr::Quantity::energy(), "TRANSPOSED-DELTA");
    const EntityHandle* gt = EntityHandle::create("GT", nullptr);
    DataElement a = element(package, nullptr, uint64_t{500});
    DataElement b = element(gt, nullptr, uint64_t{100});
    ASSERT_EQ(metric->setData(kSecond, a, 0), 0);
    ASSERT_EQ(metric->setData(kSecond, b, 0), 0);
    ASSERT_EQ(metric->finalize(), 0);
    const auto& table = stream.table("Energy Summary: Average Rate and Total");
    EXPECT_EQ(table.header, (Row{"", "Package Average Rate (mW)", "Package Total (mJ)",
                                 "GT Average Rate (mW)", "GT Total (mJ)"}));
    EXPECT_EQ(table.rows, (std::vector<Row>{{"", "500.00", "500.00", "100.00", "100.00"}}));
}

// SUPPRESS-TOTAL drops the total row of the rate table; the totals table keeps its own.
TEST_F(SampledDeltaTest, SuppressTotalDropsTheRateTableTotalRow) {
    loadOutputConfig("summaries.txt");
    // The cast gives both list items one type, which deducing the range requires; a bare nullptr
    // beside a pointer would not compile.
    for (const pwr::Quantity* quantity :
         {pwr::Quantity::energy(), static_cast<const pwr::Quantity*>(nullptr)}) {
        stream.clear();
        auto metric = make(quantity, "NO-TOTAL-DELTA");
        // The descriptor adds a second label column, so the header starts with two empty cells and
        // the total row has an empty cell beside its label.
        DataElement a = element(package, descriptor("PP0"), uint64_t{500});
        ASSERT_EQ(metric->setData(kSecond, a, 0), 0);
        ASSERT_EQ(metric->finalize(), 0);
        if (quantity != nullptr) {
            const auto& table = stream.table("Energy Summary: Average Rate and Total");
            EXPECT_EQ(table.header, (Row{"", "", "Average Rate (mW)", "Total (mJ)"}));
            EXPECT_EQ(table.rows, (std::vector<Row>{{"Package", "PP0", "500.00", "500.00"}}));
        } else {
            EXPECT_EQ(stream.table("Energy Summary: Total").rows,
                      (std::vector<Row>{{"Package", "PP0", "500.00"}, {"Total", "", "500.00"}}));
        }
    }
}

}  // namespace
