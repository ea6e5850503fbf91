// The wakeup analysis on its own: decoding of the kernel events, the clock interrupts, the
// utilization accounting with its histograms and frequencies, and the report tables.
#include <gtest/gtest.h>

#include "plugins/core/os_traced/os_traced_test_support.h"
#include "plugins/core/tracing/symbol_resolver.h"

// The tests live in pwr::test rather than importing it, so that its names stay out of the
// other sources compiled in the same batch.
namespace pwr::test {

namespace {

class WakeupAnalysisTest : public OsTracedTest {
  protected:
    WakeupAnalysis& analysis() { return WakeupAnalysis::instance(); }
    // A copy of the cause the analysis returns for the event, with the processor waiting
    // since 1.
    std::unique_ptr<WakeupCause> decode(const std::unique_ptr<DriverMessage>& message, uint64_t pending = 1) {
        const os_traced::KernelEvent event(message->record);
        const WakeupCause* cause = analysis().processEvent(event, metadata, pending);
        return cause != nullptr ? std::make_unique<WakeupCause>(*cause) : nullptr;
    }
    void switchAt(uint64_t t, uint16_t cpu, uint32_t newThread, uint32_t oldThread) {
        decode(contextSwitch(t, cpu, newThread, oldThread), 0);
    }
    void registerThread(uint32_t pid, uint32_t tid, uint64_t address) {
        std::vector<uint8_t> data = u32s({pid, tid});
        data.resize(48, 0);
        putU64(data, address);
        data.resize(72, 0);
        decode(eventMessage(os_traced::kThreadClass, 0, 1, 10, 0, data), 0);
    }
    std::vector<std::vector<std::string>> statistics(uint8_t kind) {
        const bool levels[6] = {false, true, false, true, true, false};
        std::string title;
        std::vector<std::string> columns;
        TableRows rows;
        analysis().buildStatisticsTable(kind, levels, 1.0f, title, columns, rows);
        rows.insert(rows.begin(), columns);
        return rows;
    }
};

// The per-bucket counts and totals of a process's histogram, by bucket label.
std::map<std::string, std::pair<uint32_t, uint64_t>> bucketsOf(const std::map<int, DurationHistogram>& histograms,
                                                                int pid) {
    std::map<std::string, std::pair<uint32_t, uint64_t>> buckets;
    const auto found = histograms.find(pid);
    if (found == histograms.end()) {
        return buckets;
    }
    std::vector<HistogramColumn> columns;
    HistogramColumn total;
    found->second.collectColumns(columns, total);
    for (const HistogramColumn& column : columns) {
        if (column.count != 0 || column.total != 0) {
            buckets[column.label] = {column.count, column.total};
        }
    }
    buckets["Total"] = {total.count, total.total};
    return buckets;
}

TEST_F(WakeupAnalysisTest, EventsGiveTheirCauses) {
    struct Case {
        std::unique_ptr<DriverMessage> message;
        uint8_t type;
        std::string detail;
    };
    Case cases[] = {
        {ipi(100, 3), kWakeupIpi, "Thread_3"},
        {clockInterrupt(100, 0, 9), kWakeupClk, "CLK_OWNER/TMR_PENDING"},
        {clockInterrupt(110, 1, 8), kWakeupClk, "TMR_PENDING"},
        {clockInterrupt(120, 2, 1), kWakeupClk, "CLK_OWNER"},
        {clockInterrupt(130, 3, 0), kWakeupClk, ""},
        {isr(200, 0, 150, 0x1234, 0, 33), kWakeupInt, "\"Unknown\"!0x0000000000001234"},
        {timerExpiration(300, 0, 0), kWakeupInvalid, ""},
    };
    for (Case& c : cases) {
        std::unique_ptr<WakeupCause> cause = decode(c.message);
        if (c.type == kWakeupInvalid) {
            EXPECT_EQ(cause, nullptr);
            continue;
        }
        ASSERT_NE(cause, nullptr) << c.detail;
        EXPECT_EQ(cause->type, c.type) << c.detail;
        EXPECT_EQ(cause->detail, c.detail);
    }
    // Not waiting: no cause, but the statistics count.
    EXPECT_EQ(decode(ipi(400, 3), 0), nullptr);
    const ActivityStats& ipis = analysis().activityStats(kWakeupIpi).at("Thread_3");
    EXPECT_EQ(ipis.events, 2u);
    EXPECT_EQ(ipis.cpuTicks, 0u);
    const ActivityStats& interrupt = analysis().activityStats(kWakeupInt).at("\"Unknown\"!0x0000000000001234");
    EXPECT_EQ(interrupt.events, 1u);
    EXPECT_EQ(interrupt.cpuTicks, 50u);
    EXPECT_EQ(interrupt.handled, 0u) << "result byte 0";
    // A routine that claims to start after its event took no time.
    decode(isr(500, 0, 900, 0x1234, 1, 33));
    EXPECT_EQ(interrupt.cpuTicks, 50u);
    EXPECT_EQ(interrupt.handled, 1u);
    // The expired timer whose routine is 0 waits under "(None)" for the processor's next clock.
    decode(clockInterrupt(600, 0, 0));
    EXPECT_EQ(analysis().expiredTimerCounts(0).at("(None)"), 1u);
}

TEST_F(WakeupAnalysisTest, ClockInterruptsAreCountedByTheTimersThatExpiredAfterThem) {
    // CPU 0: A (flags 8), one expiration, B.  CPU 1: A (flags 8), B.  CPU 2: A (flags 0), B.
    decode(clockInterrupt(100, 0, 8));
    decode(timerExpiration(110, 0, 0x1400));
    decode(clockInterrupt(200, 0, 0));
    decode(clockInterrupt(100, 1, 8));
    decode(clockInterrupt(200, 1, 0));
    decode(clockInterrupt(100, 2, 0));
    decode(clockInterrupt(200, 2, 0));
    EXPECT_EQ(analysis().clockInterruptCounts(0), (std::map<int, uint32_t>{{-1, 1}, {0, 1}, {1, 1}}));
    const auto rows = statistics(4);
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
                        {"Expired Timers", "Total Clock Interrupts", "Caused Thread Wakeups", "Caused Core Wakeups",
                         "Caused Package Wakeups"},
                        {"spurious", "1", "0", "0", "0"},
                        {"no timer", "4", "0", "0", "0"},
                        {"1 timers", "1", "0", "0", "0"}}))
        << "the three open interrupts are counted when the table is built";
}

