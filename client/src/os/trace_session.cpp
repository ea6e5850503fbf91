#include "os/trace_session.h"

#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <string>
#include <thread>

#include "os/clock.h"
#include "os/error.h"
#include "os/kernel_activity_recorder.h"
#include "os/machine_model.h"
#include "os/trace_file.h"
#include "os/trace_registry.h"

namespace pwr::os {

namespace trace_detail {

void PublishedTargets::publish(std::vector<SessionTarget> targets) {
    auto list = std::make_unique<TargetList>();
    list->targets = std::move(targets);
    m_current.store(list.get(), std::memory_order_release);
    m_all.push_back(std::move(list));
}

namespace {

constexpr uint32_t kDefaultBufferKb = 64;
constexpr uint32_t kMaxBufferKb = 16 * 1024;
constexpr uint32_t kDefaultMinimumBuffers = 2;
constexpr uint32_t kDefaultExtraBuffers = 20;
constexpr std::size_t kMaxLoggerName = 1024;
constexpr std::size_t kSpareBuffers = 2;  // free buffers the writer keeps ready while the pool may grow
constexpr uint32_t kDefaultFlushSeconds = 1;

uint32_t saturated(uint64_t count) {
    return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}

// A buffer's memory is mapped with its pages present, so that producers do not fault
// them in one by one. The record is aligned to a cache line, like the slots below: the
// buffers of different threads must not share one, or every event would pay for it.
struct alignas(64) TraceBuffer {
    explicit TraceBuffer(uint32_t bytes) {
        void* memory =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (memory != MAP_FAILED) {
            data = static_cast<uint8_t*>(memory);
            capacity = bytes;
        }
    }
    ~TraceBuffer() {
        if (data != nullptr) {
            ::munmap(data, capacity);
        }
    }
    TraceBuffer(const TraceBuffer&) = delete;
    TraceBuffer& operator=(const TraceBuffer&) = delete;

