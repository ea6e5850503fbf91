// Time that nothing measured (a sleep, a sample a plug-in left out) is the container's to
// account for: a plug-in that hands over its samples as they come, deltas across the sleep
// included, gets tables whose measured numbers equal those of the same run without the
// sleep, and whose "Unknown" holds the time that was not measured.
#include "metrics/not_measured_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "framework/plugin_environment.h"
#include "metric_test_support.h"
#include "metrics/metric.h"
#include "runtime/table_message.h"
#include "runtime/descriptions.h"
#include "runtime/quantity.h"

namespace pwr {
namespace {

using Row = std::vector<std::string>;

// A record of the message whose ids word (PluginEnvironment::idsWord) is given, as the engine
// names it while it is dispatched.
pv_driver_msg recordOf(uint32_t ids) {
    pv_driver_msg record{};
    record.plugin_id = static_cast<uint8_t>(ids & 0xFF);
    record.metric_id = static_cast<uint8_t>(ids >> 8 & 0xFF);
    record.msg_id = static_cast<uint8_t>(ids >> 16 & 0xFF);
    return record;
}

TEST(NotMeasuredTimeTest, SpansFromTheStateEvents) {
    struct Case {
        const char* name;
        std::map<uint64_t, uint32_t> events;
        uint64_t from;
        uint64_t to;
        uint64_t ticks;
    } cases[] = {
        {"no event", {}, 0, 1000, 0},
        {"sleep inside", {{100, 4}, {300, 1}}, 0, 1000, 200},
        {"interval ends where the sleep begins", {{100, 4}, {300, 1}}, 0, 100, 0},
        {"interval begins at the resume", {{100, 4}, {300, 1}}, 300, 400, 0},
        {"interval ends at the resume", {{100, 4}, {300, 1}}, 50, 300, 200},
        {"interval inside the sleep", {{100, 4}, {300, 1}}, 150, 250, 100},
        {"two sleeps", {{100, 4}, {200, 1}, {500, 5}, {600, 1}}, 150, 550, 100},
        {"sleep open at the end", {{100, 4}}, 50, 400, 300},
        {"a second entry while asleep is the same sleep", {{100, 4}, {150, 5}, {300, 1}}, 0, 1000, 200},
        {"a resume without a sleep", {{100, 1}}, 0, 1000, 0},
        {"a state code 0 is no sleep", {{100, 0}, {300, 1}}, 0, 1000, 0},
        {"nor does it end one", {{100, 4}, {200, 0}, {300, 1}}, 0, 1000, 200},
    };
    for (const Case& k : cases) {
        NotMeasuredTime time;
        time.build(k.events);
        EXPECT_EQ(time.overlapTicks(k.from, k.to), k.ticks) << k.name;
        EXPECT_EQ(time.overlaps(k.from, k.to), k.ticks != 0) << k.name;
    }
}

// The clear time around a tick is what the container's per-element test relies on: any
// interval within it holds no sleep, and it reaches the sleeps on either side. Random sleeps
// and intervals, against the overlap computed span by span.
TEST(NotMeasuredTimeTest, TheClearTimeAroundATickHoldsNoSleepAndReachesTheSleepsAround) {
    std::srand(93);
    for (int round = 0; round < 100; ++round) {
        std::map<uint64_t, uint32_t> events;
        const int count = std::rand() % 8;
        for (int i = 0; i < count; ++i) {
            const uint32_t states[] = {0, 1, 1, 4, 5};
            events[static_cast<uint64_t>(std::rand() % 200)] = states[std::rand() % 5];
        }
        NotMeasuredTime time;
        time.build(events);
        for (uint64_t tick = 0; tick < 210; ++tick) {
            const NotMeasuredTime::Clear clear = time.clearAround(tick);
            // A tick within a sleep, past its first tick and before its resume, has no clear
            // time: every interval that ends or begins there holds some of the sleep.
            const bool asleep =
                tick != 0 && time.overlapTicks(tick - 1, tick) != 0 && time.overlapTicks(tick, tick + 1) != 0;
            ASSERT_EQ(clear.from > clear.to, asleep) << "round " << round << " tick " << tick;
            if (asleep) {
                continue;
            }
            ASSERT_LE(clear.from, tick);
            ASSERT_GE(clear.to, tick);
            for (uint64_t from = clear.from; from <= std::min<uint64_t>(clear.to, 220); ++from) {
                for (uint64_t to = from + 1; to <= std::min<uint64_t>(clear.to, 221); to += 7) {
                    ASSERT_EQ(time.overlapTicks(from, to), 0u) << "round " << round << " (" << from << ", " << to
                                                              << "] in the clear time around " << tick;
                }
            }
            // Reaching the sleeps: a tick more on either side holds sleep.
            if (clear.from != 0) {
                ASSERT_NE(time.overlapTicks(clear.from - 1, tick), 0u) << "round " << round << " tick " << tick;
            }
            if (clear.to != ~uint64_t{0}) {
                ASSERT_NE(time.overlapTicks(tick, clear.to + 1), 0u) << "round " << round << " tick " << tick;
            }
        }
    }
}

// A machine whose cores spend 30 % of every 100 µs in C0 and 70 % in C6, polled every 100 µs
// by a plug-in that hands over counter deltas and knows nothing of sleeps. While the machine
// sleeps the counters stop (the next delta spans the sleep and holds only what the counters
// did before it); a sample the plug-in leaves out still advances nothing it reports.
class NotMeasuredContainerTest : public test::MetricTest {
  protected:
    static constexpr uint64_t kPoll = 100;
    static constexpr uint64_t kRun = 3000;

    void SetUp() override {
        MetricTest::SetUp();
        metadata.startTSC = 0;
        metadata.stopTSC = kRun;
        core0 = EntityHandle::create("Core0", nullptr);
        core1 = EntityHandle::create("Core1", nullptr);
        c0 = descriptor("C0");
        c6 = descriptor("C6");
    }

    std::unique_ptr<Metric> residencyMetric() {
        auto metric = std::make_unique<Metric>("Core", Metric::SampledResidency, "C", "F", metadata,
                                               Quantity::time());
        metric->setDescriptorGroupInfo(FieldDescription("State", ""));
        metric->setEntityGroupInfo(FieldDescription("Core", ""));
        return metric;
    }

    // Polls both cores through the run: the counters advance while awake only, the deltas are
    // those of the counters between two polls, whatever lies between them. `leftOut` are the
    // polls of core 0 the plug-in leaves out (it says so to the container).
    // `rebased` are the polls of core 0 after one left out: the plug-in has nothing to count
    // them from, skips them and says they were read (setBaseline).
    void feedResidency(Metric& metric, const std::vector<std::pair<uint64_t, uint64_t>>& sleeps,
                       const std::vector<uint64_t>& leftOut = {}, const std::vector<uint64_t>& rebased = {}) {
        const auto awake = [&](uint64_t from, uint64_t to) {
            uint64_t ticks = to - from;
            for (const auto& [begin, end] : sleeps) {
                const uint64_t b = std::max(from, begin);
                const uint64_t e = std::min(to, end);
                ticks -= e > b ? e - b : 0;
            }
            return ticks;
        };
        uint64_t last = 0;
        for (uint64_t t = kPoll; t <= kRun; t += kPoll) {
            const uint64_t active = awake(last, t);
            for (const EntityHandle* core : {core0, core1}) {
                if (core == core0 && std::find(leftOut.begin(), leftOut.end(), t) != leftOut.end()) {
                    ASSERT_EQ(metric.setNotMeasured(t, core), 0);
                    continue;
                }
                if (core == core0 && std::find(rebased.begin(), rebased.end(), t) != rebased.end()) {
                    DataElement read = element(core, c0, uint64_t{0});
                    ASSERT_EQ(metric.setBaseline(t, read), 0);
                    continue;
                }
                DataElement a = element(core, c0, active * 3 / 10);
                DataElement b = element(core, c6, active - active * 3 / 10);
                ASSERT_EQ(metric.setData(t, a, 0), 0);
                ASSERT_EQ(metric.setData(t, b, 0), 0);
            }
            last = t;
        }
    }

    void sleepIn(const std::vector<std::pair<uint64_t, uint64_t>>& sleeps) {
        for (const auto& [begin, end] : sleeps) {
            environment->env().addSystemStateEvent(begin, 4);
            if (end < kRun) {
                environment->env().addSystemStateEvent(end, 1);
            }
        }
    }

    static double number(const std::string& cell) { return std::atof(cell.c_str()); }

