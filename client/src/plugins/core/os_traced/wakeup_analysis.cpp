// The wakeup analysis model: decoding the kernel events, the wakeup causes, the activity
// statistics, the clock interrupts and the registration of processes, threads and images.
#include "plugins/core/os_traced/wakeup_analysis.h"

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "framework/system_metadata.h"
#include "framework/top_tree.h"
#include "plugins/core/os_traced/kernel_event.h"
#include "plugins/core/tracing/symbol_resolver.h"
#include "runtime/logging.h"
#include "runtime/process_manager.h"
#include "runtime/system_info.h"

using os_traced::EventClass;
using os_traced::KernelEvent;

namespace {

// Holds the one analysis, empty until instance() fills it. It returns a reference to the pointer
// itself so that instance() and discard() can replace what it owns.
std::unique_ptr<WakeupAnalysis>& analysisSlot() {
    static std::unique_ptr<WakeupAnalysis> analysis;
    return analysis;
}

// PerfInfo opcodes.
constexpr uint8_t kOpThreadedDpc = 66;
constexpr uint8_t kOpIsr = 67;
constexpr uint8_t kOpDpc = 68;
constexpr uint8_t kOpTimerDpc = 69;
constexpr uint8_t kOpClockInterrupt = 79;
constexpr uint8_t kOpTimerExpiration = 81;
constexpr uint8_t kOpIpi = 91;
// Thread, Process and Image opcodes.
constexpr uint8_t kOpStart = 1;
constexpr uint8_t kOpEnd = 2;
// Handled like a start or a load: it registers a thread, process or image that exists already.
constexpr uint8_t kOpRundown = 3;
constexpr uint8_t kOpContextSwitch = 36;
// Images load with this opcode instead of kOpStart, but they share kOpEnd for the unload.
constexpr uint8_t kOpImageLoad = 10;

std::string pointerText(uint64_t address) {
    char text[32];
    // 32 characters are enough: "0x", 16 digits and the NUL take 19. 255 gives "0xff".
    std::snprintf(text, sizeof(text), "0x%" PRIx64, address);
    return text;
}

}  // namespace

// The names stand in the order of the wakeup type values, so a new type needs its name at the same
// position. A type past the last gives "INVALID".
const char* wakeupTypeName(uint8_t type) {
    static const char* const kNames[] = {"UNKNOWN", "IPI", "DPC", "INT", "CLK", "RDY", "INVALID"};
    return type <= kWakeupInvalid ? kNames[type] : kNames[kWakeupInvalid];
}

WakeupAnalysis& WakeupAnalysis::instance() {
    std::unique_ptr<WakeupAnalysis>& slot = analysisSlot();
    if (!slot) {
        slot = std::make_unique<WakeupAnalysis>();
    }
    return *slot;
}

// Unlike instance(), this does not create the analysis, so asking has no effect on it.
bool WakeupAnalysis::exists() {
    return analysisSlot() != nullptr;
}

// References obtained from instance() end here; the next instance() call starts with an empty
// analysis.
void WakeupAnalysis::discard() {
    analysisSlot().reset();
}

// Accepts 0 up to one below the thread count: with 8 threads, 7 passes and 8 does not.
// processEvent sets the count on its first call, and until then every processor is refused.
bool WakeupAnalysis::knownProcessor(int cpu) {
    if (cpu >= 0 && static_cast<uint32_t>(cpu) < m_threadCount) {
        return true;
    }
    // insert reports true only for a processor not yet in the set, which limits the message to one
    // for each.
    if (m_warnedProcessors.insert(cpu).second) {
        // Said at the default verbosity, once a processor: its wakeups are missing from the tables.
        PW_ERROR("WARNING: OS wakeup analysis ignores the events of processor %d, which the topology does not "
                 "list.\n",
                 cpu);
    }
    return false;
}

// Looks an address up once, as process 0, and keeps the name. Loading or unloading an image clears
// these names, so the returned reference must not be kept across such an event.
const std::string& WakeupAnalysis::routineName(uint64_t address) {
    auto found = m_routineNames.find(address);
    if (found == m_routineNames.end()) {
        found = m_routineNames.emplace(address, SymbolResolver::instance().resolve(0, address)).first;
    }
    return found->second;
}