    uint8_t* data = nullptr;
    uint32_t capacity = 0;
    uint32_t used = 0;
    uint64_t events = 0;
};

// Whether the process can ask every one of its running threads for a memory barrier
// (membarrier). Registered once, at the first session.
bool g_heavyBarrier = false;

void registerHeavyBarrier() {
    g_heavyBarrier = ::syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

// The lock of a thread slot. Its thread takes it for every event, and flush, stop and
// query take it now and then. The thread's side costs no locked instruction: it marks
// itself busy and then looks whether the other side wants the slot; the other side marks
// that it wants the slot, makes every thread of the process pass a memory barrier, and
// then waits until the slot is not busy. (Without that barrier the thread's side takes a
// full fence instead.) The other side is one at a time: callers hold slotsMutex.
class SlotLock {
  public:
    void ownerLock() {
        for (;;) {
            m_busy.store(true, std::memory_order_relaxed);
            if (g_heavyBarrier) {
                std::atomic_signal_fence(std::memory_order_seq_cst);
            } else {
                std::atomic_thread_fence(std::memory_order_seq_cst);
            }
            if (!m_wanted.load(std::memory_order_acquire)) {
                return;
            }
            m_busy.store(false, std::memory_order_release);
            while (m_wanted.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
        }
    }
    void ownerUnlock() { m_busy.store(false, std::memory_order_release); }

    // The other side, in three steps, so that one barrier serves all slots of a session:
    // want every slot, pass the barrier, then wait for each slot.
    void want() { m_wanted.store(true, std::memory_order_relaxed); }
    static void heavyBarrier() {
        if (g_heavyBarrier) {
            ::syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
        } else {
            std::atomic_thread_fence(std::memory_order_seq_cst);
        }
    }
    void waitIdle() {
        while (m_busy.load(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    void sweeperUnlock() { m_wanted.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_wanted{false};
};

// What one thread writes into one session slot of the table.
struct alignas(64) ThreadSlot {
    SlotLock lock;
    uint64_t generation = 0;        // of the session its buffer and its losses belong to
    TraceBuffer* buffer = nullptr;  // being filled; null when none
    // Events this thread lost there; counted here rather than in the session, so that
    // losing events does not make the threads contend. Written by the thread only.
    std::atomic<uint64_t> lost{0};
};

struct ProviderEnable {
    uint8_t level = 0;
    uint64_t matchAny = 0;
    uint64_t matchAll = 0;
};

class SessionCore;
struct SessionEntry;
void sweepSlots(SessionEntry& entry, SessionCore& core, bool final);

// A running session: its file, its buffer pool and the thread that writes full buffers.
// The writer also hands the buffers being filled to the file at every flush period, so
// that a process that is killed leaves all but its last period's events in the file.
class SessionCore {
  public:
    SessionCore(std::string loggerName, std::string logFileName, const TraceProperties& p)
        : loggerName(std::move(loggerName)), logFileName(std::move(logFileName)), logFileMode(p.logFileMode) {
        bufferKb = p.bufferSize == 0 ? kDefaultBufferKb : std::min(p.bufferSize, kMaxBufferKb);
        minimumBuffers = p.minimumBuffers == 0 ? kDefaultMinimumBuffers : p.minimumBuffers;
        maximumBuffers = p.maximumBuffers == 0 ? minimumBuffers + kDefaultExtraBuffers : p.maximumBuffers;
        maximumBuffers = std::max(maximumBuffers, minimumBuffers);
        maximumFileBytes = static_cast<uint64_t>(p.maximumFileSize) << 20;
        systemFlags[0] = p.enableFlags;
        flushPeriod = std::chrono::seconds(p.flushTimer == 0 ? kDefaultFlushSeconds : p.flushTimer);
        kernelLogger = (logFileMode & kLogFileModeSystemLogger) != 0 || this->loggerName == kKernelLoggerName;
    }

    ~SessionCore() = default;
    SessionCore(const SessionCore&) = delete;
    SessionCore& operator=(const SessionCore&) = delete;

    // Creates the file and the first buffers and starts the writer thread, which sweeps the
    // thread slots of the entry the session runs in.
    uint32_t open(SessionEntry& entry) {
        m_entry = &entry;
        const uint64_t bufferBytes = static_cast<uint64_t>(bufferKb) * 1024;
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        if (pages > 0 && pageSize > 0 &&
            bufferBytes * minimumBuffers >
                static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 4) {
            return kErrorNotEnoughMemory;
        }
        for (uint32_t i = 0; i < minimumBuffers; ++i) {
            if (!addBuffer()) {
                return kErrorNotEnoughMemory;
            }
        }
        TraceFileInfo info;
        info.perfFrequency = queryPerformanceFrequency();
        info.startTimeNs = preciseSystemTimeNs();
        info.startCounter = queryPerformanceCounter();
        startCounter = info.startCounter;
        const uint32_t status = m_file.create(logFileName, info);
        if (status != kSuccess) {
            return status;
        }
        m_fileBytes = kTraceFileHeaderSize;
        m_writer = std::thread([this] { writerLoop(); });
        return kSuccess;
    }

    uint32_t bufferBytes() const { return bufferKb * 1024; }

    // Hands a filled buffer (or none) to the writer and returns a free one, or null
    // when the pool is exhausted.
    TraceBuffer* exchange(TraceBuffer* filled) {
        if (filled == nullptr && !m_mayHaveFree.load(std::memory_order_relaxed)) {
            return nullptr;  // exhausted: losing an event takes no lock
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (filled != nullptr) {
            queueLocked(filled);
        }
        if (m_free.empty() && (m_buffers.size() >= maximumBuffers || !addBuffer())) {
            m_mayHaveFree.store(false, std::memory_order_relaxed);
            return nullptr;
        }
        TraceBuffer* buffer = m_free.back();
        m_free.pop_back();
        return buffer;
    }

    void queue(TraceBuffer* filled) {
        std::lock_guard<std::mutex> lock(m_mutex);
        queueLocked(filled);
    }

    void countLost(uint64_t n) { m_lost.fetch_add(n, std::memory_order_relaxed); }

    // Waits until every queued buffer is in the file; the first error the file gave.
    uint32_t drain() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idle.wait(lock, [this] { return m_queue.empty() && !m_writing; });
        return m_writeError;
    }

    // Writes what is queued, ends the writer and completes the file.
    uint32_t stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_work.notify_one();
        m_writer.join();
        const uint32_t status = m_file.finish(m_lost.load());
        return m_writeError != kSuccess ? m_writeError : status;
    }

    // The counters; lostInSlots is added to the events lost. The settings in the block
    // stay as the caller wrote them, so that a block used to stop one session can start
    // the next.
    void fill(TraceProperties& p, uint64_t lostInSlots = 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        p.numberOfBuffers = static_cast<uint32_t>(m_buffers.size());
        p.freeBuffers = static_cast<uint32_t>(m_free.size());
        p.eventsLost = saturated(m_lost.load() + lostInSlots);
        p.buffersWritten = saturated(m_buffersWritten);
        p.logBuffersLost = saturated(m_buffersLost);
    }

    const std::string loggerName;
    const std::string logFileName;
    const uint32_t logFileMode;
    uint32_t bufferKb = 0;
    uint32_t minimumBuffers = 0;
    uint32_t maximumBuffers = 0;
    uint64_t maximumFileBytes = 0;
    bool kernelLogger = false;
    uint64_t startCounter = 0;  // the performance counter when the file was created
    // The session takes part in the machine's OS activity (a kernel logger, or a session
    // that enabled a provider of its events); changed under the registry mutex.
    bool inActivity = false;
    // Changed under the registry mutex.
    std::map<Guid, ProviderEnable> enabled;
    uint32_t systemFlags[kSystemTraceFlagWords] = {};
    std::chrono::steady_clock::duration flushPeriod;

  private:
    bool addBuffer() { return addBuffer(std::make_unique<TraceBuffer>(bufferBytes())); }

    // Adds a buffer to the pool unless its memory is missing or the pool is full.
    bool addBuffer(std::unique_ptr<TraceBuffer> buffer) {
        if (buffer->data == nullptr || m_buffers.size() >= maximumBuffers) {
            return false;
        }
        m_free.push_back(buffer.get());
        m_mayHaveFree.store(true, std::memory_order_relaxed);
        m_buffers.push_back(std::move(buffer));
        return true;
    }

    void queueLocked(TraceBuffer* filled) {
        if (filled->used == 0) {
            m_free.push_back(filled);
            m_mayHaveFree.store(true, std::memory_order_relaxed);
            return;
        }
        m_queue.push_back(filled);
        m_work.notify_one();
    }

    void writerLoop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto nextFlush = std::chrono::steady_clock::now() + flushPeriod;
        for (;;) {
            m_work.wait_until(lock, nextFlush, [this] { return !m_queue.empty() || m_stopping; });
            if (!m_stopping && std::chrono::steady_clock::now() >= nextFlush) {
                // The buffers being filled are queued; they are written below.
                lock.unlock();
                sweepSlots(*m_entry, *this, false);
                lock.lock();
                nextFlush = std::chrono::steady_clock::now() + flushPeriod;
            }
            if (m_queue.empty()) {
                if (m_stopping) {
                    break;  // stopping, and everything is written
                }
                continue;
            }
            TraceBuffer* buffer = m_queue.front();
            m_queue.pop_front();
            m_writing = true;
            // The pool grows here, ahead of need, while free buffers run short.
            const bool grow = m_free.size() < kSpareBuffers && m_buffers.size() < maximumBuffers;
            lock.unlock();
            auto spare = grow ? std::make_unique<TraceBuffer>(bufferBytes()) : nullptr;
            uint32_t status = kSuccess;
            if (maximumFileBytes != 0 && m_fileBytes + buffer->used > maximumFileBytes) {
                status = kErrorDiskFull;  // the file has reached its size limit
            } else {
                status = m_file.writeRecords(buffer->data, buffer->used);
                m_fileBytes += buffer->used;
            }
            lock.lock();
            if (spare) {
                addBuffer(std::move(spare));
            }
            if (status == kSuccess) {
                ++m_buffersWritten;
            } else {
                if (m_writeError == kSuccess) {
                    m_writeError = status;
                }
                ++m_buffersLost;
                m_lost.fetch_add(buffer->events, std::memory_order_relaxed);
            }
            buffer->used = 0;
            buffer->events = 0;
            m_free.push_back(buffer);
            m_mayHaveFree.store(true, std::memory_order_relaxed);
            m_writing = false;
            if (m_queue.empty()) {
                m_idle.notify_all();
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_idle;
    std::vector<std::unique_ptr<TraceBuffer>> m_buffers;
    std::vector<TraceBuffer*> m_free;
    std::deque<TraceBuffer*> m_queue;
    bool m_writing = false;
    bool m_stopping = false;
    uint32_t m_writeError = kSuccess;
    uint64_t m_buffersWritten = 0;
    uint64_t m_buffersLost = 0;
    uint64_t m_fileBytes = 0;  // written by the writer thread only
    std::atomic<uint64_t> m_lost{0};
    std::atomic<bool> m_mayHaveFree{true};  // false once the pool ran dry, until a buffer is free
    TraceFileWriter m_file;
    SessionEntry* m_entry = nullptr;
    std::thread m_writer;
};

// One entry of the session table. Entries are never freed.
struct SessionEntry {
    std::atomic<uint64_t> generation{0};  // of the running session; 0 when none runs
    std::atomic<SessionCore*> core{nullptr};
    std::mutex slotsMutex;
    std::vector<ThreadSlot*> slots;
};

struct Registry {
    std::mutex mutex;
    SessionEntry sessions[kMaxSessions];
    std::vector<ProviderState*> providers;
    PublishedTargets kernel;
    uint64_t nextGeneration = 1;
    bool exitHandlerInstalled = false;
    // The process that installed the exit handler: the sessions are its own. A copy of it
    // made by fork has none of their threads and leaves their files to it.
    std::atomic<pid_t> exitHandlerProcess{0};
    // The machine's OS activity while sessions take part in it; made and ended under the
    // mutex.
    std::unique_ptr<KernelActivityRecorder> activity;
    uint32_t activitySessions = 0;
};

// Never destroyed: writers and the exit handler may use it while the process ends.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

// The calling thread's slots, one per table entry it has written to. At thread exit the
// buffers being filled go to their sessions' files. Writers reach the array through
// t_slotArray, a thread variable that costs no call to find.
__attribute__((tls_model("initial-exec"))) thread_local ThreadSlot** t_slotArray = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_exited = false;

struct ThreadSlots {
    ThreadSlot* slots[kMaxSessions] = {};

    ~ThreadSlots() {
        for (uint32_t i = 0; i < kMaxSessions; ++i) {
            ThreadSlot* slot = slots[i];
            if (slot == nullptr) {
                continue;
            }
            SessionEntry& entry = registry().sessions[i];
            std::lock_guard<std::mutex> guard(entry.slotsMutex);
            std::erase(entry.slots, slot);
            // A buffer or a loss still held belongs to the session running in the entry:
            // its stop has not swept this slot yet, and sweeps under slotsMutex.
            if (SessionCore* core = entry.core.load()) {
                if (slot->buffer != nullptr) {
                    core->queue(slot->buffer);
                }
                core->countLost(slot->lost.load());
            }
            delete slot;
        }
        t_slotArray = nullptr;
        t_exited = true;
    }
};

thread_local ThreadSlots t_slots;

ThreadSlot* newSlot(uint32_t index) {
    auto* slot = new ThreadSlot;
    SessionEntry& entry = registry().sessions[index];
    std::lock_guard<std::mutex> guard(entry.slotsMutex);
    entry.slots.push_back(slot);
    return slot;
}

// Runs f on every thread slot of the entry, each locked against its thread.
template <typename F>
void forEachSlot(SessionEntry& entry, F f) {
    std::lock_guard<std::mutex> guard(entry.slotsMutex);
    for (ThreadSlot* slot : entry.slots) {
        slot->lock.want();
    }
    SlotLock::heavyBarrier();
    for (ThreadSlot* slot : entry.slots) {
        slot->lock.waitIdle();
        f(*slot);
    }
    for (ThreadSlot* slot : entry.slots) {
        slot->lock.sweeperUnlock();
    }
}

// Hands every buffer that threads are filling for this session to its writer; at the
// stop (final) also the events the threads lost.
void sweepSlots(SessionEntry& entry, SessionCore& core, bool final) {
    forEachSlot(entry, [&](ThreadSlot& slot) {
        if (slot.buffer != nullptr) {
            core.queue(slot.buffer);
            slot.buffer = nullptr;
        }
        if (final) {
            core.countLost(slot.lost.load());
            slot.lost.store(0);
        }
    });
}

// The events the threads lost in this session so far.
uint64_t lostInSlots(SessionEntry& entry) {
    const uint64_t generation = entry.generation.load();
    uint64_t lost = 0;
    forEachSlot(entry, [&](ThreadSlot& slot) {
        if (slot.generation == generation) {
            lost += slot.lost.load(std::memory_order_relaxed);
        }
    });
    return lost;
}

TraceHandle makeHandle(uint32_t index, uint64_t generation) {
    return (generation << 8) | (index + 1);
}

// The running session of a handle, or of a name when the handle is 0; null when none.
SessionEntry* findSession(TraceHandle handle, const char* loggerName, uint32_t* indexOut = nullptr) {
    Registry& r = registry();
    if (handle != 0) {
        const uint64_t low = handle & 0xFF;
        if (low == 0 || low > kMaxSessions) {
            return nullptr;
        }
        const auto index = static_cast<uint32_t>(low - 1);
        SessionEntry& entry = r.sessions[index];
        if (entry.generation.load() != (handle >> 8) || entry.core.load() == nullptr) {
            return nullptr;
        }
        if (indexOut != nullptr) {
            *indexOut = index;
        }
        return &entry;
    }
    if (loggerName == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < kMaxSessions; ++i) {
        SessionCore* core = r.sessions[i].core.load();
        if (core != nullptr && core->loggerName == loggerName) {
            if (indexOut != nullptr) {
                *indexOut = i;
            }
            return &r.sessions[i];
        }
    }
    return nullptr;
}

SessionTarget targetOf(uint32_t index, const SessionEntry& entry) {
    SessionTarget t;
    t.index = index;
    t.generation = entry.generation.load();
    t.since = entry.core.load()->startCounter;
    return t;
}

void publishKernelTargets() {
    Registry& r = registry();
    std::vector<SessionTarget> targets;
    for (uint32_t i = 0; i < kMaxSessions; ++i) {
        SessionCore* core = r.sessions[i].core.load();
        if (core != nullptr && core->kernelLogger) {
            SessionTarget t = targetOf(i, r.sessions[i]);
            std::memcpy(t.systemFlags, core->systemFlags, sizeof(t.systemFlags));
            targets.push_back(t);
        }
    }
    r.kernel.publish(std::move(targets));
}

void publishTargetsOf(const Guid& guid) {
    for (ProviderState* provider : registry().providers) {
        if (provider->guid == guid) {
            publishProviderTargets(*provider);
        }
    }
}

// Takes a session out of the table: no writer stores into it any more, everything it
// holds goes to its file.
uint32_t stopSession(uint32_t index, TraceProperties* properties) {
    Registry& r = registry();
    SessionEntry& entry = r.sessions[index];
    SessionCore* core = entry.core.load();
    if (core->inActivity) {
        // The activity up to the stop, and a kernel logger's rundown, before writers lose
        // the session; the last session taking part ends the activity.
        r.activity->sessionStopping(index, entry.generation.load(), core->kernelLogger, queryPerformanceCounter());
        core->inActivity = false;
        if (--r.activitySessions == 0) {
            r.activity.reset();
        }
    }
    entry.generation.store(0, std::memory_order_release);
    for (const auto& [guid, enable] : core->enabled) {
        publishTargetsOf(guid);
    }
    if (core->kernelLogger) {
        publishKernelTargets();
    }
    sweepSlots(entry, *core, true);
    const uint32_t status = core->stop();
    if (properties != nullptr) {
        core->fill(*properties);
    }
    entry.core.store(nullptr);
    delete core;
    return status;
}

void stopAllSessions() {
    if (registry().exitHandlerProcess.load(std::memory_order_acquire) != ::getpid()) {
        return;
    }
    std::lock_guard<std::mutex> lock(registryMutex());
    for (uint32_t i = 0; i < kMaxSessions; ++i) {
        if (registry().sessions[i].core.load() != nullptr) {
            stopSession(i, nullptr);
        }
    }
}

// The session takes part in the machine's OS activity when the model describes one: the
// first session to take part starts it, timed from that session's start. Without a
// recorder (no thread could be had) the session runs with the events its writers give it.
void joinActivity(SessionCore& core) {
    const MachineModel* machine = activeMachineModel();
    Registry& r = registry();
    if (core.inActivity || machine == nullptr || !machine->osActivity().has_value()) {
        return;
    }
    if (!r.activity) {
        try {
            r.activity = std::make_unique<KernelActivityRecorder>(*machine->osActivity(), core.startCounter);
        } catch (const std::exception&) {
            return;
        }
    }
    core.inActivity = true;
    ++r.activitySessions;
}

// Whether the machine's OS activity writes events of the provider.
bool activityWrites(const Guid& provider) {
    const MachineModel* machine = activeMachineModel();
    if (machine == nullptr || !machine->osActivity().has_value()) {
        return false;
    }
    const OsActivityModel& activity = *machine->osActivity();
    if (provider == kKernelPowerProviderGuid && !activity.sleeps.empty()) {
        return true;
    }
    return std::any_of(activity.providerEvents.begin(), activity.providerEvents.end(),
                       [&](const ActivityProviderEvent& event) { return event.provider == provider; });
}

// The NUL-terminated text at offset inside the block, or false when it is not there.
bool textInBlock(const TraceProperties& p, uint32_t offset, std::string& out) {
    if (offset < sizeof(TraceProperties) || offset >= p.wnode.bufferSize) {
        return false;
    }
    const char* begin = reinterpret_cast<const char*>(&p) + offset;
    const void* end = std::memchr(begin, '\0', p.wnode.bufferSize - offset);
    if (end == nullptr) {
        return false;
    }
    out.assign(begin, static_cast<const char*>(end));
    return true;
}

}  // namespace

std::mutex& registryMutex() {
    return registry().mutex;
}
std::vector<ProviderState*>& providers() {
    return registry().providers;
}
PublishedTargets& kernelTargets() {
    return registry().kernel;
}

void publishProviderTargets(ProviderState& provider) {
    Registry& r = registry();
    std::vector<SessionTarget> targets;
    for (uint32_t i = 0; i < kMaxSessions; ++i) {
        SessionCore* core = r.sessions[i].core.load();
        if (core == nullptr || r.sessions[i].generation.load() == 0) {
            continue;
        }
        const auto it = core->enabled.find(provider.guid);
        if (it != core->enabled.end()) {
            SessionTarget t = targetOf(i, r.sessions[i]);
            t.level = it->second.level;
            t.matchAny = it->second.matchAny;
            t.matchAll = it->second.matchAll;
            targets.push_back(t);
        }
    }
    provider.targets.publish(std::move(targets));
    notifyProviderEnable(provider);
}

uint32_t storeEvent(const SessionTarget& target, EventRecord& image, const EventDataDescriptor* data,
                    uint32_t count) {
    if (t_slotArray == nullptr) {
        if (t_exited) {
            return kSuccess;  // written during the thread's end, after its slots went
        }
        t_slotArray = t_slots.slots;
    }
    ThreadSlot*& slot = t_slotArray[target.index];
    if (slot == nullptr) {
        slot = newSlot(target.index);
    }
    SessionEntry& entry = registry().sessions[target.index];
    slot->lock.ownerLock();
    if (entry.generation.load(std::memory_order_acquire) != target.generation) {
        slot->lock.ownerUnlock();
        return kSuccess;  // the session stopped since the target list was read
    }
    SessionCore* core = entry.core.load(std::memory_order_relaxed);
    if (slot->generation != target.generation) {
        // The slot served a session of this entry that has stopped and took everything.
        slot->generation = target.generation;
        slot->buffer = nullptr;
        slot->lost.store(0, std::memory_order_relaxed);
    }
    const uint32_t length = kEventRecordSize + image.userDataLength;
    TraceBuffer* buffer = slot->buffer;
    if (buffer == nullptr || buffer->capacity - buffer->used < length) {
        if (length > core->bufferBytes()) {
            // No buffer of the session can hold it: lost, and counted so.
            slot->lost.store(slot->lost.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            slot->lock.ownerUnlock();
            return kErrorMoreData;
        }
        buffer = core->exchange(buffer);
        slot->buffer = buffer;
        if (buffer == nullptr) {
            slot->lost.store(slot->lost.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            slot->lock.ownerUnlock();
            return kErrorNotEnoughMemory;
        }
    }
    uint8_t* at = buffer->data + buffer->used;
    image.bufferContext.loggerId = static_cast<uint16_t>(target.index);
    std::memcpy(at, &image, kEventRecordSize);
    at += kEventRecordSize;
    for (uint32_t i = 0; i < count; ++i) {
        std::memcpy(at, reinterpret_cast<const void*>(data[i].ptr), data[i].size);
        at += data[i].size;
    }
    buffer->used += length;
    ++buffer->events;
    slot->lock.ownerUnlock();
    return kSuccess;
}

}  // namespace trace_detail

using namespace trace_detail;

uint32_t startTrace(TraceHandle& handle, const char* loggerName, TraceProperties* properties) {
    if (properties == nullptr || loggerName == nullptr || loggerName[0] == '\0' ||
        std::strlen(loggerName) >= kMaxLoggerName || properties->wnode.bufferSize < sizeof(TraceProperties)) {
        return kErrorInvalidParameter;
    }
    std::string logFileName;
    if (!textInBlock(*properties, properties->logFileNameOffset, logFileName) || logFileName.empty()) {
        return kErrorInvalidParameter;
    }
    if (properties->wnode.clientContext > kClientContextPerformanceCounter) {
        return kErrorNotSupported;
    }
    std::lock_guard<std::mutex> lock(registryMutex());
    Registry& r = registry();
    if (findSession(0, loggerName) != nullptr) {
        return kErrorAlreadyExists;
    }
    uint32_t index = kMaxSessions;
    for (uint32_t i = 0; i < kMaxSessions; ++i) {
        if (r.sessions[i].core.load() == nullptr) {
            index = i;
            break;
        }
    }
    if (index == kMaxSessions) {
        return kErrorNoSystemResources;
    }
    auto core = std::make_unique<SessionCore>(loggerName, logFileName, *properties);
    const uint32_t status = core->open(r.sessions[index]);
    if (status != kSuccess) {
        return status;
    }
    // The logger name goes into its area of the block when there is room.
    const uint32_t nameOffset = properties->loggerNameOffset;
    const std::size_t nameSize = std::strlen(loggerName) + 1;
    if (nameOffset >= sizeof(TraceProperties) && nameOffset < properties->wnode.bufferSize &&
        nameSize <= properties->wnode.bufferSize - nameOffset) {
        std::memcpy(reinterpret_cast<char*>(properties) + nameOffset, loggerName, nameSize);
    }
    const uint64_t generation = r.nextGeneration++;
    SessionEntry& entry = r.sessions[index];
    entry.core.store(core.release());
    entry.generation.store(generation, std::memory_order_release);
    if (entry.core.load()->kernelLogger) {
        publishKernelTargets();
        SessionCore& started = *entry.core.load();
        joinActivity(started);
        if (started.inActivity) {
            r.activity->kernelLoggerStarted(index, generation, started.systemFlags[0] != 0);
        }
    }
    if (!r.exitHandlerInstalled) {
        registerHeavyBarrier();
        // Sessions still running when the process ends complete their files.
        r.exitHandlerProcess.store(::getpid(), std::memory_order_release);
        std::atexit(stopAllSessions);
        r.exitHandlerInstalled = true;
    }
    handle = makeHandle(index, generation);
    return kSuccess;
}

uint32_t controlTrace(TraceHandle handle, const char* loggerName, TraceProperties* properties,
                      uint32_t controlCode) {
    if (properties != nullptr && properties->wnode.bufferSize < sizeof(TraceProperties)) {
        return kErrorInvalidParameter;
    }
    std::lock_guard<std::mutex> lock(registryMutex());
    uint32_t index = 0;
    SessionEntry* entry = findSession(handle, loggerName, &index);
    if (entry == nullptr) {
        return kErrorWmiInstanceNotFound;
    }
    SessionCore* core = entry->core.load();
    switch (controlCode) {
        case kTraceControlQuery:
            if (properties != nullptr) {
                core->fill(*properties, lostInSlots(*entry));
            }
            return kSuccess;
        case kTraceControlStop:
            return stopSession(index, properties);
        case kTraceControlFlush:
            if (core->inActivity) {
                // The events of the machine's activity up to the flush are in the file too.
                registry().activity->sessionFlushing(queryPerformanceCounter());
            }
            sweepSlots(*entry, *core, false);
            return core->drain();
        default:
            return kErrorNotSupported;
    }
}

uint32_t enableTrace(TraceHandle handle, const Guid& provider, uint32_t controlCode, uint8_t level,
                     uint64_t matchAnyKeyword, uint64_t matchAllKeyword, uint32_t timeoutMs) {
    std::lock_guard<std::mutex> lock(registryMutex());
    SessionEntry* entry = handle != 0 ? findSession(handle, nullptr) : nullptr;
    if (entry == nullptr) {
        return kErrorInvalidHandle;
    }
    SessionCore* core = entry->core.load();
    switch (controlCode) {
        case kEventControlEnableProvider:
            core->enabled[provider] = ProviderEnable{level, matchAnyKeyword, matchAllKeyword};
            if (activityWrites(provider)) {
                joinActivity(*core);
            }
            publishTargetsOf(provider);
            return kSuccess;
        case kEventControlDisableProvider:
            if (core->enabled.erase(provider) != 0) {
                publishTargetsOf(provider);
            }
            return kSuccess;
        case kEventControlCaptureState:
            // Providers here keep no state to report; the request is accepted.
            return kSuccess;
        default:
            return kErrorInvalidParameter;
    }
}

namespace {

enum class FlagCopy { fromSession, toSession };

// Copies the system flag words of a running kernel-logger session to or from the caller.
uint32_t copySystemFlags(TraceHandle handle, uint32_t* callerFlags, uint32_t size, FlagCopy direction,
                         uint32_t* returnedSize) {
    std::lock_guard<std::mutex> lock(registryMutex());
    SessionEntry* entry = handle != 0 ? findSession(handle, nullptr) : nullptr;
    if (entry == nullptr) {
        return kErrorInvalidHandle;
    }
    SessionCore* core = entry->core.load();
    if (!core->kernelLogger || callerFlags == nullptr) {
        return kErrorInvalidParameter;
    }
    const uint32_t bytes = std::min<uint32_t>(size / 4, kSystemTraceFlagWords) * 4;
    if (direction == FlagCopy::fromSession) {
        std::memcpy(callerFlags, core->systemFlags, bytes);
    } else {
        std::memcpy(core->systemFlags, callerFlags, bytes);
        publishKernelTargets();
        if (core->inActivity) {
            registry().activity->flagsSet(static_cast<uint32_t>(entry - registry().sessions),
                                          entry->generation.load());
        }
    }
    if (returnedSize != nullptr) {
        *returnedSize = bytes;
    }
    return kSuccess;
}

}  // namespace

uint32_t querySystemTraceFlags(TraceHandle handle, uint32_t* flags, uint32_t size, uint32_t* returnedSize) {
    return copySystemFlags(handle, flags, size, FlagCopy::fromSession, returnedSize);
}

uint32_t setSystemTraceFlags(TraceHandle handle, const uint32_t* flags, uint32_t size) {
    // The words are only read in this direction.
    return copySystemFlags(handle, const_cast<uint32_t*>(flags), size, FlagCopy::toSession, nullptr);
}

}  // namespace pwr::os