TEST_F(WakeupAnalysisTest, StatisticsRowsShowEachLevelsShareOfTheEvents) {
    for (int i = 0; i < 8; ++i) {
        decode(isr(100 + i, 0, 90 + i, 0x2000, i < 6 ? 1 : 0, 81));
    }
    for (int i = 0; i < 3; ++i) {
        analysis().countWakeup(0, kWakeupInt, 4, "\"Unknown\"!0x0000000000002000");
    }
    const auto rows = statistics(3);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Interrupt Service Routine", "Total ISR", "Caused Thread Wakeups",
                                                 "Caused Core Wakeups", "Caused Package Wakeups", "Total CPU Time",
                                                 "Total Handled"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"\"Unknown\"!0x0000000000002000", "8", "3( 37.50%)", "0(  0.00%)",
                                                 "0(  0.00%)", "0.08ms", "6"}));
}

TEST_F(WakeupAnalysisTest, SwitchesAccountThreadsProcessesAndThePlatform) {
    registerThread(10, 100, 0x10);
    registerThread(10, 101, 0x20);
    switchAt(1000, 0, 100, 0);
    switchAt(5000, 0, 0, 100);
    const ProcessActivity& process = analysis().processActivity().at(10);
    EXPECT_EQ(process.threads.at(100).busy, 4000u);
    EXPECT_EQ(process.logicalBusy, 4000u);
    EXPECT_EQ(process.platformBusy, 4000u);
    EXPECT_EQ(process.switchesFromIdle, 1u);
    EXPECT_EQ(analysis().switchesFromIdle(), 1u);
    // At 1 MHz 4,000 ticks are 4 ms: the <=5ms bucket.
    const DurationHistogram& busy = analysis().busyHistograms().at(10);
    EXPECT_EQ(busy.buckets.at(5000).count, 1u);
    EXPECT_EQ(busy.buckets.at(5000).label, "<=5ms");
    // Two threads overlapping on two processors: logical time counts twice, platform once.
    switchAt(10000, 0, 100, 0);
    switchAt(10005, 1, 101, 0);
    switchAt(10010, 0, 0, 100);
    switchAt(10015, 1, 0, 101);
    EXPECT_EQ(process.logicalBusy, 4020u);
    EXPECT_EQ(process.platformBusy, 4015u);
    EXPECT_EQ(analysis().platformBusyTicks(), 4015u);
}

