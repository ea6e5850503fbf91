/*
 * Drives worker threads through their whole life: init, start, requests, kill and join. A request
 * travels from signal to the worker, which hands it to the actor's action, and the result comes
 * back to a caller that asked for a response. A non-zero return from action, an exception, an
 * oversized payload or a die request ends the worker, and later requests must then fail instead of
 * waiting. TestActor acts on the command numbers below and records what arrives, while Worker
 * bundles an actor with its thread and shuts both down in a fixed order.
 */
#include "runtime/pv_thread.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "os/scoped_machine_model.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr int kEndCommand = 99;    // the actor ends its thread
constexpr int kThrowCommand = 66;  // the actor raises an exception
constexpr int kBlockCommand = 77;  // the actor waits until released
constexpr int kSumCommand = 3;     // the result is the sum of the payload bytes
constexpr int kWhereCommand = 4;   // the result is the processor the actor runs on

// The actor's action runs on the worker thread while the test thread looks at the record, so
// m_lock guards m_commands. The return value says whether the worker goes on (0) or ends (1); the
// answer for the requester travels separately through result.
class TestActor : public pwr::PVThreadActor {
  public:
    int action(int command, uint32_t payloadLength, const uint8_t* payload, int* result) override {
        {
            // The inner block releases the lock before the command is carried out. Otherwise
            // commands() would hang for as long as kBlockCommand waits.
            std::lock_guard<std::mutex> lock(m_lock);
            m_commands.emplace_back(command, payloadLength);
        }
        switch (command) {
            case kEndCommand:
                *result = 1;
                return 1;
            case kThrowCommand:
                throw std::runtime_error("bad command");
            case kBlockCommand:
                // This wait has no time limit, so a test that sends the command relies on release
                // being set, at the latest by Worker's destructor.
                pwr::os::waitForSingle(release, pwr::os::kInfinite);
                *result = 0;
                return 0;
            case kSumCommand: {
                int sum = 0;
                for (uint32_t i = 0; i < payloadLength; ++i) {
                    sum += payload[i];
                }
                *result = sum;
                return 0;
            }
            case kWhereCommand:
                *result = static_cast<int>(pwr::os::currentProcessor());
                return 0;
            // Other commands answer with ten times their number, so a test can tell which request
            // a response belongs to: 7 gives 70.
            default:
                *result = command * 10;
                return 0;
        }
    }
    // A successful kill returns this value, which no other command in these tests uses as its
    // answer.
    int onDie() override { return 9; }
    int init() override { return initResult; }

    // Returns a copy, so the caller can walk through it without holding the lock.
    std::vector<std::pair<int, uint32_t>> commands() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_commands;
    }

    // A test sets this before calling the thread's init; a non-zero value makes that init fail.
    int initResult = 0;
    pwr::os::Event release{true, false};

  private:
    std::mutex m_lock;
    std::vector<std::pair<int, uint32_t>> m_commands;
};

// The counter runs on through the whole program and is never reset, so tests compare it with its
// value from before.
std::atomic<int> g_exits{0};
void countExit() {
    ++g_exits;
}

// A started worker for one test; stops it at the end if the test did not.
struct Worker {
    // Only init happens here; starting is left to the test, because some tests expect the start to
    // fail. A constructor cannot use ASSERT macros, hence EXPECT.
    explicit Worker(const pwr::os::ProcessorNumber* processor = nullptr)
        : thread(actor, processor, countExit) {
        EXPECT_EQ(thread.init(), 0);
    }
    // The order matters: a blocked actor must be released before it can serve the die request, and
    // only then can the join succeed. The limits turn a stuck worker into a failed check instead
    // of a hanging test run. The join must also succeed when the test has already joined.
    ~Worker() {
        actor.release.set();
        if (thread.isRunning()) {
            thread.kill(5000);
        }
        EXPECT_EQ(thread.timedJoin(5000), 0);
    }
    // Declared before thread so that it is built first and destroyed last, since the thread uses
    // the actor for as long as it exists.
    TestActor actor;
    pwr::PVThread thread;
};

