// The latency and histogram accumulators: their buckets, rows and columns, driven by metric
// containers as the metric plug-ins drive them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "framework/pmt_helpers.h"
#include "plugins/platform/link/histogram_accumulator.h"
#include "plugins/platform/link/latency_accumulator.h"

namespace {

using pwr::DataElement;
using pwr::EntityHandle;
using pwr::Metric;
using Row = std::vector<std::string>;

// A sample: the entity's value held for `duration` ticks up to `timestamp`.
template <class T>
struct Sample {
    const EntityHandle* entity;
    uint64_t timestamp;
    T value;
    uint64_t duration;
};

class LinkAccumulatorTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        stream.recordStaticTables = true;
    }
    // Records a reset, as the framework does for a sample after a sleep.
    void recordReset() {
        const id_config_t id{1, 1, 1};
        environment->env().checkAndRecordReset(id, 10);
        environment->env().addSystemStateEvent(15, 1);
        ASSERT_TRUE(environment->env().checkAndRecordReset(id, 20));
    }

    template <class T>
    std::unique_ptr<Metric> run(const std::string& name, Metric::MetricType type, pwr::Accumulator* accumulator,
                                const std::vector<Sample<T>>& samples) {
        auto metric = std::make_unique<Metric>(name, type, "C", "F", metadata, nullptr);
        accumulators.emplace_back(accumulator);
        EXPECT_EQ(metric->addAccumulator(accumulator), 0);
        DataElement element(samples.empty() ? nullptr : samples.front().entity, nullptr);
        for (const Sample<T>& sample : samples) {
            element.setEntity(sample.entity);
            element.setValue(sample.value);
            EXPECT_EQ(metric->setData(sample.timestamp, element, sample.duration), 0);
        }
        return metric;
    }

    const pwr::test::RecordedTable& histogram(const std::string& name) {
        return stream.table(name + " Summary - Sampled: Histogram");
    }

    const EntityHandle* entity(const std::string& name, const EntityHandle* parent = nullptr) {
        return EntityHandle::create(name, parent);
    }

    // The accumulators of the containers run, which stay the caller's.
    std::vector<std::unique_ptr<pwr::Accumulator>> accumulators;
};

const Row kLatencyHeader = {"Component Name", "<=60us(%)", "<=110us(%)", "<=150us(%)", "<=500us(%)",
                            "<=1ms(%)",       "<=3ms(%)",  "3ms<(%)",    "No Req(%)"};

TEST_F(LinkAccumulatorTest, LatencyBucketBorders) {
    const struct {
        const char* text;
        const char* column;
    } cases[] = {{"60000", "<=60us(%)"},   {"60001", "<=110us(%)"}, {"150000", "<=150us(%)"},
                 {"1000000", "<=1ms(%)"},  {"3000000", "<=3ms(%)"}, {"3000001", "3ms<(%)"},
                 {"0", "<=60us(%)"},       {"0x1F4", "<=60us(%)"},  {"No LTR", "No Req(%)"},
                 {"junk", "<=60us(%)"}};
    for (const auto& c : cases) {
        stream.clear();
        const EntityHandle* device = entity("dev");
        auto metric = run<std::string>("X LTR Snoop", Metric::SampledValue, new LatencyAccumulator("Device Name"),
                                       {{device, 1000, c.text, 1000}});
        ASSERT_EQ(metric->finalize(), 0);
        const auto& table = histogram("X LTR Snoop");
        EXPECT_EQ(table.header, kLatencyHeader);
        EXPECT_EQ(table.cell("dev", c.column), "100.00") << c.text;
    }
    EXPECT_NE(logged().find("Failed to extract numeric value of junk"), std::string::npos);
}

TEST_F(LinkAccumulatorTest, LatencyRowsAreSharesOfEachEntitysTimeInNameOrder) {
    const EntityHandle* parent = entity("Ports");
    const EntityHandle* b = entity("b", parent);
    const EntityHandle* a = entity("a", parent);
    auto metric = run<std::string>("CNV LTR No-Snoop", Metric::SampledValue, new LatencyAccumulator("Device Name"),
                                   {{b, 1000, "500", 1}, {a, 1000, "No LTR", 4}, {b, 2000, "70000", 3}});
    ASSERT_EQ(metric->finalize(), 0);
    const auto& table = histogram("CNV LTR No-Snoop");
    EXPECT_EQ(table.header, kLatencyHeader);
    EXPECT_EQ(table.rows, (std::vector<Row>{
                              {"Ports/a", "0.00", "0.00", "0.00", "0.00", "0.00", "0.00", "0.00", "100.00"},
                              {"Ports/b", "25.00", "75.00", "0.00", "0.00", "0.00", "0.00", "0.00", "0.00"}}));
}

