#include "metrics/metric.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/runtime/allocation_counter.h"
#include "metric_test_support.h"
#include "metrics/accumulator.h"
#include "runtime/counter_width.h"
#include "runtime/descriptions.h"
#include "runtime/quantity.h"

namespace {

using pwr::DataElement;
using pwr::EntityHandle;
using pwr::Metric;
using pwr::test::RecordedPoint;

// An accumulator that records the calls it receives.
class ProbeAccumulator : public pwr::Accumulator {
  public:
    ~ProbeAccumulator() override {
        if (destroyed != nullptr) {
            *destroyed = true;
        }
    }
    int initialize(const Metric*, const pwr::SystemMetadata&) override {
        ++initializations;
        return initializeResult;
    }
    int finalize(const Metric*) override {
        ++finalizations;
        return 0;
    }
    int processMessage(const Metric* metric) override {
        timestamps.push_back(metric->getData().timestamp);
        return 0;
    }

    bool* destroyed = nullptr;
    int initializeResult = 0;
    int initializations = 0;
    int finalizations = 0;
    std::vector<uint64_t> timestamps;
};

class MetricContainerTest : public pwr::test::MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        cpu0 = EntityHandle::create("CPU0", nullptr);
        cpu1 = EntityHandle::create("CPU1", nullptr);
        c0 = descriptor("C0");
        c6 = descriptor("C6");
    }

    std::unique_ptr<Metric> make(Metric::MetricType type, const pwr::Quantity* quantity = nullptr) {
        return std::make_unique<Metric>("Test Metric", type, "CONTAINER", "FEATURE", metadata,
                                        quantity != nullptr ? quantity : pwr::Quantity::time());
    }

    const EntityHandle* cpu0 = nullptr;
    const EntityHandle* cpu1 = nullptr;
    const pwr::DataDescriptor* c0 = nullptr;
    const pwr::DataDescriptor* c6 = nullptr;
};

TEST_F(MetricContainerTest, RefusedElementsAreNamedInAWarning) {
    struct Case {
        Metric::MetricType type;
        uint64_t timestamp;
        bool entity;
        bool descriptor;
        bool value;
        bool realValue;
        const char* warning;
    } cases[] = {
        {Metric::SampledValue, 0, true, true, true, false,
         "WARNING: Test Metric: Please provide a valid non-zero timestamp.\n"},
        {Metric::SampledValue, 10, false, true, true, false,
         "WARNING: Test Metric: Please provide an entity in the DataElement object.\n"},
        {Metric::SampledValue, 10, true, true, false, false,
         "WARNING: Value is not set in the DataElement object. Returning an invalid Data object.\nWARNING: "
         "Test Metric: Please set the value aka measurement in the DataElement object.\n"},
        {Metric::SampledResidency, 10, true, false, true, false,
         "WARNING: Test Metric: Descriptor is required for MetricType::SampledResidency type. Please provide "
         "one.\n"},
        {Metric::SampledResidency, 10, true, true, true, true,
         "WARNING: Test Metric: MetricType::SampledResidency type requires values to be given in clock ticks "
         "as pw_u64_t data type.\n"},
    };
    for (const Case& k : cases) {
        environment->debug().clear();
        auto metric = make(k.type);
        DataElement e(k.entity ? cpu0 : nullptr, k.descriptor ? c0 : nullptr);
        if (k.value && k.realValue) {
            e.setValue(1.5);
        } else if (k.value) {
            e.setValue(uint64_t{5});
        }
        EXPECT_EQ(metric->setData(k.timestamp, e, 0), 1) << k.warning;
        EXPECT_TRUE(metric->isEmpty());
        EXPECT_NE(logged().find(k.warning), std::string::npos) << logged();
    }
}

TEST_F(MetricContainerTest, SampledMetricDeliversOneSamplingPointWhenTheNextBegins) {
    auto metric = make(Metric::SampledValue);
    ProbeAccumulator probe;
    ASSERT_EQ(metric->addAccumulator(&probe), 0);
    DataElement a = element(cpu0, nullptr, uint64_t{3});
    DataElement b = element(cpu1, nullptr, uint64_t{4});
    EXPECT_EQ(metric->setData(100, a, 0), 0);
    EXPECT_EQ(metric->setData(100, b, 0), 0);
    EXPECT_TRUE(stream.points.empty());
    EXPECT_EQ(metric->setData(200, a, 0), 0);
    ASSERT_EQ(stream.points.size(), 1u);
    EXPECT_EQ(stream.points[0].timestamp, 100u);
    EXPECT_EQ(stream.points[0].elements, (std::vector<std::string>{"CPU0/-=3@100", "CPU1/-=4@100"}));
    EXPECT_EQ(metric->finalize(), 0);
    ASSERT_EQ(stream.points.size(), 2u);
    EXPECT_EQ(stream.points[1].timestamp, 200u);
    EXPECT_EQ(stream.points[1].elements, (std::vector<std::string>{"CPU0/-=3@100"}));
    EXPECT_EQ(probe.timestamps, (std::vector<uint64_t>{100, 200}));
    EXPECT_EQ(probe.initializations, 1);
    EXPECT_EQ(probe.finalizations, 1);
    // The info message follows the last data point.
    ASSERT_EQ(stream.infos.size(), 1u);
    EXPECT_EQ(stream.infos[0].getMetricContainerId(), metric->getId());
    EXPECT_EQ(stream.infos[0].getMetricContainerTag(), "CONTAINER");
    EXPECT_EQ(stream.infos[0].getMetricFeatureTag(), "FEATURE");
    EXPECT_EQ(stream.infos[0].getContainerHeader(), "===========\nTest Metric\n===========");
}

TEST_F(MetricContainerTest, TracedMetricDeliversEveryElementAlone) {
    auto metric = make(Metric::TracedEvent);
    DataElement a = element(cpu0, c0, uint64_t{1});
    DataElement b = element(cpu1, c0, uint64_t{2});
    ASSERT_EQ(metric->setData(50, a, 0), 0);
    ASSERT_EQ(metric->setData(50, b, 0), 0);
    ASSERT_EQ(metric->setData(80, a, Metric::kResetDuration), 0);
    ASSERT_EQ(stream.points.size(), 3u);
    EXPECT_EQ(stream.points[0].elements, (std::vector<std::string>{"CPU0/C0=1@50"}));
    EXPECT_EQ(stream.points[1].elements, (std::vector<std::string>{"CPU1/C0=2@50"}));
    // A reset on a traced metric still covers the time since the previous transition.
    EXPECT_EQ(stream.points[2].timestamp, 80u);
    EXPECT_EQ(stream.points[2].elements, (std::vector<std::string>{"CPU0/C0=1@30"}));
}

