#include "metrics/sample_count_summarizer.h"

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

class SampleCountTest : public pwr::test::MetricTest {
  protected:
    std::unique_ptr<Metric> make(Metric::MetricType type) {
        return std::make_unique<Metric>("Test", type, "C", "F", metadata, pwr::Quantity::time());
    }
};

TEST_F(SampleCountTest, CountsDistinctTimestampsAndIntervals) {
    auto metric = make(Metric::SampledValue);
    const EntityHandle* cpu = EntityHandle::create("CPU0", nullptr);
    DataElement e = element(cpu, nullptr, uint64_t{1});
    for (uint64_t t : {1000, 3000, 4000}) {
        ASSERT_EQ(metric->setData(t, e, 0), 0);
    }
    ASSERT_EQ(metric->finalize(), 0);
    const auto& table = stream.table("Test Summary - Sampled: Total Samples Received");
    EXPECT_EQ(table.header, (Row{"", "Total # of samples", "Min sampling interval (msec)",
                                 "Max sampling interval (msec)", "Avg sampling interval (msec)"}));
    EXPECT_EQ(table.rows, (std::vector<Row>{{"CPU0", "3", "1.00", "2.00", "1.50"}}));
}

TEST_F(SampleCountTest, OneTimestampShowsTheFirstDurationAsEveryInterval) {
    metadata.pvaClockFreqMHz = 1000.0f;
    auto metric = make(Metric::SampledValue);
    DataElement e = element(EntityHandle::create("CPU0", nullptr), nullptr, uint64_t{1});
    ASSERT_EQ(metric->setData(2500000, e, 0), 0);
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(stream.table("Test Summary - Sampled: Total Samples Received").rows,
              (std::vector<Row>{{"CPU0", "1", "2.50", "2.50", "2.50"}}));
}

// A slice that stops before the collection did is given the first sample after its stop, to
// close the interval that straddles it: that sample is none of the slice's and counts no sample
// and no interval, as a run over the slice's span would not have taken it. The sample before
// the slice's start is its baseline only.
TEST_F(SampleCountTest, ASliceCountsOnlyItsOwnSamples) {
    struct Case {
        Metric::MetricType type;
        const char* table;
    };
    const Case cases[] = {
        {Metric::SampledValue, "Test Summary - Sampled: Total Samples Received"},
        {Metric::SampledResidency, "Test Summary: Total Samples Received"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.table);
        stream.clear();
        metadata.startTSC = 1000;
        metadata.stopTSC = 3000;
        metadata.sliceStartsLater = true;
        metadata.sliceStopsEarlier = true;
        auto metric = make(k.type);
        const EntityHandle* cpu = EntityHandle::create("CPU0", nullptr);
        for (uint64_t t : {500, 1500, 2500, 4500}) {
            if (k.type == Metric::SampledResidency) {
                DataElement c0 = element(cpu, descriptor("C0"), uint64_t{300});
                DataElement c6 = element(cpu, descriptor("C6"), uint64_t{700});
                ASSERT_EQ(metric->setData(t, c0, 1000), 0);
                ASSERT_EQ(metric->setData(t, c6, 1000), 0);
            } else {
                DataElement e = element(cpu, nullptr, uint64_t{1});
                ASSERT_EQ(metric->setData(t, e, 1000), 0);
            }
        }
        ASSERT_EQ(metric->finalize(), 0);
        EXPECT_EQ(stream.table(k.table).rows, (std::vector<Row>{{"CPU0", "2", "1.00", "1.00", "1.00"}}));
    }
}

// Entity only: the states of one sampling point count once, and there is no descriptor
// column.
TEST_F(SampleCountTest, EntityOnlyCountsEachSamplingPointOnce) {
    auto metric = make(Metric::SampledResidency);
    const EntityHandle* cpu = EntityHandle::create("CPU0", nullptr);
    DataElement c0 = element(cpu, descriptor("C0"), uint64_t{10});
    DataElement c6 = element(cpu, descriptor("C6"), uint64_t{10});
    for (uint64_t t : {100, 200, 300}) {
        metric->setData(t, c0, 0);
        metric->setData(t, c6, 0);
    }
    ASSERT_EQ(metric->finalize(), 0);
    const auto& table = stream.table("Test Summary: Total Samples Received");
    EXPECT_EQ(table.header.size(), 5u);
    EXPECT_EQ(table.rows, (std::vector<Row>{{"CPU0", "3", "0.10", "0.10", "0.10"}}));
}

