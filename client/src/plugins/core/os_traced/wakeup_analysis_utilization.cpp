// CPU utilization accounting of the wakeup analysis: busy and idle time per thread, process
// and platform from the context switches, per-process duration histograms, the frequency
// residency of busy time, and the closing of open periods at a suspend and at the end.
#include <algorithm>
#include <vector>

#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "framework/top_tree.h"
#include "plugins/core/os_traced/wakeup_analysis.h"
#include "plugins/core/tracing/symbol_resolver.h"
#include "runtime/logging.h"

void WakeupAnalysis::makeBuckets(DurationHistogram& histogram) const {
    const auto ticksPerMs = static_cast<uint64_t>(m_clockMHz) * 1000;
    for (const uint32_t bound : kHistogramBoundsMs) {
        histogram.addBucket(ticksPerMs * bound, HistogramColumn(histogramBoundLabel(bound)));
    }
    histogram.setOverflowLabel(histogramOverflowLabel());
}

void WakeupAnalysis::addSpan(std::map<int, DurationHistogram>& histograms, int pid, uint64_t from,
                             uint64_t to) {
    if (!m_window.meets(std::min(from, to), to)) {
        return;
    }
    auto [histogram, made] = histograms.try_emplace(pid);
    if (made) {
        makeBuckets(histogram->second);
    }
    histogram->second.addPeriod(m_window, from, to);
}

int WakeupAnalysis::accountSwitch(uint16_t cpu, int thread, uint64_t timestamp, bool switchedOut,
                                  const pwr::SystemMetadata& system) {
    if (m_threadSwitchState.empty()) {
        m_threadSwitchState.resize(system.getCPUTopology().getNumThreads());
    }
    if (cpu >= m_threadSwitchState.size()) {
        return 0;
    }
    m_clockMHz = system.pvaClockFreqMHz;
    SwitchRecord& record = m_threadSwitchState[cpu][thread];
    if (record.running != !switchedOut) {
        // Consistent: a switch-out of a running thread or a switch-in of a stopped one.
    } else {
        if (record.lastSwitchTsc != 0 && pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG)) {
            const int pid = processOf(thread);
            PW_DEBUG("DEBUG: Context switch %s event reported for the thread %s that is not recorded as switched %s "
                     "before at ts=%llu on Thread_%d.\n",
                     switchedOut ? "out" : "in", (processName(pid) + ":" + std::to_string(thread)).c_str(),
                     switchedOut ? "in" : "out", static_cast<unsigned long long>(timestamp), cpu);
        }
        record.lastSwitchTsc = timestamp;
    }
    const int pid = processOf(thread);
    SwitchOutRecord& processRecord = m_processSwitchOut[pid];
    // A span known only from its end began with the collection, also before a slice's start.
    if (record.lastSwitchTsc == 0) {
        record.lastSwitchTsc = system.collectionBegin();
    }
    if (processRecord.lastSwitchOutTsc == 0) {
        processRecord.lastSwitchOutTsc = system.collectionBegin();
    }
    if (m_collectionStopTsc == 0) {
        m_collectionStopTsc = system.stopTSC;
    }
    if (switchedOut) {
        addSpan(m_busyHistograms, pid, record.lastSwitchTsc, timestamp);
        processRecord.lastSwitchOutTsc = timestamp;
    } else {
        if (m_window.holdsEntry(timestamp)) {
            // A process's idle spans are counted in the histogram it has from its first
            // switch-in in the window on.
            auto [idle, made] = m_idleHistograms.try_emplace(pid);
            if (made) {
                makeBuckets(idle->second);
            }
        }
        if (processRecord.lastSwitchOutTsc != processRecord.consumedSwitchOutTsc) {
            processRecord.consumedSwitchOutTsc = processRecord.lastSwitchOutTsc;
            addSpan(m_idleHistograms, pid, processRecord.lastSwitchOutTsc, timestamp);
        }
    }
    record.lastSwitchTsc = timestamp;
    record.running = !switchedOut;
    return 0;
}

void WakeupAnalysis::switchIn(uint64_t timestamp, int cpu, int newThread, int oldThread) {
    const int pid = processOf(newThread);
    ProcessActivity& process = m_processActivity[pid];
    ThreadActivity& thread = process.threads[newThread];
    thread.cpu = cpu;
    if (thread.runningSince == 0) {
        thread.runningSince = timestamp;
        process.running.insert(newThread, &thread);
        if (process.activeSince == 0) {
            process.activeSince = timestamp;
            m_activeProcesses.insert(pid, &process);
            if (m_platformActiveSince == 0) {
                m_platformActiveSince = timestamp;
            }
        }
    }
    if (oldThread == 0 && m_window.holdsEntry(timestamp)) {
        ++thread.switchesFromIdle;
        ++process.switchesFromIdle;
        ++m_switchesFromIdle;
    }
}

