/*
 * Turns a model of processor cycles, entity lifetimes, sleeps and provider events into one stream
 * of trace events ordered by time. The constructor lays out fixed payloads and a sorted timeline,
 * then queues each source with its next due time in a heap; next() takes the earliest, builds its
 * event and requeues the source. Times are kept as ticks after the start counter, which is added
 * when an event is stamped. The rundown is a separate walk: startRundown(), then nextRundown()
 * until it returns false. Payloads built on the fly share one scratch buffer, so an event must be
 * consumed before next() is called again.
 */
#include "os/kernel_event_generator.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace pwr::os {

namespace {

constexpr uint64_t kTicksPerUs = 10;  // the performance counter runs at 10 MHz

// Opcodes and ids.
constexpr uint8_t kIdleEnter = 57;
constexpr uint8_t kIdleExit = 58;
constexpr uint8_t kFrequencyChange = 51;
constexpr uint8_t kThreadedDpc = 66;
constexpr uint8_t kInterrupt = 67;
constexpr uint8_t kDpc = 68;
constexpr uint8_t kTimerDpc = 69;
constexpr uint8_t kClockInterrupt = 79;
constexpr uint8_t kTimerExpiration = 81;
constexpr uint8_t kIpi = 91;
constexpr uint8_t kContextSwitch = 36;
constexpr uint8_t kStart = 1;
constexpr uint8_t kEnd = 2;
constexpr uint8_t kRundown = 3;
constexpr uint8_t kImageLoad = 10;
constexpr uint16_t kSleepEvent = 42;
constexpr uint16_t kResumeEvent = 37;

// Sizes of the user data.
constexpr std::size_t kThreadDataSize = 72;
constexpr std::size_t kProcessNameOffset = 64;
// The path starts here; the fixed fields before it that imageData does not set stay zero.
constexpr std::size_t kImagePathOffset = 56;
constexpr std::size_t kSwitchDataSize = 24;

// Copies instead of casting, because some fields sit at odd offsets, such as the 16-bit vector at
// byte 17. The template argument fixes how many bytes are written, so callers name it rather than
// let it follow from the value's type.
template <typename T>
void put(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof(value));
}

uint64_t ticksOf(uint64_t us) {
    return us * kTicksPerUs;
}

// Listed in the order in which the steps follow each other within one cycle.
enum class StepKind : uint8_t { exit, cause, timer, switchIn, switchOut, enter };

struct Step {
    StepKind kind = StepKind::exit;
    uint64_t offset = 0;  // ticks after the cycle's start
    // Index into the cause's expired timers; it means something only for a timer step.
    uint32_t timer = 0;
};

// The causes repeat in list order by cycle number: with three causes, cycle 7 uses entry 1. The
// list must not be empty, because its size is the divisor.
const WakeCause& causeOf(const ProcessorActivity& cpu, uint64_t cycle) {
    return cpu.wakeCauses[cycle % cpu.wakeCauses.size()];
}

// The steps of a cycle: idle exit at its start; the cause's event at the end of its
// routine and the expired timers one tick apart after it; the switch to the thread; the
// switch back to the idle thread one tick before the busy span ends; the idle entry at
// its end. A context switch as the cause has no event before the switch.
Step stepOf(const WakeCause& cause, uint64_t busy, uint32_t step) {
    // For example, a DPC of 3 us with two expired timers in a busy span of 1000 ticks gives exit
    // at 0, cause at 30, timers at 31 and 32, switch in at 33, switch out at 999 and enter at
    // 1000. The offsets stay in order only if busy is at least causeTicks + timers + 2, here 34.
    if (step == 0) {
        return {StepKind::exit, 0, 0};
    }
    uint64_t causeTicks = 0;
    auto timers = static_cast<uint32_t>(cause.expiredTimers.size());
    if (cause.kind != WakeCauseKind::contextSwitch) {
        // At least one tick, so that even a routine of zero duration ends after the idle exit.
        causeTicks = std::max<uint64_t>(1, ticksOf(cause.durationUs));
        if (step == 1) {
            return {StepKind::cause, causeTicks, 0};
        }
        if (step < 2 + timers) {
            return {StepKind::timer, causeTicks + (step - 1), step - 2};
        }
        // Drops the cause and timer steps from the number, so that the switch to the thread is
        // step 1 below for both forms of cycle.
        step -= 1 + timers;
    }
    switch (step) {
        case 1:
            return {StepKind::switchIn, causeTicks + timers + 1, 0};
        case 2:
            return {StepKind::switchOut, busy - 1, 0};
        default:
            return {StepKind::enter, busy, 0};
    }
}