// A transition at its pair's last one covers no time: it is taken, and nothing is delivered
// (the state in force pushed at the stop of a result cut short, whose stop is its last record
// read, a transition of the same pair).
TEST_F(MetricContainerTest, ATransitionAtItsPairsLastOneCoversNoTime) {
    auto metric = make(Metric::TracedValueTransition);
    DataElement a = element(cpu0, c0, uint64_t{1});
    ASSERT_EQ(metric->setData(50, a, 0), 0);
    EXPECT_EQ(metric->setData(50, a, 0), 0);
    ASSERT_EQ(metric->setData(80, a, 0), 0);
    ASSERT_EQ(stream.points.size(), 2u);
    EXPECT_EQ(stream.points[0].elements, (std::vector<std::string>{"CPU0/C0=1@50"}));
    EXPECT_EQ(stream.points[1].elements, (std::vector<std::string>{"CPU0/C0=1@30"}));
    EXPECT_EQ(logged().find("monotonically"), std::string::npos) << logged();
}

TEST_F(MetricContainerTest, TimestampsOfAPairMustIncrease) {
    metadata.startTSC = 100;
    auto metric = make(Metric::SampledValue);
    DataElement a = element(cpu0, c0, uint64_t{1});
    EXPECT_EQ(metric->setData(100, a, 0), 0) << "the first element may sit at the collection's begin";
    EXPECT_EQ(metric->setData(100, a, 0), 1);
    EXPECT_NE(logged().find("WARNING: Test Metric: Timestamps must be monotonically increasing. "
                            "Previous=100, current=100 for CPU0/C0. Data discarded.\n"),
              std::string::npos)
        << logged();
    DataElement early = element(cpu1, nullptr, uint64_t{1});
    EXPECT_EQ(metric->setData(99, early, 0), 1) << "before the collection's begin";
}

TEST_F(MetricContainerTest, DurationsOfSampledElements) {
    struct Case {
        uint64_t duration;
        int result;
        const char* element;  // as delivered; empty when refused
        const char* logged;
    } cases[] = {
        {0, 0, "CPU0/C0=7@40", ""},
        {25, 0, "CPU0/C0=7@25", ""},
        {41, 1, "", "duration=41, elapsed time=40 for CPU0+C0. Data discarded.\n"},
        {Metric::kResetDuration, 0, "CPU0/C0=7@0", "INFO: setting duration to zero due to reset!\n"},
    };
    environment->env().setVerbosity(PW_LOG_LEVEL_INFO);
    for (const Case& k : cases) {
        stream.clear();
        environment->debug().clear();
        auto metric = make(Metric::SampledValue);
        DataElement a = element(cpu0, c0, uint64_t{7});
        ASSERT_EQ(metric->setData(60, a, 0), 0);
        EXPECT_EQ(metric->setData(100, a, k.duration), k.result) << k.duration;
        metric->finalize();
        ASSERT_FALSE(stream.points.empty());
        if (k.result == 0) {
            EXPECT_EQ(stream.points.back().elements, (std::vector<std::string>{k.element})) << k.duration;
        }
        EXPECT_NE(logged().find(k.logged), std::string::npos) << logged();
    }
}

TEST_F(MetricContainerTest, ResidencyPointWithDisagreeingDurationsIsDropped) {
    auto metric = make(Metric::SampledResidency);
    ProbeAccumulator probe;
    metric->addAccumulator(&probe);
    DataElement s0 = element(cpu0, c0, uint64_t{30});
    DataElement s6 = element(cpu0, c6, uint64_t{70});
    ASSERT_EQ(metric->setData(100, s0, 0), 0);
    ASSERT_EQ(metric->setData(100, s6, 0), 0);
    ASSERT_EQ(metric->setData(200, s0, 0), 0);
    s6.setValue(uint64_t{40});
    ASSERT_EQ(metric->setData(200, s6, 50), 0) << "a shorter duration is accepted but disagrees";
    ASSERT_EQ(metric->setData(300, s0, 0), 0);
    ASSERT_EQ(stream.points.size(), 1u);
    EXPECT_EQ(stream.points[0].timestamp, 100u);
    EXPECT_EQ(probe.timestamps, (std::vector<uint64_t>{100}));
    EXPECT_NE(logged().find("WARNING: Test Metric: valid duration since the last sampling point for CPU0 = "
                            "100, but that provided for CPU0 in state C6= 50. All data provided for the "
                            "previous sampling point will be discarded.\n"),
              std::string::npos)
        << logged();
}

// The sample that says it will be discarded is discarded with the rest of its entity's
// point; its interval is Unknown, so residencies stay within the time measured and the table
// still covers the whole run.
TEST_F(MetricContainerTest, ResidencySampleLongerThanItsIntervalIsDiscarded) {
    auto metric = make(Metric::SampledResidency);
    DataElement s0 = element(cpu0, c0, uint64_t{60});
    DataElement s6 = element(cpu0, c6, uint64_t{40});
    ASSERT_EQ(metric->setData(100, s0, 0), 0);
    ASSERT_EQ(metric->setData(100, s6, 0), 0);
    s6.setValue(uint64_t{150});
    s0.setValue(uint64_t{50});
    EXPECT_EQ(metric->setData(200, s6, 0), 1);
    EXPECT_NE(logged().find("WARNING: Test Metric: Clock ticks spent by CPU0 in state C6=150 is greater than "
                            "the duration=100 since the last sampling point. Note this sample at "
                            "timestamp=200 will be discarded.\n"),
              std::string::npos)
        << logged();
    EXPECT_EQ(metric->setData(200, s0, 0), 0);
    ASSERT_EQ(metric->finalize(), 0);
    ASSERT_EQ(stream.points.size(), 1u);
    const auto& table = stream.table("Test Metric Summary: Residency (Percentage)");
    EXPECT_EQ(table.row("C0"), (std::vector<std::string>{"C0", "30.00"}));
    EXPECT_EQ(table.row("C6"), (std::vector<std::string>{"C6", "20.00"}));
    EXPECT_EQ(table.row("Unknown"), (std::vector<std::string>{"Unknown", "50.00"}));
}

