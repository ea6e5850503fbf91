// A slice of a result is the run seen through a window (start 1000, stop 2000 at 1 MHz). The
// plug-in is handed the samples before the start as baselines and the samples within two polls
// after the stop, as post-processing hands them over; the polls lie at 50 past each hundred so
// that an interval straddles each edge. Whatever the plug-in hands the container, what reaches
// the writers and the tables lies in the window: no point after the stop, no duration longer
// than the window, residencies that add up to it, and a filtered container (one given only the
// samples a value was seen in, each with its own interval) that counts what the sampled one
// counts there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "metric_test_support.h"
#include "metrics/metric.h"
#include "runtime/descriptions.h"
#include "runtime/quantity.h"

namespace pwr {
namespace {

constexpr uint64_t kStart = 1000;
constexpr uint64_t kStop = 2000;
constexpr uint64_t kPoll = 100;

class SliceWindowTest : public test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        metadata.startTSC = kStart;
        metadata.stopTSC = kStop;
        metadata.sliceStartsLater = true;
        metadata.sliceStopsEarlier = true;
        core = EntityHandle::create("Core0", nullptr);
    }

    std::unique_ptr<Metric> residencyMetric(const std::string& name) {
        auto metric =
            std::make_unique<Metric>(name, Metric::SampledResidency, "C", "F", metadata, Quantity::time());
        metric->setDescriptorGroupInfo(FieldDescription("State", ""));
        metric->setEntityGroupInfo(FieldDescription("Core", ""));
        return metric;
    }

    // Every point the writers got lies in the window, and no element's duration is longer.
    void expectPointsInWindow() const {
        for (const test::RecordedPoint& point : stream.points) {
            EXPECT_GT(point.timestamp, kStart) << point.timestamp;
            EXPECT_LE(point.timestamp, kStop) << point.timestamp;
            for (const std::string& element : point.elements) {
                const uint64_t duration = std::strtoull(element.substr(element.find('@') + 1).c_str(), nullptr, 10);
                EXPECT_LE(duration, kStop - kStart) << element << " at " << point.timestamp;
            }
        }
    }

    static double number(const std::string& cell) { return std::atof(cell.c_str()); }

    const EntityHandle* core = nullptr;
};

// The frequency of a processor: each poll one P-state holds the active part of the interval and
// "Idle" the rest, each told with the interval (the plug-in's first reading, at 850, gives
// nothing). The P-state changes from poll to poll, so that one met at the second sample after
// the stop (2150) was not met at the first (2050): its interval lies wholly after the stop.
TEST_F(SliceWindowTest, ResidenciesOfStatesThatComeAndGoAddUpToTheWindow) {
    auto metric = residencyMetric("Freq");
    const DataDescriptor* p0 = descriptor("P0");
    const DataDescriptor* p1 = descriptor("P1");
    const DataDescriptor* idle = descriptor("Idle");
    uint64_t p0Ticks = 0;  // the window's part of P0, as the full run's points clipped to it give
    for (uint64_t t = 950; t <= kStop + 2 * kPoll; t += kPoll) {
        const DataDescriptor* state = (t / kPoll) % 3 == 0 ? p0 : p1;
        DataElement active = element(core, state, uint64_t{60});
        DataElement rest = element(core, idle, uint64_t{40});
        ASSERT_EQ(metric->setData(t, active, kPoll), 0) << t;
        ASSERT_EQ(metric->setData(t, rest, kPoll), 0) << t;
        if (state == p0 && t > kStart && t - kPoll < kStop) {
            p0Ticks += 60 * (std::min(t, kStop) - std::max(t - kPoll, kStart)) / kPoll;
        }
    }
    ASSERT_EQ(metric->finalize(), 0);
    expectPointsInWindow();
    const auto& table = stream.table("Freq Summary: Residency (Time)");
    const double p0Ms = number(table.cell("P0", "Core0 Residency (msec)"));
    const double p1Ms = number(table.cell("P1", "Core0 Residency (msec)"));
    const double idleMs = number(table.cell("Idle", "Core0 Residency (msec)"));
    EXPECT_NEAR((p0Ms + p1Ms + idleMs) * 1000, kStop - kStart, 10) << stream.render();
    EXPECT_NEAR(p0Ms * 1000, static_cast<double>(p0Ticks), 10) << stream.render();
    EXPECT_NEAR(idleMs * 1000, 400, 10) << stream.render();
    EXPECT_EQ(environment->errors().text().find("sums to"), std::string::npos) << environment->errors().text();
}