// Must agree with stepOf: advance() moves to the next cycle at this count. The example of two
// timers has 5 + 2 = 7 steps, numbered 0 to 6.
uint32_t stepCount(const WakeCause& cause) {
    return cause.kind == WakeCauseKind::contextSwitch ? 4
                                                      : 5 + static_cast<uint32_t>(cause.expiredTimers.size());
}

// The start belongs to the lifetime and the end does not; a missing bound leaves that side open.
// This fits next(), which also delivers events due exactly at its limit: an entity ending at the
// very tick of a rundown has had its end event and is left out, while one starting at that tick is
// listed.
bool livesAt(const ActivityLifetime& life, uint64_t ticks) {
    return (!life.startUs || ticksOf(*life.startUs) <= ticks) &&
           (!life.endUs || ticksOf(*life.endUs) > ticks);
}

// The image name is copied as single bytes and the command line as two-byte units, each with a
// terminator that comes from the zero-filled vector. With five characters in each, the command
// line starts at 64 + 6 = 70 and the whole is 82 bytes long.
std::vector<uint8_t> processData(const ActivityProcess& process) {
    std::vector<uint8_t> data(kProcessNameOffset + process.image.size() + 1 +
                              2 * (process.commandLine.size() + 1));
    put<uint64_t>(&data[0], process.pid);
    put<uint32_t>(&data[8], process.pid);
    put<uint32_t>(&data[12], process.parent);
    // The user token's head (16 bytes from 36), then the SID S-1-5-18.
    data[52] = 1;  // revision
    data[53] = 1;  // sub-authorities
    data[59] = 5;  // the NT authority, big-endian in six bytes
    put<uint32_t>(&data[60], 18);
    std::memcpy(&data[kProcessNameOffset], process.image.data(), process.image.size());
    std::memcpy(&data[kProcessNameOffset + process.image.size() + 1], process.commandLine.data(),
                process.commandLine.size() * 2);
    return data;
}

std::vector<uint8_t> threadData(const ActivityThread& thread) {
    std::vector<uint8_t> data(kThreadDataSize);
    put<uint32_t>(&data[0], thread.pid);
    put<uint32_t>(&data[4], thread.tid);
    put<uint64_t>(&data[48], thread.startAddress);
    data[68] = thread.priority;
    return data;
}

// The path is stored in two-byte units; the extra unit in the size is its zero terminator.
std::vector<uint8_t> imageData(const ActivityImage& image) {
    std::vector<uint8_t> data(kImagePathOffset + 2 * (image.path.size() + 1));
    put<uint64_t>(&data[0], image.base);
    put<uint64_t>(&data[8], image.size);
    put<uint32_t>(&data[16], image.pid);
    std::memcpy(&data[kImagePathOffset], image.path.data(), image.path.size() * 2);
    return data;
}

}  // namespace

