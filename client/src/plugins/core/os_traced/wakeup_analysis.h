// The wakeup analysis of the OS C-state plug-in: fed with every kernel event that is not an
// idle transition, it tells why processors left idle (the WakeupCause of an event), counts
// the activity of IPIs, DPCs, interrupt routines, clock interrupts and context switches,
// registers processes, threads and kernel modules for naming, and accounts CPU utilization
// per thread, process and platform with per-process busy and idle histograms and the
// frequencies the busy time ran at. At the end it writes its tables to the wakeup-analysis
// CSV file and the busiest processes to the writers.
//
// One object per post-processing run: instance() makes it, and discard() drops it when a
// new run begins. Processor numbers at or beyond the topology's thread count are ignored
// by the per-processor accounting, with one warning per processor.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/records_before_slice.h"
#include "plugins/core/os_traced/duration_histogram.h"
#include "plugins/core/os_traced/skipped_records.h"

namespace pwr {
class Metric;
struct SystemMetadata;
}  // namespace pwr

namespace os_traced {
class KernelEvent;
}

// Wakeup types, indexing the activity statistics: 1 IPI, 2 DPC, 3 INT, 4 CLK, 5 RDY; 6 no
// wakeup cause.
inline constexpr uint8_t kWakeupUnknown = 0;
inline constexpr uint8_t kWakeupIpi = 1;
inline constexpr uint8_t kWakeupDpc = 2;
inline constexpr uint8_t kWakeupInt = 3;
inline constexpr uint8_t kWakeupClk = 4;
inline constexpr uint8_t kWakeupRdy = 5;
inline constexpr uint8_t kWakeupInvalid = 6;
const char* wakeupTypeName(uint8_t type);

struct WakeupCause {
    uint16_t cpu = 0;
    uint64_t pendingWakeupTsc = 0;
    uint64_t timestamp = 0;
    uint8_t type = kWakeupInvalid;
    std::string detail;
    uint64_t startTime = 0;
    uint32_t newThreadId = 0;
    uint32_t oldThreadId = 0;
    uint8_t priority = 0;
    uint16_t clockFlags = 0;
    uint64_t routine = 0;
    uint8_t isrResult = 0;
    uint16_t vector = 0;

    // Every field zero, no kind known, the detail empty (keeping its storage).
    void clear() {
        cpu = 0;
        pendingWakeupTsc = 0;
        timestamp = 0;
        type = kWakeupInvalid;
        detail.clear();
        startTime = 0;
        newThreadId = 0;
        oldThreadId = 0;
        priority = 0;
        clockFlags = 0;
        routine = 0;
        isrResult = 0;
        vector = 0;
    }
};

struct ActivityInterval {
    int cpu = 0;
    uint64_t start = 0;
    uint64_t end = 0;
};

struct ActivityStats {
    uint32_t events = 0;
    uint32_t wakeupsByLevel[5] = {};  // by topology level 1 to 4 (0 unused)
    uint64_t cpuTicks = 0;
    uint32_t handled = 0;
    std::map<int, uint64_t> frequencyTicks;
    std::list<ActivityInterval> pendingIntervals;
};

// Entries by id in ascending order, in a vector that keeps its storage: what runs now
// comes and goes at every switch without allocating once grown.
template <class T>
class IdList {
  public:
    using Entry = std::pair<int, T*>;
    void insert(int id, T* value) {
        const auto at = find(id);
        if (at == m_entries.end() || at->first != id) {
            m_entries.insert(at, Entry{id, value});
        }
    }
    bool erase(int id) {
        const auto at = find(id);
        if (at == m_entries.end() || at->first != id) {
            return false;
        }
        m_entries.erase(at);
        return true;
    }
    bool empty() const { return m_entries.empty(); }
    void clear() { m_entries.clear(); }
    typename std::vector<Entry>::iterator begin() { return m_entries.begin(); }
    typename std::vector<Entry>::iterator end() { return m_entries.end(); }

  private:
    typename std::vector<Entry>::iterator find(int id) {
        return std::lower_bound(m_entries.begin(), m_entries.end(), id,
                                [](const Entry& entry, int key) { return entry.first < key; });
    }
    std::vector<Entry> m_entries;
};

