// The kernel events of the simulated machine's OS activity (os_activity.h), in time
// order: what a kernel-logger session records of the machine, and the events
// Microsoft-Windows-Kernel-Power writes when the machine sleeps and resumes.
//
// Times are performance-counter values: the model's times (microseconds after the start of
// the recording) count from the counter's value at the start. Every event comes from the
// model alone, so two recordings of the same length hold the same events.
// Taking an event allocates nothing: everything is prepared when the generator is made.
//
// Each kernel event belongs to a group that a bit of the kernel logger's eight system flag
// words enables (the kernel logger records the event only when that bit is set):
//
//   class     opcode                       event                          word  bit
//   Process   1, 2, 3                      start, end, running            0     0x00000001
//   Thread    1, 2, 3                      start, end, running            0     0x00000002
//   Image     10, 2, 3                     load, unload, loaded           0     0x00000004
//   Thread    36                           context switch                 0     0x00000010
//   PerfInfo  66, 68, 69                   DPC: threaded, ordinary, timer 0     0x00000020
//   PerfInfo  67                           interrupt service routine      0     0x00000040
//   PerfInfo  91                           inter-processor interrupt      2     0x00040000
//   PerfInfo  79                           clock interrupt                2     0x00400000
//   PerfInfo  81                           timer expiration               2     0x00020000
//   Power     57, 58, 51                   idle enter, idle exit,         4     0x00008000
//                                          frequency change
//
// So the words a kernel logger gets for kernel keyword 2 (word 2 0x8000, word 4 0x8000)
// enable the power class, those for keyword 4 (word 0 0x06020F7F, word 2 0x00468000, word 4
// 0x03028000) also PerfInfo, Thread, Process and Image; the words every kernel logger of a
// collection has (word 0 0x7) enable the Process, Thread and Image events but the context
// switch.
//
// User data (little-endian, 64-bit layout; offsets in bytes):
//   Power 57, 58        u32 idle state (0 is ACPI C1; for 58 the state left), u32 0
//   Power 51            u32 processor, u32 new MHz at 4, u32 previous MHz at 8, u32 0
//   PerfInfo 66, 68, 69 u64 start of the routine, u64 routine at 8
//   PerfInfo 67         u64 start of the routine, u64 routine at 8, u8 result at 16,
//                       u16 vector at 17, u8 0
//   PerfInfo 79         u64 interrupt time, u16 flags at 8, six bytes 0
//   PerfInfo 81         u64 expiration time, u64 timer 0 at 8, u64 deferred routine at 16
//   PerfInfo 91         none
//   Thread 36           u32 new thread id, u32 old thread id at 4, u8 new thread priority at
//                       8, u8 old thread priority at 9, u8 previous idle state at 10, then
//                       zeros to 24 bytes (thread id 0 is the idle thread)
//   Thread 1, 2, 3      u32 process id, u32 thread id at 4, stack fields 0, u64 start
//                       address at 48, u8 base priority at 68, zeros to 72 bytes
//   Process 1, 2, 3     u64 process key, u32 process id at 8, u32 parent id at 12, zeros to
//                       36, a 16-byte user-token head, the SID S-1-5-18 at 52 (its
//                       sub-authority count 1 at 53), the image name (8-bit, NUL-terminated)
//                       at 64, then the command line (UTF-16, NUL-terminated)
//   Image 10, 2, 3      u64 base, u64 size at 8, u32 process id at 16, zeros to 56, the file
//                       path (UTF-16, NUL-terminated) at 56
//   Kernel-Power 42     u32 target system state, u32 effective state at 4, u32 0, u32 0
//   Kernel-Power 37     none
//
// The model's provider events (os_activity.h) come as events of their providers, with the
// version, opcode, processor and data the model gives; occurrences inside a sleep (from its
// start to its resume) are skipped. Events of one time come in the order: processor cycles,
// one-off events, provider events in the model's order.
#pragma once
#include <cstdint>
#include <vector>

#include "os/guid.h"
#include "os/os_activity.h"