// A throttling reason, sampled each poll as "Reason" or "Not Reason", and filtered: only the
// samples it was set in, each with its own interval. It is set every third poll, at the second
// sample after the stop but not at the first.
TEST_F(SliceWindowTest, AFilteredContainerCountsWhatTheSampledOneCountsInTheWindow) {
    auto sampled = std::make_unique<Metric>("Sampled", Metric::SampledValue, "C", "F", metadata, nullptr);
    auto filtered = std::make_unique<Metric>("Filtered", Metric::SampledValue, "C", "F", metadata, nullptr);
    const DataDescriptor* reason = descriptor("Reason");
    const DataDescriptor* notReason = descriptor("Not Reason");
    const EntityHandle* pl2 = EntityHandle::create("PL2", nullptr);
    DataElement e(pl2, nullptr);
    uint64_t last = 0;
    for (uint64_t t = 950; t <= kStop + 2 * kPoll; t += kPoll) {
        const bool set = (t / kPoll) % 3 == 0;
        e.setValue(set ? *reason : *notReason);
        ASSERT_EQ(sampled->setData(t, e, 0), 0) << t;
        if (set) {
            ASSERT_EQ(filtered->setData(t, e, last != 0 ? t - last : 0), 0) << t;
        }
        last = t;
    }
    ASSERT_EQ(sampled->finalize(), 0);
    ASSERT_EQ(filtered->finalize(), 0);
    expectPointsInWindow();
    // Set at 1250, 1550 and 1850 in the window (950 and 2150 lie outside it).
    const std::string kReason = "PL2/-=Reason@100";
    std::vector<std::string> sampledReasons;
    std::vector<std::string> filteredReasons;
    for (const test::RecordedPoint& point : stream.points) {
        for (const std::string& element : point.elements) {
            if (element.find("=Reason") != std::string::npos) {
                (point.metricId == sampled->getId() ? sampledReasons : filteredReasons).push_back(element);
            }
        }
    }
    EXPECT_EQ(sampledReasons, std::vector<std::string>(3, kReason));
    EXPECT_EQ(filteredReasons, sampledReasons);
}

// A counter read only at the collection's start (500, no element) and at its end (2500): its one
// interval holds the whole window, and the first element, stamped after the stop, gives the
// window its part of the interval, in the interval's shares.
TEST_F(SliceWindowTest, AnIntervalHoldingTheWholeWindowGivesItsPart) {
    auto metric = residencyMetric("Pch");
    const DataDescriptor* active = descriptor("Active");
    const DataDescriptor* inactive = descriptor("Not Active");
    DataElement a = element(core, active, uint64_t{400});
    DataElement b = element(core, inactive, uint64_t{1600});
    ASSERT_EQ(metric->setData(2500, a, 2000), 0);
    ASSERT_EQ(metric->setData(2500, b, 2000), 0);
    ASSERT_EQ(metric->finalize(), 0) << environment->errors().text();
    expectPointsInWindow();
    const auto& table = stream.table("Pch Summary: Residency (Time)");
    EXPECT_NEAR(number(table.cell("Active", "Core0 Residency (msec)")) * 1000, 200, 1) << stream.render();
    EXPECT_NEAR(number(table.cell("Not Active", "Core0 Residency (msec)")) * 1000, 800, 1) << stream.render();
}

