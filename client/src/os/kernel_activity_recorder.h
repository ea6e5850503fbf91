// Internal to the event-tracing facility: the machine's OS activity (os_activity.h), one
// clock for the whole process while the machine model describes an activity.
//
// The activity runs from the first start of a session that records any part of it (a
// kernel logger, or a session enabling a provider of its events: Kernel-Power for the
// sleeps, the providers of the model's provider events) to the last stop of such a
// session; every part is timed from that first start. A thread writes the events as their
// times come (every few milliseconds, each stamped with its own time): the kernel events
// into every kernel logger whose system flag words enable their group as they stand at
// the writing; the provider events (sleeps, resumes and the model's own) to every session
// that enables their provider, from that session's own start on. A kernel logger takes the
// kernel events from the activity's start (the first writing waits a little, so that the
// sessions a collection starts together all get them). At a kernel logger's stop the events
// up to the stop and the rundown follow into it.
//
// While a kernel logger has been started without flag words (non-zero enable flags), the
// writing waits until its words are set (as a collection does right after starting its
// kernel logger), at the latest until its stop. So what a recording holds does not depend
// on how soon they were set.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "os/kernel_event_generator.h"
#include "os/trace_registry.h"

namespace pwr::os::trace_detail {

class KernelActivityRecorder {
  public:
    // With the registry mutex held; startCounter is the start of the first session.
    KernelActivityRecorder(const OsActivityModel& activity, uint64_t startCounter);
    // Ends the thread without writing more.
    ~KernelActivityRecorder();
    KernelActivityRecorder(const KernelActivityRecorder&) = delete;
    KernelActivityRecorder& operator=(const KernelActivityRecorder&) = delete;

    // Whether the activity writes events of this provider.
    bool writesProvider(const Guid& provider) const;

    // A kernel logger started; flagsGiven when its start gave its flag words. With the
    // registry mutex held.
    void kernelLoggerStarted(uint32_t index, uint64_t generation, bool flagsGiven);
    // The flag words of a kernel logger were set.
    void flagsSet(uint32_t index, uint64_t generation);
    // A session that takes part is flushed: writes what is due up to counter, so that the
    // flush puts in its file every event of the activity up to then (unless a kernel
    // logger still waits for its flag words). With the registry mutex held.
    void sessionFlushing(uint64_t counter);
    // A session that takes part stops: writes what is due up to stopCounter and, for a
    // kernel logger, the rundown into it. With the registry mutex held, before the session
    // leaves the table.
    void sessionStopping(uint32_t index, uint64_t generation, bool kernelLogger, uint64_t stopCounter);

  private:
    void run();
    // Writes every event due by the counter value until; with m_writeMutex held.
    void writeUntil(uint64_t until);
    void writeEvent(const KernelEvent& event, const SessionTarget* only);
    ProviderState* providerOf(const Guid& guid) const;

    KernelEventGenerator m_generator;
    std::vector<ProviderState*> m_providers;  // Kernel-Power, then those of the provider events
    std::mutex m_writeMutex;                  // the generator and the writing
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::vector<std::pair<uint32_t, uint64_t>> m_awaitingFlags;  // kernel loggers: index, generation
    std::thread m_thread;
};

}  // namespace pwr::os::trace_detail
