// The CPU node tree: residency shares from counter deltas, traced publication, frequency
// bins of the thread nodes and the fixed counters of hyper-threaded cores.
#include <gtest/gtest.h>

#include <limits>

#include "plugins/cpu_cp_state_support.h"
#include "metrics/metric.h"
#include "plugins/core/cpu/cpu_node.h"
#include "runtime/quantity.h"

namespace {

using pwr::test::CpuCPStateTest;
using pwr::test::makeMessage;

std::string describe(const std::vector<StateTicks>& shares) {
    std::string text;
    for (const StateTicks& share : shares) {
        text += "C" + std::to_string(share.state) + "=" + std::to_string(share.ticks) + " ";
    }
    return text;
}

// One sample of a thread's APERF and MPERF, and the frequency bin the thread is in after it
// (-1: not checked).
struct FrequencyStep {
    uint64_t aperf;
    uint64_t mperf;
    int key;
};

class CpuNodeTest : public CpuCPStateTest {
  protected:
    // A thread of a 1000 MHz processor with bins 400, 800, 1600 and 2400 MHz takes the samples,
    // 2000 ticks apart, checking its bin after each; returns the run's average frequency.
    uint32_t averageFrequencyAfter(const std::vector<FrequencyStep>& steps) {
        CPUCPStateConfig& config = CPUCPStateConfig::instance();
        config.availableFrequencies = {400, 800, 1600, 2400};
        config.baseFrequencyMHz = 1000.0f;
        config.aperfValueIndex = 0;
        config.mperfValueIndex = 1;
        config.averageFrequencyEnabled = true;
        const std::vector<CStateEntry> none;
        CPUThreadNode thread(node(pwr::TOP_NODE_THREAD, 0), nullptr, &none);
        const int n = static_cast<int>(config.availableFrequencies.size());
        uint64_t t = 1000;
        for (const FrequencyStep& step : steps) {
            auto sample = makeMessage(t, 0, 3, 0, {step.aperf, step.mperf});
            thread.processPStateMessage(&sample->record, false);
            if (step.key >= 0) {
                EXPECT_EQ(n - thread.getPStateIndex() - 1, step.key) << step.aperf << " " << step.mperf;
            }
            t += 2000;
        }
        const uint64_t first = 1000;
        const uint64_t last = t;
        thread.publishFrequency(&first, &last);
        return config.averageFrequencies.at(0);
    }