// Within one poll (the polls at 500, 1500 and 2500 around a window 1000-1200): the window is
// that interval's part.
TEST_F(SliceWindowTest, AWindowWithinOnePollIsThatIntervalsPart) {
    metadata.stopTSC = 1200;
    auto metric = residencyMetric("Core");
    const DataDescriptor* c0 = descriptor("C0");
    const DataDescriptor* c6 = descriptor("C6");
    for (uint64_t t = 500; t <= 2500; t += 1000) {
        DataElement a = element(core, c0, uint64_t{300});
        DataElement b = element(core, c6, uint64_t{700});
        ASSERT_EQ(metric->setData(t, a, 0), 0) << t;
        ASSERT_EQ(metric->setData(t, b, 0), 0) << t;
    }
    ASSERT_EQ(metric->finalize(), 0);
    for (const test::RecordedPoint& point : stream.points) {
        EXPECT_LE(point.timestamp, 1200u);
    }
    const auto& table = stream.table("Core Summary: Residency (Time)");
    EXPECT_NEAR(number(table.cell("C0", "Core0 Residency (msec)")) * 1000, 60, 1) << stream.render();
    EXPECT_NEAR(number(table.cell("C6", "Core0 Residency (msec)")) * 1000, 140, 1) << stream.render();
    EXPECT_EQ(table.cell("Unknown", "Core0 Residency (msec)"), "<missing>") << stream.render();
    metadata.stopTSC = kStop;
}

// A counter that may wrap more than once in a poll measures no interval: the plug-in makes each
// of Core0's readings (at 500, 1500, 2500 and 3500, around a window 1000-1200) only a new
// baseline.
// The window's Unknown is its own part of the time not measured, never the time after its stop.
TEST_F(SliceWindowTest, BaselinesAfterTheStopGiveTheWindowOnlyItsPartAsUnknown) {
    metadata.stopTSC = 1200;
    auto metric = residencyMetric("Core");
    const DataDescriptor* c6 = descriptor("C6");
    const EntityHandle* other = EntityHandle::create("Core1", nullptr);  // measured all along
    for (uint64_t t = 500; t <= 3500; t += 1000) {
        DataElement e = element(core, c6, uint64_t{0});
        ASSERT_EQ(metric->setBaselineFromStart(t, e), 0) << t;
        DataElement measured = element(other, c6, uint64_t{1000});
        ASSERT_EQ(metric->setData(t, measured, 0), 0) << t;
    }
    ASSERT_EQ(metric->finalize(), 0) << environment->errors().text();
    const auto& table = stream.table("Core Summary: Residency (Time)");
    EXPECT_NEAR(number(table.cell("Unknown", "Core0 Residency (msec)")) * 1000, 200, 1) << stream.render();
    metadata.stopTSC = kStop;
}

// A count taken at every poll (polls at 30 past each hundred, one count each): the intervals
// across the edges give the window 0.3 and 0.7 of a count, and the window's total is the
// ten counts its time holds (a part counts to the nearest whole, never always down).
TEST_F(SliceWindowTest, CountsAcrossTheEdgesGiveTheWindowItsNearestWholePart) {
    auto counts = std::make_unique<Metric>("Entries", Metric::SampledDelta, "C", "F", metadata, nullptr);
    const EntityHandle* display = EntityHandle::create("Display", nullptr);
    const DataDescriptor* dc6 = descriptor("DC6");
    for (uint64_t t = 930; t <= kStop + 2 * kPoll; t += kPoll) {
        DataElement e = element(display, dc6, uint64_t{1});
        ASSERT_EQ(counts->setData(t, e, kPoll), 0) << t;
    }
    ASSERT_EQ(counts->finalize(), 0) << environment->errors().text();
    expectPointsInWindow();
    uint64_t total = 0;
    for (const std::string& element : stream.elementsStartingWith("Display/DC6=")) {
        total += std::strtoull(element.substr(element.find('=') + 1).c_str(), nullptr, 10);
    }
    EXPECT_EQ(total, 10u) << stream.render();
}

// A container its plug-in leaves without summary tables (a state it did not detect) still
// delivers the point it was gathering when the plug-in ends: its over-time data holds the part
// up to the stop of the interval that straddles it, as a finalized one's does.
TEST_F(SliceWindowTest, AContainerLeftUnfinalizedDeliversTheIntervalUpToTheStop) {
    auto metric = std::make_unique<Metric>("Psr", Metric::SampledValue, "C", "F", metadata, nullptr);
    const EntityHandle* psr = EntityHandle::create("PSR", nullptr);
    const DataDescriptor* on = descriptor("On");
    DataElement e(psr, nullptr);
    e.setValue(*on);
    for (uint64_t t = 950; t <= kStop + 2 * kPoll; t += kPoll) {
        ASSERT_EQ(metric->setData(t, e, 0), 0) << t;
    }
    Metric::settleLeftOpen(stream.stream(), -1);
    expectPointsInWindow();
    ASSERT_FALSE(stream.points.empty());
    EXPECT_EQ(stream.points.back().timestamp, kStop);
    EXPECT_EQ(stream.points.back().elements, std::vector<std::string>{"PSR/-=On@50"}) << stream.render();
}