TEST_F(WakeupAnalysisTest, IdleSpansRunFromASwitchOutToTheNextSwitchIn) {
    registerThread(10, 100, 0x10);
    switchAt(50, 0, 100, 0);
    switchAt(100, 0, 0, 100);
    switchAt(300, 0, 100, 0);
    switchAt(400, 1, 100, 0);  // in again without a switch-out: no second idle span
    const DurationHistogram& idle = analysis().idleHistograms().at(10);
    // The first switch-in closes the span from the collection's start (1000 is after 50: 0).
    std::vector<HistogramColumn> columns;
    HistogramColumn total;
    idle.collectColumns(columns, total);
    EXPECT_EQ(total.count, 2u);
    EXPECT_EQ(total.total, 200u);
    // A switch-out of a thread never switched in counts 0 in the first bucket.
    registerThread(20, 200, 0x30);
    switchAt(700, 2, 0, 200);
    EXPECT_EQ(analysis().busyHistograms().at(20).buckets.begin()->second.count, 1u);
    EXPECT_EQ(analysis().busyHistograms().at(20).buckets.begin()->second.total, 0u);
    // Longer than 5 s: the overflow column.
    switchAt(800, 3, 200, 0);
    switchAt(800 + 6000000, 3, 0, 200);
    EXPECT_EQ(analysis().busyHistograms().at(20).overflow.count, 1u);
    EXPECT_EQ(analysis().busyHistograms().at(20).overflow.label, "5s<");
}

TEST_F(WakeupAnalysisTest, BusyTimeIsChargedToTheFrequenciesItRanAt) {
    struct Case {
        uint64_t from;
        uint64_t to;
        std::map<int, uint64_t> charged;
    };
    const Case cases[] = {
        {20, 80, {{800, 30}, {1600, 30}}},
        {60, 80, {{1600, 20}}},
        {0, 40, {{800, 40}}},
        {50, 50, {}},
        {40, 50, {{800, 10}, {1600, 0}}},
    };
    WakeupAnalysis& a = analysis();
    a.initPStates(4, 0, {{0, 800}, {1, 800}, {2, 800}, {3, 800}});
    decode(frequency(50, 0, 1600, 800), 0);
    for (const Case& c : cases) {
        std::map<int, uint64_t> out;
        std::list<ActivityInterval> intervals = {{0, c.from, c.to}};
        a.chargeIntervals(intervals, out);
        EXPECT_EQ(out, c.charged) << c.from << "-" << c.to;
        EXPECT_TRUE(intervals.empty());
    }
    // Before the earliest entry nothing is charged.
    WakeupAnalysis::discard();
    WakeupAnalysis& later = analysis();
    later.initPStates(4, 100, {{0, 800}, {1, 800}, {2, 800}, {3, 800}});
    std::map<int, uint64_t> out;
    later.splitByFrequency(0, 40, 160, out);
    EXPECT_EQ(out, (std::map<int, uint64_t>{{800, 60}}));
    // One processor without its initial frequency: no residency at all.
    WakeupAnalysis::discard();
    WakeupAnalysis& partial = analysis();
    partial.initPStates(4, 0, {{0, 800}, {1, 800}, {2, 800}});
    EXPECT_FALSE(partial.frequencyDataComplete());
    std::list<ActivityInterval> intervals = {{0, 10, 20}};
    std::map<int, uint64_t> none;
    partial.chargeIntervals(intervals, none);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(intervals.size(), 1u);
}