    const EntityHandle* core0 = nullptr;
    const EntityHandle* core1 = nullptr;
    const DataDescriptor* c0 = nullptr;
    const DataDescriptor* c6 = nullptr;
};

// The oracle is the run without the sleep: over the measured time every state keeps its
// share, and "Unknown" holds the sleep and at most the one poll interval around each edge.
TEST_F(NotMeasuredContainerTest, ResidencyOfASleepAtAnyMomentIsUnknown) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> sleeps;
    } cases[] = {
        {"at the start", {{0, 500}}},
        {"within the first poll", {{30, 530}}},
        {"mid-run", {{850, 1350}}},
        {"two sleeps", {{450, 750}, {1820, 2300}}},
        {"open at the stop", {{2450, kRun + 1}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        stream.clear();
        environment->env().clearSystemStateEvents();
        sleepIn(k.sleeps);
        auto metric = residencyMetric();
        feedResidency(*metric, k.sleeps);
        ASSERT_EQ(metric->finalize(), 0);
        const auto& table = stream.table("Core Summary: Residency (Time)");
        uint64_t slept = 0;
        for (const auto& [begin, end] : k.sleeps) {
            slept += std::min(end, kRun) - begin;
        }
        for (const char* core : {"Core0 Residency (msec)", "Core1 Residency (msec)"}) {
            const double active = number(table.cell("C0", core)) * 1000;
            const double idle = number(table.cell("C6", core)) * 1000;
            const double unknown = number(table.cell("Unknown", core)) * 1000;
            EXPECT_NEAR(active / (active + idle), 0.3, 0.005) << core;
            EXPECT_GE(unknown, static_cast<double>(slept) - 1) << core;
            EXPECT_LE(unknown, static_cast<double>(slept + 2 * kPoll * k.sleeps.size())) << core;
            EXPECT_NEAR(active + idle + unknown, kRun, 1) << core;
        }
    }
}

// A message first read at a poll, after the collection's begin readings, had only a baseline
// there: its first residencies, given with the interval they cover or without, measure from that
// reading (the states keep their shares), and the time before it is Unknown, said in a line with
// its cause, or a sleep's where one lies in it; so did a message read at the begin whose begin
// reading is missing (its first record comes a poll after its plug-in's begin readings). A
// message not read at the end measured nothing after its last reading: Unknown too, and said. A
// message read at the begin and at the end loses nothing. The engine gives each message's
// triggers (a result that lacks them: a first reading more than half a poll after the begin is a
// poll's), notes every record of the run (here another plug-in's at the begin and at the stop, and
// another message of the same plug-in's at the begin) and names the message it dispatches.
TEST_F(NotMeasuredContainerTest, TheTimeBeforeAMessagesFirstReadingAndAfterItsLastIsUnknownAndSaid) {
    constexpr uint64_t kMs = 1000;  // ticks of the 1 MHz clock
    constexpr uint64_t kPollTicks = 100 * kMs;
    constexpr uint64_t kStop = 10 * kPollTicks;
    const uint32_t other = PluginEnvironment::idsWord(id_config_t{3, 0, 0});
    const uint32_t own = PluginEnvironment::idsWord(id_config_t{7, 0, 0});
    const pv_driver_msg ownRecord = recordOf(own);
    // Another message of the same plug-in, read at the begin, at the polls and at the end.
    const uint32_t sibling = PluginEnvironment::idsWord(id_config_t{7, 1, 0});
    struct Case {
        const char* name;
        uint64_t firstReading;
        uint64_t lastReading;
        bool given;           // the first residencies give their interval
        bool sleep;           // the machine sleeps from 20 to 60 ms
        bool triggersKnown;   // else the message's triggers are not known
        const char* unknown;  // Core0's Unknown (%); empty: no Unknown row
        const char* line;     // the line after the table; empty: none
        bool beginLeftOut = false;  // read at the begin by its triggers, that reading missing
    } cases[] = {
        {"at the begin, read at the end", 1 * kMs, kStop, false, false, true, "", ""},
        {"at the first poll", kPollTicks, kStop, false, false, true, "10.00", "Core0 before its first reading 100.00 ms"},
        {"at the first poll, its interval given", kPollTicks, kStop, true, false, true, "10.00",
         "Core0 before its first reading 100.00 ms"},
        {"at the first poll after a sleep", kPollTicks, kStop, false, true, true, "10.00", ""},
        {"at the first poll after a sleep, its interval given", kPollTicks, kStop, true, true, true, "10.00", ""},
        {"at the third poll after a sleep", 3 * kPollTicks, kStop, false, true, true, "30.00", ""},
        {"at the first poll, not read at the end", kPollTicks, 8 * kPollTicks, false, false, true, "30.00",
         "Core0 before its first reading 100.00 ms, after its last reading 200.00 ms"},
        {"at the begin, not read at the end", 1 * kMs, 8 * kPollTicks, false, false, true, "20.00",
         "Core0 after its last reading 200.00 ms"},
        {"triggers not known: at the begin", 1 * kMs, 8 * kPollTicks, false, false, false, "", ""},
        {"triggers not known: at the first poll", kPollTicks, 8 * kPollTicks, false, false, false, "12.50",
         "Core0 before its first reading 100.00 ms"},
        {"read at the begin, that reading missing", kPollTicks, kStop, false, false, true, "10.00",
         "Core0 before its first reading 100.00 ms", true},
        {"read at the begin, that reading missing, its interval given", kPollTicks, kStop, true, false, true, "10.00",
         "Core0 before its first reading 100.00 ms", true},
        {"read at the begin, that reading missing, not read at the end", kPollTicks, 8 * kPollTicks, false, false,
         true, "30.00", "Core0 before its first reading 100.00 ms, after its last reading 200.00 ms", true},
    };
    metadata.pollingIntervalMs = 100;
    metadata.stopTSC = kStop;
    MessageReadings& readings = environment->env().getMessageReadings();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        stream.clear();
        environment->env().clearSystemStateEvents();
        if (k.sleep) {
            environment->env().addSystemStateEvent(20 * kMs, 4);
            environment->env().addSystemStateEvent(60 * kMs, 1);
        }
        readings.forget();
        readings.setTriggers(sibling, true, true);
        if (k.triggersKnown) {
            readings.setTriggers(own, k.firstReading < kPollTicks / 2 || k.beginLeftOut, k.lastReading == kStop);
        }
        readings.note(other, 1 * kMs);
        readings.note(sibling, 1 * kMs);
        readings.note(own, k.firstReading);
        auto metric = residencyMetric();
        // The polls after the first reading.
        for (uint64_t t = (k.firstReading / kPollTicks + 1) * kPollTicks; t <= k.lastReading; t += kPollTicks) {
            readings.note(own, t);
            readings.setCurrentRecord(&ownRecord);
            DataElement a = element(core0, c0, kPollTicks * 3 / 10);
            DataElement b = element(core0, c6, kPollTicks - kPollTicks * 3 / 10);
            const uint64_t duration = k.given ? kPollTicks : 0;
            ASSERT_EQ(metric->setData(t, a, duration), 0);
            ASSERT_EQ(metric->setData(t, b, duration), 0);
        }
        readings.note(other, kStop);
        readings.clearCurrent();
        ASSERT_EQ(metric->finalize(), 0);
        const auto& table = stream.table("Core Summary: Residency (Percentage)");
        const std::string unknown = table.cell("Unknown", "Core0 Residency (%)");
        EXPECT_EQ(unknown, *k.unknown != 0 ? std::string(k.unknown) : std::string("<missing>"));
        // Over the measured time the states keep their shares.
        const double measured = 100 - (*k.unknown != 0 ? number(unknown) : 0.0);
        EXPECT_NEAR(number(table.cell("C0", "Core0 Residency (%)")), 0.3 * measured, 0.01);
        EXPECT_NEAR(number(table.cell("C6", "Core0 Residency (%)")), 0.7 * measured, 0.01);
        std::vector<std::string> notes;
        for (const MetricContainerInfoMessage& info : stream.infos) {
            if (info.getTextInfo() != nullptr) {
                info.getTextInfo()->getPostTableNotes(notes);
            }
        }
        std::vector<std::string> expected;
        if (*k.line != 0) {
            expected.push_back(std::string("Time not measured outside its readings (Unknown in the table): ") + k.line +
                               ".");
        }
        EXPECT_EQ(notes, expected);
    }
    environment->env().clearSystemStateEvents();
    readings.forget();
    metadata.pollingIntervalMs = 0;
    metadata.stopTSC = kRun;
}

// A state read at the collection's begin readings tells the value in force there; only a
// later reading measures an interval of the run. A status word read at the begin and at the
// end, the one interval between them holding a sleep, measured nothing: its table shows the
// time as Unknown (but for the moment before the begin readings), and the container says so
// to the writer stream, as a residency that measured no time does. Read at the polls too, or
// with no sleep between its readings, it measured time.
TEST_F(NotMeasuredContainerTest, AValueReadAtTheBeginOnlyBeforeASleepMeasuredNoTime) {
    constexpr uint64_t kMs = 1000;  // ticks of the 1 MHz clock
    constexpr uint64_t kPollTicks = 100 * kMs;
    constexpr uint64_t kStop = 10 * kPollTicks;
    const uint32_t own = PluginEnvironment::idsWord(id_config_t{7, 0, 0});
    const pv_driver_msg ownRecord = recordOf(own);
    const struct {
        const char* name;
        bool polled;
        bool sleep;
        bool measured;  // a point measured time of the run
    } cases[] = {
        {"read at the begin and the end, a sleep between", false, true, false},
        {"read at the polls too, a sleep mid-run", true, true, true},
        {"read at the begin and the end, no sleep", false, false, true},
    };
    metadata.pollingIntervalMs = 100;
    metadata.stopTSC = kStop;
    MessageReadings& readings = environment->env().getMessageReadings();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        stream.clear();
        stream.stream()->clearDeliveries();
        stream.stream()->setReportingPlugin(3);
        environment->env().clearSystemStateEvents();
        if (k.sleep) {
            environment->env().addSystemStateEvent(450 * kMs, 4);
            environment->env().addSystemStateEvent(550 * kMs, 1);
        }
        readings.forget();
        readings.setTriggers(own, true, true);
        auto metric = std::make_unique<Metric>("Test", Metric::SampledValue, "C", "F", metadata, nullptr);
        std::vector<uint64_t> times = {1 * kMs};
        for (uint64_t t = kPollTicks; k.polled && t < kStop; t += kPollTicks) {
            times.push_back(t);
        }
        times.push_back(kStop);
        for (const uint64_t t : times) {
            readings.note(own, t);
            readings.setCurrentRecord(&ownRecord);
            DataElement e = element(core0, nullptr, int64_t{10});
            ASSERT_EQ(metric->setData(t, e, 0), 0);
        }
        readings.clearCurrent();
        ASSERT_EQ(metric->finalize(), 0);
        EXPECT_EQ(stream.stream()->getMeasuredPointTags().count("F"), k.measured ? 1u : 0u);
        EXPECT_EQ(stream.stream()->getUnknownOnlyTags().count("F"), k.measured ? 0u : 1u);
        const auto& table = stream.table("Test Summary - Sampled: Approximated Residency (Percentage)");
        if (!k.measured) {
            EXPECT_EQ(table.cell("Unknown", table.header.back()), "99.90") << stream.render();
        }
    }
    environment->env().clearSystemStateEvents();
    readings.forget();
    stream.stream()->setReportingPlugin(-1);
    metadata.pollingIntervalMs = 0;
    metadata.stopTSC = kRun;
}

