/*
 * Runs threads on pthreads behind a handle, with the state both sides need in a reference-counted
 * ThreadShared. createThread passes a reference to threadStart, which publishes the exit code and
 * the end of the thread there for waitForThread, getThreadExitCode and closeThreadHandle. With a
 * machine model, affinity is only recorded in that shared state, where currentProcessor finds it
 * through t_self; otherwise it goes to the host's scheduler. Closing deletes the handle, so it
 * must be the last call that uses it.
 */
#include "os/thread.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "os/error.h"
#include "os/machine_model.h"

namespace pwr::os {

namespace {

// What the thread and its handle share; the thread keeps it alive until it ends.
struct ThreadShared {
    ThreadEntry entry = nullptr;
    void* argument = nullptr;
    // Manual-reset and initially unsignalled: once set it stays set, so several waits, and waits
    // begun after the end, all succeed.
    Event finished{true, false};
    std::atomic<uint32_t> exitCode{0};
    // Stored after exitCode, so a reader that sees true also sees the final code.
    std::atomic<bool> ended{false};
    // Affinity on the machine model's processors.
    std::mutex affinityLock;
    // A mask of 0 means the thread was never pinned. Guarded by affinityLock, since mask and group
    // must be read as a pair.
    GroupAffinity modelAffinity;
    // The lowest processor of modelAffinity, or -1 when not pinned; atomic so that
    // currentProcessor needs no lock.
    std::atomic<int32_t> modelProcessor{-1};
};

// Stays null in threads that createThread did not start, such as the main thread.
thread_local ThreadShared* t_self = nullptr;

void* threadStart(void* raw) {
    // Takes over the heap-allocated reference, which keeps the shared state alive until this
    // function returns, even if the handle is closed earlier.
    std::unique_ptr<std::shared_ptr<ThreadShared>> holder(static_cast<std::shared_ptr<ThreadShared>*>(raw));
    ThreadShared& shared = **holder;
    t_self = &shared;
    const uint32_t code = shared.entry(shared.argument);
    shared.exitCode.store(code, std::memory_order_release);
    shared.ended.store(true, std::memory_order_release);
    t_self = nullptr;
    // Signalled last, so that a thread woken by it finds ended true and can fetch the exit code at
    // once.
    shared.finished.set();
    return nullptr;
}

// The guard is needed because __builtin_ctzll is undefined for 0. Mask 0xC gives 2.
int lowestBit(uint64_t mask) {
    return mask == 0 ? -1 : __builtin_ctzll(mask);
}

}  // namespace

struct ThreadRecord {
    pthread_t thread{};
    std::shared_ptr<ThreadShared> shared;
};

ThreadHandle createThread(ThreadEntry entry, void* argument) {
    if (entry == nullptr) {
        setLastError(kErrorInvalidParameter);
        errno = EINVAL;
        return nullptr;
    }
    auto record = std::make_unique<ThreadRecord>();
    record->shared = std::make_shared<ThreadShared>();
    record->shared->entry = entry;
    record->shared->argument = argument;
    // The new thread owns this copy once pthread_create succeeds; on failure threadStart never
    // runs, so it is deleted here.
    auto* holder = new std::shared_ptr<ThreadShared>(record->shared);
    const int rc = ::pthread_create(&record->thread, nullptr, threadStart, holder);
    if (rc != 0) {
        delete holder;
        setLastError(rc == EAGAIN ? kErrorNotEnoughMemory : errorFromErrno(rc));
        // pthread_create returns its error instead of setting errno, so errno is filled in by
        // hand, after the other calls that might change it.
        errno = rc;
        return nullptr;
    }
    return record.release();
}

bool setThreadGroupAffinity(ThreadHandle thread, const GroupAffinity& affinity) {
    if (thread == nullptr) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    if (affinity.mask == 0) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    const uint64_t first = static_cast<uint64_t>(affinity.group) * kProcessorsPerGroup;
    if (const MachineModel* model = activeMachineModel()) {
        const uint64_t count = model->processorCount();
        // Every requested processor must exist. With 96 processors, bit 31 of group 1 is processor
        // 95 and passes; bit 32 would be 96 and is refused.
        for (uint32_t bit = 0; bit < kProcessorsPerGroup; ++bit) {
            if ((affinity.mask >> bit & 1) != 0 && first + bit >= count) {
                setLastError(kErrorInvalidParameter);
                return false;
            }
        }
        std::lock_guard<std::mutex> lock(thread->shared->affinityLock);
        thread->shared->modelAffinity = affinity;
        // Of several allowed processors the lowest counts as the current one: group 1 with mask
        // 0xC gives 64 + 2 = 66.
        thread->shared->modelProcessor.store(static_cast<int32_t>(first + lowestBit(affinity.mask)),
                                             std::memory_order_release);
        return true;
    }
    // The whole group must fit into cpu_set_t, or CPU_SET below would go past its end.
    if (first + kProcessorsPerGroup > CPU_SETSIZE) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (uint32_t bit = 0; bit < kProcessorsPerGroup; ++bit) {
        if ((affinity.mask >> bit & 1) != 0) {
            CPU_SET(first + bit, &set);
        }
    }
    const int rc = ::pthread_setaffinity_np(thread->thread, sizeof(set), &set);
    if (rc != 0) {
        setLastError(rc == ESRCH ? kErrorInvalidHandle : kErrorInvalidParameter);
        return false;
    }
    return true;
}

bool getThreadGroupAffinity(ThreadHandle thread, GroupAffinity& affinity) {
    if (thread == nullptr) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    if (const MachineModel* model = activeMachineModel()) {
        std::lock_guard<std::mutex> lock(thread->shared->affinityLock);
        if (thread->shared->modelAffinity.mask != 0) {
            affinity = thread->shared->modelAffinity;
            return true;
        }
        // Not pinned: every processor of group 0.
        const uint64_t count = model->processorCount();
        affinity.group = 0;
        // Shifting a 64-bit value by 64 is undefined, hence the separate case. Six processors give
        // 0x3F.
        affinity.mask = count >= kProcessorsPerGroup ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
        return true;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    const int rc = ::pthread_getaffinity_np(thread->thread, sizeof(set), &set);
    if (rc != 0) {
        setLastError(rc == ESRCH ? kErrorInvalidHandle : kErrorInvalidParameter);
        return false;
    }
    for (uint32_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            // The first CPU found fixes the group, and allowed CPUs of higher groups are not
            // reported. If CPU 70 is the lowest, the group is 1 and bits 0 to 63 stand for CPUs 64
            // to 127.
            affinity.group = static_cast<uint16_t>(cpu / kProcessorsPerGroup);
            affinity.mask = 0;
            const uint32_t base = affinity.group * kProcessorsPerGroup;
            for (uint32_t bit = 0; bit < kProcessorsPerGroup && base + bit < CPU_SETSIZE; ++bit) {
                if (CPU_ISSET(base + bit, &set)) {
                    affinity.mask |= uint64_t{1} << bit;
                }
            }
            return true;
        }
    }
    setLastError(kErrorInvalidParameter);
    return false;
}

uint32_t waitForThread(ThreadHandle thread, uint32_t timeoutMs) {
    if (thread == nullptr) {
        setLastError(kErrorInvalidHandle);
        return kWaitFailed;
    }
    return waitForSingle(thread->shared->finished, timeoutMs);
}

bool getThreadExitCode(ThreadHandle thread, uint32_t& exitCode) {
    if (thread == nullptr) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    if (!thread->shared->ended.load(std::memory_order_acquire)) {
        // Still running is not an error, so the last error is left alone.
        return false;
    }
    exitCode = thread->shared->exitCode.load(std::memory_order_acquire);
    return true;
}

bool closeThreadHandle(ThreadHandle thread) {
    if (thread == nullptr) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    // An ended thread can be joined with hardly a wait, as only its last steps may remain. Joining
    // a running one would block the caller, so it is detached and the system reclaims it when it
    // ends.
    if (thread->shared->ended.load(std::memory_order_acquire)) {
        ::pthread_join(thread->thread, nullptr);
    } else {
        ::pthread_detach(thread->thread);
    }
    delete thread;
    return true;
}

uint32_t currentProcessor() {
    if (activeMachineModel() != nullptr) {
        const int32_t pinned =
            t_self != nullptr ? t_self->modelProcessor.load(std::memory_order_acquire) : -1;
        return pinned < 0 ? 0 : static_cast<uint32_t>(pinned);
    }
    const int cpu = ::sched_getcpu();
    return cpu < 0 ? 0 : static_cast<uint32_t>(cpu);
}

}  // namespace pwr::os
