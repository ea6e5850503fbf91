// The timed collection: the banner, polling, every stop condition, the launched program
// and its end, connected standby, and what a Ctrl-C leaves behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "controller/engine_test_support.h"
#include "os/message_queue.h"

namespace {

using pwr::test::EngineTest;
using pwr::test::TestOpCollector;
using Clock = std::chrono::steady_clock;

// The cast drops the fraction, so 990.9 ms counts as 990. The steady clock does not follow changes
// of the system time, which keeps the bounds below meaningful.
long long millisecondsSince(Clock::time_point begin) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
}

// Polled by the tests until a killed program is gone. Signal 0 delivers nothing and only asks
// whether the pid can be signalled. A zombie still answers it until its parent reaps it, so the
// state letter in /proc has to be read as well.
bool processEnded(pid_t pid) {
    if (::kill(pid, 0) != 0) {
        return true;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The command name stands in parentheses and may itself hold spaces or ')', so the state is
    // located from the last ')'. In "123 (sh) Z 1" that is index 6, and the state is two further,
    // at index 8. If the file is already gone the text is empty and the answer is false; the
    // caller's next poll then sees the failed kill.
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Runs the collection on the test's own thread while a helper thread sets events, posts messages
// or raises signals at chosen moments. The tests then judge the elapsed time, the calls the
// collector counted and the console text.
class TimedCollectionTest : public EngineTest {
  protected:
    // Runs a collection; `during` runs on another thread meanwhile.
    int collect(uint32_t duration, const std::vector<std::string>& program = {}, bool standby = false,
                std::function<void()> during = nullptr) {
        // The helper starts just before the collection, so its delays count from about the moment
        // of the call. The collection stays on the calling thread, which the posted-message case
        // relies on: it addresses that thread by id.
        std::thread helper;
        if (during) {
            helper = std::thread(during);
        }
        std::vector<std::string> files;
        // The second argument is the program delay in seconds, the third the duration in seconds
        // and the fourth the polling interval in milliseconds. Tests that need another delay or
        // interval call the manager directly.
        const int result = m_manager->collect(0, 0, duration, 100, files, {}, program, standby, false);
        // Without the join a joinable std::thread would be destroyed, which terminates the
        // process. It also guarantees that the action has finished before the caller checks its
        // effects.
        if (helper.joinable()) {
            helper.join();
        }
        return result;
    }
    // Only builds the closure; the sleep happens when the helper thread runs it. Both values are
    // captured by copy because the closure outlives this call, for instance inside a table of
    // cases.
    static std::function<void()> after(int ms, std::function<void()> action) {
        return [ms, action] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            action();
        };
    }
    // Waits for a pid written by a program into the file.
    static pid_t pidIn(const std::string& path) {
        // 300 tries of 10 ms give the program about three seconds. The file is opened anew each
        // time, since it may not exist yet or may still be empty. The 0 returned at the end is no
        // valid pid, so callers must reject it before polling a process.
        for (int i = 0; i < 300; ++i) {
            std::ifstream in(path);
            pid_t pid = 0;
            if (in >> pid && pid > 0) {
                return pid;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }
    void expectNoRunningThread() {
        for (const pwr::PVThread* thread : m_manager->getThreads()) {
            EXPECT_FALSE(thread->isRunning());
        }
    }
};

// One second at 100 ms polls about ten times, in low-overhead mode never.
TEST_F(TimedCollectionTest, BannerAndPolls) {
    // One second divided by 100 ms gives 10 polls, and 8 to 12 leaves room for scheduling. The
    // low-overhead bounds are both 0, so a single poll would fail that case.
    struct Case {
        bool lowOverhead;
        int minPolls;
        int maxPolls;
    } cases[] = {{false, 8, 12}, {true, 0, 0}};
    for (const Case& c : cases) {
        // Each case gets its own manager and collector, so the counts of "poll" and "end" belong
        // to one collection.
        m_collectors.clear();
        m_manager = std::make_unique<CollectorManager>();
        TestOpCollector& collector = addCollector();
        ASSERT_EQ(configure(c.lowOverhead), 1);
        m_env.debug().clear();
        const auto begin = Clock::now();
        EXPECT_EQ(collect(1), 0);
        // The bound stays 10 ms below the full second to tolerate small timing differences.
        EXPECT_GE(millisecondsSince(begin), 990);
        EXPECT_GE(collector.count("poll"), c.minPolls) << c.lowOverhead;
        EXPECT_LE(collector.count("poll"), c.maxPolls) << c.lowOverhead;
        EXPECT_EQ(collector.count("end"), 1);
        EXPECT_NE(console().find("\n*** Started 1 second data collection. Use Ctrl-C to stop collection.\n"),
                  std::string::npos)
            << console();
    }
}

// Without a duration the collection runs until a stop condition; the exit from connected
// standby is not one, and a counter reset only resets its event.
TEST_F(TimedCollectionTest, StopConditions) {
    // Taken here, on the thread that will run the collection. Inside the lambda the call would
    // return the id of the helper thread, and the message would go to the wrong queue.
    const uint32_t self = pwr::os::currentThreadId();
    struct Case {
        const char* name;
        uint32_t duration;
        std::function<void()> during;
        long long atLeastMs;
        long long belowMs;
    } cases[] = {
        {"stop event", 0, after(150, [] { event(kStopEvent)->set(); }), 150, 900},
        {"hot-key event", 0, after(150, [] { event(kStopHotKeyEvent)->set(); }), 150, 900},
        {"posted message", 0, after(150, [self] { pwr::os::postThreadMessage(self, 0x0312); }), 150, 900},
        {"exit from standby is not watched", 0,
         [] {
             // The exit event comes at about 50 ms and the stop event at about 350 ms. The lower
             // bound of 340 ms therefore fails if the exit event ends the collection.
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             event(kExitCSEvent)->set();
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
             event(kStopEvent)->set();
         },
         340, 900},
        {"counter reset goes on", 1, after(150, [] { event(kCounterResetEvent)->set(); }), 990, 1500},
    };
    TestOpCollector& collector = addCollector();
    for (const Case& c : cases) {
        // An event left set by the previous case could end the next collection at once, before its
        // own trigger fires.
        for (int i = 0; i < kControllerEventCount; ++i) {
            event(static_cast<ControllerEvent>(i))->reset();
        }
        ASSERT_EQ(configure(), 1);
        const auto begin = Clock::now();
        EXPECT_EQ(collect(c.duration, {}, false, c.during), 0) << c.name;
        const long long elapsed = millisecondsSince(begin);
        EXPECT_GE(elapsed, c.atLeastMs) << c.name;
        EXPECT_LT(elapsed, c.belowMs) << c.name;
        // One collector serves all cases, so its count adds up. `c` refers into the array, which
        // makes `&c - cases` its index: the first case expects 1 and the fifth expects 5.
        EXPECT_EQ(collector.count("end"), &c - cases + 1) << c.name;
    }
    event(kExitCSEvent)->reset();
    // A wait of zero times out only if the event is not set. The last case set it at 150 ms and
    // the test has not reset it since, so the collection did.
    EXPECT_EQ(pwr::os::waitForSingle(*event(kCounterResetEvent), 0), pwr::os::kWaitTimedOut);
    uint32_t message = 0;
    // The message that ended the third case is still queued: the collection reacts to it without
    // removing it. Taking it here also keeps it from stopping a later collection on this thread.
    EXPECT_TRUE(pwr::os::takeThreadMessage(message));
}

// A second collection in the same process has its own duration.
TEST_F(TimedCollectionTest, EachCollectionGetsItsDuration) {
    addCollector();
    // Both runs use the same manager. A start time or an expired duration carried over from the
    // first run would end the second one early.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(configure(), 1);
        const auto begin = Clock::now();
        EXPECT_EQ(collect(1), 0);
        EXPECT_GE(millisecondsSince(begin), 990) << run;
    }
}

// The duration is measured against the start, not summed from the waits: waits that each
// end in less than a millisecond (counter resets every 300 us here) still let it run out,
// and 1 ms polls do not stretch it by each wait's fraction of a millisecond.
TEST_F(TimedCollectionTest, TheDurationEndsOnTimeHoweverShortTheWaits) {
    addCollector();
    struct Case {
        const char* name;
        uint32_t pollingMs;
        bool resetStorm;
    } cases[] = {{"counter resets every 300 us", 100, true}, {"1 ms polls", 1, false}};
    for (const Case& c : cases) {
        ASSERT_EQ(configure(), 1);
        std::atomic<bool> stop{false};
        std::thread storm;
        if (c.resetStorm) {
            // Keeps setting the event so that waits are cut short again and again. The limit of
            // 4000 ms ends the storm by itself, so a collection that cannot finish under it still
            // gets a chance to return and fail on the elapsed time.
            storm = std::thread([&stop] {
                const auto begin = Clock::now();
                while (!stop.load() && millisecondsSince(begin) < 4000) {
                    event(kCounterResetEvent)->set();
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
            });
        }
        std::vector<std::string> files;
        const auto begin = Clock::now();
        EXPECT_EQ(m_manager->collect(0, 0, 2, c.pollingMs, files, {}, {}, false, false), 0) << c.name;
        const long long elapsed = millisecondsSince(begin);
        // Must come before the join, which would otherwise last until the storm reaches its own
        // limit.
        stop.store(true);
        if (storm.joinable()) {
            storm.join();
        }
        // The storm may have set the event once more after the collection last looked at it; the
        // next case must not start with it.
        event(kCounterResetEvent)->reset();
        EXPECT_GE(elapsed, 1990) << c.name;
        // At 1 ms polls there are about 2000 waits. An extra 0.05 ms on each would add 100 ms and
        // give 2100, beyond this bound.
        EXPECT_LT(elapsed, 2080) << c.name;
    }
}

// The program: an early exit ends the collection without termination; a program that
// outlives the duration is ended with its children; Ctrl-C writes both lines; a duration
// too long for 32-bit milliseconds does not end early.
TEST_F(TimedCollectionTest, TheLaunchedProgram) {
    addCollector();
    const std::string children = m_dir + "children";
    // The shell starts a sleep in the background, writes that child's pid to the file and waits,
    // so it lives as long as the child. The recorded pid is a grandchild of the test, and its end
    // shows that more than the launched shell was ended.
    const std::vector<std::string> parent = {"sh", "-c", "sleep 30 & echo $! > " + children + "; wait"};
    struct Case {
        const char* name;
        std::vector<std::string> program;
        uint32_t duration;
        bool signal;
        bool terminated;
        bool interrupted;
    } cases[] = {
        {"early exit", {"sh", "-c", "exit 3"}, 5, false, false, false},
        {"outlives the duration", parent, 1, false, true, false},
        {"Ctrl-C", parent, 0, true, true, true},
        // 4294968 s are 4294968000 ms, which 32 bits would wrap to 704 ms.
        {"a duration beyond 32 bits of milliseconds", {"sh", "-c", "sleep 1"}, 4294968, false, false, false},
    };
    // Has to be in place before any SIGINT is raised, because the default action would kill the
    // test process itself. It is switched off again after the loop.
    ASSERT_TRUE(switchConsoleControlHandler(true));
    for (const Case& c : cases) {
        // A pid file left by the previous case would give pidIn a process that has already ended,
        // and the check would pass without looking at the new child.
        std::remove(children.c_str());
        event(kStopEvent)->reset();
        m_env.debug().clear();
        ASSERT_EQ(configure(), 1);
        const auto begin = Clock::now();
        std::function<void()> during;
        if (c.signal) {
            // The 400 ms give the shell time to start its child and write the pid before the
            // interrupt arrives.
            during = after(400, [] { ::kill(::getpid(), SIGINT); });
        }
        EXPECT_EQ(collect(c.duration, c.program, false, during), 0) << c.name;
        // Well below the 5 s duration of the first case and the 30 s of the sleeping child, so
        // neither can have been waited out.
        EXPECT_LT(millisecondsSince(begin), 3000) << c.name;
        // Comparing the search result with the flag checks both directions: the line must be there
        // for a terminated program and absent after a normal exit.
        EXPECT_EQ(console().find("Collection stopped, now terminating process\n") != std::string::npos, c.terminated)
            << c.name << console();
        EXPECT_EQ(console().find("Collection stopped due to Ctrl-C interrupt. Terminating process...\n") !=
                      std::string::npos,
                  c.interrupted)
            << c.name;
        EXPECT_EQ(console().find("Unable to terminate"), std::string::npos) << c.name;
        if (c.terminated) {
            const pid_t child = pidIn(children);
            ASSERT_GT(child, 0) << c.name;
            bool ended = false;
            // The kill takes effect after collect may have returned, so the child is polled for up
            // to about two seconds.
            for (int i = 0; i < 200 && !ended; ++i) {
                ended = processEnded(child);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_TRUE(ended) << c.name;
        }
        EXPECT_GT(m_manager->programStopTime, m_manager->programStartTime) << c.name;
    }
    EXPECT_TRUE(switchConsoleControlHandler(false));
}

// A program delay delays the collection also without a program.
TEST_F(TimedCollectionTest, AProgramDelayWithoutProgram) {
    TestOpCollector& collector = addCollector();
    ASSERT_EQ(configure(), 1);
    // Set before the call and with a duration of 0, so nothing but the delay of one second can
    // account for the elapsed time. The event has to survive the delay for the collection to end
    // at all.
    event(kStopEvent)->set();
    std::vector<std::string> files;
    const auto begin = Clock::now();
    EXPECT_EQ(m_manager->collect(0, 1, 0, 100, files, {}, {}, false, false), 0);
    EXPECT_GE(millisecondsSince(begin), 990);
    EXPECT_NE(errors().find("Delaying program execution for 1 seconds\n"), std::string::npos);
    EXPECT_EQ(collector.count("end"), 1);
}

// The launch fails before the collector begins, which is why its "begin" count stays 0 and there
// is nothing to stop. The message quotes the program but not its arguments, and carries the errno
// of the failed launch.
TEST_F(TimedCollectionTest, AMissingProgramFailsTheCollection) {
    TestOpCollector& collector = addCollector();
    ASSERT_EQ(configure(), 1);
    EXPECT_EQ(collect(1, {"/no/such/program", "-x"}), -1);
    EXPECT_NE(errors().find("ERROR: couldn't execute command \"/no/such/program\" -x: errnum=2: No such file or "
                            "directory\n"),
              std::string::npos)
        << errors();
    EXPECT_EQ(collector.count("begin"), 0);
}

// Ctrl-C before the start, while waiting and while stopping: no collector thread and no
// program is left.
TEST_F(TimedCollectionTest, ACtrlCAtAnyMomentLeavesNothingBehind) {
    TestOpCollector& collector = addCollector();
    const std::string children = m_dir + "children";
    // A negative time raises the signal before collect is called. The others count from the start
    // of the helper thread, a moment before the collection.
    struct Case {
        const char* name;
        int signalAtMs;
        uint32_t endDelayMs;
    } cases[] = {{"before the start", -1, 0}, {"while waiting", 300, 0}, {"while stopping", 1150, 400}};
    ASSERT_TRUE(switchConsoleControlHandler(true));
    for (const Case& c : cases) {
        std::remove(children.c_str());
        event(kStopEvent)->reset();
        collector.script.beginDelayMs = c.endDelayMs;  // a slow collector at both ends
        ASSERT_EQ(configure(), 1);
        std::function<void()> during;
        if (c.signalAtMs < 0) {
            ::kill(::getpid(), SIGINT);
            // The signal goes to the whole process and need not be handled on this thread at once;
            // the pause lets it take effect before the collection is entered.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
            during = after(c.signalAtMs, [] { ::kill(::getpid(), SIGINT); });
        }
        // The shell writes its own pid with ">" and appends the child's with ">>", so the file
        // holds up to two pids and both have to end. The sleep of 30 s would outlast the test if
        // it were left behind.
        const int result = collect(
            1, {"sh", "-c", "echo $$ > " + children + "; sleep 30 & echo $! >> " + children + "; wait"}, false,
            during);
        // An interrupt is a normal way to end, even when it came before the start, so the result
        // is 0 in each case.
        EXPECT_EQ(result, 0) << c.name;
        expectNoRunningThread();
        // The program may have been ended before it wrote anything; what it wrote has ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream written(children);
        pid_t pid = 0;
        // A missing or empty file fails the first extraction, and the loop is skipped. Each pid
        // that was written gets about two seconds to disappear.
        while (written >> pid) {
            bool ended = false;
            for (int i = 0; i < 200 && !ended; ++i) {
                ended = processEnded(pid);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_TRUE(ended) << c.name << " " << pid;
        }
    }
    EXPECT_TRUE(switchConsoleControlHandler(false));
}

class ConnectedStandbyCollectionTest : public TimedCollectionTest {
  protected:
    // Derives a machine model from the demo machine in which only the standby section differs. A
    // null section removes the key altogether, which is not the same as a section that reports a
    // failure.
    std::string modelWith(const nlohmann::json& section) {
        std::ifstream in(pwr::test::demoMachine());
        nlohmann::json model = nlohmann::json::parse(in);
        if (section.is_null()) {
            model.erase("connectedStandby");  // no framework
        } else {
            model["connectedStandby"] = section;
        }
        const std::string path = m_dir + "model.json";
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before its path is handed on to be read.
        std::ofstream(path) << model.dump();
        return path;
    }
    std::string standbyLog() { return pwr::test::fileText(m_dir + "state/connected_standby.log"); }
};

TEST_F(ConnectedStandbyCollectionTest, TheWaitIsTheStandby) {
    // A null note or message means that text is not checked; successful standbys have a note,
    // refused ones a message. In the infinite case 4294966296 is what 4294967295 seconds times
    // 1000 leaves in 32 bits. The 0xffffffff80004005 of the last case is 0x80004005 sign-extended
    // to 64 bits.
    struct Case {
        const char* name;
        nlohmann::json section;
        uint32_t duration;
        const char* note;
        const char* logLine;
        const char* message;
    } cases[] = {
        {"30 s", {{"maxSleepMs", 10}}, 30,
         "Note:Started data collection in connected standby mode for 30 seconds.\n",
         "wake-up after 30000 ms (slept 10 ms)\n", nullptr},
        {"infinite", {{"maxSleepMs", 10}}, 0,
         "Note:Started data collection in connected standby mode for infinite seconds. User input is required to "
         "wakeup and stop collection.\n",
         "wake-up after 4294966296 ms (slept 10 ms)\n", nullptr},
        {"not supported", {{"result", "0x80070032"}}, 30, nullptr, "refused 0x80070032 (wake-up after 30000 ms)\n",
         "WARNING: Connected Standby is not supported by this platform.\n"},
        {"no framework", nullptr, 30, nullptr, "refused 0x80040154 (wake-up after 30000 ms)\n",
         "WARNING: Windows Driver Testing Framework is not installed. If Connected Standby is supported by this "
         "platform, please install WDTF (redistr).\n"},
        {"other failure", {{"result", "0x80004005"}}, 30, nullptr, "refused 0x80004005 (wake-up after 30000 ms)\n",
         "WARNING: An unexpected error occurred when attempting to enter Connected Standby (0xffffffff80004005).\n"},
    };
    TestOpCollector& collector = addCollector();
    // The expected messages are warnings, so the verbosity must let them through.
    m_env.env().setVerbosity(PW_LOG_LEVEL_WARNING);
    for (const Case& c : cases) {
        // The log is compared as a whole, so the line of the previous case must be gone first.
        std::remove((m_dir + "state/connected_standby.log").c_str());
        // Lives until the end of the iteration and so covers both configure and collect.
        pwr::test::ScopedMachineModel machine(modelWith(c.section));
        ASSERT_TRUE(machine.loaded()) << c.name;
        m_env.debug().clear();
        m_env.errors().clear();
        ASSERT_EQ(configure(), 1);
        const auto begin = Clock::now();
        EXPECT_EQ(collect(c.duration, {}, true), 0) << c.name;
        // Even the 30 s and infinite standbys return quickly, because the model cuts the real
        // sleep to 10 ms while the log still names the requested time.
        EXPECT_LT(millisecondsSince(begin), 900) << c.name;
        EXPECT_EQ(standbyLog(), c.logLine) << c.name;
        if (c.note != nullptr) {
            EXPECT_NE(console().find(c.note), std::string::npos) << c.name;
        }
        if (c.message != nullptr) {
            EXPECT_NE(logged().find(c.message), std::string::npos) << c.name << logged();
            EXPECT_NE(logged().find("WARNING: Aborting data collection.\n"), std::string::npos) << c.name;
        }
        EXPECT_EQ(collector.count("end"), &c - cases + 1) << c.name;
        // Checked after refused standbys too: COM must not stay initialized on the failure paths
        // either.
        EXPECT_FALSE(pwr::os::isComInitialized()) << c.name;
    }
    // With a program, the program's wait applies and the machine stays awake.
    std::remove((m_dir + "state/connected_standby.log").c_str());
    ASSERT_EQ(configure(), 1);
    EXPECT_EQ(collect(30, {"sh", "-c", "exit 0"}, true), 0);
    EXPECT_EQ(standbyLog(), "");
}

}  // namespace