// The first and last readings are each message's own: a plug-in whose messages are read at
// different times (one with the begin and end readings, one at the polls only) has each of its
// tables judged by the message that gives it data, a residency's and a table of deltas alike.
TEST_F(NotMeasuredContainerTest, EachMessageIsJudgedByItsOwnFirstAndLastReading) {
    constexpr uint64_t kMs = 1000;  // ticks of the 1 MHz clock
    constexpr uint64_t kPollTicks = 100 * kMs;
    constexpr uint64_t kStop = 10 * kPollTicks;
    const uint32_t atBeginAndEnd = PluginEnvironment::idsWord(id_config_t{7, 0, 0});
    const uint32_t atPolls = PluginEnvironment::idsWord(id_config_t{7, 0, 1});
    const pv_driver_msg atBeginAndEndRecord = recordOf(atBeginAndEnd);
    const pv_driver_msg atPollsRecord = recordOf(atPolls);
    metadata.pollingIntervalMs = 100;
    metadata.stopTSC = kStop;
    MessageReadings& readings = environment->env().getMessageReadings();
    readings.forget();
    readings.setTriggers(atBeginAndEnd, true, true);
    readings.setTriggers(atPolls, false, false);
    auto residency = residencyMetric();
    auto counts = std::make_unique<Metric>("Test", Metric::SampledDelta, "C", "F", metadata, nullptr);
    readings.note(atBeginAndEnd, 1 * kMs);
    // The polls message is read from the first poll to the eighth; the other at every poll.
    for (uint64_t t = kPollTicks; t <= kStop; t += kPollTicks) {
        readings.note(atBeginAndEnd, t);
        readings.setCurrentRecord(&atBeginAndEndRecord);
        DataElement a = element(core1, c0, kPollTicks * 3 / 10);
        DataElement b = element(core1, c6, kPollTicks - kPollTicks * 3 / 10);
        ASSERT_EQ(residency->setData(t, a, 0), 0);
        ASSERT_EQ(residency->setData(t, b, 0), 0);
        DataElement counted = element(core1, nullptr, uint64_t{10});
        ASSERT_EQ(counts->setData(t, counted, 0), 0);
        if (t > 8 * kPollTicks) {
            continue;
        }
        readings.note(atPolls, t);
        if (t == kPollTicks) {
            continue;  // a baseline only
        }
        readings.setCurrentRecord(&atPollsRecord);
        DataElement c = element(core0, c0, kPollTicks * 3 / 10);
        DataElement d = element(core0, c6, kPollTicks - kPollTicks * 3 / 10);
        ASSERT_EQ(residency->setData(t, c, 0), 0);
        ASSERT_EQ(residency->setData(t, d, 0), 0);
        DataElement polled = element(core0, nullptr, uint64_t{10});
        ASSERT_EQ(counts->setData(t, polled, 0), 0);
    }
    readings.clearCurrent();
    const auto notesOf = [this](Metric& metric) {
        stream.clear();
        EXPECT_EQ(metric.finalize(), 0);
        std::vector<std::string> notes;
        for (const MetricContainerInfoMessage& info : stream.infos) {
            if (info.getTextInfo() != nullptr) {
                info.getTextInfo()->getPostTableNotes(notes);
            }
        }
        return notes;
    };
    EXPECT_EQ(notesOf(*residency), (std::vector<std::string>{
                                       "Time not measured outside its readings (Unknown in the table): Core0 before "
                                       "its first reading 100.00 ms, after its last reading 200.00 ms."}));
    const auto& table = stream.table("Core Summary: Residency (Percentage)");
    EXPECT_EQ(table.cell("Unknown", "Core0 Residency (%)"), "30.00");
    EXPECT_EQ(table.cell("Unknown", "Core1 Residency (%)"), "0.00");
    EXPECT_EQ(notesOf(*counts), (std::vector<std::string>{
                                    "Time not measured: Core0 300.00 ms (30.00 % of 1000.00 ms): before its first "
                                    "reading 100.00 ms, after its last reading 200.00 ms. Totals and rates, where the "
                                    "table gives them, cover the measured time only."}));
    const auto& totals = stream.table("Test Summary: Total");
    std::map<std::string, std::string> total;
    for (const Row& row : totals.rows) {
        total[row[0]] = row.back();
    }
    EXPECT_EQ(total["Core0"], "70.00");
    EXPECT_EQ(total["Core1"], "100.00");
    readings.forget();
    metadata.pollingIntervalMs = 0;
    metadata.stopTSC = kRun;
}

// A slice of a result: the container's run is the slice. The machine polls every 100 µs but not
// while it sleeps (850-1350); the plug-in hands over each sample with the time since its previous
// one. Post-processing gives it the samples before the slice's start as baselines only and its
// first samples after the stop as closers; a plug-in that takes neither sees only the samples
// within the slice and takes its first one there as its baseline.
//
// Given the samples around it, the slice counts its part of the interval that straddles its
// start and of the one that straddles its stop, with that part's share of the residencies and
// the counts; the slice's part of the intervals that hold the sleep (800-1400) is Unknown, and
// the tables add up to the slice's length. Core 1's samples after the stop are not there: the
// time from its last sample up to the stop is Unknown, as it is for both cores when their first
// samples after it are left out (no more than the part up to the stop). Without the samples
// around the slice, only the sleep's interval
// within the slice is Unknown; the time before the first sample and after the last stays out of
// the time base, so that every other share is the live run's.
TEST_F(NotMeasuredContainerTest, ASliceCountsItsPartOfTheIntervalsAroundItsEdges) {
    struct Case {
        const char* name;
        bool samplesAround;  // the samples before the start and after the stop reach the plug-in
        bool leftOutAfterStop;  // the plug-in leaves out its first samples after the stop
        uint64_t start;
        uint64_t stop;
        uint64_t unknown;   // the slice's part of the intervals that hold the sleep
        uint64_t measured;  // the rest of the time base
        uint64_t tail;      // measured time after the last sample within the slice
    } cases[] = {
        {"inside only, starting in the sleep", false, false, 1000, 2000, 400, 600, 0},
        {"inside only, starting in the sleep, between polls after it", false, false, 1050, 1950, 350, 500, 0},
        {"inside only, across the sleep", false, false, 500, 1500, 600, 400, 0},
        {"inside only, ending in the sleep", false, false, 450, 1250, 450, 300, 0},
        {"inside only, after the sleep", false, false, 1500, 2500, 0, 1000, 0},
        {"around, starting in the sleep", true, false, 1000, 2000, 400, 600, 0},
        {"around, starting in the sleep, between polls after it", true, false, 1050, 1950, 350, 550, 50},
        {"around, across the sleep, between polls", true, false, 550, 1450, 600, 300, 50},
        {"around, ending in the sleep", true, false, 450, 1250, 450, 350, 0},
        {"around, after the sleep, between polls", true, false, 1550, 2450, 0, 900, 50},
        {"around, the samples after the stop left out", true, true, 1550, 2450, 0, 900, 50},
    };
    const std::vector<std::pair<uint64_t, uint64_t>> sleep = {{850, 1350}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        stream.clear();
        environment->env().clearSystemStateEvents();
        sleepIn(sleep);
        metadata.startTSC = k.start;
        metadata.stopTSC = k.stop;
        metadata.sliceStartsLater = true;
        metadata.sliceStopsEarlier = true;
        auto metric = residencyMetric();
        auto counts = std::make_unique<Metric>("Test", Metric::SampledDelta, "C", "F", metadata, nullptr);
        uint64_t last = 0;
        for (uint64_t t = kPoll; t <= kRun; t += kPoll) {
            if ((t > 850 && t < 1350) || (!k.samplesAround && (t < k.start || t > k.stop))) {
                continue;  // no poll while asleep
            }
            // The counters advance while awake: C0 30 %, and 10 events a poll.
            const uint64_t active = t - last - (last < 850 && t > 1350 ? 500 : 0);
            const uint64_t given = last != 0 ? t - last : 0;
            if (last != 0 || k.samplesAround) {
                for (const EntityHandle* core : {core0, core1}) {
                    if (t > k.stop && k.leftOutAfterStop) {
                        ASSERT_EQ(metric->setNotMeasured(t, core), 0);
                        continue;
                    }
                    if (core == core1 && t > k.stop) {
                        continue;  // not there
                    }
                    DataElement a = element(core, c0, active * 3 / 10);
                    DataElement b = element(core, c6, active - active * 3 / 10);
                    ASSERT_EQ(metric->setData(t, a, given), 0);
                    ASSERT_EQ(metric->setData(t, b, given), 0);
                }
                DataElement e = element(core0, nullptr, active / 10);
                if (t > k.stop && k.leftOutAfterStop) {
                    ASSERT_EQ(counts->setNotMeasured(t, core0), 0);
                } else {
                    ASSERT_EQ(counts->setData(t, e, given), 0);
                }
            }
            last = t;
        }
        ASSERT_EQ(metric->finalize(), 0);
        ASSERT_EQ(counts->finalize(), 0);
        const auto& table = stream.table("Core Summary: Residency (Time)");
        for (const char* core : {"Core0 Residency (msec)", "Core1 Residency (msec)"}) {
            SCOPED_TRACE(core);
            const bool closed = k.samplesAround && !k.leftOutAfterStop && core[4] == '0';
            const double active = number(table.cell("C0", core)) * 1000;
            const double idle = number(table.cell("C6", core)) * 1000;
            const uint64_t unknown = k.unknown + (closed ? 0 : k.tail);
            const double shown = unknown == 0 ? 0.0 : number(table.cell("Unknown", core)) * 1000;
            // The table's cells are in steps of 10 ticks.
            EXPECT_NEAR(active / (active + idle), 0.3, 0.01);
            EXPECT_NEAR(shown, static_cast<double>(unknown), 10);
            EXPECT_NEAR(active + idle, static_cast<double>(k.measured - (closed ? 0 : k.tail)), 10);
            if (k.samplesAround) {
                EXPECT_NEAR(active + idle + shown, static_cast<double>(k.stop - k.start), 10);
            }
        }
        EXPECT_NEAR(number(stream.table("Test Summary: Total").cell("Core0", "Total")),
                    static_cast<double>(k.measured - (k.samplesAround && !k.leftOutAfterStop ? 0 : k.tail)) / 10, 0.5);
    }
    metadata.startTSC = 0;
    metadata.stopTSC = kRun;
    metadata.sliceStartsLater = false;
    metadata.sliceStopsEarlier = false;
}

