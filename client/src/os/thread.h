// Threads with processor affinity, and the processor the caller runs on.
//
// Logical processors are numbered 0, 1, 2, ... and grouped by 64: processor i is number
// i % 64 of group i / 64. When a machine model is active, processors are the model's:
// affinity is recorded for the thread and currentProcessor() reports the processor the
// thread is pinned to (0 for a thread that is not pinned), so that per-processor
// CPUID answers follow the pinning. Otherwise affinity is the host's scheduler affinity.
#pragma once
#include <cstdint>

#include "os/sync.h"

namespace pwr::os {

inline constexpr uint32_t kProcessorsPerGroup = 64;

// A processor by group and number within the group (4 bytes).
struct ProcessorNumber {
    uint16_t group = 0;
    uint8_t number = 0;
    uint8_t reserved = 0;
};

// The processors of one group that a thread may run on.
struct GroupAffinity {
    uint64_t mask = 0;
    uint16_t group = 0;
};

using ThreadEntry = uint32_t (*)(void* argument);
struct ThreadRecord;
using ThreadHandle = ThreadRecord*;

// Starts a thread running entry(argument). Null (last error set, errno set to the
// system's error number) when the thread cannot be created.
ThreadHandle createThread(ThreadEntry entry, void* argument);

// Restricts the thread to the processors of the mask in the group. False with last
// error 87 for an empty mask or processors that do not exist or are not allowed.
bool setThreadGroupAffinity(ThreadHandle thread, const GroupAffinity& affinity);
// The thread's affinity within the group of its lowest allowed processor.
bool getThreadGroupAffinity(ThreadHandle thread, GroupAffinity& affinity);

// Waits for the thread to end: kWaitObject0, kWaitTimedOut or kWaitFailed.
uint32_t waitForThread(ThreadHandle thread, uint32_t timeoutMs);
// The value its entry returned; false while the thread still runs.
bool getThreadExitCode(ThreadHandle thread, uint32_t& exitCode);
// Releases the handle: reaps an ended thread, or lets a running one go on alone.
bool closeThreadHandle(ThreadHandle thread);

// The logical processor the calling thread runs on.
uint32_t currentProcessor();

}  // namespace pwr::os
