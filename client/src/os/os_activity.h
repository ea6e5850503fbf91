// The OS activity of the simulated machine: what its kernel does while a kernel-logger
// session records it. The machine model's "osActivity" section describes it (fields and
// bounds in sim/README.md):
//
//   "osActivity": {
//     "processors": [
//       {"cpu": 0, "periodUs": 1000, "busyUs": 200, "phaseUs": 0, "idleState": 1, "mhz": 2800,
//        "frequencyChanges": [{"atUs": 5000, "mhz": 1600}],
//        "wakeCauses": [{"kind": "clock", "flags": 9, "expiredTimers": ["0xfffff80000101200"]},
//                       {"kind": "isr", "routine": "0xfffff80000101000", "vector": 33, "durationUs": 5},
//                       {"kind": "switch"}],
//        "threads": [1004]}],
//     "processes": [{"pid": 400, "parent": 4, "image": "app.exe", "commandLine": "app.exe -x"}],
//     "threads": [{"tid": 1004, "pid": 400, "startAddress": "0x7ff600001000", "startUs": 100}],
//     "images": [{"path": "\\SystemRoot\\system32\\drivers\\acpi.sys", "base": "0xfffff80000100000"}],
//     "sleeps": [{"atUs": 20000, "durationUs": 10000, "state": 4}],
//     "providerEvents": [{"provider": "Microsoft-Windows-DxgKrnl", "id": 175, "pid": 4, "cpu": 0, "atUs": 1000,
//                         "periodUs": 10000, "data": [{"hex": "00 00"}, {"u64": "0xffffc00000900000"}]}]
//   }
//
// Times are microseconds after the start of the recording session; the activity is the
// same in every recording of the same length (kernel_event_generator.h makes the events).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/guid.h"

namespace pwr::os {

// What wakes a processor at the start of one cycle.
enum class WakeCauseKind : uint8_t {
    ipi,            // an inter-processor interrupt
    dpc,            // a deferred procedure call
    timerDpc,       // the deferred procedure call of a timer
    threadedDpc,    // a threaded deferred procedure call
    isr,            // an interrupt service routine
    clock,          // the clock interrupt, with the timers that expired at it
    contextSwitch,  // no event of its own: the switch to the cycle's thread is the cause
};

struct WakeCause {
    WakeCauseKind kind = WakeCauseKind::clock;
    uint64_t routine = 0;                 // dpc kinds and isr
    uint64_t durationUs = 0;              // dpc kinds and isr: the routine's run, ending at its event
    uint16_t vector = 0;                  // isr
    uint8_t result = 1;                   // isr: non-zero when the routine handled the interrupt
    uint16_t clockFlags = 0;              // clock
    std::vector<uint64_t> expiredTimers;  // clock: the deferred routines of the timers
};

struct FrequencyChange {
    uint64_t atUs = 0;
    uint32_t mhz = 0;
};

// One processor's idle cycle: every periodUs (from phaseUs) it leaves idle state
// idleState, handles the cycle's wake cause, runs the cycle's thread for the rest of
// busyUs and enters the idle state again. Cycle k takes wakeCauses[k % n] and
// threads[k % m]. Cycles that would reach into a sleep are skipped.
struct ProcessorActivity {
    uint32_t cpu = 0;
    uint64_t periodUs = 0;
    uint64_t busyUs = 0;
    uint64_t phaseUs = 0;
    uint32_t idleState = 0;                         // the index the idle events carry: 0 is ACPI C1
    uint32_t mhz = 0;                               // the frequency before the first change
    std::vector<FrequencyChange> frequencyChanges;  // in time order
    std::vector<WakeCause> wakeCauses;
    std::vector<uint32_t> threads;  // ids of the model's threads
};

// A process, thread or image: it exists from its start (before the recording when not
// given) until its end (after the recording when not given).
struct ActivityLifetime {
    std::optional<uint64_t> startUs;
    std::optional<uint64_t> endUs;
};

struct ActivityProcess {
    uint32_t pid = 0;
    uint32_t parent = 0;
    std::string image;  // the image file name, 8-bit text
    std::u16string commandLine;
    ActivityLifetime life;
};

struct ActivityThread {
    uint32_t tid = 0;
    uint32_t pid = 0;
    uint64_t startAddress = 0;
    uint8_t priority = 8;
    ActivityLifetime life;
};

struct ActivityImage {
    std::u16string path;
    uint64_t base = 0;
    uint64_t size = 0;
    uint32_t pid = 0;  // 0: a driver of the kernel
    ActivityLifetime life;
};

// The machine sleeps at atUs and is back in S0 durationUs later.
struct ActivitySleep {
    uint64_t atUs = 0;
    uint64_t durationUs = 0;
    uint32_t state = 4;  // the system power state it enters: 2 S1 ... 4 S3, 5 S4
};

// An event a provider of the machine writes at atUs, and again every periodUs when that is
// not 0. Occurrences while the machine sleeps are not written. The user data are the
// model's fields, laid out in order. The event header names the process pid when the model
// gives one, else the writing process.
struct ActivityProviderEvent {
    Guid provider;
    std::optional<uint32_t> pid;
    uint16_t id = 0;
    uint8_t version = 0;
    uint8_t opcode = 0;
    uint16_t cpu = 0;
    uint64_t atUs = 0;
    uint64_t periodUs = 0;
    std::vector<uint8_t> data;
};

struct OsActivityModel {
    std::vector<ProcessorActivity> processors;
    std::vector<ActivityProcess> processes;
    std::vector<ActivityThread> threads;
    std::vector<ActivityImage> images;
    std::vector<ActivitySleep> sleeps;  // in time order, not overlapping
    std::vector<ActivityProviderEvent> providerEvents;
};

}  // namespace pwr::os