// A residency read from a counter that advances in steps may read one step more than its
// interval holds: that is the whole interval. The container knows the step from the counters its
// plug-in reads (a CounterWidth of a known clock made while the engine calls the plug-in), with
// nothing declared; a container of another plug-in keeps the 1 % of a reading's lag. Further over,
// the point is refused as ever (its interval and the next Unknown), and the run says so once at
// the default verbosity, with the time refused.
TEST_F(MetricContainerTest, AResidencyWithinOneCounterStepOfItsIntervalIsTheInterval) {
    constexpr int kReader = 201;  // the plug-in that reads the counter of 100-tick steps
    constexpr int kOther = 202;
    WriterStream* writers = stream.stream();
    writers->setReportingPlugin(kReader);
    const pwr::CounterWidth counter(32, 100.0);
    writers->setReportingPlugin(-1);
    const pwr::CounterWidth unnamed(32, 5000.0);  // made while no plug-in is called: no one's
    EXPECT_EQ(counter.limit(), (uint64_t{1} << 32) * 100);
    EXPECT_EQ(pwr::CounterSteps::of(kReader), counter.residencyStep());
    EXPECT_EQ(pwr::CounterSteps::of(kOther), 0u);
    // A run of the process after this one starts from no step (its counters may tick at
    // another clock); the plug-in's counter is made again, as each run's set-up makes it.
    pwr::CounterSteps::forget();
    EXPECT_EQ(pwr::CounterSteps::of(kReader), 0u);
    writers->setReportingPlugin(kReader);
    const pwr::CounterWidth again(32, 100.0);
    writers->setReportingPlugin(-1);
    EXPECT_EQ(pwr::CounterSteps::of(kReader), again.residencyStep());
    const struct Case {
        int plugin;
        int oneStepOver;   // setData's result for a residency one step over its interval
        int twoStepsOver;  // and for one two steps over it, in the next interval
        const char* c6;
        const char* unknown;
        const char* refused;  // the line's start
    } cases[] = {
        {kReader, 0, 1, "50.00", "50.00",
         "ERROR: Test Metric: 1 interval (1.00 ms) left out of the report (not measured, Unknown), each with the "
         "interval after it: a residency longer than its interval by more than its counter's step and a reading's "
         "lag (the first: CPU0 C6 1.200 ms in 1.000 ms, "},
        // The sample after the refused one is only the new baseline.
        {kOther, 1, 0, "50.00", "50.00",
         "ERROR: Test Metric: 1 interval (1.00 ms) left out of the report (not measured, Unknown), each with the "
         "interval after it: a residency longer than its interval by more than its counter's step and a reading's "
         "lag (the first: CPU0 C6 1.100 ms in 1.000 ms, "},
    };
    for (const Case& k : cases) {
        environment->errors().clear();
        stream.clear();
        writers->setReportingPlugin(k.plugin);
        auto metric = make(Metric::SampledResidency);
        DataElement s0 = element(cpu0, c0, uint64_t{0});
        DataElement s6 = element(cpu0, c6, uint64_t{1000});
        ASSERT_EQ(metric->setData(1000, s0, 0), 0);
        ASSERT_EQ(metric->setData(1000, s6, 0), 0);
        s6.setValue(uint64_t{1100});  // one step over
        ASSERT_EQ(metric->setData(2000, s0, 0), 0);
        EXPECT_EQ(metric->setData(2000, s6, 0), k.oneStepOver) << k.plugin;
        s6.setValue(uint64_t{1200});  // two steps over
        ASSERT_EQ(metric->setData(3000, s0, 0), 0);
        EXPECT_EQ(metric->setData(3000, s6, 0), k.twoStepsOver) << k.plugin;
        s6.setValue(uint64_t{1000});
        ASSERT_EQ(metric->setData(4000, s0, 0), 0);
        ASSERT_EQ(metric->setData(4000, s6, 0), 0);
        ASSERT_EQ(metric->finalize(), 0);
        writers->setReportingPlugin(-1);
        const auto& table = stream.table("Test Metric Summary: Residency (Percentage)");
        EXPECT_EQ(table.row("C6"), (std::vector<std::string>{"C6", k.c6})) << k.plugin;
        EXPECT_EQ(table.row("Unknown"), (std::vector<std::string>{"Unknown", k.unknown})) << k.plugin;
        const std::string errors = environment->errors().text();
        const std::size_t at = errors.find(k.refused);
        EXPECT_NE(at, std::string::npos) << errors;
        EXPECT_EQ(errors.find("ERROR: Test Metric:", at + 1), std::string::npos) << errors;
    }
}

// An entity that counts several devices together may spend that many intervals in a state;
// past that, and for every other entity, the point is discarded as before.
TEST_F(MetricContainerTest, AnAggregatedEntityMayReachItsDeviceCountTimesTheInterval) {
    auto metric = make(Metric::SampledResidency);
    metric->setAggregatedEntity(cpu0, 8);
    DataElement active = element(cpu0, c0, uint64_t{0});
    DataElement idle = element(cpu0, c6, uint64_t{0});
    DataElement other = element(cpu1, c6, uint64_t{0});
    const uint64_t perPoint[][3] = {{0, 0, 0}, {160, 640, 100}, {800, 0, 100}, {801, 0, 150}};
    for (uint64_t point = 0; point < 4; ++point) {
        active.setValue(perPoint[point][0]);
        idle.setValue(perPoint[point][1]);
        other.setValue(perPoint[point][2]);
        const uint64_t timestamp = 100 * (point + 1);
        metric->setData(timestamp, active, 0);
        metric->setData(timestamp, idle, 0);
        metric->setData(timestamp, other, 0);
    }
    EXPECT_NE(logged().find("CPU0 in state C0=801 is greater than the duration=100"), std::string::npos) << logged();
    EXPECT_NE(logged().find("CPU1 in state C6=150 is greater than the duration=100"), std::string::npos) << logged();
    ASSERT_EQ(metric->finalize(), 0);
    const auto& table = stream.table("Test Metric Summary: Residency (Percentage)");
    // The last point of both goes, its interval Unknown (each of CPU0's eight devices). CPU0:
    // 960 ticks active and 640 idle in 400; CPU1: 200 idle in 400.
    EXPECT_EQ(table.row("C0"), (std::vector<std::string>{"C0", "240.00", "0.00"}));
    EXPECT_EQ(table.row("C6"), (std::vector<std::string>{"C6", "160.00", "50.00"}));
    EXPECT_EQ(table.row("Unknown"), (std::vector<std::string>{"Unknown", "200.00", "25.00"}));
}