    // The error text holds `line` exactly once.
    void expectSaidOnce(const std::string& line) {
        const std::string said = environment->errors().text();
        ASSERT_NE(said.find(line), std::string::npos) << said;
        EXPECT_EQ(said.find(line, said.find(line) + 1), std::string::npos) << said;
    }
};

struct ResidencyCase {
    const char* name;
    bool traced;
    std::vector<CStateEntry> list;
    std::vector<uint64_t> second;  // counter values 1000 ticks after all-zero ones
    std::string shares;
    uint64_t attributed;
    bool overcounting;
};

TEST_F(CpuNodeTest, IntervalsSplitIntoResidencyShares) {
    const std::vector<CStateEntry> threadList = {{0, 0}, {1, -1}, {6, 1}};
    const std::vector<ResidencyCase> cases = {
        {"polled: C1 takes the idle time C6 leaves",
         false,
         threadList,
         {600, 300},
         "C6=300 C1=100 ",
         400,
         false},
        {"traced: only the measured state", true, threadList, {600, 300}, "C6=300 ", 300, false},
        {"C6 overcounts: remaining 0, one tick less",
         false,
         threadList,
         {600, 1200},
         "C6=399 C1=0 ",
         399,
         true},
        {"an inferred C6 alone takes everything", false, {{6, -1}}, {}, "C6=1000 ", 1000, false},
        {"no share at all", false, {{0, 0}}, {1000}, "", 0, false},
    };
    for (const ResidencyCase& c : cases) {
        SCOPED_TRACE(c.name);
        CPUCPStateConfig::instance().traced = c.traced;
        CPUNode subject(node(pwr::TOP_NODE_PACKAGE, 0), nullptr, &c.list);
        std::vector<StateTicks> shares;
        uint64_t attributed = 0;
        bool abort = true;
        auto first = makeMessage(1000, 0, 0, 0, std::vector<uint64_t>(c.second.size(), 0));
        EXPECT_TRUE(subject.computeCStateResidency(&first->record, abort, shares, attributed));
        EXPECT_FALSE(abort);
        environment->debug().clear();
        auto second = makeMessage(2000, 0, 0, 0, c.second);
        EXPECT_FALSE(subject.computeCStateResidency(&second->record, abort, shares, attributed));
        EXPECT_EQ(describe(shares), c.shares);
        EXPECT_EQ(attributed, c.attributed);
        EXPECT_EQ(abort, attributed == 0);
        EXPECT_EQ(logged().find("WARNING: MSR overcounting at TSC 2000!") != std::string::npos,
                  c.overcounting);
        EXPECT_EQ(subject.getPrevSampleTSC(), 2000u);
    }
}

TEST_F(CpuNodeTest, ACounterThatWentBackwardsCountsNothing) {
    const std::vector<CStateEntry> list = {{0, 0}, {1, -1}, {6, 1}};
    CPUNode subject(node(pwr::TOP_NODE_PACKAGE, 0), nullptr, &list);
    std::vector<StateTicks> shares;
    uint64_t attributed = 0;
    bool abort = false;
    auto first = makeMessage(1000, 0, 0, 0, {0, 500});
    subject.computeCStateResidency(&first->record, abort, shares, attributed);
    auto second = makeMessage(2000, 0, 0, 0, {600, 400});
    subject.computeCStateResidency(&second->record, abort, shares, attributed);
    EXPECT_EQ(describe(shares), "C1=400 ");
    EXPECT_NE(
        logged().find("WARNING: c-state 6 appears to have counted BACKWARDS! previous value = 500, current "
                      "value = 400"),
        std::string::npos);
}

TEST_F(CpuNodeTest, HyperThreadedCoresTakeActiveTimeFromEachThreadsFixedCounter) {
    CPUCPStateConfig::instance().polled = true;
    const std::vector<CStateEntry> list = {{0, 0}, {1, -1}, {6, 1}};
    HTCPUCoreNode core(node(pwr::TOP_NODE_CORE, 0), nullptr, &list);
    ASSERT_TRUE(core.hasActiveCounter());
    std::vector<StateTicks> shares;
    uint64_t attributed = 0;
    bool abort = false;
    // The first sample of each thread stores its counters; only one set of previous values is kept.
    for (int round = 0; round < 3; ++round) {
        auto zero = makeMessage(900 + round, 1, 0, 0, {0, 500});
        EXPECT_TRUE(core.computeCStateResidency(&zero->record, abort, shares, attributed));
    }
    EXPECT_EQ(core.getPrevValues().size(), list.size());
    auto thread0 = makeMessage(1000, 0, 0, 0, {100, 500});
    EXPECT_TRUE(core.computeCStateResidency(&thread0->record, abort, shares, attributed));
    auto thread1 = makeMessage(1001, 1, 0, 0, {100, 500});
    EXPECT_TRUE(core.computeCStateResidency(&thread1->record, abort, shares, attributed));
    EXPECT_EQ(core.getPrevValues().size(), list.size());

    // Thread 0 ran 600 ticks; C6 went backwards and counts nothing.
    environment->debug().clear();
    auto later = makeMessage(2001, 0, 0, 0, {700, 400});
    EXPECT_FALSE(core.computeCStateResidency(&later->record, abort, shares, attributed));
    EXPECT_EQ(describe(shares), "C1=400 ");
    EXPECT_NE(logged().find("appears to have counted BACKWARDS"), std::string::npos);
    // The other thread's record moves on by the same delta.
    EXPECT_EQ(core.getThreadCounters()[0].values[0], 700u);
    EXPECT_EQ(core.getThreadCounters()[1].values[0], 700u);
}

// A core of one thread whose fixed counter is reset mid-run: that sample gives no shares, and
// the reading is the counter's new baseline: the samples after it give shares again instead of
// each comparing with the reading before the reset.
TEST_F(CpuNodeTest, AFixedCounterResetCostsOnlyItsSample) {
    CPUCPStateConfig::instance().polled = true;
    metadata.cpuTopology.addNode(4, 2, -1, 0);  // core 2: thread 4 alone
    const std::vector<CStateEntry> list = {{0, 0}, {1, -1}, {6, 1}};
    HTCPUCoreNode core(node(pwr::TOP_NODE_CORE, 2), nullptr, &list);
    ASSERT_EQ(core.getThreadCounters().size(), 1u);
    std::vector<StateTicks> shares;
    uint64_t attributed = 0;
    bool abort = false;
    struct Sample {
        uint64_t tsc;
        uint64_t active;
        uint64_t c6;
        bool baseline;
        const char* shares;
    };
    const Sample samples[] = {
        {1000, 5000, 100, true, ""},
        {2000, 5500, 400, false, "C6=300 C1=200 "},
        {3000, 100, 700, false, ""},  // the fixed counter reset: no shares
        {4000, 500, 1000, false, "C6=600 C1=1000 "},
        {5000, 1000, 1300, false, "C6=300 C1=200 "},
    };
    for (const Sample& sample : samples) {
        SCOPED_TRACE(sample.tsc);
        shares.clear();
        attributed = 0;
        auto message = makeMessage(sample.tsc, 4, 0, 0, {sample.active, sample.c6});
        EXPECT_EQ(core.computeCStateResidency(&message->record, abort, shares, attributed), sample.baseline);
        EXPECT_EQ(describe(shares), sample.shares);
    }
}

TEST_F(CpuNodeTest, ACoreWithInferredC0HasNoActiveCounter) {
    const std::vector<CStateEntry> list = {{0, -1}, {6, 1}, {7, 2}};
    HTCPUCoreNode core(node(pwr::TOP_NODE_CORE, 0), nullptr, &list);
    EXPECT_FALSE(core.hasActiveCounter());
}

TEST_F(CpuNodeTest, TracedSharesBecomePointsSpreadOverTheActiveTime) {
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    config.traced = true;
    config.cStateMsgId = 7;
    config.tracedCStateMetrics.assign(pwr::kNumTopNodeTypes, nullptr);
    auto* metric =
        new pwr::Metric("Package C-State", pwr::Metric::TracedValueTransition,
                        "PACKAGE-TRACED-CPU-CSTATE-RESIDENCY", "CPU-CSTATE-TRACED", metadata, nullptr);
    config.tracedCStateMetrics[pwr::TOP_NODE_PACKAGE] = metric;
    config.cStateDescriptors[pwr::TOP_NODE_PACKAGE] = {
        {0, descriptor("PC0")}, {2, descriptor("PC2")}, {6, descriptor("PC6")}};
    const std::vector<CStateEntry> list = {{0, -1}, {2, 0}, {6, 1}};
    CPUNode package(node(pwr::TOP_NODE_PACKAGE, 0), nullptr, &list);
    auto first = makeMessage(5000, 0, 0, 7, {0, 0});
    EXPECT_EQ(package.handleSample(&first->record, 5000, false), 1);
    auto second = makeMessage(6000, 0, 0, 7, {100, 50});
    EXPECT_EQ(package.handleSample(&second->record, 5000, false), 0);
    EXPECT_EQ(package.getLastTracedTSC(), 5575u);
    EXPECT_NE(logged().find("WARNING: multiple IDLE seen for Package_0 at TSC 6000"), std::string::npos);
    ASSERT_EQ(metric->finalize(), 0);
    std::vector<uint64_t> timestamps;
    for (const pwr::test::RecordedPoint& point : stream.points) {
        timestamps.push_back(point.timestamp);
    }
    EXPECT_EQ(timestamps, (std::vector<uint64_t>{5000, 5100, 5525, 5575}));
}

TEST_F(CpuNodeTest, PolledIntervalsPublishEachStateOnceInShareThenListOrder) {
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    config.polled = true;
    config.cStateMsgId = 7;
    config.polledCStateMetrics.assign(pwr::kNumTopNodeTypes, nullptr);
    auto* metric = new pwr::Metric("Package C-State", pwr::Metric::SampledResidency,
                                   "PACKAGE-SAMPLED-HW-CPU-CSTATE-RESIDENCY", "HW-CPU-CSTATE", metadata,
                                   pwr::Quantity::time());
    config.polledCStateMetrics[pwr::TOP_NODE_PACKAGE] = metric;
    config.cStateDescriptors[pwr::TOP_NODE_PACKAGE] = {{0, descriptor("PC0")},
                                                       {2, descriptor("PC2")},
                                                       {3, descriptor("PC3")},
                                                       {6, descriptor("PC6")},
                                                       {70, descriptor("PC70")}};
    // PC2 counted twice, PC70 beyond the small state numbers, PC3 inferred, PC9 without a
    // descriptor, PC6 never met in a share.
    const std::vector<CStateEntry> list = {{2, 0}, {70, 1}, {2, 2}, {3, -1}, {9, 3}, {6, 4}};
    CPUNode package(node(pwr::TOP_NODE_PACKAGE, 0), nullptr, &list);
    auto first = makeMessage(5000, 0, 0, 7, {0, 0, 0, 0, 0});
    EXPECT_EQ(package.handleSample(&first->record, 5000, false), 1);
    auto second = makeMessage(6000, 0, 0, 7, {100, 200, 50, 10, 0});
    EXPECT_EQ(package.handleSample(&second->record, 5000, false), 0);
    ASSERT_EQ(metric->finalize(), 0);
    // Rows in the order of first publication: the shares (the second PC2 share is dropped), the
    // active time, then the list's other states with nothing.
    std::string rows;
    for (const std::vector<std::string>& row :
         stream.table("Package C-State Summary: Residency (Percentage)").rows) {
        rows += row.at(0) + "=" + row.at(1) + " ";
    }
    EXPECT_EQ(rows, "PC2=10.00 PC70=20.00 PC0=64.00 PC3=0.00 PC6=0.00 ") << stream.render();
    EXPECT_NE(logged().find("couldn't find a valid descriptor for idle state 9!"), std::string::npos);
}

struct PolledPointsCase {
    const char* name;
    std::vector<CStateEntry> list;
    // Counter values of the samples at 5000, 6000, 7000, ...
    std::vector<std::vector<uint64_t>> samples;
    // The sample (by index) whose interval holds a sleep, which follows a reset; -1 for none.
    int afterSleep;
    // Every delivered point: "timestamp: element element ...", then the closing points.
    std::string points;
};

// Every value a node hands the polled container, in order, with its duration: the shares, the
// active time, the list's other states with nothing, and at collection end the tail.
TEST_F(CpuNodeTest, PolledIntervalsHandOverEveryStateWithItsTicksAndDuration) {
    const std::vector<PolledPointsCase> cases = {
        {"measured and inferred states, each interval",
         {{0, -1}, {2, 0}, {6, 1}, {10, 2}},
         {{0, 0, 0}, {100, 200, 300}, {150, 400, 300}},
         -1,
         "6000: PC2=100@1000 PC6=200@1000 PC10=300@1000 PC0=400@1000 | "
         "7000: PC2=50@1000 PC6=200@1000 PC0=750@1000 PC10=0@1000 | "
         "7500: PC0=500@500 PC2=0@500 PC6=0@500 PC10=0@500 | "},
        {"a repeated state, a state beyond the indexed ones and one without a descriptor",
         {{2, 0}, {70, 1}, {2, 2}, {3, -1}, {9, 3}, {6, 4}},
         {{0, 0, 0, 0, 0}, {100, 200, 50, 10, 0}},
         -1,
         "6000: PC2=100@1000 PC70=200@1000 PC0=640@1000 PC3=0@1000 PC6=0@1000 | "
         "6500: PC0=500@500 PC2=0@500 PC70=0@500 PC3=0@500 PC6=0@500 | "},
        // The sample after a sleep is only a new baseline of the container.
        {"a sleep before a sample leaves its interval out",
         {{0, -1}, {2, 0}, {6, 1}, {10, 2}},
         {{0, 0, 0}, {100, 200, 300}, {150, 400, 300}},
         1,
         "7000: PC2=50@1000 PC6=200@1000 PC0=750@1000 PC10=0@1000 | "
         "7500: PC0=500@500 PC2=0@500 PC6=0@500 PC10=0@500 | "},
        // A counter that reads all ones was not read: no interval of the node up to the next
        // sample read, which is only a new baseline of the container.
        {"a counter reading all ones leaves its samples out",
         {{0, -1}, {2, 0}, {6, 1}, {10, 2}},
         {{0, 0, 0}, {100, 200, 300}, {150, ~uint64_t{0}, 300}, {200, 500, 300}, {250, 600, 300}},
         -1,
         "6000: PC2=100@1000 PC6=200@1000 PC10=300@1000 PC0=400@1000 | "
         "9000: PC2=50@1000 PC6=100@1000 PC0=850@1000 PC10=0@1000 | "
         "9500: PC0=500@500 PC2=0@500 PC6=0@500 PC10=0@500 | "},
        // Unread at collection end: the time since the last sample read has no residency.
        {"a run ending while a counter reads all ones has no closing points",
         {{0, -1}, {2, 0}, {6, 1}, {10, 2}},
         {{0, 0, 0}, {100, 200, 300}, {150, 400, ~uint64_t{0}}},
         -1,
         "6000: PC2=100@1000 PC6=200@1000 PC10=300@1000 PC0=400@1000 | "},
    };
    for (const PolledPointsCase& c : cases) {
        SCOPED_TRACE(c.name);
        CPUCPStateConfig& config = CPUCPStateConfig::instance();
        config.reset();
        config.polled = true;
        config.cStateMsgId = 7;
        config.polledCStateMetrics.assign(pwr::kNumTopNodeTypes, nullptr);
        stream.points.clear();
        auto* metric = new pwr::Metric("Package C-State", pwr::Metric::SampledResidency,
                                       "PACKAGE-SAMPLED-HW-CPU-CSTATE-RESIDENCY", "HW-CPU-CSTATE", metadata,
                                       pwr::Quantity::time());
        config.polledCStateMetrics[pwr::TOP_NODE_PACKAGE] = metric;
        config.cStateDescriptors[pwr::TOP_NODE_PACKAGE] = {
            {0, descriptor("PC0")}, {2, descriptor("PC2")},   {3, descriptor("PC3")},
            {6, descriptor("PC6")}, {10, descriptor("PC10")}, {70, descriptor("PC70")}};
        environment->env().clearSystemStateEvents();
        if (c.afterSleep >= 0) {
            const uint64_t sampled = 5000 + 1000 * static_cast<uint64_t>(c.afterSleep);
            environment->env().addSystemStateEvent(sampled - 600, 4);
            environment->env().addSystemStateEvent(sampled - 400, 1);
        }
        {
            CPUNode package(node(pwr::TOP_NODE_PACKAGE, 0), nullptr, &c.list);
            uint64_t t = 5000;
            for (std::size_t i = 0; i < c.samples.size(); ++i, t += 1000) {
                auto message = makeMessage(t, 0, 0, 7, c.samples[i]);
                package.handleSample(&message->record, 5000, static_cast<int>(i) == c.afterSleep);
            }
            const uint64_t first = 5000;
            const uint64_t last = t - 500;
            package.setOnlineTime(1000);
            package.finalizeCStates(&first, &last);
            ASSERT_EQ(metric->finalize(), 0);
        }
        environment->env().clearSystemStateEvents();
        std::string points;
        for (const pwr::test::RecordedPoint& point : stream.points) {
            points += std::to_string(point.timestamp) + ":";
            for (const std::string& element : point.elements) {
                // Without the entity: every element is the package's.
                EXPECT_EQ(element.rfind("CPU/Package_0/", 0), 0u) << element;
                points += " " + element.substr(element.rfind('/') + 1);
            }
            points += " | ";
        }
        EXPECT_EQ(points, c.points);
    }
    // Said once per counter, at the default verbosity, naming it.
    const std::string said = environment->errors().text();
    for (const char* counter : {"PC6", "PC10"}) {
        const std::string line = std::string("ERROR: hw-cpu-cstate: The ") + counter +
                                 " residency counter reads all ones (no reading); its samples that read so are "
                                 "left out";
        ASSERT_NE(said.find(line), std::string::npos) << said;
        EXPECT_EQ(said.find(line, said.find(line) + 1), std::string::npos) << said;
    }
}

// In a whole-run summary, the time whose counters were not read is neither a share nor part
// of the duration: the shares are those of the time read.
TEST_F(CpuNodeTest, ASnapshotLeavesOutTheTimeACounterReadAllOnes) {
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    config.reset();
    config.cStateMsgId = 7;
    const std::vector<CStateEntry> list = {{0, -1}, {6, 0}};
    {
        CPUNode package(node(pwr::TOP_NODE_PACKAGE, 0), nullptr, &list);
        const std::vector<std::pair<uint64_t, uint64_t>> samples = {
            {5000, 0}, {6000, 400}, {7000, ~uint64_t{0}}, {8000, 900}, {9000, 1200}};
        for (const auto& [t, value] : samples) {
            auto message = makeMessage(t, 0, 0, 7, {value});
            package.handleSample(&message->record, 5000, false);
        }
        const uint64_t first = 5000;
        const uint64_t last = 9000;
        package.setOnlineTime(1000);
        package.finalizeCStates(&first, &last);
    }
    const SnapshotSummary& summary =
        config.snapshotSummaries[pwr::TOP_NODE_PACKAGE].at(node(pwr::TOP_NODE_PACKAGE, 0)->getUniqueID());
    EXPECT_EQ(summary.lastTSC - summary.firstTSC, 2000u);
    EXPECT_EQ(summary.residency, (std::map<int, uint64_t>{{0, 1300}, {6, 700}}));
}

// The bin search as it was first written: down from n - 1 while entry k - 1 is not below f.
int binByWalk(const std::vector<int>& frequencies, int f) {
    const int n = static_cast<int>(frequencies.size());
    if (n < 2) {
        return -1;
    }
    int k = n - 1;
    while (k > 1 && f <= frequencies[static_cast<std::size_t>(k - 1)]) {
        --k;
    }
    return k;
}

TEST_F(CpuNodeTest, FrequencyBinsMatchTheDownwardWalkForEveryList) {
    constexpr int kMin = std::numeric_limits<int>::min();
    constexpr int kMax = std::numeric_limits<int>::max();
    const std::vector<std::vector<int>> lists = {
        {},
        {800},
        {0, 800},
        {0, 800, 900},
        {0, 800, 900, 1000, 1100, 1200},
        {400, 800, 1600, 2400},
        {0, 800, 800, 800, 1000},   // repeated entries
        {0, 1000, 900, 800, 1200},  // not ascending: the walk decides
        {0, 800, 1200, 1000},       // the last entry is not compared
        {5000, 100, 200, 300},      // nor the first
        {0, kMin, -1, 0, kMax, kMax},
    };
    for (const std::vector<int>& list : lists) {
        std::vector<int> probes = {kMin, kMin + 1, -1, 0, 1, kMax - 1, kMax};
        for (const int entry : list) {
            for (const int offset : {-1, 0, 1}) {
                if ((offset < 0 && entry == kMin) || (offset > 0 && entry == kMax)) {
                    continue;
                }
                probes.push_back(entry + offset);
            }
        }
        const bool ascending = frequencyBinsAscend(list);
        for (const int f : probes) {
            EXPECT_EQ(frequencyBin(list, f, ascending), binByWalk(list, f))
                << "f = " << f << ", " << list.size() << " entries, ascending " << ascending;
        }
    }
    EXPECT_FALSE(frequencyBinsAscend({0, 1000, 900, 800, 1200}));
    EXPECT_TRUE(frequencyBinsAscend({5000, 100, 200, 300}));
    EXPECT_TRUE(frequencyBinsAscend({0, 800, 1200, 1000}));
}

struct BinCase {
    uint64_t aperf;
    uint64_t mperf;
    int key;  // of the frequency descriptor
};

TEST_F(CpuNodeTest, ThreadFrequenciesFallIntoTheBinsOfTheAvailableFrequencies) {
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    config.availableFrequencies = {400, 800, 1600, 2400};
    config.baseFrequencyMHz = 1000.0f;
    config.aperfValueIndex = 0;
    config.mperfValueIndex = 1;
    const std::vector<CStateEntry> none;
    CPUThreadNode thread(node(pwr::TOP_NODE_THREAD, 0), nullptr, &none);
    const std::vector<BinCase> cases = {{2000, 1000, 3}, {1000, 1000, 2}, {300, 1000, 1}, {100, 1000, 1}};
    uint64_t aperf = 0;
    uint64_t mperf = 0;
    uint64_t t = 1000;
    auto first = makeMessage(t, 0, 3, 0, {aperf, mperf});
    thread.processPStateMessage(&first->record, false);
    for (const BinCase& c : cases) {
        aperf += c.aperf;
        mperf += c.mperf;
        t += 2000;
        auto sample = makeMessage(t, 0, 3, 0, {aperf, mperf});
        thread.processPStateMessage(&sample->record, false);
        const int n = static_cast<int>(config.availableFrequencies.size());
        EXPECT_EQ(n - thread.getPStateIndex() - 1, c.key) << c.aperf;
    }
}

// APERF or MPERF reading all ones was not read: no frequency from it; the next sample read
// spans the time not read (its container takes it as only a new baseline); the run's average
// keeps the counts read.
TEST_F(CpuNodeTest, AThreadCounterReadingAllOnesGivesNoFrequency) {
    const uint32_t average = averageFrequencyAfter({{0, 0, -1},
                                                    {1000, 1000, 2},
                                                    {~uint64_t{0}, 2000, 2},
                                                    {2000, ~uint64_t{0}, 2},
                                                    {3000, 3000, 2},
                                                    {5000, 4000, 3}});
    EXPECT_EQ(average, 1250u);
    for (const char* counter : {"APERF", "MPERF"}) {
        expectSaidOnce(std::string("ERROR: hw-cpu-pstate: The ") + counter +
                       " counter reads all ones (no reading); its samples that read so are left out");
    }
}

// APERF or MPERF reset mid-run (a reading below the last one; both are 64 bits wide and never
// wrap): no frequency from the step back, said once naming the counter; the reading is the new
// baseline, so the next interval has its frequency; the run's average keeps the counts before
// the reset and after it.
TEST_F(CpuNodeTest, AThreadCounterResetIsANewBaselineNotAFrequency) {
    // 1000 MHz, then APERF reset (MPERF going on), then 2000 MHz from the new baseline; then
    // MPERF reset.
    const uint32_t average = averageFrequencyAfter({{0, 0, -1},
                                                    {1000, 1000, 2},
                                                    {2000, 2000, 2},
                                                    {10, 3000, 2},
                                                    {2010, 4000, 3},
                                                    {4010, 5, 3},
                                                    {6010, 1005, 3}});
    // APERF 2000 + 2000 + 2000 over MPERF 2000 + 1000 + 1000 counted between readings of a
    // baseline: 1.5 times the base.
    EXPECT_EQ(average, 1500u);
    for (const char* counter : {"APERF", "MPERF"}) {
        expectSaidOnce(std::string("ERROR: hw-cpu-pstate: The ") + counter + " counter went from ");
    }
}

// The tick conversion as it was first written: the delta times the ratio in a double, rounded.
uint64_t ticksByDouble(uint64_t delta, float ratio) {
    const double ticks = static_cast<double>(delta) * static_cast<double>(ratio) + 0.5;
    if (!(ticks >= 0.0)) {
        return 0;
    }
    return ticks >= 18446744073709551616.0 ? ~uint64_t{0} : static_cast<uint64_t>(ticks);
}

TEST_F(CpuNodeTest, TickConversionMatchesTheDoubleFormulaAtTheEdges) {
    constexpr uint64_t k52 = uint64_t{1} << 52;
    constexpr uint64_t k53 = uint64_t{1} << 53;
    // Each side of 2^52, where delta + 0.5 stops being exact, of 2^53 and of the 64-bit end.
    std::vector<uint64_t> deltas = {0, 1, 2, 3, 1000000, uint64_t{1} << 63, ~uint64_t{0} - 1024};
    for (const uint64_t edge : {k52, k53}) {
        for (const uint64_t step : {1u, 2u, 3u}) {
            deltas.push_back(edge - step);
            deltas.push_back(edge + step);
        }
        deltas.push_back(edge);
    }
    deltas.push_back(~uint64_t{0} - 1);
    deltas.push_back(~uint64_t{0});
    // clock and TSC MHz; the ratio is their quotient as a float
    const std::vector<std::pair<float, float>> clocks = {{1.0f, 1.0f},     {10.0f, 10.0f}, {1.0f, 3.0f},
                                                         {10.0f, 2400.0f}, {3.0f, 1.0f},   {19.2f, 2.4f}};
    for (const auto& [clockMHz, tscMHz] : clocks) {
        environment->env().setDefaultClockToTSCRatio(clockMHz, tscMHz);
        const float ratio = environment->env().getDefaultClockToTSCRatio();
        // The ratio tested once for a loop of deltas gives the same.
        const bool unitRatio = tscTicksAreUnit();
        for (const uint64_t delta : deltas) {
            EXPECT_EQ(tscDeltaToTicks(delta), ticksByDouble(delta, ratio)) << delta << " at " << ratio;
            EXPECT_EQ(tscDeltaToTicks(delta, unitRatio), ticksByDouble(delta, ratio))
                << delta << " at " << ratio;
        }
    }
}

}  // namespace
