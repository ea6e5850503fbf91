/*
 * Drives an EverObservedAccumulator with timed state samples and checks the static table it pushes
 * when finalised. The fixture hands the writer a recording stream, so each pushed table can be
 * looked up by its title. Two tests attach the accumulator to a metric, send points through
 * setData and finalise the metric; the last one finalises the accumulator directly with a metric
 * that got no samples.
 */
#include "feature_table/ever_observed_accumulator.h"

#include <gtest/gtest.h>

#include "common/metrics/metric_test_support.h"
#include "plugins/feature_table/static_table_rows.h"
#include "metrics/metric.h"
#include "runtime/descriptions.h"
#include "runtime/quantity.h"
#include "runtime/unique_id.h"

namespace {

// One point: per element the entity and either a state name or an unsigned number.
struct Sample {
    std::string entity;
    std::string state;  // empty: the element holds the number 1 instead of a state
};

class EverObservedAccumulatorTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        pwr::UniqueIdRegistry::getInstance();
        environment->env().setWriterStream(rows.stream());
    }
    // Without groups the metric has neither a quantity nor an entity group description. Both
    // strings set here return as column titles: "IP State" heads the first column and "Ever
    // Observed(Yes/No)" the second.
    std::unique_ptr<pwr::Metric> makeMetric(bool withGroups) {
        const pwr::Quantity* quantity =
            withGroups ? pwr::Quantity::create(pwr::QuantityType::Count, "Ever Observed(Yes/No)", "Count", nullptr, 1.0)
                       : nullptr;
        auto metric = std::make_unique<pwr::Metric>("Debug", pwr::Metric::SampledValue, "SAMPLED", "DBG", metadata,
                                                    quantity);
        if (withGroups) {
            metric->setEntityGroupInfo(pwr::FieldDescription("IP State", ""));
        }
        return metric;
    }
    // Creates a handle on the first use of a name and returns the same pointer afterwards, so
    // samples of one name in different points belong to one entity.
    const pwr::EntityHandle* entity(const std::string& name) {
        auto found = entities.find(name);
        if (found == entities.end()) {
            found = entities.emplace(name, pwr::EntityHandle::create(name, "", pwr::EntityHandle::getSystemHandle())).first;
        }
        return found->second;
    }
    // Feeds the points at 10, 20, ... and finalises.
    void feed(pwr::Metric& metric, const std::vector<std::vector<Sample>>& points) {
        uint64_t timestamp = 10;
        for (const auto& point : points) {
            for (const Sample& sample : point) {
                // The elements of one point share a timestamp, which advances by 10 only after the
                // whole point.
                pwr::DataElement element(entity(sample.entity), nullptr);
                if (sample.state.empty()) {
                    element.setValue(uint64_t{1});
                } else {
                    element.setValue(*descriptor(sample.state));
                }
                // A failed ASSERT here returns from feed only; the calling test carries on with
                // its next statement.
                ASSERT_EQ(metric.setData(timestamp, element, 0), 0);
            }
            timestamp += 10;
        }
    }
    std::map<std::string, const pwr::EntityHandle*> entities;
    pwr::test::StaticTableRows rows;
};

TEST_F(EverObservedAccumulatorTest, EachEntityOnceInFirstSampleOrderYesWhenEverInState) {
    auto metric = makeMetric(true);
    EverObservedAccumulator summary;
    ASSERT_EQ(metric->addAccumulator(&summary), 0);
    // AUDIO and LAN pin down that the state name must match exactly: "in state" differs in case
    // and "In State " has a trailing space, so both end as N. XHCI leaves the state in the second
    // point but keeps its Y.
    feed(*metric, {{{"XHCI", "In State"}, {"AUDIO", "Not In State"}},
                   {{"XHCI", "Not In State"}, {"AUDIO", "in state"}, {"LAN", "In State "}},
                   {{"USB", "Not In State"}, {"AUDIO", "Not In State"}}});
    // The points have only been passed to setData so far; the table is looked up after this call.
    ASSERT_EQ(metric->finalize(), 0);
    // Indexing the map creates an empty table when the title was never pushed, so a changed title
    // shows up as a header mismatch.
    const auto& table = rows.staticTables["Debug Summary - Sampled: Ever Observed"];
    EXPECT_EQ(table.header, (std::vector<std::string>{"IP State", "Ever Observed(Yes/No)"}));
    EXPECT_EQ(table.rows, (std::vector<std::vector<std::string>>{
                              {"XHCI", "Y"}, {"AUDIO", "N"}, {"LAN", "N"}, {"USB", "N"}}));
}

// A number among the states is skipped with a warning; the elements after it still count.
TEST_F(EverObservedAccumulatorTest, AnElementThatIsNoStateIsSkippedAlone) {
    auto metric = makeMetric(true);
    EverObservedAccumulator summary;
    ASSERT_EQ(metric->addAccumulator(&summary), 0);
    // The number sits between two states on purpose: LAN after it proves that the rest of the
    // point is still read, and NUMBER must not appear in the entity order.
    feed(*metric, {{{"XHCI", "Not In State"}, {"NUMBER", ""}, {"LAN", "In State"}}});
    metric->finalize();
    EXPECT_EQ(summary.entityOrder(), (std::vector<std::string>{"XHCI", "LAN"}));
    EXPECT_EQ(summary.everObserved().at("LAN"), 1u);
    EXPECT_NE(logged().find("WARNING: ever observed accumulator metric plugin has invalid data type 2 -- MUST be 7 "
                            "for accumulator!\n"),
              std::string::npos)
        << logged();
}

TEST_F(EverObservedAccumulatorTest, WithoutDataOrGroupsTheTableIsAnnouncedWithEmptyTitles) {
    auto metric = makeMetric(false);
    EverObservedAccumulator summary;
    // The accumulator was never added to the metric and saw no sample, yet finalising succeeds and
    // still pushes a table head with two empty titles.
    ASSERT_EQ(summary.finalize(metric.get()), 0);
    const auto& table = rows.staticTables["Debug Summary - Sampled: Ever Observed"];
    EXPECT_EQ(table.header, (std::vector<std::string>{"", ""}));
    EXPECT_TRUE(table.rows.empty());
}

}  // namespace