// Builds a text such as "name(42)" from the thread's process once and reuses it for later switches
// to that thread.
const std::string& WakeupAnalysis::switchDetail(uint32_t thread) {
    auto found = m_switchDetails.find(thread);
    if (found == m_switchDetails.end()) {
        const int pid = processOf(static_cast<int>(thread));
        found = m_switchDetails.emplace(thread, processName(pid) + "(" + std::to_string(pid) + ")").first;
    }
    return found->second;
}

int WakeupAnalysis::processOf(int thread) const {
    return pwr::Thread::get(thread)->getPid();
}

std::string WakeupAnalysis::processName(int pid) const {
    return pwr::Process::get(pid)->getName();
}

// Decodes one event, updates the statistics and returns the cause if it explains a pending wakeup.
// A null result also covers events that were fully handled but are no cause. The returned record
// is m_cause, which the next call overwrites.
WakeupCause* WakeupAnalysis::processEvent(const KernelEvent& event, const pwr::SystemMetadata& system,
                                          uint64_t pendingWakeupTsc) {
    // Must come before the knownProcessor calls below, which compare against this count.
    if (m_threadCount == 0) {
        m_threadCount = static_cast<uint32_t>(system.getCPUTopology().getNumThreads());
    }
    // One record, reused for every event: its detail keeps its storage.
    WakeupCause* const cause = &m_cause;
    cause->clear();
    cause->cpu = event.processor();
    cause->pendingWakeupTsc = pendingWakeupTsc;
    cause->timestamp = event.timestamp();
    const uint8_t opcode = event.opcode();
    const int cpu = cause->cpu;
    const EventClass eventClass = event.eventClass();
    // Tells noteEventTime whether the event is a rundown, which reports what exists already
    // instead of something that happens at that moment.
    noteEventTime((eventClass == EventClass::thread || eventClass == EventClass::process ||
                   eventClass == EventClass::image) &&
                      opcode == kOpRundown,
                  cause->timestamp);
    switch (eventClass) {
        case EventClass::perfInfo:
            switch (opcode) {
                case kOpIpi:
                    cause->type = kWakeupIpi;
                    // The texts are built once per processor: the first IPI on processor 3 grows
                    // the list to 4 entries and stores "Thread_3".
                    if (static_cast<std::size_t>(cpu) >= m_ipiDetails.size()) {
                        m_ipiDetails.resize(static_cast<std::size_t>(cpu) + 1);
                    }
                    if (m_ipiDetails[static_cast<std::size_t>(cpu)].empty()) {
                        m_ipiDetails[static_cast<std::size_t>(cpu)] = "Thread_" + std::to_string(cpu);
                    }
                    cause->detail = m_ipiDetails[static_cast<std::size_t>(cpu)];
                    break;
                case kOpThreadedDpc:
                case kOpDpc:
                case kOpTimerDpc:
                case kOpIsr:
                    // An ISR event needs 19 bytes: start time at 0, routine at 8, result at 16 and
                    // two bytes of vector at 17. A DPC event has only the first two, so 16 bytes
                    // are enough.
                    if (!event.hasUser(0, opcode == kOpIsr ? 19 : 16)) {
                        m_skipped.count();
                        PW_WARNING("WARNING: OS wakeup analysis skips a %s event of %zu bytes of user data.\n",
                                   opcode == kOpIsr ? "ISR" : "DPC", event.userLength());
                        return nullptr;
                    }
                    cause->type = opcode == kOpIsr ? kWakeupInt : kWakeupDpc;
                    cause->startTime = event.user<uint64_t>(0);
                    cause->routine = event.user<uint64_t>(8);
                    // The routine's name is the key under which recordActivity collects the
                    // statistics.
                    cause->detail = routineName(cause->routine);
                    if (opcode == kOpIsr) {
                        cause->isrResult = event.user<uint8_t>(16);
                        cause->vector = event.user<uint16_t>(17);
                    }
                    break;
                case kOpClockInterrupt: {
                    // 8 bytes of start time and 2 of flags.
                    if (!event.hasUser(0, 10)) {
                        m_skipped.count();
                        PW_WARNING("WARNING: OS wakeup analysis skips a clock interrupt of %zu bytes of user data.\n",
                                   event.userLength());
                        return nullptr;
                    }
                    cause->type = kWakeupClk;
                    cause->startTime = event.user<uint64_t>(0);
                    cause->clockFlags = event.user<uint16_t>(8);
                    // Bit 0 gives CLK_OWNER and bit 3 TMR_PENDING: flags 0x9 give
                    // "CLK_OWNER/TMR_PENDING", 0x8 gives "TMR_PENDING".
                    if ((cause->clockFlags & 0x1) != 0) {
                        cause->detail = "CLK_OWNER";
                    }
                    if ((cause->clockFlags & 0x8) != 0) {
                        cause->detail += cause->detail.empty() ? "TMR_PENDING" : "/TMR_PENDING";
                    }
                    if (knownProcessor(cpu)) {
                        // Counts the processor's previous clock interrupt. It must run before the
                        // next two lines, since it reads the pending flag and the time that they
                        // overwrite.
                        flushClockInterrupt(cpu);
                        m_timerPending[cpu] = (cause->clockFlags & 0x8) != 0;
                        m_clockInterruptTsc[cpu] = cause->timestamp;
                    }
                    break;
                }
                case kOpTimerExpiration: {
                    // Only the routine is read, from bytes 16 to 23; what lies before it is not
                    // used.
                    if (!event.hasUser(16, 8)) {
                        m_skipped.count();
                        PW_WARNING(
                            "WARNING: OS wakeup analysis skips a timer expiration of %zu bytes of user data.\n",
                            event.userLength());
                        return nullptr;
                    }
                    const uint64_t routine = event.user<uint64_t>(16);
                    if (knownProcessor(cpu)) {
                        static const std::string kNoRoutine = "(None)";
                        // The timer is noted for the processor's current clock interrupt and
                        // counted when flushClockInterrupt runs. A zero address is listed as
                        // "(None)" instead of being resolved.
                        m_expiredTimers[cpu].add(routine == 0 ? kNoRoutine : routineName(routine));
                    }
                    break;
                }
                default:
                    break;
            }
            break;
        case EventClass::thread:
            if (opcode == kOpContextSwitch) {
                // Two thread ids of 4 bytes and the priority byte at 8. decodeContextSwitch reads
                // them without a test of its own.
                if (!event.hasUser(0, 9)) {
                    m_skipped.count();
                    PW_WARNING("WARNING: OS wakeup analysis skips a context switch of %zu bytes of user data.\n",
                               event.userLength());
                    return nullptr;
                }
                decodeContextSwitch(event, system, *cause);
            } else if (opcode == kOpStart || opcode == kOpRundown) {
                registerThread(event);
            } else if (opcode == kOpEnd && event.hasUser(4, 4)) {
                // In a thread event the thread id stands at 4, after the process id.
                pwr::ProcessManager::addThreadEndTime(static_cast<int>(event.user<uint32_t>(4)), cause->timestamp);
            }
            break;
        case EventClass::process:
            if (opcode == kOpStart || opcode == kOpRundown) {
                registerProcess(event);
            } else if (opcode == kOpEnd && event.hasUser(8, 4)) {
                // In a process event the process id stands at 8.
                pwr::ProcessManager::addProcessEndTime(static_cast<int>(event.user<uint32_t>(8)), cause->timestamp);
            }
            break;
        case EventClass::image:
            if (opcode == kOpImageLoad || opcode == kOpRundown) {
                registerImage(event);
            } else if (opcode == kOpEnd && event.hasUser(16, 4)) {
                // The module is found by process id and base address, the same pair under which
                // registerImage stored it.
                SymbolResolver::instance().removeModule(static_cast<int>(event.user<uint32_t>(16)),
                                                        event.user<uint64_t>(0));
                // A cached name may belong to the module just removed, and its addresses may be
                // given to another one.
                m_routineNames.clear();
            }
            break;
        case EventClass::power:
            // Does nothing until the timelines are set up with a slot for this processor.
            if (opcode == os_traced::kOpFrequency && event.hasUser(4, 4) && !m_frequencyTimelines.empty() &&
                static_cast<std::size_t>(cpu) < m_frequencyTimelines.size()) {
                // The value holds from this time on; a second event with the same timestamp
                // replaces the first.
                m_frequencyTimelines[static_cast<std::size_t>(cpu)][cause->timestamp] =
                    static_cast<int>(event.user<uint32_t>(4));
            }
            break;
        case EventClass::other:
            break;
    }
    if (cause->type >= kWakeupIpi && cause->type <= kWakeupRdy) {
        // An interrupt whose routine returned 0 was not handled by it. The other types always
        // count as handled.
        const bool handled = cause->type != kWakeupInt || cause->isrResult != 0;
        // DPCs and interrupts last from their start time to the event. The others are passed with
        // equal start and end, as they have no duration here.
        const bool routine = cause->type == kWakeupDpc || cause->type == kWakeupInt;
        recordActivity(cpu, cause->type, cause->detail, handled, routine ? cause->startTime : cause->timestamp,
                       cause->timestamp);
    }
    // The statistics above are updated either way; the cause is handed out only while a wakeup is
    // pending.
    return pendingWakeupTsc != 0 && cause->type != kWakeupInvalid ? cause : nullptr;
}