KernelEventGenerator::KernelEventGenerator(const OsActivityModel& activity, uint64_t startCounter)
    : m_activity(activity), m_start(startCounter) {
    // Cursors walk this list forward and never go back, so the model has to list its sleeps in
    // time order.
    for (const ActivitySleep& sleep : m_activity.sleeps) {
        m_sleeps.emplace_back(ticksOf(sleep.atUs), ticksOf(sleep.atUs + sleep.durationUs));
    }
    for (const ActivityProcess& process : m_activity.processes) {
        m_processData.push_back(processData(process));
    }
    for (const ActivityThread& thread : m_activity.threads) {
        m_threadData.push_back(threadData(thread));
    }
    for (const ActivityImage& image : m_activity.images) {
        m_imageData.push_back(imageData(image));
    }

    for (const ProcessorActivity& cpu : m_activity.processors) {
        CycleCursor cursor;
        // Points into the model's processor list, which must therefore stay in place for as long
        // as the cursor is used.
        cursor.cpu = &cpu;
        cursor.period = ticksOf(cpu.periodUs);
        cursor.busy = ticksOf(cpu.busyUs);
        cursor.phase = ticksOf(cpu.phaseUs);
        for (const uint32_t tid : cpu.threads) {
            // Kept for a thread id that the model's thread list does not contain. Looking the
            // priorities up here spares cycleEvent a search at each switch.
            uint8_t priority = 8;
            for (const ActivityThread& thread : m_activity.threads) {
                if (thread.tid == tid) {
                    priority = thread.priority;
                }
            }
            cursor.priorities.push_back(priority);
        }
        // Has to come after period, busy and phase are set; it moves the first cycle past a sleep
        // if needed, so the due time taken below is already valid.
        placeCycle(cursor);
        m_cycles.push_back(std::move(cursor));
    }

    // The one-off events, in time order; those of one time in the order listed here.
    for (uint32_t i = 0; i < m_activity.processors.size(); ++i) {
        const ProcessorActivity& cpu = m_activity.processors[i];
        for (uint32_t k = 0; k < cpu.frequencyChanges.size(); ++k) {
            m_timeline.push_back({ticksOf(cpu.frequencyChanges[k].atUs), TimelineKind::frequency, i, k});
        }
    }
    // Entities without a start or end time get no entry for it. One without a start time counts as
    // alive from the beginning and shows up only through its end event, if it has one, and the
    // rundown.
    auto lifetimes = [this](const auto& list, TimelineKind start, TimelineKind end) {
        for (uint32_t i = 0; i < list.size(); ++i) {
            if (list[i].life.startUs) {
                m_timeline.push_back({ticksOf(*list[i].life.startUs), start, i, 0});
            }
            if (list[i].life.endUs) {
                m_timeline.push_back({ticksOf(*list[i].life.endUs), end, i, 0});
            }
        }
    };
    lifetimes(m_activity.processes, TimelineKind::processStart, TimelineKind::processEnd);
    lifetimes(m_activity.threads, TimelineKind::threadStart, TimelineKind::threadEnd);
    lifetimes(m_activity.images, TimelineKind::imageLoad, TimelineKind::imageUnload);
    for (uint32_t i = 0; i < m_sleeps.size(); ++i) {
        m_timeline.push_back({m_sleeps[i].first, TimelineKind::sleep, i, 0});
        m_timeline.push_back({m_sleeps[i].second, TimelineKind::resume, i, 0});
    }
    // The sort must be stable to keep the order of insertion within one tick: a process that
    // starts together with its thread and image is then reported before them.
    std::stable_sort(m_timeline.begin(), m_timeline.end(),
                     [](const TimelineEntry& a, const TimelineEntry& b) { return a.ticks < b.ticks; });

    // One place for each processor, one for the whole timeline and one for each provider event,
    // which is the most the heap ever holds.
    m_due.reserve(m_cycles.size() + 1 + m_activity.providerEvents.size());
    for (uint32_t i = 0; i < m_cycles.size(); ++i) {
        // The source number tells next() whose turn it is: with 4 processors, 0 to 3 are their
        // cycles, 4 is the timeline and 5 onwards are the provider events.
        m_due.push_back({stepTicks(m_cycles[i]), i});
    }
    if (!m_timeline.empty()) {
        // Only the first entry is queued. The timeline is sorted, so next() can replace it with
        // the following one each time.
        m_due.push_back({m_timeline.front().ticks, static_cast<uint32_t>(m_cycles.size())});
    }
    m_providerCursors.resize(m_activity.providerEvents.size());
    for (uint32_t i = 0; i < m_providerCursors.size(); ++i) {
        ProviderCursor& cursor = m_providerCursors[i];
        cursor.event = i;
        cursor.ticks = ticksOf(m_activity.providerEvents[i].atUs);
        // An event whose single occurrence falls inside a sleep is never queued.
        if (placeProviderEvent(cursor)) {
            m_due.push_back({cursor.ticks, static_cast<uint32_t>(m_cycles.size() + 1 + i)});
        }
    }
    // std::greater puts the smallest due time at the front; the default comparison would put the
    // latest there.
    std::make_heap(m_due.begin(), m_due.end(), std::greater<Due>());
}

