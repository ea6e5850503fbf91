/*
 * Turns process and thread ids into handles on demand, from two maps per kind: pending
 * descriptions and resolved handles. The static calls record starts and ends in the one
 * process-wide manager, and the getters move an id from the first map to the second. Processes and
 * threads share the same three templates, record, resolve and end, which differ only in the types
 * and in the parent given to an unknown id.
 */
#include "runtime/process_manager.h"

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

template <class Desc>
int ProcessManager::record(PendingMap<Desc>& pending, const Desc& description) {
    // emplace leaves an entry already there untouched and returns its position, so one lookup
    // serves both the first description and the check for a reused id.
    const auto [position, inserted] = pending.emplace(description.id, Pending<Desc>{description});
    if (!inserted && position->second.ended) {
        position->second = Pending<Desc>{description};  // the id was reused after that end
    }
    return 0;
}

template <class Handle, class Desc>
Handle* ProcessManager::resolve(HandleMap<Handle>& handles, PendingMap<Desc>& pending, int id,
                                int unknownParentId) {
    const auto resolved = handles.find(id);
    if (resolved != handles.end()) {
        return resolved->second;
    }
    Handle* handle = nullptr;
    const auto described = pending.find(id);
    if (described != pending.end()) {
        handle = new Handle(described->second.description);
        // The end is copied before the handle is registered, so a process that is already over
        // never reaches the registry looking alive.
        handle->m_endTime = described->second.endTime;
        pending.erase(described);
    } else {
        // This handle is kept like any other: a description that comes later stays pending and
        // does not rename it.
        handle = new Handle(Desc(id, 0, unknownParentId, kUnknownName));
    }
    UniqueIdRegistry::getInstance()->registerId(handle);
    handles.emplace(id, handle);
    return handle;
}

template <class Handle, class Desc>
int ProcessManager::end(HandleMap<Handle>& handles, PendingMap<Desc>& pending, int id, uint64_t timestamp) {
    // A pending description that has ended already takes no second end.
    const auto described = pending.find(id);
    // The pending description comes first because it is the newer run of the id. If 7 is resolved,
    // described again and then ended, the end goes to the new description and the handle of 7
    // keeps its own end time.
    if (described != pending.end() && !described->second.ended) {
        described->second.ended = true;
        described->second.endTime = timestamp;
        return 0;
    }
    const auto resolved = handles.find(id);
    if (resolved == handles.end()) {
        return 1;
    }
    resolved->second->m_endTime = timestamp;
    UniqueIdRegistry::getInstance()->announce(resolved->second);
    return 0;
}

int ProcessManager::create(const ProcessDescription& description) {
    return record(g_processManager.m_pendingProcesses, description);
}

int ProcessManager::create(const ThreadDescription& description) {
    return record(g_processManager.m_pendingThreads, description);
}

const Process* ProcessManager::getProcess(int pid) {
    return resolve(m_processes, m_pendingProcesses, pid, 0);
}

const Thread* ProcessManager::getThread(int tid) {
    // A thread never described is taken to be its own process: its process id is its id.
    return resolve(m_threads, m_pendingThreads, tid, tid);
}

int ProcessManager::addProcessEndTime(int pid, uint64_t timestamp) {
    return end(g_processManager.m_processes, g_processManager.m_pendingProcesses, pid, timestamp);
}

int ProcessManager::addThreadEndTime(int tid, uint64_t timestamp) {
    return end(g_processManager.m_threads, g_processManager.m_pendingThreads, tid, timestamp);
}

void ProcessManager::reset() {
    // Only the pointers are dropped here; the handles are not deleted by the maps.
    g_processManager.m_processes.clear();
    g_processManager.m_threads.clear();
    g_processManager.m_pendingProcesses.clear();
    g_processManager.m_pendingThreads.clear();
}

}  // namespace pwr