// True for events whose effect lasts beyond their moment: the lives of threads, processes and
// images, and frequency changes. Context switches, interrupts and DPCs give false.
bool WakeupAnalysis::statesWhatHolds(const KernelEvent& event) {
    const uint8_t opcode = event.opcode();
    switch (event.eventClass()) {
        case EventClass::thread:
            return opcode == kOpStart || opcode == kOpEnd || opcode == kOpRundown;
        case EventClass::process:
            return opcode == kOpStart || opcode == kOpEnd || opcode == kOpRundown;
        case EventClass::image:
            return opcode == kOpImageLoad || opcode == kOpEnd || opcode == kOpRundown;
        case EventClass::power:
            return opcode == os_traced::kOpFrequency;
        default:
            return false;
    }
}

// Expects at least 9 bytes of user data. The cause is filled in first, so a switch on an unknown
// processor still names a cause, but no run time is accounted for it.
void WakeupAnalysis::decodeContextSwitch(const KernelEvent& event, const pwr::SystemMetadata& system,
                                         WakeupCause& cause) {
    cause.type = kWakeupRdy;
    cause.newThreadId = event.user<uint32_t>(0);
    cause.oldThreadId = event.user<uint32_t>(4);
    cause.priority = event.user<uint8_t>(8);
    cause.detail = switchDetail(cause.newThreadId);
    if (!knownProcessor(cause.cpu)) {
        return;
    }
    const uint64_t t = cause.timestamp;
    // Thread 0 is the idle thread and is left out on both sides. The old thread is closed before
    // the new one opens, both at time t, so their times neither overlap nor leave a gap.
    if (cause.oldThreadId != 0) {
        accountSwitch(cause.cpu, static_cast<int>(cause.oldThreadId), t, true, system);
        switchOut(t, static_cast<int>(cause.oldThreadId));
    }
    if (cause.newThreadId != 0) {
        accountSwitch(cause.cpu, static_cast<int>(cause.newThreadId), t, false, system);
        switchIn(t, cause.cpu, static_cast<int>(cause.newThreadId), static_cast<int>(cause.oldThreadId));
    }
}