// Sets the cursor's start to the first cycle, from its current number on, that stays clear of the
// sleeps. It loops because the cycle after one resume may run into the next sleep.
void KernelEventGenerator::placeCycle(CycleCursor& cursor) const {
    for (;;) {
        cursor.start = cursor.phase + cursor.cycle * cursor.period;
        while (cursor.sleep < m_sleeps.size() && m_sleeps[cursor.sleep].second < cursor.start) {
            ++cursor.sleep;
        }
        // A cycle that would reach into the sleep (or start while it lasts) is skipped:
        // the machine sleeps idle and wakes at the first cycle after the resume.
        if (cursor.sleep < m_sleeps.size() && cursor.start + cursor.busy >= m_sleeps[cursor.sleep].first) {
            // Picks the first cycle that starts strictly after the resume. With phase 2000, period
            // 10000 and a resume at 55000 this gives 53000 / 10000 + 1 = 6, which starts at 62000.
            // The subtraction cannot wrap, since sleeps that ended before the cycle's start were
            // passed over above; the period must not be zero. Skipped numbers also skip their wake
            // cause and thread.
            cursor.cycle = (m_sleeps[cursor.sleep].second - cursor.phase) / cursor.period + 1;
            continue;
        }
        return;
    }
}

uint64_t KernelEventGenerator::stepTicks(const CycleCursor& cursor) const {
    return cursor.start + stepOf(causeOf(*cursor.cpu, cursor.cycle), cursor.busy, cursor.step).offset;
}

// Goes to the next step, or to step 0 of the next cycle that can run. Every cycle is followed by
// another, so a processor's source never runs dry.
void KernelEventGenerator::advance(CycleCursor& cursor) const {
    if (++cursor.step < stepCount(causeOf(*cursor.cpu, cursor.cycle))) {
        return;
    }
    cursor.step = 0;
    ++cursor.cycle;
    placeCycle(cursor);
}

