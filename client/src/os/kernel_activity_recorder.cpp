/*
 * Plays the events of an activity model into trace sessions as they come due. A thread wakes at
 * short intervals and writes what the generator has ready, through registered providers or, for
 * kernel events, into the kernel targets directly; the calls for flushing and stopping sessions
 * write up to their own moment on the caller's thread. m_mutex guards the stop flag and the list
 * of loggers still waiting for flags, m_writeMutex the generator and the writing. Neither is taken
 * while the other is held, so the two cannot deadlock.
 */
#include "os/kernel_activity_recorder.h"

#include <algorithm>
#include <chrono>

#include "os/clock.h"
#include "os/trace_event.h"

namespace pwr::os::trace_detail {

namespace {

// How often the thread writes what has come due.
constexpr auto kWriteInterval = std::chrono::milliseconds(5);
// The first writing waits this long, so that the sessions a collection starts together (its
// extra session and its kernel logger) all take the activity from its start.
constexpr auto kFirstWriteDelay = std::chrono::milliseconds(50);

}  // namespace

KernelActivityRecorder::KernelActivityRecorder(const OsActivityModel& activity, uint64_t startCounter)
    : m_generator(activity, startCounter) {
    // Each provider goes in once, however many events it has: events from two further providers
    // give three entries.
    std::vector<Guid> guids = {kKernelPowerProviderGuid};
    for (const ActivityProviderEvent& event : activity.providerEvents) {
        if (std::find(guids.begin(), guids.end(), event.provider) == guids.end()) {
            guids.push_back(event.provider);
        }
    }
    try {
        for (const Guid& guid : guids) {
            m_providers.push_back(addProviderLocked(guid));
        }
        // Started last, when m_providers is complete. The list then stays unchanged until the
        // thread has been joined, so it is read without a lock.
        m_thread = std::thread([this] { run(); });
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the providers
        // added so far are removed here.
        for (ProviderState* provider : m_providers) {
            removeProviderLocked(provider);
        }
        throw;
    }
}

KernelActivityRecorder::~KernelActivityRecorder() {
    if (m_thread.joinable()) {
        {
            // Set under the mutex, so that the thread cannot test the flag, miss the change and
            // then sleep through the notification.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    // This has to follow the join, as the thread writes through these providers.
    for (ProviderState* provider : m_providers) {
        removeProviderLocked(provider);
    }
}

bool KernelActivityRecorder::writesProvider(const Guid& provider) const {
    return providerOf(provider) != nullptr;
}

ProviderState* KernelActivityRecorder::providerOf(const Guid& guid) const {
    for (ProviderState* provider : m_providers) {
        if (provider->guid == guid) {
            return provider;
        }
    }
    return nullptr;
}

void KernelActivityRecorder::kernelLoggerStarted(uint32_t index, uint64_t generation, bool flagsGiven) {
    // writeEvent skips a kernel target whose flags do not match, so a logger started without flags
    // would miss events. Writing by the thread is held back until flagsSet or sessionStopping
    // takes the entry out.
    if (flagsGiven) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_awaitingFlags.emplace_back(index, generation);
}

void KernelActivityRecorder::flagsSet(uint32_t index, uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Index and generation must both match; an entry that is not in the list is no error.
        std::erase(m_awaitingFlags, std::make_pair(index, generation));
    }
    m_wake.notify_one();
}

void KernelActivityRecorder::sessionFlushing(uint64_t counter) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // One waiting logger holds back the flush of every session, since a write goes to all of
        // them.
        if (!m_awaitingFlags.empty()) {
            return;
        }
    }
    std::lock_guard<std::mutex> write(m_writeMutex);
    writeUntil(counter);
}

void KernelActivityRecorder::sessionStopping(uint32_t index, uint64_t generation, bool kernelLogger,
                                             uint64_t stopCounter) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::erase(m_awaitingFlags, std::make_pair(index, generation));
    }
    // Unlike a flush, a stop writes even while another logger still waits for its flags.
    std::lock_guard<std::mutex> write(m_writeMutex);
    writeUntil(stopCounter);
    if (!kernelLogger) {
        return;
    }
    const TargetList* list = kernelTargets().current();
    if (list == nullptr) {
        return;
    }
    const auto target = std::find_if(list->targets.begin(), list->targets.end(), [&](const SessionTarget& t) {
        return t.index == index && t.generation == generation;
    });
    if (target == list->targets.end()) {
        return;
    }
    // The rundown follows the events up to the stop and goes to the stopping logger alone.
    // m_writeMutex is still held, so the thread cannot use the generator in between.
    m_generator.startRundown(stopCounter);
    for (KernelEvent event; m_generator.nextRundown(event);) {
        writeEvent(event, &*target);
    }
}

void KernelActivityRecorder::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A stop during this first wait ends the thread with nothing written by it.
    m_wake.wait_for(lock, kFirstWriteDelay, [this] { return m_stopping; });
    while (!m_stopping) {
        if (m_awaitingFlags.empty()) {
            // m_mutex is released while writing, so that flagsSet and the destructor can take it
            // without waiting for the events.
            lock.unlock();
            {
                std::lock_guard<std::mutex> write(m_writeMutex);
                writeUntil(queryPerformanceCounter());
            }
            lock.lock();
        }
        m_wake.wait_for(lock, kWriteInterval, [this] { return m_stopping; });
    }
}

// The caller holds m_writeMutex, because the thread and the session calls draw from the same
// generator.
void KernelActivityRecorder::writeUntil(uint64_t until) {
    for (KernelEvent event; m_generator.next(until, event);) {
        writeEvent(event, nullptr);
    }
}

// The parameter only limits a kernel event to one session, as the rundown needs; provider events
// disregard it.
void KernelActivityRecorder::writeEvent(const KernelEvent& event, const SessionTarget* only) {
    EventDescriptor descriptor;
    descriptor.id = event.id;
    descriptor.version = event.version;
    descriptor.opcode = event.opcode;
    descriptor.level = kTraceLevelInformation;
    EventDataDescriptor piece{reinterpret_cast<uint64_t>(event.data), event.length, 0};
    // An event without data is passed on with no pieces at all.
    const uint32_t count = event.length != 0 ? 1 : 0;
    if (event.providerEvent) {
        // The constructor registered every provider named in the activity's events; an event from
        // any other source is dropped.
        if (const ProviderState* provider = providerOf(*event.source)) {
            writeStampedEvent(*provider, descriptor, event.timestamp, event.processor, count, &piece, nullptr,
                              event.processId);
        }
        return;
    }
    EventRecord image;
    image.eventHeader.size = kEventRecordSize;
    image.eventHeader.timeStamp = event.timestamp;
    image.eventHeader.providerId = *event.source;
    image.eventHeader.eventDescriptor = descriptor;
    image.bufferContext.processorIndex = event.processor;
    image.userDataLength = event.length;
    // Each session gets its own copy of the record, so a change made while storing it for one
    // cannot reach the next.
    const auto store = [&](const SessionTarget& target) {
        // A group with word 1 and mask 0x4 tests bit 2 of systemFlags[1]; this holds for the
        // rundown's single target too.
        if ((target.systemFlags[event.group.word] & event.group.mask) == 0) {
            return;
        }
        // A session without room counts the event lost, as for any writer.
        EventRecord copy = image;
        storeEvent(target, copy, &piece, count);
    };
    if (only != nullptr) {
        store(*only);
        return;
    }
    const TargetList* list = kernelTargets().current();
    if (list == nullptr) {
        return;
    }
    for (const SessionTarget& target : list->targets) {
        store(target);
    }
}

}  // namespace pwr::os::trace_detail