// Adds one event to the statistics of its type and detail. The count goes by the end time, the
// ticks by the part inside the window, so a routine that starts in the window and ends after it
// adds ticks but no event.
void WakeupAnalysis::recordActivity(int cpu, uint8_t type, const std::string& detail, bool handled, uint64_t start,
                                    uint64_t end) {
    // An event counts in the window that holds it; a routine's time by its part in the window.
    // A routine that claims to start after its event took no time.
    const bool counted = m_window.holdsEntry(end);
    const uint64_t ticks = m_window.clip(start, end);
    // Tested before the lookup below, which would create an empty entry for the detail.
    if (!counted && ticks == 0) {
        return;
    }
    ActivityStats& stats = m_activityStats[type][detail];
    if (counted) {
        ++stats.events;
        if (handled) {
            ++stats.handled;
        }
    }
    stats.cpuTicks += ticks;
    // Ticks are split by frequency only when the frequency data are complete; otherwise only the
    // total grows.
    if (ticks != 0 && m_frequencyDataComplete) {
        // Charged at once: nothing waits in the pending list.
        forEachFrequencyShare(cpu, start, end, [&stats](int mhz, uint64_t t) { stats.frequencyTicks[mhz] += t; });
    }
}

// Level 0 adds to the plain event count, and levels 1 to 4 add to the wakeups from that level.
// Other levels and types past kWakeupRdy are ignored.
void WakeupAnalysis::countWakeup(uint16_t cpu, uint8_t type, int level, const std::string& detail) {
    if (type > kWakeupRdy || level < 0 || level > 4) {
        return;
    }
    ActivityStats& stats = m_activityStats[type][detail];
    if (level == 0) {
        ++stats.events;
    } else {
        ++stats.wakeupsByLevel[level];
    }
    // The levels wait until flushClockInterrupt assigns them to the interrupt's timers. For a new
    // interrupt this must be called after processEvent, which flushes the one before; otherwise
    // the level would count for the older interrupt.
    if (type == kWakeupClk && level != 0) {
        m_clockWakeupLevels[cpu].push_back(level);
    }
}