// Builds the event of the cursor's present step without moving it; next() calls advance()
// afterwards.
void KernelEventGenerator::cycleEvent(CycleCursor& cursor, KernelEvent& event) {
    const ProcessorActivity& cpu = *cursor.cpu;
    const WakeCause& cause = causeOf(cpu, cursor.cycle);
    const Step step = stepOf(cause, cursor.busy, cursor.step);
    const uint64_t cycleStart = m_start + cursor.start;
    event.timestamp = cycleStart + step.offset;
    event.processor = static_cast<uint16_t>(cpu.cpu);
    event.providerEvent = false;
    event.id = 0;
    event.data = m_scratch;
    // Clears what the last event left, so that the bytes not set below go out as zero.
    std::memset(m_scratch, 0, sizeof(m_scratch));
    // Threads take turns by cycle number. The switch in and the switch out of one cycle see the
    // same number and so name the same thread. The list must not be empty.
    const std::size_t thread = cursor.cycle % cpu.threads.size();
    switch (step.kind) {
        case StepKind::exit:
        case StepKind::enter:
            event.source = &kKernelPowerClassGuid;
            event.opcode = step.kind == StepKind::exit ? kIdleExit : kIdleEnter;
            event.group = kPowerGroup;
            put<uint32_t>(m_scratch, cpu.idleState);
            event.length = 8;
            return;
        case StepKind::switchIn:
        case StepKind::switchOut: {
            const bool in = step.kind == StepKind::switchIn;
            event.source = &kThreadClassGuid;
            event.opcode = kContextSwitch;
            event.group = kContextSwitchGroup;
            // The thread switched to comes first, then the one switched from; id 0 stands for the
            // idle thread, with priority 0. The idle state is given only when leaving idle.
            put<uint32_t>(m_scratch, in ? cpu.threads[thread] : 0);
            put<uint32_t>(m_scratch + 4, in ? 0 : cpu.threads[thread]);
            m_scratch[8] = in ? cursor.priorities[thread] : 0;
            m_scratch[9] = in ? 0 : cursor.priorities[thread];
            m_scratch[10] = in ? static_cast<uint8_t>(cpu.idleState) : 0;
            event.length = kSwitchDataSize;
            return;
        }
        case StepKind::timer:
            event.source = &kPerfInfoClassGuid;
            event.opcode = kTimerExpiration;
            event.group = kTimerGroup;
            put<uint64_t>(m_scratch, event.timestamp);
            put<uint64_t>(m_scratch + 16, cause.expiredTimers[step.timer]);
            event.length = 24;
            return;
        case StepKind::cause:
            break;
    }
    // The cause is stamped when its routine ends, while the clock, interrupt and DPC payloads
    // begin with the cycle's start as the routine's start. A reader gets the duration from the
    // difference, 30 ticks for a routine of 3 us.
    event.source = &kPerfInfoClassGuid;
    switch (cause.kind) {
        case WakeCauseKind::ipi:
            event.opcode = kIpi;
            event.group = kIpiGroup;
            event.length = 0;
            return;
        case WakeCauseKind::clock:
            event.opcode = kClockInterrupt;
            event.group = kClockInterruptGroup;
            put<uint64_t>(m_scratch, cycleStart);
            put<uint16_t>(m_scratch + 8, cause.clockFlags);
            event.length = 16;
            return;
        case WakeCauseKind::isr:
            event.opcode = kInterrupt;
            event.group = kInterruptGroup;
            put<uint64_t>(m_scratch, cycleStart);
            put<uint64_t>(m_scratch + 8, cause.routine);
            m_scratch[16] = cause.result;
            put<uint16_t>(m_scratch + 17, cause.vector);
            event.length = 20;
            return;
        // Takes the DPC kinds. A context switch does not get here, because stepOf gives it no
        // cause step.
        default:
            event.opcode = cause.kind == WakeCauseKind::dpc        ? kDpc
                           : cause.kind == WakeCauseKind::timerDpc ? kTimerDpc
                                                                   : kThreadedDpc;
            event.group = kDpcGroup;
            put<uint64_t>(m_scratch, cycleStart);
            put<uint64_t>(m_scratch + 8, cause.routine);
            event.length = 16;
            return;
    }
}

// Fills in everything but the timestamp, which the caller sets. The kind only selects the entity
// list, so callers pass the start or load kind even for an end or rundown, and the opcode tells
// them apart. The data is the payload prepared in the constructor, not the scratch buffer.
void KernelEventGenerator::entityEvent(TimelineKind kind, uint32_t index, uint8_t opcode,
                                       KernelEvent& event) const {
    const std::vector<uint8_t>* data = nullptr;
    switch (kind) {
        case TimelineKind::processStart:
            event.source = &kProcessClassGuid;
            event.group = kProcessGroup;
            data = &m_processData[index];
            break;
        case TimelineKind::threadStart:
            event.source = &kThreadClassGuid;
            event.group = kThreadGroup;
            data = &m_threadData[index];
            break;
        default:
            event.source = &kImageClassGuid;
            event.group = kImageGroup;
            data = &m_imageData[index];
            break;
    }
    event.providerEvent = false;
    event.id = 0;
    event.opcode = opcode;
    event.processor = 0;
    event.data = data->data();
    event.length = static_cast<uint16_t>(data->size());
}