void WakeupAnalysis::closeRunningThread(ProcessActivity& process, ThreadActivity& thread, uint64_t timestamp,
                                        bool charge) {
    if (thread.runningSince == 0) {
        return;
    }
    const uint64_t ticks = m_window.clip(thread.runningSince, timestamp);
    thread.busy += ticks;
    process.logicalBusy += ticks;
    m_logicalBusyTicks += ticks;
    if (charge && m_frequencyDataComplete && timestamp > thread.runningSince) {
        forEachFrequencyShare(thread.cpu, thread.runningSince, timestamp, [&](int mhz, uint64_t t) {
            process.frequencyTicks[mhz] += t;
            m_platformFrequencyTicks[mhz] += t;
        });
    }
    thread.runningSince = 0;
}

void WakeupAnalysis::closeProcess(int pid, ProcessActivity& process, uint64_t timestamp) {
    if (process.activeSince != 0) {
        process.platformBusy += m_window.clip(process.activeSince, timestamp);
        process.activeSince = 0;
    }
    m_activeProcesses.erase(pid);
    if (m_activeProcesses.empty() && m_platformActiveSince != 0) {
        m_platformBusyTicks += m_window.clip(m_platformActiveSince, timestamp);
        m_platformActiveSince = 0;
    }
}

void WakeupAnalysis::switchOut(uint64_t timestamp, int oldThread) {
    const int pid = processOf(oldThread);
    ProcessActivity& process = m_processActivity[pid];
    ThreadActivity& thread = process.threads[oldThread];
    closeRunningThread(process, thread, timestamp, true);
    if (process.running.erase(oldThread) && process.running.empty()) {
        closeProcess(pid, process, timestamp);
    }
}

void WakeupAnalysis::initPStates(uint32_t threadCount, uint64_t start, const std::map<int, int>& initial) {
    m_frequencyDataComplete = true;
    m_frequencyTimelines.assign(threadCount, {});
    for (uint32_t cpu = 0; cpu < threadCount; ++cpu) {
        if (initial.find(static_cast<int>(cpu)) == initial.end()) {
            m_frequencyDataComplete = false;
        }
    }
    for (const auto& [cpu, mhz] : initial) {
        if (cpu >= 0 && static_cast<uint32_t>(cpu) < threadCount) {
            m_frequencyTimelines[static_cast<std::size_t>(cpu)][start] = mhz;
        }
    }
}

void WakeupAnalysis::splitByFrequency(int cpu, uint64_t start, uint64_t end, std::map<int, uint64_t>& out) const {
    forEachFrequencyShare(cpu, start, end, [&out](int mhz, uint64_t ticks) { out[mhz] += ticks; });
}

void WakeupAnalysis::chargeIntervals(std::list<ActivityInterval>& intervals, std::map<int, uint64_t>& out) const {
    if (!m_frequencyDataComplete) {
        return;
    }
    for (const ActivityInterval& interval : intervals) {
        if (interval.end > interval.start) {
            splitByFrequency(interval.cpu, interval.start, interval.end, out);
        }
    }
    intervals.clear();
}

void WakeupAnalysis::sumFrequencyResidency(uint8_t type, std::map<int, uint64_t>& out) {
    for (auto& [detail, stats] : m_activityStats[type]) {
        chargeIntervals(stats.pendingIntervals, stats.frequencyTicks);
        for (const auto& [mhz, ticks] : stats.frequencyTicks) {
            out[mhz] += ticks;
        }
    }
}

void WakeupAnalysis::closeHistograms(uint64_t timestamp) {
    // Each span counts once: a running thread's busy span ends here, and so does a process's
    // idle span (from its latest switch-out), which its next switch-in would otherwise count
    // again across the sleep. Nothing is open while the machine sleeps.
    for (std::map<int, SwitchRecord>& threads : m_threadSwitchState) {
        for (auto& [thread, record] : threads) {
            if (record.running) {
                addSpan(m_busyHistograms, processOf(thread), record.lastSwitchTsc, timestamp);
                record.running = false;
            }
            record.lastSwitchTsc = timestamp;
        }
    }
    for (auto& [pid, process] : m_processSwitchOut) {
        if (process.lastSwitchOutTsc != process.consumedSwitchOutTsc) {
            addSpan(m_idleHistograms, pid, process.lastSwitchOutTsc, timestamp);
        }
        process.lastSwitchOutTsc = timestamp;
        process.consumedSwitchOutTsc = timestamp;
    }
}

