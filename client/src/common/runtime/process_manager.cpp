#include "runtime/process_manager.h"

#include <limits>

namespace pwr {

namespace {

// The process-wide manager; lives from library load to unload.
ProcessManager g_processManager;

const char* const kUnknownName = "unknown";

}  // namespace

Process::Process(const ProcessDescription& description)
    : DataHandle(Description(description.name, ""), DataHandleType::Process),
      m_pid(description.id),
      m_startTime(description.startTime),
      m_parentPid(description.parentId) {}

const Process* Process::get(int pid) {
    return g_processManager.getProcess(pid);
}

Thread::Thread(const ThreadDescription& description)
    : DataHandle(Description(description.name, ""), DataHandleType::Thread),
      m_tid(description.id),
      m_startTime(description.startTime),
      m_pid(description.parentId) {}

const Thread* Thread::get(int tid) {
    return g_processManager.getThread(tid);
}

template <class Handle, class Desc>
int ProcessManager::record(RecordMap<Handle, Desc>& records, const Desc& description) {
    records.emplace(std::make_pair(description.id, description.startTime),
                    Record<Handle, Desc>{description, 0, nullptr});
    return 0;
}

template <class Handle, class Desc>
Handle* ProcessManager::resolve(RecordMap<Handle, Desc>& records, int id, int unknownParentId) {
    // The newest record of the id: the last one before (id + 1, 0).
    auto next = records.upper_bound(std::make_pair(id, std::numeric_limits<uint64_t>::max()));
    auto found = records.end();
    if (next != records.begin() && std::prev(next)->first.first == id) {
        found = std::prev(next);
    } else {
        found = records
                    .emplace(std::make_pair(id, uint64_t{0}),
                             Record<Handle, Desc>{Desc(id, 0, unknownParentId, kUnknownName), 0, nullptr})
                    .first;
    }
    Record<Handle, Desc>& entry = found->second;
    if (entry.handle == nullptr) {
        entry.handle = new Handle(entry.description);
        entry.handle->m_endTime = entry.endTime;
        UniqueIdRegistry::getInstance()->registerId(entry.handle);
    }
    return entry.handle;
}

template <class Handle, class Desc>
int ProcessManager::end(RecordMap<Handle, Desc>& records, int id, uint64_t timestamp) {
    // The newest record of the id that started no later than the end.
    auto next = records.upper_bound(std::make_pair(id, timestamp));
    if (next == records.begin() || std::prev(next)->first.first != id) {
        return 1;
    }
    Record<Handle, Desc>& entry = std::prev(next)->second;
    entry.endTime = timestamp;
    if (entry.handle != nullptr) {
        entry.handle->m_endTime = timestamp;
        UniqueIdRegistry::getInstance()->announce(entry.handle);
    }
    return 0;
}

int ProcessManager::create(const ProcessDescription& description) {
    return record(g_processManager.m_processes, description);
}

int ProcessManager::create(const ThreadDescription& description) {
    return record(g_processManager.m_threads, description);
}

const Process* ProcessManager::getProcess(int pid) {
    return resolve(m_processes, pid, 0);
}

const Thread* ProcessManager::getThread(int tid) {
    return resolve(m_threads, tid, kUnknownPid);
}

int ProcessManager::addProcessEndTime(int pid, uint64_t timestamp) {
    return end(g_processManager.m_processes, pid, timestamp);
}

int ProcessManager::addThreadEndTime(int tid, uint64_t timestamp) {
    return end(g_processManager.m_threads, tid, timestamp);
}

void ProcessManager::reset() {
    g_processManager.m_processes.clear();
    g_processManager.m_threads.clear();
}

}  // namespace pwr