void KernelEventGenerator::timelineEvent(const TimelineEntry& entry, KernelEvent& event) {
    event.timestamp = m_start + entry.ticks;
    switch (entry.kind) {
        case TimelineKind::frequency: {
            const ProcessorActivity& cpu = m_activity.processors[entry.index];
            event.source = &kKernelPowerClassGuid;
            event.providerEvent = false;
            event.id = 0;
            event.opcode = kFrequencyChange;
            event.processor = static_cast<uint16_t>(cpu.cpu);
            event.group = kPowerGroup;
            std::memset(m_scratch, 0, sizeof(m_scratch));
            put<uint32_t>(m_scratch, cpu.cpu);
            put<uint32_t>(m_scratch + 4, cpu.frequencyChanges[entry.change].mhz);
            // The old frequency: the processor's base value for the first change, otherwise that
            // of the change listed before it. With a base of 2400 and changes to 3000 and 1800,
            // the pairs of new and old are 3000, 2400 and 1800, 3000.
            put<uint32_t>(m_scratch + 8,
                          entry.change == 0 ? cpu.mhz : cpu.frequencyChanges[entry.change - 1].mhz);
            event.data = m_scratch;
            event.length = 16;
            return;
        }
        case TimelineKind::processStart:
        case TimelineKind::threadStart:
            entityEvent(entry.kind, entry.index, kStart, event);
            return;
        case TimelineKind::imageLoad:
            entityEvent(entry.kind, entry.index, kImageLoad, event);
            return;
        case TimelineKind::processEnd:
            entityEvent(TimelineKind::processStart, entry.index, kEnd, event);
            return;
        case TimelineKind::threadEnd:
            entityEvent(TimelineKind::threadStart, entry.index, kEnd, event);
            return;
        case TimelineKind::imageUnload:
            entityEvent(TimelineKind::imageLoad, entry.index, kEnd, event);
            return;
        case TimelineKind::sleep:
        case TimelineKind::resume: {
            const bool sleep = entry.kind == TimelineKind::sleep;
            event.source = &kKernelPowerProviderGuid;
            event.providerEvent = true;
            event.id = sleep ? kSleepEvent : kResumeEvent;
            event.opcode = 0;
            event.processor = 0;
            // Left empty because provider events are chosen by their provider, not by the groups
            // of a kernel logger's flag words.
            event.group = {};
            std::memset(m_scratch, 0, sizeof(m_scratch));
            put<uint32_t>(m_scratch, m_activity.sleeps[entry.index].state);
            put<uint32_t>(m_scratch + 4, m_activity.sleeps[entry.index].state);
            event.data = m_scratch;
            // A resume carries no data, although the scratch buffer is filled for both.
            event.length = sleep ? 16 : 0;
            return;
        }
    }
}

// Moves the cursor to its first occurrence outside the sleeps and returns false if there is none.
// A sleep covers its start but not its end, so an occurrence exactly at the resume is kept, unlike
// a processor cycle.
bool KernelEventGenerator::placeProviderEvent(ProviderCursor& cursor) const {
    const uint64_t period = ticksOf(m_activity.providerEvents[cursor.event].periodUs);
    for (;;) {
        while (cursor.sleep < m_sleeps.size() && m_sleeps[cursor.sleep].second <= cursor.ticks) {
            ++cursor.sleep;
        }
        if (cursor.sleep == m_sleeps.size() || cursor.ticks < m_sleeps[cursor.sleep].first) {
            return true;
        }
        if (period == 0) {
            return false;  // its only occurrence falls inside a sleep
        }
        // The first occurrence at or after the resume.
        const uint64_t resume = m_sleeps[cursor.sleep].second;
        // Rounds up to whole periods, which keeps the event on its original grid. At tick 100 with
        // period 30 and a resume at 175, (75 + 29) / 30 = 3 periods lead to 190. The loop then
        // checks that this is not inside the next sleep.
        cursor.ticks += (resume - cursor.ticks + period - 1) / period * period;
    }
}

// Provider, process id and data are pointers into the model, so it must outlive the use of the
// event.
void KernelEventGenerator::providerEvent(const ProviderCursor& cursor, KernelEvent& event) const {
    const ActivityProviderEvent& model = m_activity.providerEvents[cursor.event];
    event.timestamp = m_start + cursor.ticks;
    event.source = &model.provider;
    event.providerEvent = true;
    event.id = model.id;
    event.version = model.version;
    event.opcode = model.opcode;
    event.processor = model.cpu;
    event.processId = model.pid ? &*model.pid : nullptr;
    event.group = {};
    event.data = model.data.data();
    event.length = static_cast<uint16_t>(model.data.size());
}