// A state that holds from before a slice's start: the plug-in hands over its duration since it
// began (it learnt the state from the events before the slice), and the slice keeps the part
// after its start; a change before the start gives the slice nothing.
TEST_F(NotMeasuredContainerTest, AStateInForceAtASlicesStartCountsFromTheStart) {
    metadata.startTSC = 1000;
    metadata.stopTSC = 2000;
    metadata.sliceStartsLater = true;
    auto metric = std::make_unique<Metric>("Gfx", Metric::TracedValueTransition, "C", "F", metadata, nullptr);
    metric->setValueGroupInfo(FieldDescription("State", ""));
    const DataDescriptor* idle = descriptor("Idle");
    const DataDescriptor* busy = descriptor("Busy");
    // Idle up to 600, busy from 600 to 1600 (told with its duration), idle again to the stop.
    DataElement e(core0, nullptr);
    e.setValue(*idle);
    ASSERT_EQ(metric->setData(600, e, 0), 0);
    e.setValue(*busy);
    ASSERT_EQ(metric->setData(1600, e, 1000), 0);
    e.setValue(*idle);
    ASSERT_EQ(metric->setData(2000, e, 0), 0);
    // A pair whose first element claims time before the slice that no element told is refused,
    // as it is in a collection.
    DataElement unseen(core1, nullptr);
    unseen.setValue(*busy);
    EXPECT_EQ(metric->setData(1800, unseen, 1500), 1);
    ASSERT_EQ(metric->finalize(), 0);
    metadata.startTSC = 0;
    metadata.stopTSC = kRun;
    metadata.sliceStartsLater = false;
    const auto& table = stream.table("Gfx Summary: Residency (Time)");
    EXPECT_EQ(table.cell("Busy", "Core0 Residency (msec)"), "0.60");
    EXPECT_EQ(table.cell("Idle", "Core0 Residency (msec)"), "0.40");
    EXPECT_EQ(table.cell("Busy", "Core1 Residency (msec)"), "<missing>");
}

// A plug-in whose only sample before a slice's start is its counters' first reading gives the
// container nothing for it: its first element in the slice tells the interval since that
// reading, which began before the start. The slice takes that interval's part after the start,
// as it does when the reading before it reached the container, and every later interval whole.
TEST_F(NotMeasuredContainerTest, AFirstIntervalBegunBeforeASliceCountsFromTheStart) {
    metadata.startTSC = 1000;
    metadata.stopTSC = 2000;
    metadata.sliceStartsLater = true;
    auto metric = residencyMetric();
    uint64_t last = 950;  // the counters' first reading: no element
    for (uint64_t t = 1050; t < 2000; t += kPoll) {
        const uint64_t interval = t - last;
        DataElement a = element(core0, c0, interval * 3 / 10);
        DataElement b = element(core0, c6, interval - interval * 3 / 10);
        // Each element tells its interval, as long as none was taken.
        const uint64_t given = t == 1050 ? interval : 0;
        ASSERT_EQ(metric->setData(t, a, given), 0) << t;
        ASSERT_EQ(metric->setData(t, b, given), 0) << t;
        last = t;
    }
    ASSERT_EQ(metric->finalize(), 0);
    metadata.startTSC = 0;
    metadata.stopTSC = kRun;
    metadata.sliceStartsLater = false;
    const auto& table = stream.table("Core Summary: Residency (Time)");
    // From the start (1000) to the last sample (1950), 30 % active; nothing Unknown.
    EXPECT_NEAR(number(table.cell("C0", "Core0 Residency (msec)")) * 1000, 285, 10) << stream.render();
    EXPECT_NEAR(number(table.cell("C6", "Core0 Residency (msec)")) * 1000, 665, 10) << stream.render();
    EXPECT_EQ(table.cell("Unknown", "Core0 Residency (msec)"), "<missing>") << stream.render();
}

// The same for a value: the slice begins in the sleep, and the plug-in's first value after it
// covers the poll since its baseline (1400). The time from the slice's start to the baseline
// is Unknown.
TEST_F(NotMeasuredContainerTest, AValueSliceBeginningInTheSleepKeepsItsPartAsUnknown) {
    sleepIn({{850, 1350}});
    metadata.startTSC = 1000;
    metadata.stopTSC = 2000;
    metadata.sliceStartsLater = true;
    auto metric = std::make_unique<Metric>("Test", Metric::SampledValue, "C", "F", metadata, nullptr);
    for (uint64_t t = 1500; t <= 2000; t += kPoll) {
        DataElement e = element(core0, nullptr, int64_t{10});
        ASSERT_EQ(metric->setData(t, e, kPoll), 0);
    }
    ASSERT_EQ(metric->finalize(), 0);
    metadata.startTSC = 0;
    metadata.stopTSC = kRun;
    metadata.sliceStartsLater = false;
    EXPECT_EQ(stream.table("Test Summary - Sampled: Approximated Residency (Percentage)").rows,
              (std::vector<Row>{{"10", "60.00"}, {"Unknown", "40.00"}}));
}

TEST_F(NotMeasuredContainerTest, ARunWithoutGapsHasNoUnknownState) {
    auto metric = residencyMetric();
    feedResidency(*metric, {});
    ASSERT_EQ(metric->finalize(), 0);
    const auto& table = stream.table("Core Summary: Residency (Percentage)");
    EXPECT_EQ(table.rows, (std::vector<Row>{{"C0", "30.00", "30.00"}, {"C6", "70.00", "70.00"}}));
}

// A metric that has an "Unknown" state of its own shows the time there, in one row.
TEST_F(NotMeasuredContainerTest, TheMetricsOwnUnknownStateTakesTheTime) {
    const DataDescriptor* unknown = descriptor("Unknown");
    sleepIn({{850, 1350}});
    auto metric = residencyMetric();
    DataElement first = element(core0, unknown, uint64_t{0});
    ASSERT_EQ(metric->setData(kPoll, first, 0), 0);
    feedResidency(*metric, {{850, 1350}});
    ASSERT_EQ(metric->finalize(), 0);
    const auto& table = stream.table("Core Summary: Residency (Time)");
    int unknownRows = 0;
    for (const Row& row : table.rows) {
        unknownRows += row.front() == "Unknown" ? 1 : 0;
    }
    EXPECT_EQ(unknownRows, 1);
    EXPECT_GE(number(table.cell("Unknown", "Core0 Residency (msec)")) * 1000, 500);
}

// A sample left out closes the entity's interval: the time since its last sample is Unknown,
// the next delta (which spans the hole) is only a baseline, and the other core is untouched.
TEST_F(NotMeasuredContainerTest, ASampleLeftOutIsUnknownForItsEntityOnly) {
    auto metric = residencyMetric();
    feedResidency(*metric, {}, {1000, 2000, 2100});
    ASSERT_EQ(metric->finalize(), 0);
    const auto& table = stream.table("Core Summary: Residency (Time)");
    const double active = number(table.cell("C0", "Core0 Residency (msec)")) * 1000;
    const double idle = number(table.cell("C6", "Core0 Residency (msec)")) * 1000;
    const double unknown = number(table.cell("Unknown", "Core0 Residency (msec)")) * 1000;
    EXPECT_NEAR(active / (active + idle), 0.3, 0.005);
    // Each hole and the baseline after it: 2 polls at 1000, 3 at 2000-2100.
    EXPECT_NEAR(unknown, 5 * kPoll, 1);
    EXPECT_NEAR(active + idle + unknown, kRun, 1);
    EXPECT_EQ(table.cell("C0", "Core1 Residency (msec)"), "0.90");
    EXPECT_EQ(table.cell("Unknown", "Core1 Residency (msec)"), "0.00");
}