TEST(PVThreadTest, BlockingRequestsReturnTheActorsResultAndCommandsArriveInOrder) {
    Worker w;
    ASSERT_EQ(w.thread.start(), 0);
    EXPECT_EQ(w.thread.signal(5, false, false), 0);
    EXPECT_EQ(w.thread.signal(7, true, true), 70);
    // These requests are queued without waiting. The blocking request 8 after them can be answered
    // only once they are done, because commands are served in order.
    for (int i = 0; i < 500; ++i) {
        w.thread.signal(1000 + i, false, false);
    }
    EXPECT_EQ(w.thread.signal(8, true, true), 80);
    EXPECT_EQ(w.thread.kill(), 9);
    EXPECT_EQ(w.thread.join(), 0);
    const auto commands = w.actor.commands();
    // The total is 5, 7, the 500 queued commands and 8. The die request goes to onDie and not to
    // action, so it is not recorded.
    ASSERT_EQ(commands.size(), 503u);
    EXPECT_EQ(commands[0], std::make_pair(5, 0u));
    for (int i = 0; i < 500; ++i) {
        // Index 0 holds command 5 and index 1 command 7, so the queued series starts at 2.
        EXPECT_EQ(commands[static_cast<std::size_t>(2 + i)].first, 1000 + i);
    }
}

TEST(PVThreadTest, ResponsesToOtherIdsThatArriveFirstAreKept) {
    Worker w;
    ASSERT_EQ(w.thread.start(), 0);
    // With a response requested but no blocking, signal returns the request's id, to be passed to
    // readResponse later. Reading the second id first forces the response to the first to be set
    // aside instead of dropped.
    const int first = w.thread.signal(1, true, false);
    const int second = w.thread.signal(2, true, false);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(w.thread.readResponse(static_cast<uint32_t>(second)), 20);
    EXPECT_EQ(w.thread.readResponse(static_cast<uint32_t>(first)), 10);
}

TEST(PVThreadTest, PayloadsUpToTheLimitArriveALargerOneKillsTheWorkerWithoutHanging) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    Worker w;
    ASSERT_EQ(w.thread.start(), 0);
    // The payload is zero except for its first and last bytes, so the sum 3 + 4 = 7 shows that
    // both ends arrived.
    std::vector<uint8_t> payload(pwr::PVThread::kMaxPayloadLength, 0);
    payload[0] = 3;
    payload.back() = 4;
    EXPECT_EQ(w.thread.signal(kSumCommand, static_cast<uint32_t>(payload.size()), payload.data(), true, true),
              7);
    // One byte above the limit makes 1048577. The worker refuses the size and ends, and the
    // blocked requester gets -1 instead of waiting for an answer.
    payload.push_back(1);
    EXPECT_EQ(w.thread.signal(kSumCommand, static_cast<uint32_t>(payload.size()), payload.data(), true, true),
              -1);
    EXPECT_TRUE(w.thread.isDead());
    EXPECT_NE(env.debug().text().find("WARNING: invalid payload size 1048577 received!\n"),
              std::string::npos);
    EXPECT_EQ(w.thread.signal(1, true, true), -1);  // nobody serves requests any more
    EXPECT_EQ(w.thread.kill(), -1);
}

TEST(PVThreadTest, KillAnswersWithOnDieOnceAndMisuseWarns) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    Worker w;
    ASSERT_EQ(w.thread.start(), 0);
    EXPECT_EQ(w.thread.start(), -1);
    EXPECT_NE(env.debug().text().find("WARNING: invalid thread state 2!\n"), std::string::npos);
    // Blocking without a response has nothing to wait for, so the call warns, does not block and
    // returns 0.
    EXPECT_EQ(w.thread.signal(3, false, true), 0);
    EXPECT_NE(env.debug().text().find("WARNING: cannot block if you don't require a response!\n"),
              std::string::npos);
    EXPECT_EQ(w.thread.kill(), 9);
    EXPECT_EQ(w.thread.join(), 0);
    EXPECT_TRUE(w.thread.isDead());
    // The worker has already ended, so no second onDie result is available; the call warns and
    // returns -1.
    EXPECT_EQ(w.thread.kill(), -1);
    EXPECT_NE(env.debug().text().find("WARNING: killing a thread that isn't running?!\n"), std::string::npos);
}