TEST_F(WakeupAnalysisTest, TheEndClosesWhatStillRuns) {
    registerThread(10, 100, 0x10);
    analysis().initPStates(4, 1000, {{0, 800}, {1, 800}, {2, 800}, {3, 800}});
    switchAt(2000, 0, 100, 0);
    analysis().finishCollection(1000, 10000);
    const ProcessActivity& process = analysis().processActivity().at(10);
    EXPECT_EQ(process.platformBusy, 8000u);
    EXPECT_EQ(process.threads.at(100).busy, 8000u);
    EXPECT_EQ(analysis().platformBusyTicks(), 8000u);
    EXPECT_EQ(process.frequencyTicks, (std::map<int, uint64_t>{{800, 8000}})) << "the last run is charged too";
}

// The time after the events stop telling what runs is neither busy nor measured: after the
// rundown the kernel's session writes when it stops (before the collection's stop), and after
// the last record read of a log that ended early; in a slice as in the run.
TEST_F(WakeupAnalysisTest, NothingAfterTheEventsEndIsBusyOrMeasured) {
    struct Case {
        const char* name;
        uint64_t rundown;     // 0: none
        uint64_t laterEvent;  // a record stamped after the rundown (0: none)
        uint64_t eventsEnd;   // the last record of a log that ended early (0: none)
        uint64_t start;       // of the run or slice
        uint64_t stop;
        uint64_t busy;
        uint64_t measured;
    };
    const Case cases[] = {
        {"the run", 0, 0, 0, 1000, 10000, 8000, 9000},
        {"the session stopped at its rundown", 8000, 0, 0, 1000, 10000, 6000, 7000},
        {"the log ended at its last record read", 0, 0, 6000, 1000, 10000, 4000, 5000},
        {"the log ended before the rundown would have", 8000, 0, 6000, 1000, 10000, 4000, 5000},
        {"a record written after the rundown", 8000, 8500, 0, 1000, 10000, 6500, 7500},
        {"a slice across the session's stop", 8000, 0, 0, 3000, 9000, 5000, 5000},
        {"a slice after the session's stop", 8000, 0, 0, 8500, 9500, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WakeupAnalysis::discard();
        analysis().setWindow(c.start > 1000 ? pwr::RunWindow(c.start, c.stop) : pwr::RunWindow());
        registerThread(10, 100, 0x10);
        switchAt(2000, 0, 100, 0);
        if (c.rundown != 0) {
            std::vector<uint8_t> data = u32s({10, 100});
            data.resize(72, 0);
            decode(eventMessage(os_traced::kThreadClass, 0, 3, c.rundown, 0, data), 0);
        }
        if (c.laterEvent != 0) {
            decode(ipi(c.laterEvent, 1), 0);
        }
        environment->env().setTracedEventsEnd(c.eventsEnd);
        analysis().finishCollection(c.start, c.stop);
        environment->env().setTracedEventsEnd(0);
        const ProcessActivity& process = analysis().processActivity().at(10);
        EXPECT_EQ(process.platformBusy, c.busy);
        EXPECT_EQ(process.threads.at(100).busy, c.busy);
        EXPECT_EQ(analysis().platformBusyTicks(), c.busy);
        // The run still open where the events end closes there: one span, begun at 2000, with
        // its measured time.
        const auto busy = bucketsOf(analysis().busyHistograms(), 10)["Total"];
        EXPECT_EQ(busy, std::make_pair(c.start <= 2000 ? 1u : 0u, c.busy));
        std::string title;
        std::vector<std::string> columns;
        TableRows rows;
        analysis().buildHistogramTable(true, 1, 1.0f, title, columns, rows);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back()[0], "Total (ms)");
        EXPECT_DOUBLE_EQ(std::stod(rows.back()[1]), static_cast<double>(c.measured) / 1000.0);
    }
}

