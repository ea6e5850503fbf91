/*
 * Checks the order and choice of summary tables. The first two tests pass an ordered list of
 * keywords to pwr::buildSummaryList through valueList and compare the positions that come back;
 * the last one feeds one sample into a metric of each listed type, finalises it and compares the
 * table titles that the fixture's stream collected. The positions are places in the sampled-value
 * keyword collection, so 0 and 4 stand for the first and fifth SampledValue titles in the last
 * test.
 */
#include "metrics/summary_list.h"

#include <gtest/gtest.h>

#include <deque>
#include <list>
#include <string>
#include <vector>

#include "config/writer_interface_config_file_parser.h"
#include "metric_test_support.h"
#include "metrics/sampled_delta_accumulator.h"
#include "metrics/sampled_residency_accumulator.h"
#include "metrics/sampled_value_accumulator.h"
#include "metrics/traced_event_accumulator.h"
#include "metrics/traced_transition_accumulator.h"
#include "runtime/quantity.h"

namespace {

using Order = std::deque<std::string>;
using Summaries = std::list<uint8_t>;

class SummaryListTest : public pwr::test::MetricTest {
  protected:
    Summaries valueList(const Order& order, const std::string& container = "LIST") {
        return pwr::buildSummaryList(SampledValueAccumulator::keywords(), order,
                                     *pwr::WriterInterfaceConfigFileParser::instance(), container, "TEST");
    }
};

// Ordered positions keep their repetitions, and the rest follow without the ones already named:
// MIN-MAX twice gives 4, 4, then 0, 1, 2, 3, 5. A keyword of another metric type or in the wrong
// case adds nothing, so the last case starts with 5 alone and 4 falls back into the ascending
// part.
TEST_F(SummaryListTest, ConfiguredOrderFirstThenTheRestAscending) {
    struct Case {
        Order order;
        Summaries expected;
    } cases[] = {
        {{}, {0, 1, 2, 3, 4, 5}},
        {{"MIN-MAX", "SAMPLE-COUNT"}, {4, 0, 1, 2, 3, 5}},
        {{"MIN-MAX", "MIN-MAX"}, {4, 4, 0, 1, 2, 3, 5}},
        {{"RESIDENCY-PERCENTAGE", "min-max", "APPROXIMATED-RESIDENCY"}, {5, 0, 1, 2, 3, 4}},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(valueList(k.order, "UNCONFIGURED"), k.expected) << k.order.size();
    }
}

TEST_F(SummaryListTest, TablesNotDisplayedAreRemovedWithEveryRepetition) {
    // Has to come before valueList, which reads the shared parser instance at the moment of the
    // call.
    loadOutputConfig("summaries.txt");
    EXPECT_EQ(valueList({"MIN-MAX", "NUMBER-OF-OCCURENCES", "MIN-MAX"}), (Summaries{0, 1, 3, 5}));
}

// Each metric type gets its own accumulator, holding every summary of its type.
TEST_F(SummaryListTest, BuiltInAccumulatorFollowsTheMetricType) {
    struct Case {
        pwr::Metric::MetricType type;
        std::vector<std::string> titles;
    } cases[] = {
        {pwr::Metric::SampledDelta,
         {"M Summary: Total Samples Received", "M Summary: Average Rate and Total"}},
        {pwr::Metric::SampledResidency,
         {"M Summary: Total Samples Received", "M Summary: Residency (Percentage)",
          "M Summary: Residency (Time)", "M Summary: Residency (Percentage and Time)"}},
        {pwr::Metric::SampledValue,
         {"M Summary - Sampled: Total Samples Received", "M Summary - Sampled: Min/Max/Avg",
          "M Summary - Sampled: Counts", "M Summary - Sampled: Sample Distribution",
          "M Summary - Sampled: Min/Max", "M Summary - Sampled: Approximated Residency (Percentage)"}},
        {pwr::Metric::TracedValueTransition,
         {"M Summary: Residency (Percentage)", "M Summary: Residency (Time)", "M Summary: Entry Counts",
          "M Summary: Residency (Percentage and Time)"}},
        {pwr::Metric::TracedEvent,
         {"M Summary: Total Samples Received", "M Summary: Type Count",
          "M Summary: Top 10 Most-Frequent for E"}},
    };
    const pwr::EntityHandle* entity = pwr::EntityHandle::create("E", nullptr);
    for (const Case& k : cases) {
        // Titles pile up in the stream, so without this a case would also see those of the cases
        // before it.
        stream.clear();
        pwr::Metric metric(
            "M", k.type, "C", "F", metadata,
            k.type == pwr::Metric::SampledDelta ? pwr::Quantity::energy() : pwr::Quantity::time());
        // The traced types get no descriptor because it would be appended to their per-descriptor
        // titles.
        pwr::DataElement e =
            element(entity, k.type == pwr::Metric::SampledResidency ? descriptor("S") : nullptr, uint64_t{1});
        ASSERT_EQ(metric.setData(10, e, 0), 0);
        ASSERT_EQ(metric.finalize(), 0);
        EXPECT_EQ(stream.titles(), k.titles) << static_cast<int>(k.type);
    }
}

}  // namespace
