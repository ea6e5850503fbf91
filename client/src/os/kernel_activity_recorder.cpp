#include "os/kernel_activity_recorder.h"

#include <chrono>

#include "os/clock.h"
#include "os/trace_event.h"

namespace pwr::os::trace_detail {

namespace {

// How often the thread writes what has come due.
constexpr auto kWriteInterval = std::chrono::milliseconds(5);

}  // namespace

KernelActivityRecorder::KernelActivityRecorder(const OsActivityModel& activity, uint32_t index,
                                               uint64_t generation, uint64_t startCounter, bool flagsGiven)
    : m_generator(activity, startCounter), m_index(index), m_generation(generation), m_writing(flagsGiven) {
    m_kernelPower = addProviderLocked(kKernelPowerProviderGuid);
    try {
        m_thread = std::thread([this] { run(); });
    } catch (...) {
        removeProviderLocked(m_kernelPower);
        throw;
    }
}

KernelActivityRecorder::~KernelActivityRecorder() {
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    removeProviderLocked(m_kernelPower);
}

void KernelActivityRecorder::finish(uint64_t stopCounter) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_finish = true;
        m_stopCounter = stopCounter;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void KernelActivityRecorder::flagsSet() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_writing = true;
    }
    m_wake.notify_one();
}

void KernelActivityRecorder::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait(lock, [this] { return m_writing || m_stopping; });
    while (!m_stopping) {
        lock.unlock();
        writeUntil(queryPerformanceCounter());
        lock.lock();
        m_wake.wait_for(lock, kWriteInterval, [this] { return m_stopping; });
    }
    if (!m_finish) {
        return;
    }
    const uint64_t stop = m_stopCounter;
    lock.unlock();
    writeUntil(stop);
    const SessionTarget* target = currentTarget();
    m_generator.startRundown(stop);
    for (KernelEvent event; m_generator.nextRundown(event);) {
        writeEvent(event, target);
    }
}

const SessionTarget* KernelActivityRecorder::currentTarget() const {
    const TargetList* list = kernelTargets().current();
    if (list == nullptr) {
        return nullptr;
    }
    for (const SessionTarget& target : list->targets) {
        if (target.index == m_index && target.generation == m_generation) {
            return &target;
        }
    }
    return nullptr;
}

void KernelActivityRecorder::writeUntil(uint64_t until) {
    // The flag words as they stand now serve every event written in this round.
    const SessionTarget* target = currentTarget();
    for (KernelEvent event; m_generator.next(until, event);) {
        writeEvent(event, target);
    }
}

void KernelActivityRecorder::writeEvent(const KernelEvent& event, const SessionTarget* target) {
    EventDescriptor descriptor;
    descriptor.id = event.id;
    descriptor.opcode = event.opcode;
    descriptor.level = kTraceLevelInformation;
    EventDataDescriptor piece{reinterpret_cast<uint64_t>(event.data), event.length, 0};
    const uint32_t count = event.length != 0 ? 1 : 0;
    if (event.providerEvent) {
        writeStampedEvent(*m_kernelPower, descriptor, event.timestamp, event.processor, count, &piece);
        return;
    }
    if (target == nullptr || (target->systemFlags[event.group.word] & event.group.mask) == 0) {
        return;
    }
    EventRecord image;
    image.eventHeader.size = kEventRecordSize;
    image.eventHeader.timeStamp = event.timestamp;
    image.eventHeader.providerId = *event.source;
    image.eventHeader.eventDescriptor = descriptor;
    image.bufferContext.processorIndex = event.processor;
    image.userDataLength = event.length;
    // A session without room counts the event lost, as for any writer.
    storeEvent(*target, image, &piece, count);
}

}  // namespace pwr::os::trace_detail