// Two handles with one name share a row, and the samples of both count in it.
TEST_F(SampleCountTest, EntityOnlyHandlesOfOneNameShareTheirRow) {
    auto metric = make(Metric::SampledValue);
    DataElement first = element(EntityHandle::create("GT", nullptr), nullptr, uint64_t{1});
    DataElement second = element(EntityHandle::create("GT", nullptr), nullptr, uint64_t{1});
    metric->setData(100, first, 0);
    metric->setData(200, first, 0);
    metric->setData(400, second, 0);
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(stream.table("Test Summary - Sampled: Total Samples Received").rows,
              (std::vector<Row>{{"GT", "3", "0.10", "0.20", "0.15"}}));
}

// A traced-event summariser keys rows by entity and descriptor, shows the descriptor
// column, no intervals, and rows for combinations that never received data.
TEST_F(SampleCountTest, TracedEventRowsPerEntityAndDescriptor) {
    auto metric = make(Metric::TracedEvent);
    const EntityHandle* cpu0 = EntityHandle::create("CPU0", nullptr);
    const EntityHandle* cpu1 = EntityHandle::create("CPU1", nullptr);
    const pwr::DataDescriptor* irq = descriptor("IRQ");
    ASSERT_EQ(metric->setEntityDescriptorCombinations({{cpu1, irq}}), 0);
    DataElement e = element(cpu0, irq, uint64_t{1});
    metric->setData(10, e, 0);
    metric->setData(20, e, 0);
    ASSERT_EQ(metric->finalize(), 0);
    const auto& table = stream.table("Test Summary: Total Samples Received");
    EXPECT_EQ(table.header, (Row{"", "", "Total # of samples"}));
    EXPECT_EQ(table.rows, (std::vector<Row>{{"CPU0", "IRQ", "2"}, {"CPU1", "IRQ", "0"}}));
}

// A reading left out re-bases the entity's row only where nothing of the entity was measured at
// that time: a sibling descriptor read at the same timestamp keeps that sample and the interval
// up to it, whichever of the two the plug-in hands over first; with every descriptor left out,
// the interval up to the baseline is no sampling interval.
TEST_F(SampleCountTest, BaselineOfOneDescriptorLeavesItsSiblingsSamples) {
    const struct {
        const char* name;  // the metric's
        bool siblingFirst;
        bool siblingLeftOut;
        Row row;
    } cases[] = {
        {"BaselineFirst", false, false, {"GT", "4", "1.00", "1.00", "1.00"}},
        {"SiblingFirst", true, false, {"GT", "4", "1.00", "1.00", "1.00"}},
        {"BothLeftOut", false, true, {"GT", "3", "1.00", "1.00", "1.00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto metric = std::make_unique<Metric>(c.name, Metric::SampledValue, "C", "F", metadata,
                                               pwr::Quantity::time());
        const EntityHandle* gt = EntityHandle::create("GT", nullptr);
        DataElement a = element(gt, descriptor("A"), uint64_t{1});
        DataElement b = element(gt, descriptor("B"), uint64_t{1});
        for (uint64_t t : {1000, 2000, 3000, 4000}) {
            if (t != 3000) {
                ASSERT_EQ(metric->setData(t, a, 0), 0);
                ASSERT_EQ(metric->setData(t, b, 0), 0);
                continue;
            }
            if (c.siblingFirst) {
                ASSERT_EQ(metric->setData(t, b, 0), 0);
            }
            ASSERT_EQ(metric->setBaseline(t, a), 0);
            if (c.siblingLeftOut) {
                ASSERT_EQ(metric->setBaseline(t, b), 0);
            } else if (!c.siblingFirst) {
                ASSERT_EQ(metric->setData(t, b, 0), 0);
            }
        }
        ASSERT_EQ(metric->finalize(), 0);
        EXPECT_EQ(stream.table(std::string(c.name) + " Summary - Sampled: Total Samples Received").rows,
                  (std::vector<Row>{c.row}));
    }
}

// An entity registered but never given data had no reading in the whole run: it is left out,
// not shown with zeros.
TEST_F(SampleCountTest, EntityWithoutDataIsLeftOut) {
    auto metric = make(Metric::SampledValue);
    const EntityHandle* fed = EntityHandle::create("A", nullptr);
    const EntityHandle* idle = EntityHandle::create("B", nullptr);
    metric->setEntityDescriptorCombinations({{fed, nullptr}, {idle, nullptr}});
    DataElement e = element(fed, nullptr, uint64_t{1});
    metric->setData(1000, e, 0);
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(stream.table("Test Summary - Sampled: Total Samples Received").rows,
              (std::vector<Row>{{"A", "1", "1.00", "1.00", "1.00"}}));
}

}  // namespace