// Counts a processor's last clock interrupt once its timers and wakeups are known, which is when
// the next interrupt arrives or at the end. In both tables index 0 counts the interrupts
// themselves and index 1 to 4 the wakeups by level. Returns -1 if nothing was counted.
int WakeupAnalysis::flushClockInterrupt(int cpu) {
    ExpiredTimers& expired = m_expiredTimers[cpu];
    const auto at = m_clockInterruptTsc.find(cpu);
    if (at != m_clockInterruptTsc.end() && !m_window.holdsEntry(at->second)) {
        // The interrupt lies outside the window: nothing of it counts.
        m_clockWakeupLevels[cpu].clear();
        expired.count = 0;
        return -1;
    }
    // The key is the number of expired timers. Without one it is -1 if a timer was pending and 0
    // if none was.
    int key = static_cast<int>(expired.count);
    if (expired.count == 0) {
        const auto pending = m_timerPending.find(cpu);
        // No entry means that no clock interrupt was seen on this processor, so there is nothing
        // to count.
        if (pending == m_timerPending.end()) {
            return -1;
        }
        key = pending->second ? -1 : 0;
    }
    std::vector<int>& levels = m_clockWakeupLevels[cpu];
    // With 2 expired timers and the levels 1 and 3, key 2 goes up by one under 0, 1 and 3, and so
    // does each of the two routines in the loop below.
    ++m_clockInterruptCounts[0][key];
    for (const int level : levels) {
        ++m_clockInterruptCounts[level][key];
    }
    // Runs to count and not to the size of the container, since emptying the list resets only
    // count.
    for (std::size_t i = 0; i < expired.count; ++i) {
        const std::string& routine = expired.routines[i];
        ++m_expiredTimerCounts[0][routine];
        for (const int level : levels) {
            ++m_expiredTimerCounts[level][routine];
        }
    }
    // Levels and timers are reset together, so the next interrupt starts from nothing.
    levels.clear();
    expired.count = 0;
    return 0;
}

// Needed at the end, because an interrupt is otherwise counted when the next one arrives. Call it
// once: the pending flags stay set, so a second call would count the last interrupts again.
int WakeupAnalysis::flushAllClockInterrupts() {
    // flushClockInterrupt makes an entry here for each processor it runs on, so processors whose
    // timers never expired are covered too.
    for (auto& [cpu, routines] : m_expiredTimers) {
        flushClockInterrupt(cpu);
    }
    return 0;
}

// Reads the process id at 0, the thread id at 4 and the start address at 48, which takes 56 bytes.
// Start and rundown events both come here.
void WakeupAnalysis::registerThread(const KernelEvent& event) {
    if (!event.hasUser(48, 8)) {
        m_skipped.count();
        PW_WARNING("WARNING: OS wakeup analysis skips a thread event of %zu bytes of user data.\n", event.userLength());
        return;
    }
    const int pid = static_cast<int>(event.user<uint32_t>(0));
    const int tid = static_cast<int>(event.user<uint32_t>(4));
    const uint64_t address = event.user<uint64_t>(48);
    // The name is needed only for the log, so the lookup is left out when debug output is off.
    if (pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG)) {
        const std::string name = SymbolResolver::instance().resolve(pid, address);
        PW_DEBUG("DEBUG: thread(%d) started with pid=%d, addr=%s%s\n", tid, pid, pointerText(address).c_str(),
                 name.empty() ? "" : ("(" + name + ")").c_str());
    }
    // The start address, as text, serves as the thread's name.
    pwr::ProcessManager::create(pwr::ThreadDescription(tid, event.timestamp(), pid, pointerText(address)));
    const auto known = m_threadStartAddresses.find(tid);
    // A known id with a different start address means that the id was reused. Thread 0 is left
    // out, as the idle threads share that id.
    if (known != m_threadStartAddresses.end() && known->second != address && tid != 0) {
        PW_WARNING(
            "WARNING: Thread(%s) has reused id(%d) and old symbol information for this thread (%s) overwritten by "
            "(%s).\n",
            pwr::Thread::get(tid)->getName().c_str(), tid, pointerText(known->second).c_str(),
            pointerText(address).c_str());
    }
    // The latest address wins and is what the next event for this id is compared with.
    m_threadStartAddresses[tid] = address;
}

