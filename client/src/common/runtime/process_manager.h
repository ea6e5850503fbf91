// Processes and threads as data handles. The trace reports far more processes and
// threads than any report names, so the registry works in two stages: a trace consumer
// records a cheap description as each one starts, and the handle is made only when a
// plug-in first asks for it. A process or thread is known by its id and start time, so
// a reused id names the newer one while the older keeps its own description and handle.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>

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

    // The newest process of this id (see ProcessManager::getProcess).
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

    // The newest thread of this id (see ProcessManager::getThread).
    static const Thread* get(int tid);

    int getTid() const { return m_tid; }
    uint64_t getStartTime() const { return m_startTime; }
    uint64_t getEndTime() const { return m_endTime; }  // 0 until the thread ended
    int getPid() const { return m_pid; }               // ProcessManager::kUnknownPid when not known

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
    // The owning process id of a thread that was never described.
    static constexpr int kUnknownPid = -1;

    ProcessManager() = default;
    ProcessManager(const ProcessManager&) = default;
    ProcessManager(ProcessManager&&) = default;
    ProcessManager& operator=(const ProcessManager&) = default;
    ProcessManager& operator=(ProcessManager&&) = default;
    // Frees the manager's maps; the handles belong to the unique-id registry.
    ~ProcessManager() = default;

    // Record a description under its id and start time; a second description of the same
    // id and start time is dropped. Return 0.
    static int create(const ProcessDescription& description);
    static int create(const ThreadDescription& description);

    // The handle of the newest process (thread) of the id, made from its description at
    // the first request and registered then. An id never described gives a handle named
    // "unknown" (start 0; a process with parent 0, a thread with process kUnknownPid).
    // Never null.
    const Process* getProcess(int pid);
    const Thread* getThread(int tid);

    // Records the end of the newest process (thread) of the id that started no later
    // than the timestamp: kept with its description, or set on its handle, which is then
    // announced again. 1 when no such process (thread) is known.
    static int addProcessEndTime(int pid, uint64_t timestamp);
    static int addThreadEndTime(int tid, uint64_t timestamp);

    // Forgets every description and handle of the process-wide manager; UniqueId::destroy
    // calls it when it deletes the handles.
    static void reset();

  private:
    // One process or thread: its description, its end time and, once requested, its handle.
    template <class Handle, class Desc>
    struct Record {
        Desc description;
        uint64_t endTime = 0;
        Handle* handle = nullptr;
    };
    // Keyed by (id, start time).
    template <class Handle, class Desc>
    using RecordMap = std::map<std::pair<int, uint64_t>, Record<Handle, Desc>>;

    template <class Handle, class Desc>
    static int record(RecordMap<Handle, Desc>& records, const Desc& description);
    template <class Handle, class Desc>
    static Handle* resolve(RecordMap<Handle, Desc>& records, int id, int unknownParentId);
    template <class Handle, class Desc>
    static int end(RecordMap<Handle, Desc>& records, int id, uint64_t timestamp);

    RecordMap<Process, ProcessDescription> m_processes;
    RecordMap<Thread, ThreadDescription> m_threads;
};

}  // namespace pwr