namespace pwr::os {

inline constexpr Guid kKernelPowerClassGuid = {
    0xe43445e0, 0x0903, 0x48c3, {0xb8, 0x78, 0xff, 0x0f, 0xcc, 0xeb, 0xdd, 0x04}};
inline constexpr Guid kPerfInfoClassGuid = {
    0xce1dbfb4, 0x137e, 0x4da6, {0x87, 0xb0, 0x3f, 0x59, 0xaa, 0x10, 0x2c, 0xbc}};
inline constexpr Guid kThreadClassGuid = {
    0x3d6fa8d1, 0xfe05, 0x11d0, {0x9d, 0xda, 0x00, 0xc0, 0x4f, 0xd7, 0xba, 0x7c}};
inline constexpr Guid kProcessClassGuid = {
    0x3d6fa8d0, 0xfe05, 0x11d0, {0x9d, 0xda, 0x00, 0xc0, 0x4f, 0xd7, 0xba, 0x7c}};
inline constexpr Guid kImageClassGuid = {
    0x2cb15d1d, 0x5fc1, 0x11d2, {0xab, 0xe1, 0x00, 0xa0, 0xc9, 0x11, 0xf5, 0x18}};
inline constexpr Guid kKernelPowerProviderGuid = {
    0x331c3b3a, 0x2005, 0x44c2, {0xac, 0x5e, 0x77, 0x22, 0x0c, 0x37, 0xd6, 0xb4}};
inline constexpr Guid kDxgKrnlProviderGuid = {
    0x802ec45a, 0x1e99, 0x4b83, {0x99, 0x20, 0x87, 0xc9, 0x82, 0x77, 0xba, 0x9d}};

// A group of kernel events: the system flag word and the bit that enable it.
struct KernelEventGroup {
    uint32_t word = 0;
    uint32_t mask = 0;
};
inline constexpr KernelEventGroup kProcessGroup{0, 0x00000001};
inline constexpr KernelEventGroup kThreadGroup{0, 0x00000002};
inline constexpr KernelEventGroup kImageGroup{0, 0x00000004};
inline constexpr KernelEventGroup kContextSwitchGroup{0, 0x00000010};
inline constexpr KernelEventGroup kDpcGroup{0, 0x00000020};
inline constexpr KernelEventGroup kInterruptGroup{0, 0x00000040};
inline constexpr KernelEventGroup kIpiGroup{2, 0x00040000};
inline constexpr KernelEventGroup kClockInterruptGroup{2, 0x00400000};
inline constexpr KernelEventGroup kTimerGroup{2, 0x00020000};
inline constexpr KernelEventGroup kPowerGroup{4, 0x00008000};

struct KernelEvent {
    uint64_t timestamp = 0;  // performance counter
    const Guid* source = nullptr;
    // An event of the Kernel-Power provider (by id), or a kernel event of a class (by
    // opcode, recorded when its group is enabled).
    bool providerEvent = false;
    uint16_t id = 0;
    uint8_t version = 0;
    uint8_t opcode = 0;
    uint16_t processor = 0;
    // A provider event's process id, when the model gives one (null: the writer's).
    const uint32_t* processId = nullptr;
    KernelEventGroup group;
    const uint8_t* data = nullptr;
    uint16_t length = 0;
};

class KernelEventGenerator {
  public:
    // startCounter: the performance counter at the start of the recording.
    KernelEventGenerator(const OsActivityModel& activity, uint64_t startCounter);
    KernelEventGenerator(const KernelEventGenerator&) = delete;
    KernelEventGenerator& operator=(const KernelEventGenerator&) = delete;

    // The next event at or before the counter value until; false when none is due by
    // then. The event's data stay valid until the next call.
    bool next(uint64_t until, KernelEvent& event);

    // The rundown at the counter value at: one event of opcode 3 for every process, thread
    // and image that lives then, in that order, each stamped at.
    void startRundown(uint64_t at);
    bool nextRundown(KernelEvent& event);

  private:
    struct CycleCursor {
        const ProcessorActivity* cpu = nullptr;
        uint64_t period = 0;  // ticks
        uint64_t busy = 0;
        uint64_t phase = 0;
        uint64_t cycle = 0;
        uint64_t start = 0;  // of the current cycle
        uint32_t step = 0;
        std::size_t sleep = 0;            // the first sleep that does not end before the cycle
        std::vector<uint8_t> priorities;  // of the cycle's threads
    };
    enum class TimelineKind : uint8_t {
        frequency,
        processStart,
        processEnd,
        threadStart,
        threadEnd,
        imageLoad,
        imageUnload,
        sleep,
        resume
    };
    struct TimelineEntry {
        uint64_t ticks = 0;
        TimelineKind kind = TimelineKind::frequency;
        uint32_t index = 0;   // of the process, thread, image or sleep; for frequency changes
        uint32_t change = 0;  // the processor entry and its change
    };
    struct ProviderCursor {
        uint32_t event = 0;  // in the model's provider events
        uint64_t ticks = 0;  // of the next occurrence
        std::size_t sleep = 0;
    };
    struct Due {
        uint64_t ticks = 0;
        uint32_t source = 0;  // a processor cursor, or the timeline after them
        bool operator>(const Due& other) const {
            return ticks != other.ticks ? ticks > other.ticks : source > other.source;
        }
    };

    void placeCycle(CycleCursor& cursor) const;
    uint64_t stepTicks(const CycleCursor& cursor) const;
    void cycleEvent(CycleCursor& cursor, KernelEvent& event);
    void advance(CycleCursor& cursor) const;
    void timelineEvent(const TimelineEntry& entry, KernelEvent& event);
    // Moves the cursor past the sleeps; false when no occurrence is left.
    bool placeProviderEvent(ProviderCursor& cursor) const;
    void providerEvent(const ProviderCursor& cursor, KernelEvent& event) const;
    void entityEvent(TimelineKind kind, uint32_t index, uint8_t opcode, KernelEvent& event) const;

    OsActivityModel m_activity;
    uint64_t m_start = 0;                                 // the counter at the start of the recording
    std::vector<std::pair<uint64_t, uint64_t>> m_sleeps;  // ticks: begin and end of each
    std::vector<CycleCursor> m_cycles;
    std::vector<TimelineEntry> m_timeline;
    std::size_t m_timelineNext = 0;
    std::vector<ProviderCursor> m_providerCursors;
    std::vector<Due> m_due;  // a heap, the earliest first
    std::vector<std::vector<uint8_t>> m_processData;
    std::vector<std::vector<uint8_t>> m_threadData;
    std::vector<std::vector<uint8_t>> m_imageData;
    alignas(8) uint8_t m_scratch[32] = {};
    uint64_t m_rundownAt = 0;
    uint32_t m_rundownStage = 3;  // 0 processes, 1 threads, 2 images, 3 done
    std::size_t m_rundownIndex = 0;
};

}  // namespace pwr::os