TEST_F(LinkAccumulatorTest, LatencyFirstColumnAndTypes) {
    const EntityHandle* device = entity("dev");
    auto pci = run<std::string>("PCIe LTR Snoop", Metric::SampledValue, new LatencyAccumulator("Device Name"),
                                {{device, 1000, "10", 10}});
    ASSERT_EQ(pci->finalize(), 0);
    EXPECT_EQ(histogram("PCIe LTR Snoop").header.front(), "Device Name");

    // A metric without a latency type: no table, and the metric reports the failure.
    auto untyped = run<std::string>("Refresh", Metric::SampledValue, new LatencyAccumulator("Device Name"),
                                    {{device, 1000, "10", 10}, {device, 2000, "10", 10}});
    EXPECT_NE(untyped->finalize(), 0);
    EXPECT_TRUE(stream.tablesTitled("Refresh Summary - Sampled: Histogram").empty());
}

TEST_F(LinkAccumulatorTest, AccumulatorWithoutEntitiesPushesTheEmptyTableOnly) {
    Metric metric("X LTR Snoop", Metric::SampledValue, "C", "F", metadata, nullptr);
    LatencyAccumulator accumulator("Device Name");
    EXPECT_EQ(accumulator.finalize(&metric), 0);
    const auto& table = histogram("X LTR Snoop");
    EXPECT_EQ(table.header, kLatencyHeader);
    EXPECT_TRUE(table.rows.empty());
}

// A value not known (a register that was not read) is unknown time, in a run without a reset
// too: never a latency of 0 ns in the lowest bucket.
TEST_F(LinkAccumulatorTest, LatencyUnknownWithoutAResetIsUnknownTime) {
    const EntityHandle* read = entity("read");
    const EntityHandle* unread = entity("unread");
    auto metric = run<std::string>("X LTR Snoop", Metric::SampledValue, new LatencyAccumulator("Device Name"),
                                   {{read, 1000, "100", 4}, {unread, 1000, "Unknown", 3}, {unread, 2000, "200", 1}});
    ASSERT_EQ(metric->finalize(), 0);
    const auto& table = histogram("X LTR Snoop");
    Row header = kLatencyHeader;
    header.push_back("Unknown(%)");
    EXPECT_EQ(table.header, header);
    EXPECT_EQ(table.row("read"), (Row{"read", "100.00", "0.00", "0.00", "0.00", "0.00", "0.00", "0.00", "0.00",
                                      "0.00"}));
    EXPECT_EQ(table.row("unread"), (Row{"unread", "25.00", "0.00", "0.00", "0.00", "0.00", "0.00", "0.00", "0.00",
                                        "75.00"}));
}

// After a reset, "Unknown" has its bucket and the table its column; an entity that reads only
// known values shows 0.00 there, not the cell of the row before it.
TEST_F(LinkAccumulatorTest, LatencyUnknownAfterAReset) {
    const EntityHandle* early = entity("early");
    const EntityHandle* late = entity("late");
    auto metric = std::make_unique<Metric>("X LTR Snoop", Metric::SampledValue, "C", "F", metadata, nullptr);
    LatencyAccumulator accumulator("Device Name");
    metric->addAccumulator(&accumulator);
    DataElement element(early, nullptr);
    const auto feed = [&](const EntityHandle* e, uint64_t t, const std::string& text, uint64_t d) {
        element.setEntity(e);
        element.setValue(text);
        ASSERT_EQ(metric->setData(t, element, d), 0);
    };
    feed(early, 1000, "100", 2);
    feed(early, 2000, "100", 2);
    recordReset();
    feed(late, 2000, "Unknown", 1);
    feed(late, 3000, "Unknown", 3);
    feed(early, 3000, "100", 4);
    feed(late, 4000, "100", 4);
    ASSERT_EQ(metric->finalize(), 0);
    const auto& table = histogram("X LTR Snoop");
    Row header = kLatencyHeader;
    header.push_back("Unknown(%)");
    EXPECT_EQ(table.header, header);
    EXPECT_EQ(table.row("early"), (Row{"early", "100.00", "0.00", "0.00", "0.00", "0.00", "0.00", "0.00", "0.00",
                                       "0.00"}));
    EXPECT_EQ(table.row("late"),
              (Row{"late", "50.00", "0.00", "0.00", "0.00", "0.00", "0.00", "0.00", "0.00", "50.00"}));
}