// A residency the container refuses (more time in a state than its interval: a counter read 0
// once, its step back taken for a wrap) costs its own interval and the next, whatever the plug-in
// does next: the refused interval is Unknown, and the entity's next point is only a new baseline,
// also where the plug-in keeps counting from its readings before the refused point (a delta over
// two intervals, with or without the duration it covers) rather than stall every later point.
TEST_F(NotMeasuredContainerTest, ARefusedResidencyIsUnknownAndTheNextPointIsTheBaseline) {
    struct Case {
        const char* name;
        bool givesDuration;     // the plug-in hands over the time since its previous reading
        bool rebasesOnRefusal;  // it takes the refused reading as its previous one all the same
    } cases[] = {
        {"counting on from before the refusal, with durations", true, false},
        {"counting on from before the refusal, without durations", false, false},
        {"re-based on the refused reading", false, true},
        {"re-based on the refused reading, with durations", true, true},
    };
    constexpr uint64_t kReadsZero = 1000;  // core 0's C0 counter reads 0 at this poll only
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        stream.clear();
        auto metric = residencyMetric();
        struct Previous {
            uint64_t at = 0;
            uint32_t c0 = 0;
            uint32_t c6 = 0;
        } previous[2];
        for (uint64_t t = kPoll; t <= kRun; t += kPoll) {
            for (int core = 0; core < 2; ++core) {
                const auto c0Count = static_cast<uint32_t>(core == 0 && t == kReadsZero ? 0 : t * 3 / 10);
                const auto c6Count = static_cast<uint32_t>(t - t * 3 / 10);
                Previous& before = previous[core];
                const uint64_t duration = k.givesDuration ? t - before.at : 0;
                DataElement a = element(core == 0 ? core0 : core1, c0, uint64_t{uint32_t(c0Count - before.c0)});
                DataElement b = element(core == 0 ? core0 : core1, c6, uint64_t{uint32_t(c6Count - before.c6)});
                // As the plug-ins do: the first element refused ends the sample.
                const bool taken = metric->setData(t, a, duration) == 0 && metric->setData(t, b, duration) == 0;
                EXPECT_EQ(taken, core == 1 || t != kReadsZero) << t;
                if (taken || k.rebasesOnRefusal) {
                    before = {t, c0Count, c6Count};
                }
            }
        }
        ASSERT_EQ(metric->finalize(), 0);
        const auto& table = stream.table("Core Summary: Residency (Time)");
        const double active = number(table.cell("C0", "Core0 Residency (msec)")) * 1000;
        const double idle = number(table.cell("C6", "Core0 Residency (msec)")) * 1000;
        const double unknown = number(table.cell("Unknown", "Core0 Residency (msec)")) * 1000;
        EXPECT_NEAR(active, (kRun - 2 * kPoll) * 3 / 10, 1);
        EXPECT_NEAR(idle, (kRun - 2 * kPoll) * 7 / 10, 1);
        EXPECT_NEAR(unknown, 2 * kPoll, 1);
        EXPECT_EQ(table.cell("C0", "Core1 Residency (msec)"), "0.90");
        EXPECT_EQ(table.cell("Unknown", "Core1 Residency (msec)"), "0.00");
    }
}

// Two counts of one entity read from two words: the word of the first reads all ones at one
// poll. Its pair alone loses that interval and the next (its baseline), whichever of the two is
// handed over first; the other count keeps every interval. A table of deltas has no state for
// the time not measured: a line after it names the row that lost time, with its time.
TEST_F(NotMeasuredContainerTest, ACountLeftOutBesideItsEntitysOtherCountCostsOnlyItself) {
    for (const bool leftOutFirst : {true, false}) {
        SCOPED_TRACE(leftOutFirst ? "left out before the other count" : "left out after the other count");
        stream.clear();
        auto counts = std::make_unique<Metric>("Test", Metric::SampledDelta, "C", "F", metadata, nullptr);
        for (uint64_t t = kPoll; t <= kRun; t += kPoll) {
            DataElement a = element(core0, c0, uint64_t{10});
            DataElement b = element(core0, c6, uint64_t{10});
            if (t != 1000) {
                ASSERT_EQ(counts->setData(t, a, 0), 0);
                ASSERT_EQ(counts->setData(t, b, 0), 0);
            } else if (leftOutFirst) {
                ASSERT_EQ(counts->setNotMeasured(t, a), 0);
                ASSERT_EQ(counts->setData(t, b, 0), 0);
            } else {
                ASSERT_EQ(counts->setData(t, b, 0), 0);
                ASSERT_EQ(counts->setNotMeasured(t, a), 0);
            }
        }
        ASSERT_EQ(counts->finalize(), 0);
        const auto& table = stream.table("Test Summary: Total");
        std::map<std::string, std::string> totals;
        for (const Row& row : table.rows) {
            totals[row.size() > 1 ? row[0] + "/" + row[1] : row[0]] = row.back();
        }
        // Every poll counts 10; C0 loses the poll left out and the one after it.
        EXPECT_EQ(totals["Core0/C6"], "300.00");
        EXPECT_EQ(totals["Core0/C0"], "280.00");
        std::vector<std::string> notes;
        for (const MetricContainerInfoMessage& info : stream.infos) {
            if (info.getTextInfo() != nullptr) {
                info.getTextInfo()->getPostTableNotes(notes);
            }
        }
        EXPECT_EQ(notes, (std::vector<std::string>{
                             "Time not measured: Core0 C0 0.20 ms (6.67 % of 3.00 ms): samples left out 0.20 ms. "
                             "Totals and rates, where the table gives them, cover the measured time only."}));
    }
}

// The line after a table of deltas tells a sleep from samples left out, each with its own
// time: the intervals that held a sleep (the sleep and the polls around it, also one that a
// sample left out made longer) are the sleep's, the sleep itself given apart, whichever way the plug-in met the first sample
// after it, and a sleep or a sample left out at the stop is told as such too. Core 0 alone has
// samples left out; both cores sleep alike.
TEST_F(NotMeasuredContainerTest, TheDeltaLineGivesEachCauseItsOwnTime) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> sleeps;  // no poll while asleep
        std::vector<uint64_t> leftOut;                      // polls of core 0 left out
        bool rebaseAtResume;  // the plug-in takes the first poll after a sleep as a baseline alone
        const char* line;     // without its closing sentence
    } cases[] = {
        {"a sleep", {{850, 1350}}, {}, false,
         "Core0 0.60 ms (20.00 % of 3.00 ms): a sleep 0.60 ms (0.50 ms asleep); Core1 0.60 ms (20.00 % of 3.00 ms): "
         "a sleep 0.60 ms (0.50 ms asleep)"},
        {"a sleep, the sample at the resume a baseline", {{850, 1350}}, {}, true,
         "Core0 0.60 ms (20.00 % of 3.00 ms): a sleep 0.60 ms (0.50 ms asleep); Core1 0.60 ms (20.00 % of 3.00 ms): "
         "a sleep 0.60 ms (0.50 ms asleep)"},
        {"samples left out", {}, {1000, 2000}, false, "Core0 0.40 ms (13.33 % of 3.00 ms): samples left out 0.40 ms"},
        {"both", {{850, 1350}}, {2000}, false,
         "Core0 0.80 ms (26.67 % of 3.00 ms): a sleep 0.60 ms (0.50 ms asleep), samples left out 0.20 ms; Core1 0.60 "
         "ms (20.00 % of 3.00 ms): a sleep 0.60 ms (0.50 ms asleep)"},
        // One interval holds both: it is the sleep's.
        {"a sample left out next to the sleep", {{850, 1350}}, {1400}, false,
         "Core0 0.70 ms (23.33 % of 3.00 ms): a sleep 0.70 ms (0.50 ms asleep); Core1 0.60 ms (20.00 % of 3.00 ms): "
         "a sleep 0.60 ms (0.50 ms asleep)"},
        {"a sleep open at the stop", {{2650, kRun}}, {}, false,
         "Core0 0.40 ms (13.33 % of 3.00 ms): a sleep 0.40 ms (0.35 ms asleep); Core1 0.40 ms (13.33 % of 3.00 ms): a "
         "sleep 0.40 ms (0.35 ms asleep)"},
        {"a sample left out at the stop", {}, {kRun}, false,
         "Core0 0.10 ms (3.33 % of 3.00 ms): samples left out 0.10 ms"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        stream.clear();
        environment->env().clearSystemStateEvents();
        sleepIn(k.sleeps);
        auto counts = std::make_unique<Metric>("Test", Metric::SampledDelta, "C", "F", metadata, nullptr);
        const auto asleep = [&](uint64_t t) {
            return std::any_of(k.sleeps.begin(), k.sleeps.end(),
                               [t](const auto& sleep) { return t > sleep.first && t < sleep.second; });
        };
        bool resumed = false;
        for (uint64_t t = kPoll; t <= kRun; t += kPoll) {
            if (asleep(t)) {
                resumed = k.rebaseAtResume;
                continue;
            }
            for (const EntityHandle* core : {core0, core1}) {
                DataElement e = element(core, nullptr, uint64_t{10});
                if (core == core0 && std::find(k.leftOut.begin(), k.leftOut.end(), t) != k.leftOut.end()) {
                    ASSERT_EQ(counts->setNotMeasured(t, e), 0);
                } else if (resumed) {
                    ASSERT_EQ(counts->setBaseline(t, e), 0);
                } else {
                    ASSERT_EQ(counts->setData(t, e, 0), 0);
                }
            }
            resumed = false;
        }
        ASSERT_EQ(counts->finalize(), 0);
        std::vector<std::string> notes;
        for (const MetricContainerInfoMessage& info : stream.infos) {
            if (info.getTextInfo() != nullptr) {
                info.getTextInfo()->getPostTableNotes(notes);
            }
        }
        EXPECT_EQ(notes, (std::vector<std::string>{std::string("Time not measured: ") + k.line +
                                                   ". Totals and rates, where the table gives them, cover the "
                                                   "measured time only."}));
    }
}

