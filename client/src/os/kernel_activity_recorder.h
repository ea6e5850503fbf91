// Internal to the event-tracing facility: the machine's OS activity, recorded by a running
// kernel-logger session while the machine model describes one (os_activity.h).
//
// A thread of the recorder writes the activity's events as their times come (every few
// milliseconds, each stamped with its own time): the kernel events into that session, when
// its system flag words enable their group as they stand at the writing; the Kernel-Power
// sleep and resume events through that provider to every session that enables it. At the
// stop the events up to the stop and the rundown follow.
//
// The writing begins once the flag words are those the session runs with: at once when
// the start gave them (non-zero enable flags), else when they are first set after the
// start (as a collection does right after starting its kernel logger), at the latest at
// the stop. So what a recording holds does not depend on how soon they were set.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "os/kernel_event_generator.h"
#include "os/trace_registry.h"

namespace pwr::os::trace_detail {

class KernelActivityRecorder {
  public:
    // With the registry mutex held, once the session runs in the table's entry index
    // under generation.
    KernelActivityRecorder(const OsActivityModel& activity, uint32_t index, uint64_t generation,
                           uint64_t startCounter, bool flagsGiven);
    // Ends the thread without writing more (finish writes the rest).
    ~KernelActivityRecorder();
    KernelActivityRecorder(const KernelActivityRecorder&) = delete;
    KernelActivityRecorder& operator=(const KernelActivityRecorder&) = delete;

    // Writes what is due up to stopCounter and the rundown at it, and ends the thread.
    // With the registry mutex held, before the session leaves the table.
    void finish(uint64_t stopCounter);
    // The session's flag words were set: the writing may begin.
    void flagsSet();

  private:
    void run();
    // Writes every event due by the counter value until.
    void writeUntil(uint64_t until);
    void writeEvent(const KernelEvent& event, const SessionTarget* target);
    // The session as kernel writers see it now; null when it no longer takes events.
    const SessionTarget* currentTarget() const;

    KernelEventGenerator m_generator;
    const uint32_t m_index;
    const uint64_t m_generation;
    ProviderState* m_kernelPower = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_writing = false;  // the flag words are set
    uint64_t m_stopCounter = 0;
    bool m_finish = false;  // write the rest and the rundown before the thread ends
    std::thread m_thread;
};

}  // namespace pwr::os::trace_detail