// A pair's first element without a duration of its own counts from the collection's begin (500),
// before the slice's start: the window takes its share of that first interval as of any other.
// Counts of 100 per reading, read at the collection's begin (nothing given) and then where the
// row says; the window is 1000 to the row's stop.
TEST_F(SliceWindowTest, TheFirstIntervalReachesBackToTheCollectionsBegin) {
    const struct {
        const char* name;
        uint64_t stop;
        std::vector<uint64_t> readings;
        uint64_t total;  // the window's share
    } cases[] = {
        // (500, 1500] gives 50, (1500, 2500] 50.
        {"the first interval straddles the start", 2000, {1500, 2500}, 100},
        // 200 of the 1000 ticks of (500, 1500].
        {"the window lies inside the first interval", 1200, {1500, 2500}, 20},
        // A feature read only at the collection's begin and end: one interval (500, 2500].
        {"one interval holds the window", 2000, {2500}, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stream.clear();
        metadata.sliceCollectionBeginTSC = 500;
        metadata.stopTSC = c.stop;
        auto counts = std::make_unique<Metric>("Entries", Metric::SampledDelta, "C", "F", metadata, nullptr);
        const EntityHandle* display = EntityHandle::create("Display", nullptr);
        const DataDescriptor* dc6 = descriptor("DC6");
        for (const uint64_t t : c.readings) {
            DataElement e = element(display, dc6, uint64_t{100});
            ASSERT_EQ(counts->setData(t, e, 0), 0) << t;
        }
        ASSERT_EQ(counts->finalize(), 0) << environment->errors().text();
        uint64_t total = 0;
        for (const std::string& element : stream.elementsStartingWith("Display/DC6=")) {
            total += std::strtoull(element.substr(element.find('=') + 1).c_str(), nullptr, 10);
        }
        EXPECT_EQ(total, c.total) << stream.render();
        for (const test::RecordedPoint& point : stream.points) {
            EXPECT_GT(point.timestamp, kStart);
            EXPECT_LE(point.timestamp, c.stop);
        }
    }
}

// The window's count is its share of the intervals to the nearest whole, also where the shares
// at both edges would each round up: the rounding of the share at the start is taken up by the
// share at the stop. The collection began at 500; the counter is read at its begin (nothing
// given) and where the row says, the window is 1000 to 2000.
TEST_F(SliceWindowTest, AWindowsCountIsItsShareToTheNearestWhole) {
    const struct {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> readings;  // time, count since the reading before
        uint64_t total;
    } cases[] = {
        // 10 * 433 / 933 = 4.64 and 9 * 567 / 900 = 5.67: 10.31, where 5 + 6 would give 11.
        {"ten then nine", {{1433, 10}, {2333, 9}}, 10},
        // 4 * 433 / 933 = 1.86 and 4 * 567 / 900 = 2.52: 4.38, where 2 + 3 would give 5.
        {"four then four", {{1433, 4}, {2333, 4}}, 4},
        // 5 * 500 / 1000 = 2.5 at each edge: 5, where 3 + 3 would give 6.
        {"a half at each edge", {{1500, 5}, {2500, 5}}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stream.clear();
        metadata.sliceCollectionBeginTSC = 500;
        auto counts = std::make_unique<Metric>("Entries", Metric::SampledDelta, "C", "F", metadata, nullptr);
        const EntityHandle* port = EntityHandle::create("Port", nullptr);
        const DataDescriptor* tc7 = descriptor("TC7");
        for (const auto& [t, count] : c.readings) {
            DataElement e = element(port, tc7, count);
            ASSERT_EQ(counts->setData(t, e, 0), 0) << t;
        }
        ASSERT_EQ(counts->finalize(), 0) << environment->errors().text();
        uint64_t total = 0;
        for (const std::string& element : stream.elementsStartingWith("Port/TC7=")) {
            total += std::strtoull(element.substr(element.find('=') + 1).c_str(), nullptr, 10);
        }
        EXPECT_EQ(total, c.total) << stream.render();
    }
}

// The same for residencies: a core read at the collection's begin (500, nothing given), then at
// 1500 and 2500 with 600 of each 1000 ticks in C6. The window's C6 is 600 of its 1000 ticks.
TEST_F(SliceWindowTest, AFirstResidencyReachesBackToTheCollectionsBegin) {
    metadata.sliceCollectionBeginTSC = 500;
    auto metric = residencyMetric("Core");
    const DataDescriptor* c0 = descriptor("C0");
    const DataDescriptor* c6 = descriptor("C6");
    for (const uint64_t t : {uint64_t{1500}, uint64_t{2500}}) {
        DataElement a = element(core, c0, uint64_t{400});
        DataElement b = element(core, c6, uint64_t{600});
        ASSERT_EQ(metric->setData(t, a, 0), 0) << t;
        ASSERT_EQ(metric->setData(t, b, 0), 0) << t;
    }
    ASSERT_EQ(metric->finalize(), 0);
    expectPointsInWindow();
    const auto& table = stream.table("Core Summary: Residency (Time)");
    EXPECT_NEAR(number(table.cell("C6", "Core0 Residency (msec)")) * 1000, 600, 1) << stream.render();
    EXPECT_NEAR(number(table.cell("C0", "Core0 Residency (msec)")) * 1000, 400, 1) << stream.render();
    EXPECT_EQ(table.cell("Unknown", "Core0 Residency (msec)"), "<missing>") << stream.render();
    EXPECT_EQ(environment->errors().text().find("discarded"), std::string::npos) << environment->errors().text();
}

// A value read after the stop closes the interval that straddles it for the writers, but is none
// of the window's readings: its samples, counts, minimum, maximum and average are those read in
// the window (950 is a baseline before it; 2150 is read after it).
TEST_F(SliceWindowTest, AValueReadAfterTheStopIsNoSample) {
    auto metric = std::make_unique<Metric>("Temp", Metric::SampledValue, "C", "F", metadata, nullptr);
    const EntityHandle* sensor = EntityHandle::create("Core_0", nullptr);
    DataElement e(sensor, nullptr);
    for (const auto& [t, value] : std::vector<std::pair<uint64_t, uint64_t>>{
             {950, 70}, {1250, 60}, {1550, 62}, {1850, 64}, {2150, 90}}) {
        e.setValue(value);
        ASSERT_EQ(metric->setData(t, e, 0), 0) << t;
    }
    ASSERT_EQ(metric->finalize(), 0);
    expectPointsInWindow();
    const auto& extremes = stream.table("Temp Summary - Sampled: Min/Max/Avg");
    EXPECT_EQ(extremes.cell("Core_0", "Min"), "60") << stream.render();
    EXPECT_EQ(extremes.cell("Core_0", "Max"), "64") << stream.render();
    EXPECT_EQ(extremes.cell("Core_0", "Avg"), "62.00") << stream.render();
    const auto& counts = stream.table("Temp Summary - Sampled: Counts");
    EXPECT_EQ(counts.rows, (std::vector<std::vector<std::string>>{{"60", "1"}, {"62", "1"}, {"64", "1"}}))
        << stream.render();
    EXPECT_EQ(stream.table("Temp Summary - Sampled: Total Samples Received").cell("Core_0", "Total # of samples"), "3")
        << stream.render();
}

// The interval that straddles the stop is the window's time at the value that closes it, as each
// interval inside it is, whether that value is new (Core_0's 90) or the one before (Core_1's 64):
// the approximated residency holds that part, so that the times add up to the window, while the
// counts list only the values read in it.
TEST_F(SliceWindowTest, TheIntervalUpToTheStopIsTheClosingValuesTimeButNoReading) {
    auto metric = std::make_unique<Metric>("Temp", Metric::SampledValue, "C", "F", metadata, nullptr);
    const EntityHandle* sensors[] = {EntityHandle::create("Core_0", nullptr), EntityHandle::create("Core_1", nullptr)};
    DataElement elements[] = {DataElement(sensors[0], nullptr), DataElement(sensors[1], nullptr)};
    for (const auto& [t, first, second] : std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>{
             {950, 70, 70}, {1250, 60, 60}, {1550, 62, 60}, {1850, 64, 64}, {2150, 90, 64}}) {
        elements[0].setValue(first);
        elements[1].setValue(second);
        ASSERT_EQ(metric->setData(t, elements[0], 0), 0) << t;
        ASSERT_EQ(metric->setData(t, elements[1], 0), 0) << t;
    }
    ASSERT_EQ(metric->finalize(), 0);
    using Row = std::vector<std::string>;
    EXPECT_EQ(stream.table("Temp Summary - Sampled: Approximated Residency (Percentage)").rows,
              (std::vector<Row>{{"60", "25.00", "55.00"},
                                {"62", "30.00", "0.00"},
                                {"64", "30.00", "45.00"},
                                {"90", "15.00", "0.00"}}))
        << stream.render();
    EXPECT_EQ(stream.table("Temp Summary - Sampled: Counts").rows,
              (std::vector<Row>{{"60", "1", "2"}, {"62", "1", "0"}, {"64", "1", "1"}}))
        << stream.render();
    EXPECT_EQ(stream.table("Temp Summary - Sampled: Sample Distribution").rows.size(), 3u) << stream.render();
    const auto& extremes = stream.table("Temp Summary - Sampled: Min/Max/Avg");
    EXPECT_EQ(extremes.cell("Core_0", "Max"), "64") << stream.render();
    EXPECT_EQ(extremes.cell("Core_1", "Avg"), "61.33") << stream.render();
    // The time-weighted average weighs the value held up to the stop for that time, as the
    // approximated residency does: 60 x 25 % + 62 x 30 % + 64 x 30 % + 90 x 15 %.
    EXPECT_EQ(extremes.cell("Core_0", "Time-weighted Avg"), "66.30") << stream.render();
    EXPECT_EQ(extremes.cell("Core_1", "Time-weighted Avg"), "61.80") << stream.render();
}

// A window within one poll holds no reading of a value: no table of values read elsewhere, and
// the writer stream is told that the container measured none (its feature's line says so).
TEST_F(SliceWindowTest, AWindowWithoutAReadingOfAValueGivesNoTable) {
    metadata.stopTSC = 1200;
    auto metric = std::make_unique<Metric>("Temp", Metric::SampledValue, "C", "F", metadata, nullptr);
    const EntityHandle* sensor = EntityHandle::create("Core_0", nullptr);
    DataElement e(sensor, nullptr);
    for (const auto& [t, value] : std::vector<std::pair<uint64_t, uint64_t>>{{500, 70}, {1500, 65}, {2500, 90}}) {
        e.setValue(value);
        ASSERT_EQ(metric->setData(t, e, 0), 0) << t;
    }
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_TRUE(stream.tablesTitled("Temp Summary").empty()) << stream.render();
    EXPECT_EQ(stream.stream()->getNotMeasuredTags().count("F"), 1u);
}

// A traced state, each element telling the state that ended at its time (the collection began at
// 500). A period open at the stop is closed there by the pair's first transition after it and
// counts its part; a state in force at the start counts its time in the window but no entry; a
// window inside one period holds that state for its whole length.
TEST_F(SliceWindowTest, TracedPeriodsCloseAtTheEdgesAndEntriesCountInTheWindow) {
    metadata.sliceCollectionBeginTSC = 500;
    const DataDescriptor* a = descriptor("A");
    const DataDescriptor* b = descriptor("B");
    const struct {
        const char* name;
        std::vector<std::pair<uint64_t, const DataDescriptor*>> transitions;  // (time, state that ended)
        std::vector<std::vector<std::string>> times;                          // state, ms
        std::vector<std::vector<std::string>> entries;                        // state, count
    } cases[] = {
        {"B entered before the start, A in the window, B open at the stop",
         {{800, a}, {1300, b}, {1700, a}, {2300, b}, {2600, a}},
         {{"A", "0.40"}, {"B", "0.60"}},
         {{"A", "1"}, {"B", "1"}, {"Total", "2"}}},
        {"one period holds the window", {{800, a}, {2300, b}, {2600, a}}, {{"B", "1.00"}},
         {{"B", "0"}, {"Total", "0"}}},
        {"the first period, from the collection's begin, holds the window", {{2300, b}}, {{"B", "1.00"}},
         {{"B", "0"}, {"Total", "0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stream.clear();
        auto metric = std::make_unique<Metric>("Gfx", Metric::TracedValueTransition, "C", "F", metadata, nullptr);
        metric->setValueGroupInfo(FieldDescription("State", ""));
        DataElement e(core, nullptr);
        for (const auto& [t, state] : c.transitions) {
            e.setValue(*state);
            ASSERT_EQ(metric->setData(t, e, 0), 0) << t;
        }
        ASSERT_EQ(metric->finalize(), 0) << environment->errors().text();
        expectPointsInWindow();
        const auto& times = stream.table("Gfx Summary: Residency (Time)");
        for (const std::vector<std::string>& row : c.times) {
            EXPECT_EQ(times.cell(row[0], "Core0 Residency (msec)"), row[1]) << row[0] << "\n" << stream.render();
        }
        const auto& entries = stream.table("Gfx Summary: Entry Counts");
        for (const std::vector<std::string>& row : c.entries) {
            EXPECT_EQ(entries.cell(row[0], "Core0 Entry Count"), row[1]) << row[0] << "\n" << stream.render();
        }
    }
}

// A count a plug-in hands over as a real number (a telemetry count, scaled) is a count: the
// intervals across the edges give the window whole shares of it, as an integer count's.
TEST_F(SliceWindowTest, RealCountsAcrossTheEdgesGiveWholeShares) {
    const Quantity* occurrences = Quantity::create(QuantityType::Count, "Occurrence", "Count", nullptr, 1.0);
    auto counts = std::make_unique<Metric>("Entries", Metric::SampledDelta, "C", "F", metadata, occurrences);
    auto energy = std::make_unique<Metric>("Energy", Metric::SampledDelta, "C", "F", metadata, Quantity::energy());
    const EntityHandle* package = EntityHandle::create("Package", nullptr);
    const DataDescriptor* pc2 = descriptor("PC2");
    for (uint64_t t = 930; t <= kStop + 2 * kPoll; t += kPoll) {
        DataElement e = element(package, pc2, 3.0);
        ASSERT_EQ(counts->setData(t, e, kPoll), 0) << t;
        DataElement joules = element(package, pc2, 3.0);
        ASSERT_EQ(energy->setData(t, joules, kPoll), 0) << t;
    }
    ASSERT_EQ(counts->finalize(), 0) << environment->errors().text();
    ASSERT_EQ(energy->finalize(), 0) << environment->errors().text();
    expectPointsInWindow();
    // 0.3 and 0.7 of an interval at the edges: 0.9 and 2.1 counts, 1 and 2 as whole ones; an
    // energy keeps its exact share.
    std::vector<double> countShares;
    std::vector<double> energyShares;
    for (const test::RecordedPoint& point : stream.points) {
        for (const std::string& element : point.elements) {
            const double value = std::atof(element.substr(element.find('=') + 1).c_str());
            (point.metricId == counts->getId() ? countShares : energyShares).push_back(value);
        }
    }
    ASSERT_FALSE(countShares.empty());
    for (const double share : countShares) {
        EXPECT_EQ(share, std::floor(share)) << stream.render();
    }
    EXPECT_NE(std::find(countShares.begin(), countShares.end(), 1.0), countShares.end()) << stream.render();
    EXPECT_NE(std::find(countShares.begin(), countShares.end(), 2.0), countShares.end()) << stream.render();
    EXPECT_NE(std::find_if(energyShares.begin(), energyShares.end(),
                           [](double share) { return std::fabs(share - 0.9) < 1e-6; }),
              energyShares.end())
        << stream.render();
}

}  // namespace
}  // namespace pwr
