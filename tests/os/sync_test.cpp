/*
 * Checks events, mutexes and the wait functions, both on one thread and between two. Most waits
 * use a time-out of 0, which makes them a poll: the result tells the object's state at that
 * moment, and a successful poll also takes an auto-reset event. waitForAny returns kWaitObject0
 * plus the index of the object that ended the wait.
 */
#include "os/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "os/error.h"

// The tests live in the os layer's namespace rather than importing its names, so that they
// stay out of the other sources compiled in the same batch.
namespace pwr::os {

namespace {

using namespace std::chrono_literals;

TEST(OsSyncTest, AutoResetEventReleasesOneWaitManualResetStaysSet) {
    // The first argument selects manual reset, the second the initial state.
    Event automatic(false, false);
    Event manual(true, false);
    EXPECT_EQ(pwr::os::waitForSingle(automatic, 0), pwr::os::kWaitTimedOut);
    automatic.set();
    manual.set();
    EXPECT_EQ(pwr::os::waitForSingle(automatic, 0), pwr::os::kWaitObject0);
    // The wait before this one consumed the signal; the manual event below survives two waits
    // until reset() clears it.
    EXPECT_EQ(pwr::os::waitForSingle(automatic, 0), pwr::os::kWaitTimedOut);
    EXPECT_EQ(pwr::os::waitForSingle(manual, 0), pwr::os::kWaitObject0);
    EXPECT_EQ(pwr::os::waitForSingle(manual, 0), pwr::os::kWaitObject0);
    manual.reset();
    EXPECT_EQ(pwr::os::waitForSingle(manual, 0), pwr::os::kWaitTimedOut);
}

// With b and c set, the first wait returns index 1 and clears b alone, the second finds c at index
// 2, and the third times out. Had the first wait cleared both, the second would fail.
TEST(OsSyncTest, WaitForAnyTakesTheLowestSignalledObjectOnly) {
    Event a(false, false);
    Event b(false, true);
    Event c(false, true);
    Waitable* objects[] = {&a, &b, &c};
    EXPECT_EQ(pwr::os::waitForAny(objects, 3, 0), pwr::os::kWaitObject0 + 1);
    EXPECT_EQ(pwr::os::waitForAny(objects, 3, 0), pwr::os::kWaitObject0 + 2);
    EXPECT_EQ(pwr::os::waitForAny(objects, 3, 0), pwr::os::kWaitTimedOut);
}

TEST(OsSyncTest, TimeOutIsHonouredAndASetFromAnotherThreadWakes) {
    Event event(false, false);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(pwr::os::waitForSingle(event, 60), pwr::os::kWaitTimedOut);
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, 60ms);
    // The lower bound is exact, the upper one loose so that a busy machine does not fail the test.
    EXPECT_LT(waited, 5s);

    Event other(false, false);
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        event.set();
    });
    // `other` is never set and stands first, so the result must be index 1.
    Waitable* objects[] = {&other, &event};
    EXPECT_EQ(pwr::os::waitForAny(objects, 2, pwr::os::kInfinite), pwr::os::kWaitObject0 + 1);
    setter.join();
}

TEST(OsSyncTest, MutexIsRecursiveForItsOwnerAndExclusiveForOthers) {
    Mutex mutex;
    ASSERT_EQ(pwr::os::waitForSingle(mutex, 0), pwr::os::kWaitObject0);
    ASSERT_EQ(pwr::os::waitForSingle(mutex, 0), pwr::os::kWaitObject0);  // again, by the owner

    std::atomic<uint32_t> whileHeld{0};
    std::atomic<uint32_t> afterRelease{0};
    std::atomic<bool> releaseByOtherFailed{false};
    std::thread other([&] {
        // Gives up after 30 ms, well inside the 100 ms for which the main thread holds the mutex.
        // The release that follows comes from a thread that is not the owner and must fail with
        // 288.
        whileHeld = pwr::os::waitForSingle(mutex, 30);
        releaseByOtherFailed = !mutex.release() && pwr::os::getLastError() == 288;
        afterRelease = pwr::os::waitForSingle(mutex, 5000);
        mutex.release();
    });
    std::this_thread::sleep_for(100ms);
    // The mutex was taken twice and needs two releases; after one alone the other thread would
    // still be shut out.
    EXPECT_TRUE(mutex.release());
    EXPECT_TRUE(mutex.release());  // the second acquisition
    other.join();
    EXPECT_EQ(whileHeld, pwr::os::kWaitTimedOut);
    EXPECT_TRUE(releaseByOtherFailed);
    EXPECT_EQ(afterRelease, pwr::os::kWaitObject0);
}

TEST(OsSyncTest, InvalidWaitsFail) {
    Event event(false, true);
    Waitable* withNull[] = {&event, nullptr};
    // The first event is signalled, yet the null entry makes the whole wait fail. A count of 0
    // fails too.
    EXPECT_EQ(pwr::os::waitForAny(withNull, 2, 0), pwr::os::kWaitFailed);
    EXPECT_EQ(pwr::os::getLastError(), 87u);
    EXPECT_EQ(pwr::os::waitForAny(withNull, 0, 0), pwr::os::kWaitFailed);
}

}  // namespace

}  // namespace pwr::os