// Takes the ids from fixed offsets and the image name from an offset that depends on the event.
// Reading byte 53 needs 54 bytes; the name's offset is tested on its own.
void WakeupAnalysis::registerProcess(const KernelEvent& event) {
    if (!event.hasUser(53, 1)) {
        m_skipped.count();
        PW_WARNING("WARNING: OS wakeup analysis skips a process event of %zu bytes of user data.\n",
                   event.userLength());
        return;
    }
    const int pid = static_cast<int>(event.user<uint32_t>(8));
    const int parent = static_cast<int>(event.user<uint32_t>(12));
    // The name starts 4 bytes later for each unit of byte 53: a value of 5 gives 60 + 4 * 5 = 80.
    const std::size_t nameOffset = 60 + 4 * static_cast<std::size_t>(event.user<uint8_t>(53));
    const std::size_t length = event.userLength();
    if (nameOffset >= length) {
        m_skipped.count();
        PW_WARNING("WARNING: OS wakeup analysis skips a process event whose image name lies past its %zu bytes of "
                   "user data.\n",
                   length);
        return;
    }
    const auto* data = reinterpret_cast<const char*>(event.userData());
    std::size_t end = nameOffset;
    // Stops at the NUL or at the end of the data, so a name without a NUL is kept up to there.
    while (end < length && data[end] != '\0') {
        ++end;
    }
    const std::string image(data + nameOffset, end - nameOffset);
    if (pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG)) {
        std::string command;
        // The command line follows the name's NUL as 16-bit units, low byte first: 0x41 0x00 is
        // "A". Units from 0x80 up become "?". The bound leaves out a single byte at the end.
        for (std::size_t i = end + 1; i + 1 < length; i += 2) {
            const auto unit = static_cast<char16_t>((data[i] & 0xFF) | ((data[i + 1] & 0xFF) << 8));
            if (unit == 0) {
                break;
            }
            command += unit < 0x80 ? static_cast<char>(unit) : '?';
        }
        PW_DEBUG("DEBUG: process(%d) started (image:%s) (command:%s)\n", pid, image.c_str(), command.c_str());
    }
    pwr::ProcessManager::create(pwr::ProcessDescription(pid, event.timestamp(), parent, image));
}

// Stores the module under its process and base address, which lets SymbolResolver name the
// addresses in it. The first 56 bytes are fixed, and the path follows them.
void WakeupAnalysis::registerImage(const KernelEvent& event) {
    if (!event.hasUser(0, 56)) {
        m_skipped.count();
        PW_WARNING("WARNING: OS wakeup analysis skips an image event of %zu bytes of user data.\n", event.userLength());
        return;
    }
    const uint64_t base = event.user<uint64_t>(0);
    const uint64_t size = event.user<uint64_t>(8);
    const int pid = static_cast<int>(event.user<uint32_t>(16));
    std::wstring wide;
    // Each unit is tested before it is read, so a path without a closing zero ends with the data,
    // and an event of exactly 56 bytes gives an empty path.
    for (std::size_t offset = 56; event.hasUser(offset, 2); offset += 2) {
        const auto unit = event.user<uint16_t>(offset);
        if (unit == 0) {
            break;
        }
        wide += static_cast<wchar_t>(unit);
    }
    // Creates the entry or reuses the one at this base, so an image loaded there again replaces
    // the path and the end.
    SymbolResolver::Module& module = SymbolResolver::instance().modules(pid)[base];
    module.path = pwr::wStringToString(wide);
    // A sum that wraps is set to the highest address: base 0xFFFFFFFFFFFFF000 plus 0x2000 would
    // give 0x1000, an end below the base.
    module.end = base + size < base ? ~uint64_t{0} : base + size;
    // An address looked up before this load may have a different name now, so the names are
    // resolved again.
    m_routineNames.clear();
}