struct ThreadActivity {
    uint64_t runningSince = 0;
    uint64_t busy = 0;
    uint64_t switchesFromIdle = 0;
    int32_t cpu = 0;
    std::list<ActivityInterval> intervals;
};

struct ProcessActivity {
    uint64_t activeSince = 0;
    uint64_t platformBusy = 0;
    uint64_t logicalBusy = 0;
    uint64_t switchesFromIdle = 0;
    std::map<int, uint64_t> frequencyTicks;
    IdList<ThreadActivity> running;
    std::map<int, ThreadActivity> threads;
};

struct UtilizationRow {
    std::string name;
    double logicalMs = 0;
    double logicalPercent = 0;
    double platformMs = 0;
    double platformPercent = 0;
    double switchesPerSecond = 0;
    std::map<int, uint64_t> frequencyTicks;
    double sortKey = 0;
};

using TableRows = std::vector<std::vector<std::string>>;

class WakeupAnalysis {
  public:
    // The run's analysis, made on first use.
    static WakeupAnalysis& instance();
    // Whether the run's analysis exists.
    static bool exists();
    // Drops the analysis of the run that ended.
    static void discard();

    // The time the run reports (a slice's window): the analysis counts the events in it and
    // the part of every busy, idle or routine interval that lies in it. The events outside
    // it still tell what runs, at which frequency, and who is who.
    void setWindow(const pwr::RunWindow& window) { m_window = window; }
    const pwr::RunWindow& window() const { return m_window; }

    // Decodes one event: updates the statistics and the registries, and returns the
    // cause when the event names one and its processor waits for one (pending not 0).
    // The analysis keeps the record, which holds until the next event.
    WakeupCause* processEvent(const os_traced::KernelEvent& event, const pwr::SystemMetadata& system,
                              uint64_t pendingWakeupTsc);
    // Whether the event states what holds from its time on rather than sampling the time: a
    // process, thread or image start, end, load or rundown, or a frequency change. Such an
    // event keeps its meaning while the machine sleeps.
    static bool statesWhatHolds(const os_traced::KernelEvent& event);
    void countWakeup(uint16_t cpu, uint8_t type, int level, const std::string& detail);
    void recordActivity(int cpu, uint8_t type, const std::string& detail, bool handled, uint64_t start,
                        uint64_t end);
    int flushClockInterrupt(int cpu);
    int flushAllClockInterrupts();

    // Utilization accounting.
    int accountSwitch(uint16_t cpu, int thread, uint64_t timestamp, bool switchedOut,
                      const pwr::SystemMetadata& system);
    void switchIn(uint64_t timestamp, int cpu, int newThread, int oldThread);
    void switchOut(uint64_t timestamp, int oldThread);
    void initPStates(uint32_t threadCount, uint64_t start, const std::map<int, int>& initial);
    void closeHistograms(uint64_t timestamp);
    void closeBusyPeriods(uint64_t timestamp);
    // After a resume: the idle spans of the processes start again at its time.
    void reopenAfterResume(uint64_t timestamp);
    void finishCollection(uint64_t start, uint64_t stop);
    // The end of the time the events measured, within start to stop: the stop, or earlier
    // where the kernel's session stopped before it (the rundown it writes when it stops, or a
    // record it wrote after that), or where the log of its events ended early (cut, or short of
    // events). Nothing after it is known: it is neither busy nor idle time.
    uint64_t measuredTo(uint64_t start, uint64_t stop) const;
    // The time of every record of the session: a rundown's, and the latest.
    void noteEventTime(bool rundown, uint64_t timestamp) {
        m_latestEventTsc = std::max(m_latestEventTsc, timestamp);
        if (rundown) {
            m_rundownTsc = std::max(m_rundownTsc, timestamp);
        }
    }
    // The events left out because they were cut short, in this run.
    SkippedRecords& skipped() { return m_skipped; }
    void splitByFrequency(int cpu, uint64_t start, uint64_t end, std::map<int, uint64_t>& out) const;
    // Calls share(MHz, ticks) for each frequency the processor ran at from start to end within
    // the window, the latest first; nothing before the processor's earliest frequency.
    template <class Share>
    void forEachFrequencyShare(int cpu, uint64_t begin, uint64_t finish, Share share) const {
        if (cpu < 0 || static_cast<std::size_t>(cpu) >= m_frequencyTimelines.size() ||
            m_window.clip(begin, finish) == 0) {
            return;
        }
        const uint64_t start = m_window.clamp(begin);
        const uint64_t end = m_window.clamp(finish);
        const std::map<uint64_t, int>& timeline = m_frequencyTimelines[static_cast<std::size_t>(cpu)];
        uint64_t c = end;
        for (auto change = timeline.upper_bound(end); change != timeline.begin();) {
            --change;
            const uint64_t d = change->first;
            if (d <= start) {
                share(change->second, c - start);
                return;
            }
            share(change->second, c - d);
            c = d;
        }
    }
    void chargeIntervals(std::list<ActivityInterval>& intervals, std::map<int, uint64_t>& out) const;
    void sumFrequencyResidency(uint8_t type, std::map<int, uint64_t>& out);

