// Processes and threads as data handles. The trace reports far more processes and
// threads than any report names, so the registry works in two stages: a trace consumer
// records a cheap description as each one starts, and the handle is made only when a
// plug-in first asks for it. An id keeps the handle it was first resolved to.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "runtime/data_handle.h"

namespace pwr {

// What the trace tells about a process (id, start, parent process id, image name) or a
// thread (id, start, owning process id, name) when it starts.
struct ExecutionDescription {
    ExecutionDescription(int id, uint64_t startTime, int parentId, const std::string& name)
        : startTime(startTime), id(id), parentId(parentId), name(name) {}

    uint64_t startTime;
    int id;
    int parentId;
    std::string name;
};

struct ProcessDescription : ExecutionDescription {
    using ExecutionDescription::ExecutionDescription;
};

struct ThreadDescription : ExecutionDescription {
    using ExecutionDescription::ExecutionDescription;
};

class Process : public DataHandle {
  public:
    Process(const Process&) = default;
    Process& operator=(const Process&) = default;

    // The process of this id (see ProcessManager::getProcess).
    static const Process* get(int pid);

    int getPid() const { return m_pid; }
    uint64_t getStartTime() const { return m_startTime; }
    uint64_t getEndTime() const { return m_endTime; }  // 0 until the process ended
    int getParentPid() const { return m_parentPid; }
    const std::string& getPath() const { return getName(); }

  private:
    friend class ProcessManager;

    explicit Process(const ProcessDescription& description);

    int m_pid;
    uint64_t m_startTime;
    uint64_t m_endTime = 0;
    int m_parentPid;
};

class Thread : public DataHandle {
  public:
    Thread(const Thread&) = default;
    Thread& operator=(const Thread&) = default;

    // The thread of this id (see ProcessManager::getThread).
    static const Thread* get(int tid);

    int getTid() const { return m_tid; }
    uint64_t getStartTime() const { return m_startTime; }
    uint64_t getEndTime() const { return m_endTime; }  // 0 until the thread ended
    int getPid() const { return m_pid; }  // the thread id itself for a thread never described

  private:
    friend class ProcessManager;

    explicit Thread(const ThreadDescription& description);

    int m_tid;
    uint64_t m_startTime;
    uint64_t m_endTime = 0;
    int m_pid;
};

class ProcessManager {
  public:
    ProcessManager() = default;
    ProcessManager(const ProcessManager&) = default;
    ProcessManager(ProcessManager&&) = default;
    ProcessManager& operator=(const ProcessManager&) = default;
    ProcessManager& operator=(ProcessManager&&) = default;
    // Frees the manager's maps; the handles belong to the unique-id registry.
    ~ProcessManager() = default;

    // Record a description as pending under its id. While one is pending for the id (and
    // has not ended) the new one is dropped: the first description counts. A description
    // of an id whose pending one has ended replaces it (the id was reused). Return 0.
    static int create(const ProcessDescription& description);
    static int create(const ThreadDescription& description);

    // The handle of the id: the one resolved before, else one made from the pending
    // description (which is consumed) and registered, else one named "unknown" (start 0;
    // a process with parent 0, a thread whose process id is its own id). A handle once
    // resolved stays the id's handle, also after a new description of the id. Never null.
    const Process* getProcess(int pid);
    const Thread* getThread(int tid);

    // Records an end: a pending description that has not ended keeps it (a process that
    // ended before anyone asked still has its name when asked), else the id's handle takes
    // it, whatever the start, and is announced again. Return 0, or 1 when there is neither.
    static int addProcessEndTime(int pid, uint64_t timestamp);
    static int addThreadEndTime(int tid, uint64_t timestamp);

    // Forgets every description and handle of the process-wide manager; UniqueId::destroy
    // calls it when it deletes the handles.
    static void reset();

  private:
    // A description not yet resolved, with the end it may already have.
    template <class Desc>
    struct Pending {
        Desc description;
        bool ended = false;
        uint64_t endTime = 0;
    };
    template <class Handle>
    using HandleMap = std::map<int, Handle*>;
    template <class Desc>
    using PendingMap = std::map<int, Pending<Desc>>;

    template <class Desc>
    static int record(PendingMap<Desc>& pending, const Desc& description);
    template <class Handle, class Desc>
    static Handle* resolve(HandleMap<Handle>& handles, PendingMap<Desc>& pending, int id, int unknownParentId);
    template <class Handle, class Desc>
    static int end(HandleMap<Handle>& handles, PendingMap<Desc>& pending, int id, uint64_t timestamp);

    HandleMap<Process> m_processes;
    HandleMap<Thread> m_threads;
    PendingMap<ProcessDescription> m_pendingProcesses;
    PendingMap<ThreadDescription> m_pendingThreads;
};

}  // namespace pwr