// Type-C feeds its latency texts to a sampled-delta container: the built-in accumulator
// passes over the texts and the latency table still comes out.
TEST_F(LinkAccumulatorTest, LatencyTextsOnASampledDeltaContainer) {
    const EntityHandle* port = entity("port0");
    auto metric = run<std::string>("Type-C LTR", Metric::SampledDelta, new LatencyAccumulator("Device Name"),
                                   {{port, 1000, "2000", 1}, {port, 2000, "No LTR", 1}});
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(histogram("Type-C LTR").row("port0"),
              (Row{"port0", "50.00", "0.00", "0.00", "0.00", "0.00", "0.00", "0.00", "50.00"}));
}

TEST_F(LinkAccumulatorTest, ANonTextValueSkipsTheRestOfItsPoint) {
    const EntityHandle* device = entity("dev");
    auto metric = run<uint64_t>("X LTR Snoop", Metric::SampledValue, new LatencyAccumulator("Device Name"),
                                {{device, 1000, 5, 1}, {device, 2000, 5, 1}});
    metric->finalize();
    EXPECT_NE(logged().find("WARNING: couldn't convert value to appropriate data type in the accumulator"),
              std::string::npos);
}

TEST(LatencyTextValueTest, TheInlineReadingAgreesWithTheParser) {
    std::mt19937_64 random(41);
    const std::string alphabet = "0123456789xX -+aF";
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const std::size_t length = random() % 24;
        for (std::size_t k = 0; k < length; ++k) {
            // Mostly digits, so that long decimal texts (and overflows) come up.
            text += random() % 4 != 0 ? static_cast<char>('0' + random() % 10) : alphabet[random() % alphabet.size()];
        }
        EXPECT_EQ(latencyTextValue(text), pwr::stringToNumber<uint64_t>(text, false)) << '"' << text << '"';
    }
}

const std::vector<uint32_t> kBacklightLimits = {20, 40, 60, 80, 100};
const Row kBacklightHeader = {"Backlight", "<=20(%)", "<=40(%)", "<=60(%)", "<=80(%)", "<=100(%)"};

pwr::Accumulator* backlightAccumulator() {
    return new HistogramAccumulator(kBacklightLimits, "%", "<=", "", "Backlight");
}

TEST_F(LinkAccumulatorTest, HistogramValuesAndTheirColumns) {
    const struct {
        double value;
        const char* column;  // null: overflow, in no cell and not in the total
    } cases[] = {{20.0, "<=20(%)"}, {20.9, "<=20(%)"}, {21, "<=40(%)"}, {0, "<=20(%)"},
                 {100.5, "<=100(%)"}, {101, nullptr}, {120, nullptr}, {-3, nullptr}};
    for (const auto& c : cases) {
        stream.clear();
        const EntityHandle* panel = entity("panel");
        // A second sample of 50 gives the entity a total beside the case's value.
        auto metric = run<double>("Backlight", Metric::SampledValue, backlightAccumulator(),
                                  {{panel, 1000, c.value, 1}, {panel, 2000, 50.0, 1}});
        ASSERT_EQ(metric->finalize(), 0);
        const auto& table = histogram("Backlight");
        EXPECT_EQ(table.header, kBacklightHeader) << c.value;
        if (c.column != nullptr) {
            EXPECT_EQ(table.cell("panel", c.column), "50.0") << c.value;
        } else {
            EXPECT_EQ(table.row("panel"), (Row{"panel", "0.0", "0.0", "100.0", "0.0", "0.0"})) << c.value;
        }
    }
}

// Above 120 a value is not known; an entity first seen so lists that time, and the column shows.
TEST_F(LinkAccumulatorTest, HistogramValueJustAbove120IsUnknown) {
    const EntityHandle* panel = entity("panel");
    auto metric = run<double>("Backlight", Metric::SampledValue, backlightAccumulator(),
                              {{panel, 1000, 120.5, 1}, {panel, 2000, 50.0, 1}});
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(histogram("Backlight").row("panel"), (Row{"panel", "0.0", "0.0", "50.0", "0.0", "0.0", "50.0"}));
}

TEST_F(LinkAccumulatorTest, HistogramRowsShareTheirEntitysTime) {
    const EntityHandle* panel = entity("panel");
    auto metric = run<double>("Backlight", Metric::SampledValue, backlightAccumulator(),
                              {{panel, 1000, 30.0, 1}, {panel, 2000, 70.0, 1}});
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(histogram("Backlight").rows, (std::vector<Row>{{"panel", "0.0", "50.0", "0.0", "50.0", "0.0"}}));
}