// Delivers the earliest event not yet delivered if it is due at or before the counter value until,
// and otherwise returns false and changes nothing. Callers repeat the call until it fails; with
// processors in the model, only that limit ends the loop.
bool KernelEventGenerator::next(uint64_t until, KernelEvent& event) {
    // The test against m_start comes before the subtraction, which would wrap for an earlier
    // counter value.
    if (m_due.empty() || until < m_start || m_due.front().ticks > until - m_start) {
        return false;
    }
    // Moves the earliest entry to the back, where it is given its next time in place and pushed
    // again, or removed if its source is finished.
    std::pop_heap(m_due.begin(), m_due.end(), std::greater<Due>());
    Due& due = m_due.back();
    // Only providerEvent sets another version, so a value left in a reused event must not carry
    // over.
    event.version = 0;
    if (due.source < m_cycles.size()) {
        CycleCursor& cursor = m_cycles[due.source];
        // The event is built before the cursor advances, since both work from the same step and
        // cycle number.
        cycleEvent(cursor, event);
        advance(cursor);
        due.ticks = stepTicks(cursor);
    } else if (due.source > m_cycles.size()) {
        ProviderCursor& cursor = m_providerCursors[due.source - m_cycles.size() - 1];
        providerEvent(cursor, event);
        const uint64_t period = ticksOf(m_activity.providerEvents[cursor.event].periodUs);
        cursor.ticks += period;
        // A period of zero means a single occurrence. It has to be tested first, because placing
        // the unchanged time would succeed and repeat the event forever.
        if (period == 0 || !placeProviderEvent(cursor)) {
            m_due.pop_back();
            return true;
        }
        due.ticks = cursor.ticks;
    } else {
        timelineEvent(m_timeline[m_timelineNext], event);
        if (++m_timelineNext == m_timeline.size()) {
            m_due.pop_back();
            return true;
        }
        due.ticks = m_timeline[m_timelineNext].ticks;
    }
    std::push_heap(m_due.begin(), m_due.end(), std::greater<Due>());
    return true;
}

// Takes a counter value, not ticks after the start. Resetting the position lets each rundown list
// the entities from the beginning, and the heap and its cursors are not touched.
void KernelEventGenerator::startRundown(uint64_t at) {
    m_rundownAt = at;
    m_rundownStage = 0;
    m_rundownIndex = 0;
}

bool KernelEventGenerator::nextRundown(KernelEvent& event) {
    // A moment before the start counts as tick 0 instead of wrapping.
    const uint64_t ticks = m_rundownAt >= m_start ? m_rundownAt - m_start : 0;
    // The stages go through processes, then threads, then images, so a process is listed before
    // what belongs to it.
    while (m_rundownStage < 3) {
        const std::size_t count = m_rundownStage == 0   ? m_activity.processes.size()
                                  : m_rundownStage == 1 ? m_activity.threads.size()
                                                        : m_activity.images.size();
        if (m_rundownIndex >= count) {
            ++m_rundownStage;
            m_rundownIndex = 0;
            continue;
        }
        // Advanced before the lifetime test, so that an entity that is not alive is passed over
        // and the next call resumes behind the one returned.
        const std::size_t i = m_rundownIndex++;
        const ActivityLifetime& life = m_rundownStage == 0   ? m_activity.processes[i].life
                                       : m_rundownStage == 1 ? m_activity.threads[i].life
                                                             : m_activity.images[i].life;
        if (!livesAt(life, ticks)) {
            continue;
        }
        const TimelineKind kind = m_rundownStage == 0   ? TimelineKind::processStart
                                  : m_rundownStage == 1 ? TimelineKind::threadStart
                                                        : TimelineKind::imageLoad;
        entityEvent(kind, static_cast<uint32_t>(i), kRundown, event);
        // The whole rundown bears the one requested time, whatever the entities' own start times.
        event.timestamp = m_rundownAt;
        return true;
    }
    return false;
}

}  // namespace pwr::os