// A plug-in that reads a counter all ones one poll in three leaves that poll out, and skips
// the next one too (it has nothing to count from) but says it was read there: that poll is the
// new baseline. Each hole then costs its own interval and the next, and the interval after the
// baseline is measured; the last hole, at the stop, costs its own interval.
TEST_F(NotMeasuredContainerTest, AReadingAfterALeftOutSampleIsTheNewBaseline) {
    std::vector<uint64_t> leftOut;
    std::vector<uint64_t> rebased;
    for (uint64_t t = 3 * kPoll; t <= kRun; t += 3 * kPoll) {
        leftOut.push_back(t);
        if (t + kPoll <= kRun) {
            rebased.push_back(t + kPoll);
        }
    }
    // Measured: the polls at 100 and 200 and the second after each baseline (500, 800, ...,
    // 2900); Unknown: two polls for each of nine holes and one for the hole at the stop.
    constexpr uint64_t kMeasured = 11 * kPoll;
    {
        SCOPED_TRACE("residency");
        auto metric = residencyMetric();
        feedResidency(*metric, {}, leftOut, rebased);
        ASSERT_EQ(metric->finalize(), 0);
        const auto& table = stream.table("Core Summary: Residency (Time)");
        const double active = number(table.cell("C0", "Core0 Residency (msec)")) * 1000;
        const double idle = number(table.cell("C6", "Core0 Residency (msec)")) * 1000;
        const double unknown = number(table.cell("Unknown", "Core0 Residency (msec)")) * 1000;
        EXPECT_NEAR(active, kMeasured * 3 / 10, 1);
        EXPECT_NEAR(idle, kMeasured * 7 / 10, 1);
        EXPECT_NEAR(unknown, kRun - kMeasured, 1);
        EXPECT_EQ(table.cell("Unknown", "Core1 Residency (msec)"), "0.00");
    }
    {
        SCOPED_TRACE("counts");
        stream.clear();
        auto metric = std::make_unique<Metric>("Test", Metric::SampledDelta, "C", "F", metadata, nullptr);
        for (uint64_t t = kPoll; t <= kRun; t += kPoll) {
            if (std::find(leftOut.begin(), leftOut.end(), t) != leftOut.end()) {
                ASSERT_EQ(metric->setNotMeasured(t, core0), 0);
            } else if (std::find(rebased.begin(), rebased.end(), t) != rebased.end()) {
                DataElement read = element(core0, nullptr, uint64_t{0});
                ASSERT_EQ(metric->setBaseline(t, read), 0);
            } else {
                DataElement e = element(core0, nullptr, uint64_t{10});
                ASSERT_EQ(metric->setData(t, e, 0), 0);
            }
        }
        ASSERT_EQ(metric->finalize(), 0);
        EXPECT_EQ(stream.table("Test Summary: Total").rows,
                  (std::vector<Row>{{"Core0", std::to_string(kMeasured / kPoll * 10) + ".00"},
                                    {"Total", std::to_string(kMeasured / kPoll * 10) + ".00"}}));
    }
}

// A table of counts says the time its counts lack on the line after it, also where no sample
// of a count was measured at all: its row stays, without a total, and so does the line, while
// the table's total, which would lack it, is left out. A sleep before a count's first interval
// (the plug-in's first reading after the resume is its own baseline) is said as well.
TEST_F(NotMeasuredContainerTest, ACountsLineCoversEveryIntervalItLacks) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> sleeps;
        std::map<std::string, std::string> totals;  // "entity/descriptor" -> total
        const char* line;                           // without its closing sentence
    } cases[] = {
        {"C0 left out every second poll, C6 read", {}, {{"Core0/C0", ""}, {"Core0/C6", "300.00"}},
         "Core0 C0 3.00 ms (99.97 % of 3.00 ms): samples left out 3.00 ms"},
        {"a sleep before the first interval", {{850, 1350}}, {{"Core0/C0", "160.00"}, {"Core0/C6", "160.00"},
                                                              {"Total", "320.00"}},
         "Core0 1.40 ms (46.67 % of 3.00 ms): a sleep 1.40 ms (0.50 ms asleep)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        stream.clear();
        environment->env().clearSystemStateEvents();
        sleepIn(k.sleeps);
        auto counts = std::make_unique<Metric>("Test", Metric::SampledDelta, "C", "F", metadata, nullptr);
        for (uint64_t t = kPoll; t <= kRun; t += kPoll) {
            DataElement a = element(core0, c0, uint64_t{10});
            DataElement b = element(core0, c6, uint64_t{10});
            if (!k.sleeps.empty()) {
                // The plug-in's first reading after the resume, at 1400, is its reference: its
                // first counts come at 1500, over the interval since.
                if (t >= 1500) {
                    ASSERT_EQ(counts->setData(t, a, t == 1500 ? kPoll : 0), 0);
                    ASSERT_EQ(counts->setData(t, b, t == 1500 ? kPoll : 0), 0);
                }
                continue;
            }
            // C0 reads all ones at every second poll: left out there, only re-based between.
            ASSERT_EQ(t % (2 * kPoll) == 0 ? counts->setNotMeasured(t, a) : counts->setBaseline(t, a), 0);
            ASSERT_EQ(counts->setData(t, b, 0), 0);
        }
        ASSERT_EQ(counts->finalize(), 0);
        std::map<std::string, std::string> totals;
        for (const Row& row : stream.table("Test Summary: Total").rows) {
            totals[row[1].empty() ? row[0] : row[0] + "/" + row[1]] = row.back();
        }
        EXPECT_EQ(totals, k.totals);
        std::vector<std::string> notes;
        for (const MetricContainerInfoMessage& info : stream.infos) {
            if (info.getTextInfo() != nullptr) {
                info.getTextInfo()->getPostTableNotes(notes);
            }
        }
        EXPECT_EQ(notes, (std::vector<std::string>{std::string("Time not measured: ") + k.line +
                                                   ". Totals and rates, where the table gives them, cover the "
                                                   "measured time only."}));
    }
}

// The run ended in a gap: the reading layer left out the plug-in's last samples, and no sample
// read followed them. While the plug-in finalizes, the environment names the latest of them:
// the time up to it is Unknown, not dropped from the run.
TEST_F(NotMeasuredContainerTest, SamplesLeftOutToTheStopAreUnknown) {
    auto metric = residencyMetric();
    for (uint64_t t = kPoll; t <= 2000; t += kPoll) {
        for (const EntityHandle* core : {core0, core1}) {
            DataElement a = element(core, c0, kPoll * 3 / 10);
            DataElement b = element(core, c6, kPoll - kPoll * 3 / 10);
            ASSERT_EQ(metric->setData(t, a, 0), 0);
            ASSERT_EQ(metric->setData(t, b, 0), 0);
        }
    }
    environment->env().setUnreadHole(kRun);
    ASSERT_EQ(metric->finalize(), 0);
    environment->env().setUnreadHole(0);
    const auto& table = stream.table("Core Summary: Residency (Time)");
    for (const char* core : {"Core0", "Core1"}) {
        SCOPED_TRACE(core);
        const std::string column = std::string(core) + " Residency (msec)";
        const double active = number(table.cell("C0", column)) * 1000;
        const double idle = number(table.cell("C6", column)) * 1000;
        const double unknown = number(table.cell("Unknown", column)) * 1000;
        EXPECT_NEAR(active / (active + idle), 0.3, 0.005);
        EXPECT_NEAR(unknown, kRun - 2000, 1);
        EXPECT_NEAR(active + idle + unknown, kRun, 1);
    }
}

// An entity that counts eight devices did not measure any of them: its Unknown is eight times
// the time, beside states that may reach eight times the interval.
TEST_F(NotMeasuredContainerTest, AnAggregatedEntitysUnknownCountsEveryDevice) {
    sleepIn({{850, 1350}});
    auto metric = residencyMetric();
    metric->setAggregatedEntity(core0, 8);
    for (uint64_t t = kPoll; t <= kRun; t += kPoll) {
        DataElement e = element(core0, c0, uint64_t{8 * kPoll});
        ASSERT_EQ(metric->setData(t, e, 0), 0);
    }
    ASSERT_EQ(metric->finalize(), 0);
    const auto& table = stream.table("Core Summary: Residency (Time)");
    const double active = number(table.cell("C0", "Core0 Residency (msec)"));
    const double unknown = number(table.cell("Unknown", "Core0 Residency (msec)"));
    EXPECT_NEAR(active + unknown, 8 * kRun / 1000.0, 0.01);
    // Shares of the run's time: 800 % in all, as the states without a gap.
    const auto& shares = stream.table("Core Summary: Residency (Percentage)");
    EXPECT_NEAR(number(shares.cell("C0", "Core0 Residency (%)")) + number(shares.cell("Unknown", "Core0 Residency (%)")),
                800.0, 0.1);
}

