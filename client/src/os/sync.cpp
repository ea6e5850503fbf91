/*
 * Implements events, recursive mutexes and waiting for any one of several such objects. A waiting
 * thread tests the objects under the global lock, puts its own block on each object's waiter list
 * and sleeps; a set or release wakes the listed blocks, and each woken thread tests again for
 * itself. Testing and taking an object happen under the same hold of the lock, so two threads
 * cannot both take one auto-reset event.
 */
#include "os/sync.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "os/error.h"

namespace pwr::os {

namespace {
// One lock guards the state of every waitable object; each waiting thread sleeps on
// its own condition variable, woken only by the objects it waits for.
std::mutex g_waitLock;
constexpr uint32_t kErrorNotOwner = 288;
}  // namespace

struct WaitBlock {
    std::condition_variable wake;
};

// The caller must hold g_waitLock, which guards the waiter list. Every waiter is woken, and those
// that find the object already taken go back to sleep.
void Waitable::wakeWaiters() {
    for (WaitBlock* block : m_waiters) {
        block->wake.notify_one();
    }
}

Event::Event(bool manualReset, bool initialState) : m_manualReset(manualReset), m_signalled(initialState) {}

void Event::set() {
    std::lock_guard<std::mutex> lock(g_waitLock);
    m_signalled = true;
    wakeWaiters();
}

// A woken thread that has not yet got the lock finds the event cleared and keeps waiting.
void Event::reset() {
    std::lock_guard<std::mutex> lock(g_waitLock);
    m_signalled = false;
}

bool Event::isSignalledFor(std::thread::id) const {
    return m_signalled;
}

// A manual-reset event stays signalled and lets every waiter through until reset is called.
void Event::acquireFor(std::thread::id) {
    if (!m_manualReset) {
        m_signalled = false;
    }
}

// Each successful wait needs its own release: an owner that waited twice has a count of 2, and
// only the second release frees the mutex and wakes others.
bool Mutex::release() {
    std::lock_guard<std::mutex> lock(g_waitLock);
    if (m_count == 0 || m_owner != std::this_thread::get_id()) {
        setLastError(kErrorNotOwner);
        return false;
    }
    if (--m_count == 0) {
        m_owner = std::thread::id();
        wakeWaiters();
    }
    return true;
}

// The owner counts as signalled too, so it can wait again without blocking itself.
bool Mutex::isSignalledFor(std::thread::id waiter) const {
    return m_count == 0 || m_owner == waiter;
}

void Mutex::acquireFor(std::thread::id waiter) {
    m_owner = waiter;
    ++m_count;
}

uint32_t waitForSingle(Waitable& object, uint32_t timeoutMs) {
    Waitable* objects[] = {&object};
    return waitForAny(objects, 1, timeoutMs);
}

uint32_t waitForAny(Waitable* const* objects, uint32_t count, uint32_t timeoutMs) {
    if (objects == nullptr || count == 0 ||
        std::any_of(objects, objects + count, [](Waitable* w) { return !w; })) {
        setLastError(kErrorInvalidParameter);
        return kWaitFailed;
    }
    const std::thread::id self = std::this_thread::get_id();
    // Fixed once, so that wake-ups that bring nothing do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);

    std::unique_lock<std::mutex> lock(g_waitLock);
    WaitBlock block;
    bool registered = false;
    uint32_t result = kWaitTimedOut;
    for (;;) {
        uint32_t index = 0;
        // When several objects are signalled, the lowest index wins and the others are left
        // untouched.
        while (index < count && !objects[index]->isSignalledFor(self)) {
            ++index;
        }
        if (index < count) {
            objects[index]->acquireFor(self);
            result = kWaitObject0 + index;
            break;
        }
        if (timeoutMs == 0) {
            break;
        }
        // The lock has been held since the test above, so no signal can slip in between testing
        // and sleeping.
        if (!registered) {
            for (uint32_t i = 0; i < count; ++i) {
                objects[i]->m_waiters.push_back(&block);
            }
            registered = true;
        }
        if (timeoutMs == kInfinite) {
            block.wake.wait(lock);
        } else if (block.wake.wait_until(lock, deadline) == std::cv_status::timeout) {
            timeoutMs = 0;  // one last look, then give up
        }
    }
    // The block lives on this thread's stack, so it must leave every list before the function
    // returns. The erase also covers an object passed twice, which holds the block twice.
    if (registered) {
        for (uint32_t i = 0; i < count; ++i) {
            auto& waiters = objects[i]->m_waiters;
            waiters.erase(std::remove(waiters.begin(), waiters.end(), &block), waiters.end());
        }
    }
    return result;
}

}  // namespace pwr::os