TEST(PVThreadTest, AnActorThatEndsOrThrowsLeavesADeadWorkerThatStopsCleanly) {
    for (const int command : {kEndCommand, kThrowCommand}) {
        const int exitsBefore = g_exits;
        Worker w;
        ASSERT_EQ(w.thread.start(), 0);
        // An actor that ends its thread still delivers its result, 1, whereas an exception leaves
        // no result and gives -1. The two checks that follow run without a join, so the dead state
        // and the exit callback must come before the requester wakes up.
        EXPECT_EQ(w.thread.signal(command, true, true), command == kEndCommand ? 1 : -1);
        EXPECT_TRUE(w.thread.isDead());
        EXPECT_EQ(g_exits, exitsBefore + 1);
        EXPECT_EQ(w.thread.signal(1, true, true), -1);  // fails instead of hanging
        EXPECT_EQ(w.thread.kill(), -1);
        EXPECT_EQ(w.thread.join(), 0);
    }
}

TEST(PVThreadTest, TimedJoinHonoursItsLimit) {
    Worker w;
    ASSERT_EQ(w.thread.start(), 0);
    w.thread.signal(kBlockCommand, false, false);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(w.thread.timedJoin(50), -1);
    const auto waited = std::chrono::steady_clock::now() - begin;
    // The lower bound proves that the call really waited; the generous upper one tolerates a
    // loaded machine and still catches a wait without end.
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, 5s);
    // Only the waiting is given up after 30 ms. The die request stays in the queue and takes
    // effect once the actor returns.
    EXPECT_EQ(w.thread.kill(30), -1);  // the actor is still busy
    w.actor.release.set();
    EXPECT_EQ(w.thread.timedJoin(5000), 0);  // the die request queued above ends it
}

// Builds the thread without Worker, whose constructor expects init to succeed. A join of a thread
// that never ran must return at once with 0.
TEST(PVThreadTest, AFailingActorInitLeavesTheThreadUnstartable) {
    TestActor actor;
    actor.initResult = 1;
    pwr::PVThread thread(actor, nullptr, nullptr);
    EXPECT_EQ(thread.init(), -1);
    EXPECT_EQ(thread.start(), -1);
    EXPECT_EQ(thread.join(), 0);
}

TEST(PVThreadTest, APinnedThreadRunsOnItsProcessor) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int checked = 0;
    // Only processors that the process is allowed to use can be pinned, so others are skipped, and
    // three are enough to check. The count after the loop makes sure that at least one really was.
    for (uint8_t cpu = 0; cpu < 64 && checked < 3; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) {
            continue;
        }
        pwr::os::ProcessorNumber number{0, cpu, 0};
        Worker w(&number);
        ASSERT_EQ(w.thread.start(), 0);
        EXPECT_EQ(w.thread.signal(kWhereCommand, true, true), cpu);
        ++checked;
    }
    EXPECT_GT(checked, 0);
    // Processor number 70 in group 0 is processor 6 (70 AND 63).
    if (CPU_ISSET(6, &allowed)) {
        pwr::os::ProcessorNumber number{0, 70, 0};
        Worker w(&number);
        ASSERT_EQ(w.thread.start(), 0);
        EXPECT_EQ(w.thread.signal(kWhereCommand, true, true), 6);
    }
}

TEST(PVThreadTest, PinningToAMissingProcessorFailsButTheThreadStillStops) {
    pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
    ASSERT_TRUE(machine.loaded());
    pwr::os::ProcessorNumber number{1, 0, 0};  // the demo machine has one group of 8
    Worker w(&number);
    // The failed pinning is reported by start although the thread exists and serves requests. A
    // caller must therefore still kill it, and the 9 from onDie shows that it answers.
    EXPECT_EQ(w.thread.start(), -1);
    EXPECT_TRUE(w.thread.isRunning());
    EXPECT_EQ(w.thread.kill(), 9);
}

}  // namespace