TEST_F(WakeupAnalysisTest, SuspendClosesEveryRunAndHistogram) {
    registerThread(10, 100, 0x10);
    switchAt(2000, 0, 100, 0);
    analysis().closeHistograms(3000);
    analysis().closeBusyPeriods(3000);
    const ProcessActivity& process = analysis().processActivity().at(10);
    EXPECT_EQ(process.logicalBusy, 1000u);
    EXPECT_EQ(process.platformBusy, 1000u);
    EXPECT_TRUE(process.running.empty());
    // The closed span has its bucket, like every other.
    EXPECT_EQ(analysis().busyHistograms().at(10).buckets.at(1000).count, 1u);
}

TEST_F(WakeupAnalysisTest, ASleepEndsEachSpanOnceAndTheResumeStartsNewOnes) {
    registerThread(10, 100, 0x10);
    registerThread(10, 101, 0x10);
    switchAt(2000, 0, 100, 0);  // idle from the start (1000): 1000
    switchAt(2000, 1, 101, 0);
    switchAt(3000, 0, 0, 100);  // busy 1000
    switchAt(3500, 1, 0, 101);  // busy 1500; the process idle from 3500
    analysis().closeHistograms(5000);  // the sleep ends that idle span: 1500
    analysis().closeBusyPeriods(5000);
    analysis().reopenAfterResume(8000);
    switchAt(9000, 0, 100, 0);  // idle from the resume: 1000
    switchAt(9500, 0, 0, 100);  // busy 500
    auto totalOf = [](const DurationHistogram& histogram) {
        std::vector<HistogramColumn> columns;
        HistogramColumn total;
        histogram.collectColumns(columns, total);
        return std::make_pair(total.count, total.total);
    };
    EXPECT_EQ(totalOf(analysis().idleHistograms().at(10)), std::make_pair(3u, uint64_t{3500}));
    EXPECT_EQ(totalOf(analysis().busyHistograms().at(10)), std::make_pair(3u, uint64_t{3000}));

    // A thread running at the sleep: its busy span ends there, and no idle span starts.
    WakeupAnalysis::discard();
    registerThread(10, 100, 0x10);
    switchAt(2000, 0, 100, 0);
    analysis().closeHistograms(3000);
    analysis().closeBusyPeriods(3000);
    analysis().reopenAfterResume(4000);
    switchAt(4500, 0, 100, 0);
    switchAt(5000, 0, 0, 100);
    EXPECT_EQ(totalOf(analysis().idleHistograms().at(10)), std::make_pair(2u, uint64_t{1500}));
    EXPECT_EQ(totalOf(analysis().busyHistograms().at(10)), std::make_pair(2u, uint64_t{1500}));
}

// A slice from 10 to 40 ms (1 MHz) of a run begun at 1 ms. Thread 100 of process 10 runs from
// 8 to 12 ms (across the start), idles to 20, runs to 27, idles to 38 and runs on past the
// stop, which closes that run. Each span falls in the bucket of its whole length (as far as it
// is known) with its time in the slice, and counts a hit only when it began in the slice; no
// idle span of the process counts its busy time.
TEST_F(WakeupAnalysisTest, ASliceBinsEachSpanByItsWholeLengthAndCountsTheSpansBegunInIt) {
    metadata.sliceCollectionBeginTSC = 1000;
    metadata.startTSC = 10000;
    metadata.stopTSC = 40000;
    metadata.sliceStartsLater = true;
    metadata.sliceStopsEarlier = true;
    analysis().setWindow(pwr::RunWindow(metadata));
    registerThread(10, 100, 0x10);
    switchAt(8000, 0, 100, 0);
    switchAt(12000, 0, 0, 100);
    switchAt(20000, 0, 100, 0);
    switchAt(27000, 0, 0, 100);
    switchAt(38000, 0, 100, 0);
    analysis().finishCollection(10000, 40000);
    using Buckets = std::map<std::string, std::pair<uint32_t, uint64_t>>;
    // Busy: 4 ms across the start (2 ms of it in the slice, no hit), 7 ms, and 2 ms up to the stop.
    EXPECT_EQ(bucketsOf(analysis().busyHistograms(), 10),
              (Buckets{{"<=5ms", {1, 4000}}, {"<=15ms", {1, 7000}}, {"Total", {2, 11000}}}));
    // Idle: 8 and 11 ms.
    EXPECT_EQ(bucketsOf(analysis().idleHistograms(), 10), (Buckets{{"<=15ms", {2, 19000}}, {"Total", {2, 19000}}}));
    EXPECT_EQ(analysis().switchesFromIdle(), 2u);
    EXPECT_EQ(analysis().processActivity().at(10).platformBusy, 11000u);
}

