// Launched programs: each runs in a process group of its own, so that it can be ended
// together with every process it started. A program's record is a waitable object,
// signalled once the program has ended.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "os/sync.h"

namespace pwr::os {

// The exit code of a program that still runs.
inline constexpr uint32_t kStillActive = 259;
// The answer of resumePrimaryThread when there is nothing to resume.
inline constexpr uint32_t kResumeFailed = 0xFFFFFFFF;

// One launched program; signalled (manual reset) once it has ended.
class Process : public Event {
  public:
    explicit Process(uint32_t processId) : Event(true, false), m_processId(processId) {}
    uint32_t processId() const { return m_processId; }
    // kStillActive until the program has ended.
    uint32_t exitCode() const { return m_exitCode.load(std::memory_order_acquire); }

  private:
    friend void noteProcessEnd(Process& process, uint32_t exitCode);
    const uint32_t m_processId;
    std::atomic<uint32_t> m_exitCode{kStillActive};
};

struct ProcessInformation {
    Process* process = nullptr;  // null when no program runs
    uint32_t processId = 0;
    uint32_t threadId = 0;
};

// Starts the program of the argument vector (the first argument is looked up in PATH) in
// a new process group, with the caller's environment and directory, every signal at its
// default disposition and none blocked. False, with errno and the last error set and the
// record zeroed, when it cannot be started.
bool createProcess(const std::vector<std::string>& arguments, ProcessInformation& out);

// The program starts running at once, so resuming its primary thread only confirms that
// there is one: its previous suspend count 0, or kResumeFailed without a program.
uint32_t resumePrimaryThread(const ProcessInformation& information);

// The program's exit code, kStillActive while it runs; an end by a signal gives 128 plus
// the signal's number. False (last error 6) without a program.
bool getExitCodeProcess(const Process* process, uint32_t& exitCode);

// Ends the program's whole process group and waits at most waitMs for the program to
// end. False (last error set) when the group cannot be signalled; an ended program whose
// group is gone counts as ended.
bool terminateProcessGroup(Process* process, uint32_t waitMs);

// Gives back the record; a program that still runs goes on alone. Zeroes the record.
void closeProcess(ProcessInformation& information);

}  // namespace pwr::os