    // Reports.
    int writeStatisticsTable(uint8_t kind, const bool levelPresent[6], float clockMHz);
    int writeUtilizationTables(const pwr::Metric* metric, uint32_t threadCount, uint64_t start, uint64_t stop,
                               float clockMHz);
    int buildStatisticsTable(uint8_t kind, const bool levelPresent[6], float clockMHz, std::string& title,
                             std::vector<std::string>& columns, TableRows& rows);
    int buildHistogramTable(bool busy, int kind, float clockMHz, std::string& title,
                            std::vector<std::string>& columns, TableRows& rows);
    void collectProcessRows(uint32_t threads, uint64_t ticks, float clockMHz, std::vector<UtilizationRow>& rows);
    void collectKernelModuleRows(uint32_t threads, uint64_t ticks, float clockMHz,
                                 std::vector<UtilizationRow>& rows);
    void collectPStateRows(uint32_t threads, uint64_t ticks, float clockMHz, std::vector<UtilizationRow>& rows);
    int buildPlatformBusyTable(uint32_t threads, uint64_t ticks, float clockMHz, std::string& title,
                               std::vector<std::string>& columns, TableRows& rows,
                               std::vector<std::string>& legends);
    int buildKernelModuleTable(uint32_t threads, uint64_t ticks, float clockMHz, std::string& title,
                               std::vector<std::string>& columns, TableRows& rows,
                               std::vector<std::string>& legends);
    int buildPStateResidencyTable(uint32_t threads, uint64_t ticks, float clockMHz, std::string& title,
                                  std::vector<std::string>& columns, TableRows& rows,
                                  std::vector<std::string>& legends);
    static int pushTableToWriters(const pwr::Metric* metric, const std::string& title,
                                  const std::vector<std::string>& columns, const TableRows& rows,
                                  const std::vector<std::string>& legends);

    // Read by tests and the reports.
    const std::map<std::string, ActivityStats>& activityStats(uint8_t type) const { return m_activityStats[type]; }
    const std::map<int, uint32_t>& clockInterruptCounts(int level) const { return m_clockInterruptCounts[level]; }
    const std::map<std::string, uint32_t>& expiredTimerCounts(int level) const {
        return m_expiredTimerCounts[level];
    }
    const std::map<int, uint64_t>& threadStartAddresses() const { return m_threadStartAddresses; }
    const std::map<int, ProcessActivity>& processActivity() const { return m_processActivity; }
    const std::map<int, DurationHistogram>& busyHistograms() const { return m_busyHistograms; }
    const std::map<int, DurationHistogram>& idleHistograms() const { return m_idleHistograms; }
    const std::map<int, uint64_t>& platformFrequencyTicks() const { return m_platformFrequencyTicks; }
    uint64_t platformBusyTicks() const { return m_platformBusyTicks; }
    uint64_t logicalBusyTicks() const { return m_logicalBusyTicks; }
    uint64_t switchesFromIdle() const { return m_switchesFromIdle; }
    bool frequencyDataComplete() const { return m_frequencyDataComplete; }

  private:
    struct SwitchRecord {
        uint64_t lastSwitchTsc = 0;
        bool running = false;
    };
    struct SwitchOutRecord {
        uint64_t lastSwitchOutTsc = 0;
        uint64_t consumedSwitchOutTsc = 0;
    };