// States that add up to more than the time measured (a configured clock slower than the one
// that drives the counters) are said once, at the default verbosity, naming the feature, how far
// the table sums and the entity; the table is written as it sums. Reading the counters at
// slightly different times may add a little, which is not said.
TEST_F(MetricContainerTest, ResidenciesAddingUpPastTheMeasuredTimeAreSaidOnce) {
    struct Case {
        const char* name;
        uint64_t c0;  // ticks per interval of 100
        uint64_t c6;
        uint32_t devices;
        const char* clock;  // the configured clock the container is told, or null
        const char* said;   // the line, or null for none
        const char* c6Cell;
    };
    const Case cases[] = {
        {"Whole", 60, 40, 1, nullptr, nullptr, "40.00"},
        {"Skewed", 50, 51, 1, nullptr, nullptr, "51.00"},
        {"Fast", 65, 100, 1, nullptr,
         "ERROR: Fast: The residency table of feature FEATURE sums to 165 % of its measured time (CPU0): its "
         "counters count faster than the clock they are divided by. The table is written as it sums.\n",
         "100.00"},
        {"Named", 100, 100, 1, "core0_TSC-SCALING-FACTOR=@TSC / @xtal",
         "ERROR: Named: The residency table of feature FEATURE sums to 200 % of its measured time (CPU0): its "
         "counters count faster than the configured clock (core0_TSC-SCALING-FACTOR=@TSC / @xtal). The table "
         "is written as it sums.\n",
         "100.00"},
        {"TwoDevices", 100, 100, 2, nullptr, nullptr, "100.00"},
    };
    for (const Case& k : cases) {
        const std::size_t before = environment->errors().text().size();
        Metric metric(k.name, Metric::SampledResidency, "CONTAINER", "FEATURE", metadata, pwr::Quantity::time());
        if (k.devices > 1) {
            metric.setAggregatedEntity(cpu0, k.devices);
        }
        if (k.clock != nullptr) {
            metric.setResidencyClock(k.clock);
        }
        DataElement s0 = element(cpu0, c0, k.c0);
        DataElement s6 = element(cpu0, c6, k.c6);
        for (uint64_t timestamp : {100, 200, 300}) {
            ASSERT_EQ(metric.setData(timestamp, s0, 0), 0) << k.name;
            ASSERT_EQ(metric.setData(timestamp, s6, 0), 0) << k.name;
        }
        ASSERT_EQ(metric.finalize(), 0) << k.name;
        const std::string log = environment->errors().text().substr(before);
        if (k.said == nullptr) {
            EXPECT_EQ(log.find("sums to"), std::string::npos) << k.name << ":\n" << log;
        } else {
            const std::size_t at = log.find(k.said);
            EXPECT_NE(at, std::string::npos) << k.name << ":\n" << log;
            EXPECT_EQ(log.find("sums to", log.find("sums to") + 1), std::string::npos) << "said twice:\n" << log;
        }
        const auto& table = stream.table(std::string(k.name) + " Summary: Residency (Percentage)");
        EXPECT_EQ(table.row("C6"), (std::vector<std::string>{"C6", k.c6Cell})) << k.name;
    }
}