// Unknown values of an entity first seen unknown are listed: without a reset the table shows
// the column anyway, rather than losing the time. Later unknown values of an entity first
// seen known stay unlisted.
TEST_F(LinkAccumulatorTest, HistogramUnknownValues) {
    const EntityHandle* first = entity("first");
    const EntityHandle* second = entity("second");
    auto metric = run<double>("Backlight", Metric::SampledValue, backlightAccumulator(),
                              {{first, 1000, 130.0, 1}, {second, 1000, 50.0, 1},
                               {first, 2000, 10.0, 3}, {second, 2000, 130.0, 1}});
    ASSERT_EQ(metric->finalize(), 0);
    const auto& table = histogram("Backlight");
    Row header = kBacklightHeader;
    header.push_back("Unknown(%)");
    EXPECT_EQ(table.header, header);
    EXPECT_EQ(table.row("first"), (Row{"first", "75.0", "0.0", "0.0", "0.0", "0.0", "25.0"}));
    EXPECT_EQ(table.row("second"), (Row{"second", "0.0", "0.0", "100.0", "0.0", "0.0", "0.0"}));
}

TEST_F(LinkAccumulatorTest, HistogramColumnsByReset) {
    const EntityHandle* panel = entity("panel");
    recordReset();
    auto metric = run<double>("Refresh", Metric::SampledValue,
                              new HistogramAccumulator({20, 24, 30, 40, 48, 50, 60, 75, 90, 120}, "%", "", "Hz",
                                                       "Display"),
                              {{panel, 1000, 60.0, 1}});
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(histogram("Refresh").header,
              (Row{"Display", "20Hz(%)", "24Hz(%)", "30Hz(%)", "40Hz(%)", "48Hz(%)", "50Hz(%)", "60Hz(%)",
                   "75Hz(%)", "90Hz(%)", "120Hz(%)", "Unknown(%)"}));
}

// Entities are keyed by their own names: two of one name under different parents share a row.
TEST_F(LinkAccumulatorTest, HistogramEntitiesOfOneNameShareARow) {
    const EntityHandle* one = entity("panel", entity("gpu0"));
    const EntityHandle* two = entity("panel", entity("gpu1"));
    auto metric = run<double>("Backlight", Metric::SampledValue, backlightAccumulator(),
                              {{one, 1000, 10.0, 1}, {two, 1000, 90.0, 1}});
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(histogram("Backlight").rows, (std::vector<Row>{{"panel", "50.0", "0.0", "0.0", "0.0", "50.0"}}));
}

// In a slice (1000 to 2000) the value read after the stop (at 2400) held over the part of its
// interval up to the stop, as the trace shows it: both accumulators keep time, so that part is
// its range's (600 of the window's 1000 ticks), beside the 400 the reading at 1400 closed.
TEST_F(LinkAccumulatorTest, TheValueReadAfterASlicesStopHoldsItsPartUpToTheStop) {
    metadata.startTSC = 1000;
    metadata.stopTSC = 2000;
    metadata.sliceStartsLater = true;
    metadata.sliceStopsEarlier = true;
    const EntityHandle* device = entity("dev");
    auto latency = run<std::string>("PCIe LTR Snoop", Metric::SampledValue, new LatencyAccumulator("Device Name"),
                                    {{device, 950, "1048576", 0}, {device, 1400, "2048", 0}, {device, 2400, "1048576", 0}});
    ASSERT_EQ(latency->finalize(), 0);
    EXPECT_EQ(histogram("PCIe LTR Snoop").rows,
              (std::vector<Row>{{"dev", "40.00", "0.00", "0.00", "0.00", "0.00", "60.00", "0.00", "0.00"}}))
        << logged();
    const EntityHandle* panel = entity("panel");
    auto backlight = run<double>("Backlight", Metric::SampledValue, backlightAccumulator(),
                                 {{panel, 950, 70.0, 0}, {panel, 1400, 30.0, 0}, {panel, 2400, 70.0, 0}});
    ASSERT_EQ(backlight->finalize(), 0);
    EXPECT_EQ(histogram("Backlight").rows, (std::vector<Row>{{"panel", "0.0", "40.0", "0.0", "60.0", "0.0"}}))
        << logged();
}

// An entity without time leaves its shares empty, never NaN.
TEST_F(LinkAccumulatorTest, AnEntityWithoutTimeHasNoShares) {
    const EntityHandle* panel = entity("panel");
    auto metric = run<double>("Backlight", Metric::SampledValue, backlightAccumulator(), {{panel, 1000, 101.0, 1}});
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(histogram("Backlight").rows, (std::vector<Row>{{"panel", "", "", "", "", ""}}));
}

}  // namespace