    void registerThread(const os_traced::KernelEvent& event);
    void registerProcess(const os_traced::KernelEvent& event);
    void registerImage(const os_traced::KernelEvent& event);
    void decodeContextSwitch(const os_traced::KernelEvent& event, const pwr::SystemMetadata& system,
                             WakeupCause& cause);
    // The routine's name: resolved once per address.
    const std::string& routineName(uint64_t address);
    // The "name(pid)" detail of a thread's process, made once per thread.
    const std::string& switchDetail(uint32_t thread);
    // Whether the processor is one the per-processor state covers; warns once otherwise.
    bool knownProcessor(int cpu);
    // The processor's slot in a per-processor map; a processor outside the topology is
    // never given one.
    void makeBuckets(DurationHistogram& histogram) const;
    // Adds the span from `from` to `to` to the process's histogram when it meets the window:
    // in the bucket of its whole length with its time in the window, a hit where the window
    // holds its start (a span that ends before it begins is one of no length at its end).
    void addSpan(std::map<int, DurationHistogram>& histograms, int pid, uint64_t from, uint64_t to);
    void closeProcess(int pid, ProcessActivity& process, uint64_t timestamp);
    void closeRunningThread(ProcessActivity& process, ThreadActivity& thread, uint64_t timestamp, bool charge);
    void excludeCollectionDriverThreads();
    int processOf(int thread) const;
    std::string processName(int pid) const;
    // The DPC and ISR time of every routine.
    uint64_t routineTicks() const;
    UtilizationRow utilizationRow(const std::string& name, uint64_t logical, uint64_t platform, uint64_t switches,
                                  uint32_t threads, uint64_t ticks, float clockMHz) const;
    // "Overall ISR/DPC Activity": the routines' time as a logical share, no switches.
    UtilizationRow routineRow(uint32_t threads, uint64_t ticks, float clockMHz) const;

    std::map<std::string, ActivityStats> m_activityStats[6];
    std::map<int, uint32_t> m_clockInterruptCounts[5];
    std::map<std::string, uint32_t> m_expiredTimerCounts[5];
    std::map<int, bool> m_timerPending;
    // The time of each processor's latest clock interrupt, which its next one counts.
    std::map<int, uint64_t> m_clockInterruptTsc;
    // The timers that expired on a processor since its latest clock interrupt: the first
    // `count` routines (the texts are reused from one interrupt to the next).
    struct ExpiredTimers {
        std::vector<std::string> routines;
        std::size_t count = 0;
        void add(const std::string& routine) {
            if (count < routines.size()) {
                routines[count] = routine;
            } else {
                routines.push_back(routine);
            }
            ++count;
        }
    };
    std::map<int, ExpiredTimers> m_expiredTimers;
    std::map<int, std::vector<int>> m_clockWakeupLevels;
    std::map<int, uint64_t> m_threadStartAddresses;

    std::vector<std::map<int, SwitchRecord>> m_threadSwitchState;
    std::map<int, SwitchOutRecord> m_processSwitchOut;
    std::map<int, DurationHistogram> m_busyHistograms;
    std::map<int, DurationHistogram> m_idleHistograms;
    uint64_t m_collectionStartTsc = 0;
    uint64_t m_collectionStopTsc = 0;
    uint64_t m_collectionTicks = 0;  // the collection's measured ticks less those the machine slept
    uint64_t m_latestEventTsc = 0;
    uint64_t m_rundownTsc = 0;
    float m_clockMHz = 0.0f;
    std::map<int, ProcessActivity> m_processActivity;
    IdList<ProcessActivity> m_activeProcesses;
    uint64_t m_platformActiveSince = 0;
    uint64_t m_platformBusyTicks = 0;
    uint64_t m_logicalBusyTicks = 0;
    uint64_t m_switchesFromIdle = 0;
    std::map<int, uint64_t> m_platformFrequencyTicks;
    std::vector<std::map<uint64_t, int>> m_frequencyTimelines;
    bool m_frequencyDataComplete = false;

    // The topology's thread count (0 until the first event that needs it).
    uint32_t m_threadCount = 0;
    std::set<int> m_warnedProcessors;
    SkippedRecords m_skipped;
    std::map<uint64_t, std::string> m_routineNames;
    std::map<uint32_t, std::string> m_switchDetails;
    std::vector<std::string> m_ipiDetails;
    WakeupCause m_cause;
    pwr::RunWindow m_window;
};