// Residencies that cannot be counted as they stand: a little over the interval counts as
// the whole interval; far over it, the entity's point is refused, its interval and the next
// (only the new baseline: the plug-in may count on from before the refused point) Unknown;
// states that disagree on the interval drop that entity's point, its interval Unknown (the
// next point counts on from it). Either way the entity's residencies add up to its time, and
// other entities keep their points.
TEST_F(MetricContainerTest, ResidencyPointsThatCannotBeCountedWhole) {
    using Row = std::vector<std::string>;
    struct Element {
        const EntityHandle* entity;
        const pwr::DataDescriptor* state;
        uint64_t ticks;
        uint64_t duration;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<Element>> points;  // one every 1000 ticks
        std::vector<Row> rows;                     // state, then % and msec per entity
        int clampWarnings;
        const char* logged;
    } cases[] = {
        {"an idle core's C6 a tick over on alternate points",
         {{{cpu0, c0, 0, 0}, {cpu0, c6, 1000, 0}},
          {{cpu0, c0, 0, 0}, {cpu0, c6, 1001, 0}},
          {{cpu0, c0, 0, 0}, {cpu0, c6, 1000, 0}},
          {{cpu0, c0, 0, 0}, {cpu0, c6, 1001, 0}}},
         {{"C0", "0.00", "0.00"}, {"C6", "100.00", "4.00"}},
         1,
         "WARNING: Test Metric: 2 residencies exceeded the duration since the last sampling point by at most "
         "1% and were counted as the whole duration.\n"},
        {"one state 1000, 1001 and 1000 ticks",
         {{{cpu0, c6, 1000, 0}}, {{cpu0, c6, 1001, 0}}, {{cpu0, c6, 1000, 0}}},
         {{"C6", "100.00", "3.00"}},
         1,
         "CPU0 in state C6=1001 exceed the duration=1000 since the last sampling point by at most 1%"},
        {"far over, after another state of the point",
         {{{cpu0, c0, 300, 0}, {cpu0, c6, 700, 0}},
          {{cpu0, c0, 500, 0}, {cpu0, c6, 1500, 0}},
          {{cpu0, c0, 100, 0}, {cpu0, c6, 900, 0}}},
         // The refused point's interval and the next, only its baseline, are Unknown.
         {{"C0", "10.00", "0.30"}, {"C6", "23.33", "0.70"}, {"Unknown", "66.67", "2.00"}},
         0,
         "Note this sample at timestamp=2000 will be discarded.\n"},
        {"far over at the first point",
         {{{cpu0, c6, 1500, 0}}, {{cpu0, c6, 1000, 0}}, {{cpu0, c6, 1000, 0}}},
         {{"C6", "33.33", "1.00"}, {"Unknown", "66.67", "2.00"}},
         0,
         "Note this sample at timestamp=1000 will be discarded.\n"},
        {"one entity's states disagree; the other entity keeps its point",
         {{{cpu0, c0, 1000, 0}, {cpu0, c6, 0, 0}, {cpu1, c0, 1000, 0}},
          {{cpu0, c0, 900, 900}, {cpu0, c6, 0, 0}, {cpu1, c0, 1000, 0}},
          {{cpu0, c0, 1000, 0}, {cpu0, c6, 0, 0}, {cpu1, c0, 1000, 0}}},
         {{"C0", "66.67", "2.00", "100.00", "3.00"},
          {"C6", "0.00", "0.00", "0.00", "0.00"},
          {"Unknown", "33.33", "1.00", "0.00", "0.00"}},
         0,
         "for CPU0 = 900, but that provided for CPU0 in state C6= 1000."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        stream.clear();
        environment->debug().clear();
        auto metric = make(Metric::SampledResidency);
        uint64_t timestamp = 0;
        for (const std::vector<Element>& point : k.points) {
            timestamp += 1000;
            for (const Element& e : point) {
                DataElement sample = element(e.entity, e.state, e.ticks);
                metric->setData(timestamp, sample, e.duration);
            }
        }
        ASSERT_EQ(metric->finalize(), 0);
        EXPECT_EQ(stream.table("Test Metric Summary: Residency (Percentage and Time)").rows, k.rows);
        std::size_t clamps = 0;
        for (std::size_t at = logged().find("by at most 1%;"); at != std::string::npos;
             at = logged().find("by at most 1%;", at + 1)) {
            ++clamps;
        }
        EXPECT_EQ(clamps, static_cast<std::size_t>(k.clampWarnings));
        EXPECT_NE(logged().find(k.logged), std::string::npos) << logged();
    }
    // Writers see the other entity's element of the point whose first entity was dropped.
    ASSERT_EQ(stream.points.size(), 3u);
    EXPECT_EQ(stream.points[1].elements, (std::vector<std::string>{"CPU1/C0=1000@1000"}));
}

// A state an entity reports for the first time is measured over the same interval as
// the entity's other states, not from the collection's begin.
TEST_F(MetricContainerTest, ResidencyStateFirstSeenLaterSharesTheEntityInterval) {
    auto metric = make(Metric::SampledResidency);
    DataElement s0 = element(cpu0, c0, uint64_t{100});
    DataElement s6 = element(cpu0, c6, uint64_t{0});
    ASSERT_EQ(metric->setData(100, s0, 0), 0);
    ASSERT_EQ(metric->setData(200, s0, 0), 0);
    s0.setValue(uint64_t{20});
    s6.setValue(uint64_t{80});
    ASSERT_EQ(metric->setData(300, s0, 0), 0);
    ASSERT_EQ(metric->setData(300, s6, 0), 0);
    ASSERT_EQ(metric->finalize(), 0);
    ASSERT_EQ(stream.points.size(), 3u);
    EXPECT_EQ(stream.points[2].elements, (std::vector<std::string>{"CPU0/C0=20@100", "CPU0/C6=80@100"}));
    const auto& table = stream.table("Test Metric Summary: Residency (Percentage)");
    EXPECT_EQ(table.row("C0"), (std::vector<std::string>{"C0", "73.33"}));
    EXPECT_EQ(table.row("C6"), (std::vector<std::string>{"C6", "26.67"}));
}

TEST_F(MetricContainerTest, MetricWithoutDataProducesNothing) {
    auto metric = make(Metric::SampledValue);
    EXPECT_EQ(metric->finalize(), 1);
    EXPECT_NE(logged().find("WARNING: No data was provided for metric Test Metric\n"), std::string::npos);
    EXPECT_TRUE(stream.tables.empty());
    EXPECT_TRUE(stream.infos.empty());
}

TEST_F(MetricContainerTest, AccumulatorsJoinOnlyBeforeData) {
    auto metric = make(Metric::SampledValue);
    ProbeAccumulator before;
    ProbeAccumulator after;
    EXPECT_EQ(metric->addAccumulator(nullptr), 1);
    EXPECT_NE(logged().find("WARNING: trying to add a NULL accumulator to Metric container Test Metric?!\n"),
              std::string::npos);
    EXPECT_EQ(metric->addAccumulator(&before), 0);
    DataElement a = element(cpu0, nullptr, uint64_t{1});
    metric->setData(10, a, 0);
    EXPECT_EQ(metric->addAccumulator(&after), 1);
    EXPECT_NE(
        logged().find(
            "WARNING: trying to add an accumulator to Metric container Test Metric after setting data?!\n"),
        std::string::npos);
}

TEST_F(MetricContainerTest, FailedInitialisationIsRetriedAtTheNextDelivery) {
    auto metric = make(Metric::SampledValue);
    ProbeAccumulator probe;
    probe.initializeResult = 1;
    metric->addAccumulator(&probe);
    DataElement a = element(cpu0, nullptr, uint64_t{1});
    metric->setData(10, a, 0);
    metric->setData(20, a, 0);
    probe.initializeResult = 0;
    metric->setData(30, a, 0);
    metric->finalize();
    EXPECT_EQ(probe.initializations, 2);
    EXPECT_EQ(probe.timestamps, (std::vector<uint64_t>{20, 30}));
    EXPECT_NE(logged().find("WARNING: Metric container Test Metric couldn't initialize an accumulator!\n"),
              std::string::npos);
}

TEST_F(MetricContainerTest, SetUpRules) {
    auto value = make(Metric::SampledValue);
    EXPECT_EQ(value->setLegacyMetricType(17), 0);
    EXPECT_EQ(value->setLegacyMetricType(18), 1);
    EXPECT_EQ(value->getLegacyMetricType(), 17);

    EXPECT_EQ(value->setFiniteSetValues(std::vector<const pwr::DataDescriptor*>{c0, nullptr}), 1);
    EXPECT_EQ(value->setFiniteSetValues(std::vector<const pwr::DataDescriptor*>{c0, c6}), 0);
    EXPECT_EQ(value->setFiniteSetValues(std::vector<uint64_t>{1, 2}), 1);
    EXPECT_NE(logged().find("WARNING: The data type of the finite set of possible valuesdoes not match what "
                            "was provided previously\n"),
              std::string::npos);
    ASSERT_EQ(value->getFiniteSetValues().size(), 2u);
    EXPECT_EQ(value->getFiniteSetValues()[1], pwr::Data(*c6));

    auto delta = make(Metric::SampledDelta);
    EXPECT_EQ(delta->setFiniteSetValues(std::vector<uint64_t>{1}), 1);

    EXPECT_EQ(value->setEntityDescriptorCombinations({{cpu1, c0}, {nullptr, c6}}), 1);
    EXPECT_EQ(value->getEntityList(), (std::vector<const EntityHandle*>{cpu1}));
    EXPECT_TRUE(value->getEntityDescriptorCombinations().empty());
    EXPECT_EQ(value->setEntityDescriptorCombinations({{cpu1, c0}, {cpu0, nullptr}, {cpu1, c0}}), 0);
    EXPECT_EQ(value->getEntityList(), (std::vector<const EntityHandle*>{cpu1, cpu0}));
    EXPECT_EQ(value->getDescriptorList(), (std::list<const pwr::DataDescriptor*>{c0, nullptr}));
    // A combination is listed once, and a later call adds to the earlier ones: a plug-in that
    // announces its states one at a time keeps every one.
    const auto combinations = [&value] {
        std::vector<std::pair<const EntityHandle*, const pwr::DataDescriptor*>> pairs;
        for (const Metric::EntityDescCombo& combination : value->getEntityDescriptorCombinations()) {
            pairs.emplace_back(combination.entity, combination.descriptor);
        }
        return pairs;
    };
    using Pairs = std::vector<std::pair<const EntityHandle*, const pwr::DataDescriptor*>>;
    EXPECT_EQ(combinations(), (Pairs{{cpu1, c0}, {cpu0, nullptr}}));
    EXPECT_EQ(value->setEntityDescriptorCombinations({{cpu0, c6}}), 0);
    EXPECT_EQ(value->setEntityDescriptorCombinations({{cpu1, c0}, {cpu1, c6}}), 0);
    EXPECT_EQ(combinations(), (Pairs{{cpu1, c0}, {cpu0, nullptr}, {cpu0, c6}, {cpu1, c6}}));
    EXPECT_EQ(value->getDescriptorList(), (std::list<const pwr::DataDescriptor*>{c0, nullptr, c6}));
}

TEST_F(MetricContainerTest, ConstructionFailures) {
    {
        auto metric =
            std::make_unique<Metric>("Bad", static_cast<Metric::MetricType>(5), "C", "F", metadata, nullptr);
        EXPECT_NE(environment->errors().text().find("ERROR: pwr::Metric::Metric: Invalid Metric type 5\n"),
                  std::string::npos);
        DataElement a = element(cpu0, nullptr, uint64_t{1});
        EXPECT_EQ(metric->setData(10, a, 0), 1);
        EXPECT_EQ(metric->finalize(), 1);
    }
    // A residency container whose quantity is not time, and any container without a writer
    // stream, say so and refuse their data; nothing is thrown across the library boundary.
    {
        Metric metric("Residency", Metric::SampledResidency, "C", "F", metadata, pwr::Quantity::power());
        EXPECT_NE(environment->errors().text().find("ERROR: pwr::Metric::Metric: Quantity for "
                                                    "MetricType::SampledResidency metric must be "
                                                    "pwr::Quantity::time()\n"),
                  std::string::npos);
        DataElement a = element(cpu0, c0, uint64_t{1});
        EXPECT_EQ(metric.setData(10, a, 0), 1);
        EXPECT_EQ(metric.finalize(), 1);
    }
    environment->env().setWriterStream(nullptr);
    {
        Metric metric("Value", Metric::SampledValue, "C", "F", metadata, nullptr);
        EXPECT_NE(environment->errors().text().find(
                      "ERROR: pwr::Metric::Metric: Writer stream is not initialized\n"),
                  std::string::npos);
        DataElement a = element(cpu0, nullptr, uint64_t{1});
        EXPECT_EQ(metric.setData(10, a, 0), 1);
        EXPECT_EQ(metric.finalize(), 1);
    }
}

// A container that could not be set up takes no accumulator and no data, and deletes only
// the built-in accumulator it made: never one its caller owns.
TEST_F(MetricContainerTest, ContainerThatCouldNotBeSetUpTakesNoAccumulator) {
    struct Case {
        Metric::MetricType type;
        const pwr::Quantity* quantity;
        bool writerStream;
        const char* refusal;
    } cases[] = {
        {static_cast<Metric::MetricType>(9), pwr::Quantity::time(), true,
         "WARNING: Broken: Invalid Metric type 9\n"},
        {Metric::SampledResidency, pwr::Quantity::power(), true,
         "WARNING: Broken: Metric container could not be set up (Quantity for MetricType::SampledResidency "
         "metric must be pwr::Quantity::time()). Data discarded.\n"},
        {Metric::SampledValue, nullptr, false,
         "WARNING: Broken: Metric container could not be set up (Writer stream is not initialized). Data "
         "discarded.\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.refusal);
        environment->debug().clear();
        environment->env().setWriterStream(k.writerStream ? stream.stream() : nullptr);
        bool destroyed = false;
        auto* mine = new ProbeAccumulator;
        mine->destroyed = &destroyed;
        {
            Metric metric("Broken", k.type, "C", "F", metadata, k.quantity);
            EXPECT_EQ(metric.addAccumulator(mine), 1);
            EXPECT_NE(logged().find("WARNING: trying to add an accumulator to Metric container Broken, which "
                                    "could not be set up ("),
                      std::string::npos)
                << logged();
            DataElement a = element(cpu0, c0, uint64_t{1});
            EXPECT_EQ(metric.setData(10, a, 0), 1);
            EXPECT_NE(logged().find(k.refusal), std::string::npos) << logged();
            EXPECT_EQ(logged().find("Invalid Metric type 1\n"), std::string::npos);
            EXPECT_EQ(metric.finalize(), 1);
        }
        EXPECT_FALSE(destroyed) << "the container deleted its caller's accumulator";
        if (!destroyed) {
            delete mine;
        }
    }
}

TEST_F(MetricContainerTest, AnalyserDescriptorNamesElementsWithoutDescriptor) {
    auto metric = make(Metric::SampledValue);
    DataElement plain = element(cpu0, nullptr, uint64_t{1});
    DataElement named = element(cpu1, c6, uint64_t{1});
    metric->setData(10, plain, 0);
    metric->setData(10, named, 0);
    ASSERT_NE(plain.getZelvoDescriptor(), nullptr);
    EXPECT_EQ(plain.getZelvoDescriptor()->getName(), "Test Metric");
    EXPECT_EQ(named.getZelvoDescriptor(), c6);
}

TEST_F(MetricContainerTest, TimelineSelectionIsForResidencyMetricsOnly) {
    auto residency = make(Metric::SampledResidency);
    EXPECT_EQ(residency->setTimelineTableToDisplay(3), 0);
    ASSERT_EQ(stream.infos.size(), 1u);
    EXPECT_EQ(stream.infos[0].getTimelineTableToDisplay(), 3);
    EXPECT_EQ(stream.infos[0].getMetricContainerId(), residency->getId());
    auto value = make(Metric::SampledValue);
    EXPECT_EQ(value->setTimelineTableToDisplay(3), 0);
    EXPECT_EQ(stream.infos.size(), 1u);
    EXPECT_NE(logged().find("WARNING: Warning: Timeline output table selection is only valid for "
                            "MetricType::SampledResidency type metrics.\nThis request will be ignored."),
              std::string::npos);
}

// After the first few sampling points have set up the per-pair state and the element
// copies, feeding a container allocates nothing.
// Records "entity/descriptor#pair number" for every element delivered.
class PairNumberProbe : public pwr::Accumulator {
  public:
    int initialize(const Metric*, const pwr::SystemMetadata&) override { return 0; }
    int finalize(const Metric*) override { return 0; }
    int processMessage(const Metric* metric) override {
        for (const DataElement* element : metric->getData().elements) {
            const pwr::DataDescriptor* descriptor = element->getDescriptor();
            seen.push_back(element->getEntity()->getName() + "/" +
                           (descriptor != nullptr ? descriptor->getName() : "-") + "#" +
                           std::to_string(element->getPairNumber()));
        }
        return 0;
    }
    std::vector<std::string> seen;
};

TEST_F(MetricContainerTest, PairsKeepTheirNumbersWhereverTheyComeInAPoint) {
    auto metric = make(Metric::SampledValue);
    PairNumberProbe probe;
    ASSERT_EQ(metric->addAccumulator(&probe), 0);
    DataElement rotating(cpu0, c0);
    DataElement withoutDescriptor(cpu0, nullptr);
    const struct {
        uint64_t timestamp;
        const EntityHandle* entity;
        const pwr::DataDescriptor* descriptor;
    } feed[] = {
        // Entities taking turns at one position.
        {100, cpu0, c0},
        {200, cpu1, c0},
        {300, cpu0, c0},
        {400, cpu1, c0},
        // A pair first met mid-run, then the known ones at other positions.
        {500, cpu1, c6},
        {600, cpu1, c0},
        {600, cpu1, c6},
        {600, cpu0, c0},
        // The element whose descriptor is dropped names another pair of the same entity.
        {700, cpu0, nullptr},
        {800, cpu0, c0},
    };
    for (const auto& sample : feed) {
        DataElement& element = sample.descriptor != nullptr ? rotating : withoutDescriptor;
        element.setEntity(sample.entity);
        if (sample.descriptor != nullptr) {
            element.setDescriptor(sample.descriptor);
        }
        element.setValue(uint64_t{sample.timestamp});
        ASSERT_EQ(metric->setData(sample.timestamp, element, 0), 0) << sample.timestamp;
    }
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(probe.seen,
              (std::vector<std::string>{"CPU0/C0#0", "CPU1/C0#1", "CPU0/C0#0", "CPU1/C0#1", "CPU1/C6#2",
                                        "CPU1/C0#1", "CPU1/C6#2", "CPU0/C0#0", "CPU0/-#3", "CPU0/C0#0"}));
}

TEST_F(MetricContainerTest, RecycledCopiesTakeTheValueTypeOfEachElement) {
    auto metric = make(Metric::SampledValue);
    DataElement counts = element(cpu0, nullptr, uint64_t{3});
    DataElement real = element(cpu1, nullptr, 2.5);
    DataElement text = element(cpu0, c6, std::string("busy"));
    // Each point has its one element at the first position, whose copy is reused.
    ASSERT_EQ(metric->setData(100, counts, 0), 0);
    ASSERT_EQ(metric->setData(200, real, 0), 0);
    ASSERT_EQ(metric->setData(300, text, 0), 0);
    ASSERT_EQ(metric->setData(400, counts, 0), 0);
    ASSERT_EQ(metric->finalize(), 0);
    ASSERT_EQ(stream.points.size(), 4u);
    std::vector<std::string> delivered;
    for (const RecordedPoint& point : stream.points) {
        delivered.insert(delivered.end(), point.elements.begin(), point.elements.end());
    }
    EXPECT_EQ(delivered, (std::vector<std::string>{"CPU0/-=3@100", "CPU1/-=2.5@200", "CPU0/C6=busy@300",
                                                   "CPU0/-=3@300"}));
}

TEST_F(MetricContainerTest, SteadyFeedingDoesNotAllocate) {
    pwr::test::QuietWriterStream quiet;
    environment->env().setWriterStream(quiet.stream());
    for (Metric::MetricType type : {Metric::SampledResidency, Metric::SampledValue, Metric::SampledDelta}) {
        auto metric = make(type);
        std::vector<DataElement> elements;
        for (const EntityHandle* entity : {cpu0, cpu1}) {
            for (const pwr::DataDescriptor* state : {c0, c6}) {
                elements.push_back(element(entity, state, uint64_t{10}));
            }
        }
        const auto feed = [&](uint64_t from, uint64_t to) {
            for (uint64_t t = from; t < to; ++t) {
                for (DataElement& e : elements) {
                    e.setValue(uint64_t{t % 7 * 5});
                    metric->setData(t * 100, e, 0);
                }
            }
        };
        feed(1, 10);
        const std::size_t before = pwr::test::allocationCount();
        feed(10, 1010);
        EXPECT_EQ(pwr::test::allocationCount(), before) << "type " << static_cast<int>(type);
        EXPECT_EQ(metric->finalize(), 0);
    }
}

// A whole sampling point handed over at once is taken exactly as its elements one by one:
// random points of changing layouts, repeated pairs, elements without value, timestamps
// that repeat or go back, given and reset durations, residencies over their intervals.
// With INFO lines the accumulators count every point element by element: points that repeat
// the last one's pairs, counted as repeats without them, give the same tables.
TEST_F(MetricContainerTest, DataPointIsTakenAsItsElementsOneByOne) {
    struct Spec {
        int entity;
        int descriptor;  // -1: none
        bool hasValue;
        uint64_t value;
    };
    struct Step {
        uint64_t timestamp;
        uint64_t duration;
        std::vector<Spec> specs;
    };
    const EntityHandle* entities[] = {cpu0, cpu1, EntityHandle::create("GT", nullptr)};
    const pwr::DataDescriptor* descriptors[] = {c0, c6, descriptor("C7")};
    for (Metric::MetricType type : {Metric::SampledValue, Metric::SampledDelta, Metric::SampledResidency}) {
        for (uint32_t seed = 1; seed <= 20; ++seed) {
            std::mt19937 random(seed * 7919 + static_cast<uint32_t>(type));
            const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
            std::vector<Step> steps;
            std::vector<Spec> layout;
            uint64_t timestamp = 1000;
            for (int s = 0; s < 200; ++s) {
                if (layout.empty() || chance(10)) {
                    layout.clear();
                    const int count = 1 + static_cast<int>(random() % 6);
                    for (int e = 0; e < count; ++e) {
                        const int d = static_cast<int>(random() % 4) - 1;
                        layout.push_back({static_cast<int>(random() % 3),
                                          type == Metric::SampledResidency && d < 0 ? 0 : d, true, 0});
                    }
                }
                for (Spec& spec : layout) {
                    spec.hasValue = !chance(2);
                    // Values mostly stay as they were, as sampled states do.
                    spec.value = type == Metric::SampledResidency ? random() % 130
                                 : chance(70)                     ? spec.value
                                                                  : random() % 4;
                }
                Step step{timestamp, 0, layout};
                if (chance(5)) {
                    step.duration = Metric::kResetDuration;
                } else if (chance(10)) {
                    step.duration = 1 + random() % 150;
                }
                steps.push_back(step);
                const int move = static_cast<int>(random() % 100);
                timestamp = move < 5 ? timestamp : move < 8 ? timestamp - 50 : timestamp + 100;
            }
            // Both ways, in turn, on the same stream: what each delivers, returns and warns.
            struct Outcome {
                std::vector<int> results;
                std::vector<std::pair<uint64_t, std::vector<std::string>>> points;
                std::string tables;
                std::string warnings;
            };
            // Odd seeds give a value metric texts (words and longer ones) instead of numbers,
            // but for the last choice, a number: a key switches type while its pairs repeat.
            const bool texts = type == Metric::SampledValue && seed % 2 == 1;
            const char* const words[] = {"D0i0", "D0i3", "a longer text", nullptr};
            const auto run = [&](bool wholePoints) {
                Outcome outcome;
                stream.clear();
                const std::size_t loggedBefore = logged().size();
                auto metric = make(type);
                for (const Step& step : steps) {
                    std::vector<std::unique_ptr<DataElement>> owned;
                    std::vector<DataElement*> elements;
                    for (const Spec& spec : step.specs) {
                        owned.push_back(std::make_unique<DataElement>(
                            entities[spec.entity], spec.descriptor < 0 ? nullptr : descriptors[spec.descriptor]));
                        if (spec.hasValue && texts && words[spec.value] != nullptr) {
                            owned.back()->setValue(std::string(words[spec.value]));
                        } else if (spec.hasValue) {
                            owned.back()->setValue(spec.value);
                        }
                        elements.push_back(owned.back().get());
                    }
                    int result = 0;
                    if (wholePoints) {
                        result = metric->setDataPoint(step.timestamp, elements, step.duration);
                    } else {
                        for (DataElement* element : elements) {
                            if (metric->setData(step.timestamp, *element, step.duration) != 0) {
                                result = 1;
                                break;
                            }
                        }
                    }
                    outcome.results.push_back(result);
                }
                metric->finalize();
                for (const RecordedPoint& point : stream.points) {
                    outcome.points.emplace_back(point.timestamp, point.elements);
                }
                outcome.tables = stream.render();
                outcome.warnings = logged().substr(loggedBefore);
                return outcome;
            };
            const Outcome oneByOne = run(false);
            const Outcome whole = run(true);
            environment->env().setVerbosity(PW_LOG_LEVEL_INFO);
            const Outcome countedOneByOne = run(true);
            environment->env().setVerbosity(PW_LOG_LEVEL_WARNING);
            const std::string where = "type " + std::to_string(type) + " seed " + std::to_string(seed);
            EXPECT_EQ(whole.tables, countedOneByOne.tables) << where;
            EXPECT_EQ(whole.results, oneByOne.results) << where;
            EXPECT_EQ(whole.points, oneByOne.points) << where;
            EXPECT_EQ(whole.tables, oneByOne.tables) << where;
            EXPECT_EQ(whole.warnings, oneByOne.warnings) << where;
            EXPECT_FALSE(oneByOne.points.empty()) << where;
        }
    }
}

// The elements the common path takes are taken as the whole path takes them (the whole path
// alone runs while debug lines are written): random sleeps, added as the run goes on, and
// samples left out (their plug-in's unread hole open for one element or a whole point).
TEST_F(MetricContainerTest, TheCommonPathTakesWhatTheWholePathTakesAroundGaps) {
    PluginEnvironment& env = environment->env();
    const EntityHandle* entities[] = {cpu0, cpu1};
    const pwr::DataDescriptor* descriptors[] = {c0, c6};
    for (Metric::MetricType type : {Metric::SampledResidency, Metric::SampledValue, Metric::SampledDelta}) {
        for (uint32_t seed = 1; seed <= 15; ++seed) {
            struct Step {
                uint64_t timestamp;
                std::vector<uint64_t> values;
                uint64_t sleepAt;       // 0: no sleep added before the step
                int holeElement;        // -1: no hole; 4: the whole point
                uint64_t hole;
            };
            std::mt19937 random(seed * 104729 + static_cast<uint32_t>(type));
            const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
            std::vector<Step> steps;
            uint64_t timestamp = 1000;
            for (int s = 0; s < 250; ++s) {
                Step step{timestamp, {}, 0, -1, 0};
                for (int e = 0; e < 4; ++e) {
                    step.values.push_back(type == Metric::SampledResidency ? random() % 60 : random() % 3);
                }
                if (chance(4)) {
                    step.sleepAt = timestamp + 10 + random() % 200;
                }
                if (chance(8)) {
                    step.holeElement = chance(50) ? 4 : static_cast<int>(random() % 4);
                    step.hole = timestamp - 1 - random() % 150;
                }
                steps.push_back(step);
                timestamp += chance(10) ? 30 : 100;
            }
            struct Outcome {
                std::vector<std::pair<uint64_t, std::vector<std::string>>> points;
                std::string tables;
            };
            // gaps: 0 none, 1 the samples left out only, 2 the sleeps too.
            const auto run = [&](int gaps) {
                Outcome outcome;
                stream.clear();
                env.clearSystemStateEvents();
                env.setUnreadHole(0);
                auto metric = make(type);
                std::vector<DataElement> elements;
                for (const EntityHandle* entity : entities) {
                    for (const pwr::DataDescriptor* state : descriptors) {
                        elements.emplace_back(entity, state);
                    }
                }
                for (const Step& step : steps) {
                    if (gaps == 2 && step.sleepAt != 0) {
                        env.addSystemStateEvent(step.sleepAt, 4);
                        env.addSystemStateEvent(step.sleepAt + 40, 1);
                    }
                    for (int e = 0; e < 4; ++e) {
                        const bool hole = gaps != 0 && (step.holeElement == 4 || step.holeElement == e);
                        env.setUnreadHole(hole ? step.hole : 0);
                        elements[static_cast<std::size_t>(e)].setValue(step.values[static_cast<std::size_t>(e)]);
                        metric->setData(step.timestamp, elements[static_cast<std::size_t>(e)], 0);
                    }
                    env.setUnreadHole(0);
                }
                metric->finalize();
                for (const RecordedPoint& point : stream.points) {
                    outcome.points.emplace_back(point.timestamp, point.elements);
                }
                outcome.tables = stream.render();
                return outcome;
            };
            const Outcome common = run(2);
            const Outcome withoutGaps = run(0);
            const Outcome holesOnly = run(1);
            env.setVerbosity(PW_LOG_LEVEL_DEBUG);
            const Outcome whole = run(2);
            env.setVerbosity(PW_LOG_LEVEL_WARNING);
            env.clearSystemStateEvents();
            const std::string where = "type " + std::to_string(type) + " seed " + std::to_string(seed);
            EXPECT_EQ(common.points, whole.points) << where;
            EXPECT_EQ(common.tables, whole.tables) << where;
            // The samples left out alone changed what was delivered.
            EXPECT_NE(holesOnly.points, withoutGaps.points) << where;
        }
    }
}

}  // namespace