// A sleep before a value's first sample: its time waits for the key's row.
TEST_F(NotMeasuredContainerTest, ASleepBeforeTheFirstValueIsUnknown) {
    sleepIn({{0, 950}});
    auto metric = std::make_unique<Metric>("Test", Metric::SampledValue, "C", "F", metadata, nullptr);
    for (uint64_t t = kPoll; t <= kRun; t += kPoll) {
        DataElement e = element(core0, nullptr, int64_t{10});
        ASSERT_EQ(metric->setData(t, e, 0), 0);
    }
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(stream.table("Test Summary - Sampled: Approximated Residency (Percentage)").rows,
              (std::vector<Row>{{"10", "66.67"}, {"Unknown", "33.33"}}));
}

TEST_F(NotMeasuredContainerTest, AnEntityNeverSampledStaysOutOfTheTables) {
    auto metric = residencyMetric();
    const EntityHandle* never = EntityHandle::create("Never", nullptr);
    EXPECT_EQ(metric->setNotMeasured(50, never), 0);
    feedResidency(*metric, {});
    EXPECT_EQ(metric->setNotMeasured(50, nullptr), 1);
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(stream.table("Core Summary: Residency (Percentage)").header,
              (Row{"State", "Core0 Residency (%)", "Core1 Residency (%)"}));
}

// A value read after the resume, weighted by an interval that holds the sleep, would weigh the
// sleep as that value; it is only the baseline of the next one. The sampling intervals leave
// the sleep out too.
TEST_F(NotMeasuredContainerTest, ValuesAreAveragedOverTheMeasuredTime) {
    sleepIn({{1050, 1950}});
    auto metric = std::make_unique<Metric>("Test", Metric::SampledValue, "C", "F", metadata, nullptr);
    for (uint64_t t = kPoll; t <= kRun; t += kPoll) {
        // 10 on every poll but the first after the resume, which reads 100.
        DataElement e = element(core0, nullptr, int64_t{t == 2000 ? 100 : 10});
        ASSERT_EQ(metric->setData(t, e, 0), 0);
    }
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(stream.table("Test Summary - Sampled: Min/Max/Avg").rows,
              (std::vector<Row>{{"Core0", "10", "10", "10.00", "10.00"}}));
    const auto& samples = stream.table("Test Summary - Sampled: Total Samples Received");
    EXPECT_EQ(samples.cell("Core0", "Max sampling interval (msec)"), "0.10");
    // The value's time shares: 2,000 µs measured at 10, the sleep and the poll around it Unknown.
    const auto& residency = stream.table("Test Summary - Sampled: Approximated Residency (Percentage)");
    EXPECT_EQ(residency.rows, (std::vector<Row>{{"10", "66.67"}, {"Unknown", "33.33"}}));
}

// Samples left out up to the stop, or a sleep still open there: the tail is Unknown too.
TEST_F(NotMeasuredContainerTest, AValuesTimeLeftOutAtTheEndIsUnknown) {
    for (const bool sleep : {false, true}) {
        SCOPED_TRACE(sleep ? "asleep at the stop" : "left out to the stop");
        stream.clear();
        environment->env().clearSystemStateEvents();
        if (sleep) {
            sleepIn({{2050, kRun + 1}});
        }
        auto metric = std::make_unique<Metric>("Test", Metric::SampledValue, "C", "F", metadata, nullptr);
        for (uint64_t t = kPoll; t <= 2000; t += kPoll) {
            DataElement e = element(core0, nullptr, int64_t{10});
            ASSERT_EQ(metric->setData(t, e, 0), 0);
        }
        if (!sleep) {
            ASSERT_EQ(metric->setNotMeasured(kRun, core0), 0);
        }
        ASSERT_EQ(metric->finalize(), 0);
        EXPECT_EQ(stream.table("Test Summary - Sampled: Approximated Residency (Percentage)").rows,
                  (std::vector<Row>{{"10", "66.67"}, {"Unknown", "33.33"}}));
    }
}

// A possible value never read stays at 0 beside the Unknown row.
TEST_F(NotMeasuredContainerTest, AValueNeverReadTakesNoneOfTheUnknownTime) {
    sleepIn({{1050, 1950}});
    auto metric = std::make_unique<Metric>("Test", Metric::SampledValue, "C", "F", metadata, nullptr);
    ASSERT_EQ(metric->setFiniteSetValues(std::vector<int64_t>{10, 20}), 0);
    for (uint64_t t = kPoll; t <= kRun; t += kPoll) {
        DataElement e = element(core0, nullptr, int64_t{10});
        ASSERT_EQ(metric->setData(t, e, 0), 0);
    }
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(stream.table("Test Summary - Sampled: Approximated Residency (Percentage)").rows,
              (std::vector<Row>{{"10", "66.67"}, {"20", "0.00"}, {"Unknown", "33.33"}}));
}

// States keep their column: the Unknown row is a state beside them.
TEST_F(NotMeasuredContainerTest, StateValuesKeepTheirColumnBesideUnknown) {
    sleepIn({{1050, 1950}});
    auto metric = std::make_unique<Metric>("Test", Metric::SampledValue, "C", "F", metadata, nullptr);
    for (uint64_t t = kPoll; t <= kRun; t += kPoll) {
        DataElement e(core0, nullptr);
        e.setValue(*c6);
        ASSERT_EQ(metric->setData(t, e, 0), 0);
    }
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(stream.table("Test Summary - Sampled: Approximated Residency (Percentage)").rows,
              (std::vector<Row>{{"C6", "66.67"}, {"Unknown", "33.33"}}));
}

// The metric of the system states measures the sleeps themselves.
TEST_F(NotMeasuredContainerTest, AMetricOfTheSleepsMeasuresThem) {
    sleepIn({{1000, 1500}});
    auto metric = std::make_unique<Metric>("S", Metric::TracedValueTransition, "C", "F", metadata, nullptr);
    metric->setMeasuresSleeps();
    const DataDescriptor* s0 = descriptor("S0");
    const DataDescriptor* s3 = descriptor("S3");
    DataElement e(core0, nullptr);
    e.setValue(*s0);
    ASSERT_EQ(metric->setData(1000, e, 0), 0);
    e.setValue(*s3);
    ASSERT_EQ(metric->setData(1500, e, 0), 0);
    ASSERT_EQ(metric->finalize(), 0);
    const auto& table = stream.table("S Summary: Residency (Time)");
    EXPECT_EQ(table.cell("S3", "Core0 Residency (msec)"), "0.50");
    EXPECT_EQ(table.cell("Unknown", "Core0 Residency (msec)"), "<missing>");
}

// A value metric without gaps keeps its residency table as it was: no Unknown row.
TEST_F(NotMeasuredContainerTest, ValueResidencyWithoutGapsHasNoUnknownRow) {
    auto metric = std::make_unique<Metric>("Test", Metric::SampledValue, "C", "F", metadata, nullptr);
    for (uint64_t t = kPoll; t <= kRun; t += kPoll) {
        DataElement e = element(core0, nullptr, int64_t{t % 200 == 0 ? 20 : 10});
        ASSERT_EQ(metric->setData(t, e, 0), 0);
    }
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(stream.table("Test Summary - Sampled: Approximated Residency (Percentage)").rows,
              (std::vector<Row>{{"10", "50.00"}, {"20", "50.00"}}));
}

// A container whose every sample fell in a sleep measured nothing: it delivers no summary table
// (no total, rate, count or value over no time) and tells the writer stream its tag, so that its
// feature's line can say why. With measured time it reports as before; a residency shows the
// time as its Unknown state either way.
TEST_F(NotMeasuredContainerTest, AContainerThatMeasuredNothingDeliversNoTable) {
    for (const Metric::MetricType type : {Metric::SampledResidency, Metric::SampledDelta, Metric::SampledValue}) {
        for (const uint64_t sleepFrom : {uint64_t{50}, uint64_t{1050}}) {
            const bool measured = sleepFrom > kPoll || type == Metric::SampledResidency;
            SCOPED_TRACE(std::to_string(type) + (measured ? " with measured time" : " asleep throughout"));
            stream.clear();
            stream.stream()->clearDeliveries();
            environment->env().clearSystemStateEvents();
            sleepIn({{sleepFrom, kRun + 1}});
            std::unique_ptr<Metric> metric;
            if (type == Metric::SampledResidency) {
                metric = residencyMetric();
                feedResidency(*metric, {{sleepFrom, kRun + 1}});
            } else {
                metric = std::make_unique<Metric>("Test", type, "C", "F", metadata, nullptr);
                for (uint64_t t = kPoll; t <= kRun; t += kPoll) {
                    DataElement e = element(core0, nullptr, uint64_t{10});
                    ASSERT_EQ(metric->setData(t, e, 0), 0);
                }
            }
            ASSERT_EQ(metric->finalize(), 0);
            const auto& notMeasured = stream.stream()->getNotMeasuredTags();
            EXPECT_EQ(stream.tables.empty(), !measured) << stream.render();
            EXPECT_EQ(notMeasured.count("F"), measured ? 0u : 1u);
            EXPECT_EQ(stream.stream()->getDeliveredTags().count("F"), measured ? 1u : 0u);
        }
    }
}