// The run (1 to 60 ms) and three slices that meet at 20 and 45 ms, where a switch (and at 45 ms
// an interprocessor interrupt) happens and spans straddle: each span is counted once, in the slice where it began, and its time is shared;
// the spans open at a slice's stop or at the run's end close there. So the slices' hits, times,
// switches and busy time add up to the run's, per process.
TEST_F(WakeupAnalysisTest, SlicesThatMeetAddUpToTheRun) {
    struct Switch {
        uint64_t t;
        uint16_t cpu;
        uint32_t in;
        uint32_t out;
    };
    const Switch switches[] = {
        {2000, 0, 100, 0},  {5000, 1, 200, 0},  {6000, 1, 0, 200},  {9000, 0, 0, 100},  {18000, 0, 100, 0},
        {20000, 1, 200, 0}, {21000, 1, 0, 200}, {26000, 0, 0, 100}, {30000, 1, 200, 0}, {45000, 0, 100, 0},
        {47000, 1, 0, 200}, {52000, 0, 0, 100}, {58000, 0, 100, 0},
    };
    struct Sums {
        std::map<int, std::pair<uint32_t, uint64_t>> busy;
        std::map<int, std::pair<uint32_t, uint64_t>> idle;
        std::map<int, uint64_t> platformBusy;
        uint64_t switchesFromIdle = 0;
        uint32_t interrupts = 0;
    };
    const auto measure = [&](const pwr::RunWindow& window, uint64_t start, uint64_t stop, Sums& sums) {
        WakeupAnalysis::discard();
        analysis().setWindow(window);
        registerThread(10, 100, 0x10);
        registerThread(20, 200, 0x20);
        for (const Switch& s : switches) {
            if (s.t <= stop) {  // nothing after a slice's stop reaches it
                switchAt(s.t, s.cpu, s.in, s.out);
            }
        }
        if (stop >= 45000) {
            decode(ipi(45000, 2), 0);
        }
        analysis().finishCollection(start, stop);
        for (const int pid : {10, 20}) {
            const auto busy = bucketsOf(analysis().busyHistograms(), pid)["Total"];
            const auto idle = bucketsOf(analysis().idleHistograms(), pid)["Total"];
            sums.busy[pid].first += busy.first;
            sums.busy[pid].second += busy.second;
            sums.idle[pid].first += idle.first;
            sums.idle[pid].second += idle.second;
            sums.platformBusy[pid] += analysis().processActivity().at(pid).platformBusy;
        }
        sums.switchesFromIdle += analysis().switchesFromIdle();
        for (const auto& [detail, stats] : analysis().activityStats(kWakeupIpi)) {
            sums.interrupts += stats.events;
        }
    };
    Sums run;
    measure(pwr::RunWindow(), 1000, 60000, run);
    Sums slices;
    measure(pwr::RunWindow(0, 20000), 1000, 20000, slices);
    measure(pwr::RunWindow(20000, 45000), 20000, 45000, slices);
    measure(pwr::RunWindow(45000, pwr::RunWindow::kOpenEnd), 45000, 60000, slices);
    using Totals = std::map<int, std::pair<uint32_t, uint64_t>>;
    // Process 10 runs 7 + 8 + 7 + 2 ms (the last up to the end); process 20 1 + 1 + 17 ms and
    // then idles to the end.
    EXPECT_EQ(run.busy, (Totals{{10, {4, 24000}}, {20, {3, 19000}}}));
    EXPECT_EQ(run.idle, (Totals{{10, {4, 35000}}, {20, {4, 40000}}}));
    EXPECT_EQ(slices.busy, run.busy);
    EXPECT_EQ(slices.idle, run.idle);
    EXPECT_EQ(slices.platformBusy, run.platformBusy);
    EXPECT_EQ(run.switchesFromIdle, 7u);
    EXPECT_EQ(slices.switchesFromIdle, run.switchesFromIdle);
    EXPECT_EQ(run.interrupts, 1u);
    EXPECT_EQ(slices.interrupts, run.interrupts) << "an event where two slices meet counts in the later one";
}