void WakeupAnalysis::reopenAfterResume(uint64_t timestamp) {
    // Every process known before the sleep is idle from the resume to its next switch-in.
    for (auto& [pid, process] : m_processSwitchOut) {
        process.lastSwitchOutTsc = timestamp;
        process.consumedSwitchOutTsc = 0;
    }
    for (std::map<int, SwitchRecord>& threads : m_threadSwitchState) {
        for (auto& [thread, record] : threads) {
            record.lastSwitchTsc = timestamp;
        }
    }
}

void WakeupAnalysis::closeBusyPeriods(uint64_t timestamp) {
    std::vector<int> active;
    for (const auto& [pid, process] : m_activeProcesses) {
        active.push_back(pid);
    }
    for (const int pid : active) {
        ProcessActivity& process = m_processActivity[pid];
        for (auto& [tid, thread] : process.running) {
            closeRunningThread(process, *thread, timestamp, true);
        }
        process.running.clear();
        closeProcess(pid, process, timestamp);
    }
}

uint64_t WakeupAnalysis::measuredTo(uint64_t start, uint64_t stop) const {
    uint64_t end = stop;
    if (m_rundownTsc != 0) {
        // The session stopped where it wrote its rundown, or at a record written after it.
        end = std::min(end, std::max(std::max(m_rundownTsc, m_latestEventTsc), start));
    }
    const uint64_t eventsEnd = g_pluginEnvironment != nullptr ? g_pluginEnvironment->getTracedEventsEnd() : 0;
    if (eventsEnd != 0) {
        end = std::min(end, std::max(eventsEnd, start));
    }
    return end;
}

void WakeupAnalysis::finishCollection(uint64_t start, uint64_t runStop) {
    // The periods still open end where the events stop telling them; the shares and rates are
    // of the time measured: neither the time the machine slept nor that after the events'
    // end has activity of its own.
    const uint64_t stop = measuredTo(start, runStop);
    // Every busy and idle span still open closes there and is counted, as at a sleep: a
    // slice's stop, the run's, or the last record of a run that was killed.
    closeHistograms(stop);
    m_collectionStartTsc = start;
    m_collectionStopTsc = stop;
    m_collectionTicks = stop >= start ? stop - start : 0;
    if (g_pluginEnvironment != nullptr && stop > start) {
        m_collectionTicks -= std::min(m_collectionTicks, g_pluginEnvironment->getTicksAsleep(start, stop));
    }
    if (m_platformActiveSince != 0) {
        m_platformBusyTicks += m_window.clip(m_platformActiveSince, stop);
        m_platformActiveSince = 0;
    }
    for (auto& [pid, process] : m_activeProcesses) {
        if (process->activeSince != 0) {
            process->platformBusy += m_window.clip(process->activeSince, stop);
            process->activeSince = 0;
        }
        // The runs still open at the end are charged to their frequencies like every other.
        for (auto& [tid, thread] : process->running) {
            closeRunningThread(*process, *thread, stop, true);
        }
        process->running.clear();
    }
    m_activeProcesses.clear();
    m_logicalBusyTicks += routineTicks();
    if (m_frequencyDataComplete) {
        std::map<int, uint64_t> routines;
        sumFrequencyResidency(kWakeupDpc, routines);
        sumFrequencyResidency(kWakeupInt, routines);
        for (const auto& [mhz, ticks] : routines) {
            m_platformFrequencyTicks[mhz] += ticks;
        }
    }
    excludeCollectionDriverThreads();
}

uint64_t WakeupAnalysis::routineTicks() const {
    uint64_t ticks = 0;
    for (const uint8_t type : {kWakeupDpc, kWakeupInt}) {
        for (const auto& [detail, stats] : m_activityStats[type]) {
            ticks += stats.cpuTicks;
        }
    }
    return ticks;
}

void WakeupAnalysis::excludeCollectionDriverThreads() {
    static const std::string kDriverFile = std::string("pavritdrv") + ".sys";
    const auto system = m_processActivity.find(4);
    if (system == m_processActivity.end()) {
        return;
    }
    ProcessActivity& process = system->second;
    for (auto& [tid, thread] : process.threads) {
        const auto address = m_threadStartAddresses.find(tid);
        if (address == m_threadStartAddresses.end()) {
            continue;
        }
        // The module the thread starts in, as the kernel-module table names it.
        if (SymbolResolver::instance().resolve(4, address->second).find(kDriverFile) == std::string::npos) {
            continue;
        }
        process.switchesFromIdle -= std::min(process.switchesFromIdle, thread.switchesFromIdle);
        m_switchesFromIdle -= std::min(m_switchesFromIdle, thread.switchesFromIdle);
        thread.switchesFromIdle = 0;
    }
}
