/*
 * Checks how a Metric of type SampledResidency turns ticks spent per state into percentages and
 * milliseconds. The fixture prepares two entities and three states; a test builds a metric with
 * make(), feeds it through point() or setData(), calls finalize() and compares the captured
 * tables. The percentages depend on the interval between an entity's sampling points, so the
 * timestamps matter as much as the tick values.
 */
#include "metrics/sampled_residency_accumulator.h"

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

class SampledResidencyTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        cpu0 = EntityHandle::create("CPU0", nullptr);
        cpu1 = EntityHandle::create("CPU1", nullptr);
        c0 = descriptor("C0");
        c1 = descriptor("C1");
        c6 = descriptor("C6");
    }
    std::unique_ptr<Metric> make(const std::string& container = "C", const std::string& feature = "F") {
        // The metric is named after the entity group, so "Core" appears in expected titles as well
        // as in the label of the entity column. The group names set below supply the headers
        // "State" and "Core".
        auto metric = std::make_unique<Metric>("Core", Metric::SampledResidency, container, feature, metadata,
                                               pwr::Quantity::time());
        metric->setDescriptorGroupInfo(pwr::FieldDescription("State", ""));
        metric->setEntityGroupInfo(pwr::FieldDescription("Core", ""));
        return metric;
    }
    // One sampling point: ticks per state of one entity.
    void point(Metric& metric, uint64_t timestamp, const EntityHandle* entity,
               const std::vector<std::pair<const pwr::DataDescriptor*, uint64_t>>& ticks) {
        for (const auto& [state, value] : ticks) {
            DataElement e = element(entity, state, value);
            // A failed ASSERT returns from this helper alone; the calling test carries on and may
            // then report further mismatches.
            ASSERT_EQ(metric.setData(timestamp, e, 0), 0);
        }
    }

    const EntityHandle* cpu0 = nullptr;
    const EntityHandle* cpu1 = nullptr;
    const pwr::DataDescriptor* c0 = nullptr;
    const pwr::DataDescriptor* c1 = nullptr;
    const pwr::DataDescriptor* c6 = nullptr;
};

TEST_F(SampledResidencyTest, MillisecondsAtTheRunClock) {
    metadata.pvaClockFreqMHz = 1000.0f;
    auto metric = make();
    // At 1000 MHz a millisecond is 1,000,000 ticks, so 2,500,000 ticks are 2.50 msec. The first
    // interval runs from tick 0 to 4,000,000, which makes the share 62.50 %.
    point(*metric, 4000000, cpu0, {{c6, 2500000}});
    ASSERT_EQ(metric->finalize(), 0);
    const auto& time = stream.table("Core Summary: Residency (Time)");
    EXPECT_EQ(time.header, (Row{"State", "CPU0 Residency (msec)"}));
    EXPECT_EQ(time.rows, (std::vector<Row>{{"C6", "2.50"}}));
    EXPECT_EQ(stream.table("Core Summary: Residency (Percentage and Time)").rows,
              (std::vector<Row>{{"C6", "62.50", "2.50"}}));
}

// Three states of one sampling interval count that interval once, so the residencies of
// an entity add up to 100 %.
TEST_F(SampledResidencyTest, StatesOfOneIntervalShareItsDuration) {
    auto metric = make();
    // CPU0 is observed for 200 ticks in all: C0 has 50 + 10 = 60 (30 %), C1 has 40 (20 %) and C6
    // has 100 (50 %). Adding the interval once per state would give 600 ticks and divide each
    // share by three.
    point(*metric, 100, cpu0, {{c0, 50}, {c1, 30}, {c6, 20}});
    point(*metric, 200, cpu0, {{c0, 10}, {c1, 10}, {c6, 80}});
    // The first point of CPU1 comes at 200, so its interval covers all 200 ticks and C0 fills it.
    // States it never reported show 0.00, not an empty cell, because the duration is known.
    point(*metric, 200, cpu1, {{c0, 200}});
    ASSERT_EQ(metric->finalize(), 0);
    const auto& table = stream.table("Core Summary: Residency (Percentage)");
    EXPECT_EQ(table.header, (Row{"State", "CPU0 Residency (%)", "CPU1 Residency (%)"}));
    EXPECT_EQ(table.rows, (std::vector<Row>{
                              {"C0", "30.00", "100.00"}, {"C1", "20.00", "0.00"}, {"C6", "50.00", "0.00"}}));
}

TEST_F(SampledResidencyTest, TransposedLayoutAndCombinationsNeverFed) {
    loadOutputConfig("summaries.txt");
    auto metric = make("TRANSPOSED-RESIDENCY", "TEST");
    // Registering C1 before any data puts its column ahead of C0 and C6, which are met later.
    metric->setEntityDescriptorCombinations({{cpu1, c1}});
    point(*metric, 10000, cpu0, {{c0, 2500}, {c6, 7500}});
    ASSERT_EQ(metric->finalize(), 0);
    // The configured order puts the combined table first.
    EXPECT_EQ(
        stream.titles(),
        (std::vector<std::string>{"Residency Both Summary: Residency (Percentage and Time)",
                                  "Core Summary: Total Samples Received",
                                  "Core Summary: Residency (Percentage)", "Core Summary: Residency (Time)"}));
    const auto& both = stream.tables.front();
    EXPECT_EQ(both->header,
              (Row{"Core", "C1 (%)", "C0 (%)", "C6 (%)", "C1 (msec)", "C0 (msec)", "C6 (msec)"}));
    // CPU1 was registered but never given a reading: it is left out, not a row of zeros; the
    // state it was registered with stays a column.
    EXPECT_EQ(both->rows, (std::vector<Row>{{"CPU0", "0.00", "25.00", "75.00", "0.00", "2.50", "7.50"}}));
    EXPECT_EQ(both->preNotes, (std::vector<std::string>{"Residency per core"}));
    // The transposed layout applies to the combined table alone; this one still has a row per
    // state.
    EXPECT_EQ(stream.table("Core Summary: Residency (Percentage)").rows,
              (std::vector<Row>{{"C1", "0.00"}, {"C0", "25.00"}, {"C6", "75.00"}}));
}

// Samples whose intervals have no length cannot give a percentage: the cell stays empty.
TEST_F(SampledResidencyTest, ZeroDurationLeavesThePercentageEmpty) {
    auto metric = make();
    DataElement e = element(cpu0, c0, uint64_t{0});
    // The flag leaves the interval without length. The time is still known to be 0.00 msec, while
    // the share would be 0 divided by 0.
    ASSERT_EQ(metric->setData(100, e, Metric::kResetDuration), 0);
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(stream.table("Core Summary: Residency (Percentage and Time)").rows,
              (std::vector<Row>{{"C0", "", "0.00"}}));
}

}  // namespace