TEST_F(WakeupAnalysisTest, ThreadsAndImagesAreRegisteredForNaming) {
    registerThread(4, 500, 0xA000);
    registerThread(4, 500, 0xB000);
    EXPECT_EQ(analysis().threadStartAddresses().at(500), 0xB000u);
    EXPECT_NE(logged().find("has reused id(500)"), std::string::npos);
    // An image of process 7 names addresses until it is unloaded.
    std::vector<uint8_t> image;
    putU64(image, 0x40000);
    putU64(image, 0x1000);
    putU32LE(image, 7);
    image.resize(56, 0);
    for (const char c : std::string("\\x\\mod.sys")) {
        image.push_back(static_cast<uint8_t>(c));
        image.push_back(0);
    }
    image.push_back(0);
    image.push_back(0);
    decode(eventMessage(os_traced::kImageClass, 0, 10, 10, 0, image), 0);
    EXPECT_EQ(SymbolResolver::instance().resolve(7, 0x40010).rfind("mod.sys!", 0), 0u);
    decode(eventMessage(os_traced::kImageClass, 0, 2, 20, 0, image), 0);
    EXPECT_EQ(SymbolResolver::instance().resolve(7, 0x40010).rfind("\"Unknown\"!", 0), 0u);
    SymbolResolver::instance().reset();
}

TEST_F(WakeupAnalysisTest, UtilizationTablesRankProcessesAndGuardTheirDivisions) {
    registerThread(10, 100, 0x10);
    registerThread(11, 110, 0x10);
    switchAt(2000, 0, 100, 0);
    switchAt(2000, 1, 110, 0);
    switchAt(3000, 0, 0, 100);
    switchAt(3000, 1, 0, 110);
    analysis().finishCollection(1000, 11000);
    std::string title;
    std::vector<std::string> columns;
    TableRows rows;
    std::vector<std::string> legends;
    analysis().buildPlatformBusyTable(4, 10000, 1.0f, title, columns, rows, legends);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"", "Overall Platform Activity", "10.00", "1.00", "5.00", "2.00",
                                                 "200.00"}));
    EXPECT_EQ(rows[1][0], "1");
    EXPECT_EQ(rows[1][1], "unknown (10)") << "equal keys keep ascending ids";
    EXPECT_EQ(rows[2][1], "unknown (11)");
    EXPECT_EQ(rows[3], (std::vector<std::string>{"3", "Overall ISR/DPC Activity", "N/A", "N/A", "0.00", "0.00",
                                                 "N/A"}));
    // A collection of no length has no shares.
    rows.clear();
    analysis().buildPlatformBusyTable(4, 0, 1.0f, title, columns, rows, legends);
    EXPECT_EQ(rows[0][2], "N/A");
    EXPECT_EQ(rows[0][6], "N/A");
    // Equal busy totals: the higher id first in every busy histogram table.
    for (int kind = 0; kind < 3; ++kind) {
        rows.clear();
        analysis().buildHistogramTable(true, kind, 1.0f, title, columns, rows);
        ASSERT_EQ(rows.size(), 3u) << kind;
        EXPECT_EQ(rows[0][0], "unknown(11)") << kind;
        EXPECT_EQ(rows[1][0], "unknown(10)") << kind;
        EXPECT_EQ(columns[2], kind == 0 ? "<=1ms(count)" : kind == 1 ? "<=1ms(ms)" : "<=1ms(%)");
    }
    EXPECT_EQ(rows[2][0], "Total (%)");
    EXPECT_EQ(rows[2][1], "    100.00");
    // A System thread that was never registered is named through address 0.
    analysis().switchIn(4000, 2, 44, 0);
    rows.clear();
    analysis().buildKernelModuleTable(4, 10000, 1.0f, title, columns, rows, legends);
    EXPECT_TRUE(rows.empty()) << "thread 44 of an unregistered process is its own process";
}

}  // namespace

}  // namespace pwr::test
