// Synchronisation objects: mutexes owned by a thread, auto- and manual-reset events,
// and waits for one object or for the first of several, with time-outs in milliseconds.
#pragma once
#include <cstdint>
#include <thread>
#include <vector>

namespace pwr::os {

inline constexpr uint32_t kInfinite = 0xFFFFFFFF;  // a wait without time limit

// Results of a wait: kWaitObject0 + index of the object that ended the wait.
enum WaitResult : uint32_t {
    kWaitObject0 = 0,
    kWaitTimedOut = 258,
    kWaitFailed = 0xFFFFFFFF,
};

struct WaitBlock;

// Something a thread can wait for. A successful wait acquires it: it resets an
// auto-reset event and takes ownership of a mutex.
class Waitable {
  public:
    Waitable() = default;
    virtual ~Waitable() = default;
    Waitable(const Waitable&) = delete;
    Waitable& operator=(const Waitable&) = delete;

  protected:
    // Called with the process-wide wait lock held.
    virtual bool isSignalledFor(std::thread::id waiter) const = 0;
    virtual void acquireFor(std::thread::id waiter) = 0;
    void wakeWaiters();

  private:
    friend uint32_t waitForAny(Waitable* const* objects, uint32_t count, uint32_t timeoutMs);
    std::vector<WaitBlock*> m_waiters;
};

class Event : public Waitable {
  public:
    Event(bool manualReset, bool initialState);
    void set();
    void reset();

  protected:
    bool isSignalledFor(std::thread::id waiter) const override;
    void acquireFor(std::thread::id waiter) override;

  private:
    const bool m_manualReset;
    bool m_signalled;
};

// A recursive mutex owned by the thread that acquired it (by waiting for it).
class Mutex : public Waitable {
  public:
    Mutex() = default;
    // Releases one acquisition; false (last error 288) when the caller does not own it.
    bool release();

  protected:
    bool isSignalledFor(std::thread::id waiter) const override;
    void acquireFor(std::thread::id waiter) override;

  private:
    std::thread::id m_owner;
    uint32_t m_count = 0;
};

// Waits until the object is signalled, then acquires it. Returns kWaitObject0,
// kWaitTimedOut, or kWaitFailed (last error set).
uint32_t waitForSingle(Waitable& object, uint32_t timeoutMs);

// Waits until any of the objects is signalled and acquires that one only; when several
// are signalled the lowest index wins. Returns kWaitObject0 + index, kWaitTimedOut, or
// kWaitFailed for an empty list or a null entry (last error 87).
uint32_t waitForAny(Waitable* const* objects, uint32_t count, uint32_t timeoutMs);

}  // namespace pwr::os