// A container that measured nothing names itself to the writer stream as leaving out its
// summary tables; its set-up table still goes (and counts for its feature). A container that
// got no data at all in a run that lies wholly in a sleep (a slice inside one) measured nothing
// either, rather than having nothing to count; one that reports the sleeps themselves, or
// whose run has measured time, is as before (no data: 1).
TEST_F(NotMeasuredContainerTest, SetUpValuesAndARunInsideASleepAreNoReport) {
    const struct {
        const char* name;
        bool fed;           // a sample each poll, all asleep
        bool setUpTable;
        uint64_t runFrom;   // the run's time (a slice)
        bool measuresSleeps;
        bool notMeasured;   // told as a container that measured no time
        int status;
    } cases[] = {
        {"samples asleep, with a set-up table", true, true, 0, false, true, 0},
        {"no data, the run inside the sleep", false, false, 1000, false, true, 0},
        {"no data, the run inside the sleep, with a set-up table", false, true, 1000, false, true, 0},
        {"no data, the run with measured time", false, false, 0, false, false, 1},
        {"no data, a container of the sleeps themselves", false, false, 1000, true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stream.clear();
        stream.stream()->clearDeliveries();
        environment->env().clearSystemStateEvents();
        environment->env().setRunSpan(c.runFrom, kRun);
        stream.stream()->setReportingPlugin(3);
        sleepIn({{50, kRun + 1}});
        auto metric = std::make_unique<Metric>("Test", Metric::SampledDelta, "C", "F", metadata, nullptr);
        if (c.measuresSleeps) {
            metric->setMeasuresSleeps();
        }
        TableMessage limits("Limits Summary", nullptr);
        if (c.setUpTable) {
            limits.addField("Limit", DataType::STRING, false);
            limits.createTable();
            metric->addStaticTableRowInfo(&limits);
            limits.setFieldValue(0, std::string("PL1"));
            metric->addStaticTableRowInfo(&limits);
        }
        for (uint64_t t = kPoll; c.fed && t <= kRun; t += kPoll) {
            DataElement e = element(core0, nullptr, uint64_t{10});
            ASSERT_EQ(metric->setData(t, e, 0), 0);
        }
        EXPECT_EQ(metric->finalize(), c.status);
        EXPECT_TRUE(stream.tables.empty()) << stream.render();
        EXPECT_EQ(stream.infos.empty(), !c.setUpTable);
        EXPECT_EQ(stream.stream()->getDeliveredTags().count("F"), c.setUpTable && c.status == 0 ? 1u : 0u);
        const auto& containers = stream.stream()->getTablesLeftOut();
        EXPECT_EQ(containers.count("F") != 0 && containers.at("F").count("Test") != 0, c.notMeasured);
    }
    environment->env().setRunSpan(0, 0);
    stream.stream()->setReportingPlugin(-1);
}

// A plug-in may add its set-up table after finalizing a container that measured no time (its
// table of values read at its end): the rows go with the container's header, sent once, and the
// feature is delivered as when the rows came first.
TEST_F(NotMeasuredContainerTest, StaticRowsAddedAfterAFinalizeWithoutMeasuredTimeGetTheHeader) {
    environment->env().setRunSpan(1000, kRun);
    stream.stream()->setReportingPlugin(3);
    sleepIn({{50, kRun + 1}});
    auto metric = std::make_unique<Metric>("Test", Metric::SampledDelta, "C", "F", metadata, nullptr);
    ASSERT_EQ(metric->finalize(), 0);
    EXPECT_EQ(stream.stream()->getDeliveredTags().count("F"), 0u);
    TableMessage limits("Limits Summary", nullptr);
    limits.addField("Limit", DataType::STRING, false);
    limits.createTable();
    metric->addStaticTableRowInfo(&limits);
    for (const char* limit : {"PL1", "PL2"}) {
        limits.setFieldValue(0, std::string(limit));
        metric->addStaticTableRowInfo(&limits);
    }
    std::size_t headers = 0;
    for (const MetricContainerInfoMessage& info : stream.infos) {
        headers += info.getContainerHeader().empty() ? 0 : 1;
    }
    EXPECT_EQ(headers, 1u) << stream.render();
    EXPECT_EQ(stream.stream()->getDeliveredTags().count("F"), 1u);
    EXPECT_EQ(stream.stream()->getNotMeasuredTags().count("F"), 1u);
    environment->env().setRunSpan(0, 0);
    stream.stream()->setReportingPlugin(-1);
}

// A plug-in may end without finalizing a container that got no data (it tests isEmpty itself).
// In a run wholly inside a sleep the metric manager settles such a container for it, once the
// plug-in that made it has finalized its reports (or once every plug-in has, for any): its
// feature says it measured no time rather than vanish, and nothing is delivered (a set-up table
// whose values the plug-in fills in at its end stays unwritten). A container finalized already,
// one that holds data, another plug-in's, and any in a run with measured time are left as they
// are.
TEST_F(NotMeasuredContainerTest, AContainerLeftUnfinalizedInARunInsideASleepSaysItMeasuredNothing) {
    const struct {
        const char* name;
        uint64_t runFrom;     // the run's time (a slice); 0: the run has measured time
        bool fed;             // a sample each poll, all asleep
        bool setUpTable;      // a table of set-up values its plug-in fills in at its end
        bool finalized;       // its plug-in finalized it
        int settledFor;       // the plug-in settleLeftOpen is called for
        bool notMeasured;     // told as a container that measured no time
    } cases[] = {
        {"left open by its plug-in, the run inside the sleep", 1000, false, false, false, 3, true},
        {"left open with a set-up table", 1000, false, true, false, 3, true},
        {"left open, settled once every plug-in finalized", 1000, false, false, false, -1, true},
        {"left open, another plug-in finalized", 1000, false, false, false, 4, false},
        {"finalized by its plug-in", 1000, false, false, true, 3, true},
        {"left open, holding data", 1000, true, false, false, 3, false},
        {"left open, the run with measured time", 0, false, false, false, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stream.clear();
        stream.stream()->clearDeliveries();
        environment->env().clearSystemStateEvents();
        environment->env().setRunSpan(c.runFrom, kRun);
        sleepIn({{50, kRun + 1}});
        stream.stream()->setReportingPlugin(3);
        auto metric = std::make_unique<Metric>("Test", Metric::SampledDelta, "C", "F", metadata, nullptr);
        stream.stream()->setReportingPlugin(-1);
        TableMessage states("States Summary", nullptr);
        if (c.setUpTable) {
            states.addField("State", DataType::STRING, false);
            states.createTable();
            metric->addStaticTableRowInfo(&states);
            states.setFieldValue(0, std::string("Active"));
            metric->addStaticTableRowInfo(&states);
        }
        for (uint64_t t = kPoll; c.fed && t <= kRun; t += kPoll) {
            DataElement e = element(core0, nullptr, uint64_t{10});
            ASSERT_EQ(metric->setData(t, e, 0), 0);
        }
        stream.stream()->setReportingPlugin(c.settledFor);
        if (c.finalized) {
            ASSERT_EQ(metric->finalizeUnlessEmpty(), 0);
        }
        const std::size_t tables = stream.tables.size();
        const std::size_t infos = stream.infos.size();
        const int settled = Metric::settleLeftOpen(stream.stream(), c.settledFor);
        EXPECT_EQ(settled, c.notMeasured && !c.finalized ? 1 : 0);
        // Settling delivers nothing.
        EXPECT_EQ(stream.tables.size(), tables) << stream.render();
        EXPECT_EQ(stream.infos.size(), infos) << stream.render();
        const auto& notMeasured = stream.stream()->getNotMeasuredTags();
        EXPECT_EQ(notMeasured.count("F") != 0, c.notMeasured);
        if (c.notMeasured) {
            EXPECT_TRUE(notMeasured.at("F").test(3)) << "the plug-in that made it";
        }
        const auto& containers = stream.stream()->getTablesLeftOut();
        EXPECT_EQ(containers.count("F") != 0 && containers.at("F").count("Test") != 0, c.notMeasured);
        // Never twice.
        EXPECT_EQ(Metric::settleLeftOpen(stream.stream(), c.settledFor), 0);
    }
    environment->env().setRunSpan(0, 0);
    stream.stream()->setReportingPlugin(-1);
}

// A traced state held across a sleep keeps the time it was measured in; the sleep is Unknown.
TEST_F(NotMeasuredContainerTest, ATracedStateAcrossASleepGivesTheSleepToUnknown) {
    sleepIn({{1000, 1500}});
    auto metric = std::make_unique<Metric>("Gfx", Metric::TracedValueTransition, "C", "F", metadata, nullptr);
    metric->setValueGroupInfo(FieldDescription("State", ""));
    const DataDescriptor* idle = descriptor("Idle");
    const DataDescriptor* busy = descriptor("Busy");
    DataElement e(core0, nullptr);
    e.setValue(*idle);
    ASSERT_EQ(metric->setData(800, e, 0), 0);
    e.setValue(*busy);  // busy from 800 to 2000, asleep from 1000 to 1500
    ASSERT_EQ(metric->setData(2000, e, 0), 0);
    ASSERT_EQ(metric->finalize(), 0);
    const auto& table = stream.table("Gfx Summary: Residency (Time)");
    EXPECT_EQ(table.cell("Idle", "Core0 Residency (msec)"), "0.80");
    EXPECT_EQ(table.cell("Busy", "Core0 Residency (msec)"), "0.70");
    EXPECT_EQ(table.cell("Unknown", "Core0 Residency (msec)"), "0.50");
}

}  // namespace
}  // namespace pwr
