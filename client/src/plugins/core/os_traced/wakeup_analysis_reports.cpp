// The report tables of the wakeup analysis: the statistics of every wakeup kind, the
// per-process busy and idle histograms and the utilization tables, written to the
// wakeup-analysis CSV file; the busiest processes also go to the writers.
#include <algorithm>
#include <cstdio>

#include "metrics/metric.h"
#include "plugins/core/os_traced/wakeup_analysis.h"
#include "plugins/core/os_traced/wakeup_analysis_stream.h"
#include "plugins/core/tracing/symbol_resolver.h"
#include "runtime/logging.h"
#include "runtime/process_manager.h"
#include "runtime/table_message.h"

namespace {

// Turns the counters, histograms and tick totals gathered by WakeupAnalysis into tables of text.
// The build methods fill a title, column titles and rows, and pushTableToReport writes them to the
// CSV file. Utilization figures first become UtilizationRow values through Scale, are sorted as
// numbers and only then formatted. writeUtilizationTables drives that half and must run
// finishCollection before any builder, because the open periods, the routine time and
// m_collectionTicks are settled there. The statistics tables take a separate path through
// writeStatisticsTable, one wakeup kind per call.
const char* const kLevelNames[5] = {"", "Package", "Module", "Core", "Thread"};

std::string formatFixed2(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.2f", value);
    return text;
}

// "3( 37.50%)": the count and its share of the events.
std::string shareCell(uint32_t count, uint32_t events) {
    char text[64];
    std::snprintf(text, sizeof(text), "%u(%6.2f%%)", count,
                  events != 0 ? static_cast<double>(count) * 100.0 / events : 0.0);
    return text;
}

// A share or a rate whose divisor is zero has no value.
constexpr const char* kNotAvailable = "N/A";

// Converts clock ticks to time and shares. Ticks divided by MHz are microseconds, so 2,400,000
// ticks at 2400 MHz are 1000 us, or 1 ms. Each conversion gives 0 when one of its divisors is
// zero, which keeps sort keys finite; number() then decides whether the text shows the value or
// N/A.
struct Scale {
    uint32_t threads;
    uint64_t ticks;
    float clockMHz;

    double ms(uint64_t t) const { return clockMHz != 0.0f ? static_cast<double>(t) / clockMHz / 1000.0 : 0.0; }
    double seconds() const { return clockMHz != 0.0f ? static_cast<double>(ticks) / clockMHz / 1e6 : 0.0; }
    // The divisor is the time of all logical processors together: 2,000,000 busy ticks over 8
    // threads and 1,000,000 collected ticks are 25%. The product is formed in double, so it cannot
    // overflow an integer.
    double logicalPercent(uint64_t t) const {
        return threads != 0 && ticks != 0 ? static_cast<double>(t) / (static_cast<double>(threads) * ticks) * 100.0
                                           : 0.0;
    }
    // Not divided by the thread count, because platform time counts overlapped execution once:
    // 500,000 of 1,000,000 ticks are 50% on a machine of any size.
    double platformPercent(uint64_t t) const {
        return ticks != 0 ? static_cast<double>(t) / static_cast<double>(ticks) * 100.0 : 0.0;
    }
    double perSecond(uint64_t n) const { return seconds() != 0.0 ? static_cast<double>(n) / seconds() : 0.0; }
    bool valid() const { return threads != 0 && ticks != 0 && clockMHz != 0.0f; }
};

// Asks for all three divisors, even for a value that needs fewer, so with one of them zero every
// figure passed through here reads N/A.
std::string number(const Scale& scale, double value) {
    return scale.valid() ? formatFixed2(value) : kNotAvailable;
}

// Largest key first; among equal keys the earlier row stays first.
void sortRows(std::vector<UtilizationRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const UtilizationRow& a, const UtilizationRow& b) { return a.sortKey > b.sortKey; });
}

}  // namespace

// A kind outside 1 to 6 leaves the title, columns and rows empty, and that empty table is still
// pushed.
int WakeupAnalysis::writeStatisticsTable(uint8_t kind, const bool levelPresent[6], float clockMHz) {
    std::string title;
    std::vector<std::string> columns;
    TableRows rows;
    buildStatisticsTable(kind, levelPresent, clockMHz, title, columns, rows);
    pushTableToReport(title, &columns, &rows, nullptr);
    return 0;
}

// Cells are matched to columns by position only. Every branch therefore has to add them in the
// order of the column titles: name, total, the present levels from 4 down to 1, and for DPC and
// ISR the CPU time and the handled count.
int WakeupAnalysis::buildStatisticsTable(uint8_t kind, const bool levelPresent[6], float clockMHz,
                                         std::string& title, std::vector<std::string>& columns, TableRows& rows) {
    struct Kind {
        const char* title;
        const char* first;
        const char* second;
    };
    // Indexed directly by kind, so entry 0 is a blank placeholder. The range check below must stay
    // ahead of the lookup, and a new kind needs both an entry here and a wider check.
    static const Kind kKinds[7] = {
        {"", "", ""},
        {"IPI Statistics", "Thread", "Total IPI"},
        {"DPC Statistics", "Deferred Procedure", "Total DPC"},
        {"ISR Statistics", "Interrupt Service Routine", "Total ISR"},
        {"Clock Interrupt Statistics", "Expired Timers", "Total Clock Interrupts"},
        {"Context Switch (in) Statistics", "Process", "Total Context Switches"},
        {"Deferred Routine of Expired Timer at Clock Interrupt Statistics", "Deferred Routine", "Total"},
    };
    if (kind < 1 || kind > 6) {
        return 0;
    }
    title = kKinds[kind].title;
    columns = {kKinds[kind].first, kKinds[kind].second};
    // The levels that get a column, kept so that each row loops over the same list as the titles.
    // With only levels 1 and 3 present it holds 3, 1, and the columns read Core, then Package.
    std::vector<int> levels;
    for (int level = 4; level >= 1; --level) {
        if (levelPresent[level]) {
            levels.push_back(level);
            columns.push_back(std::string("Caused ") + kLevelNames[level] + " Wakeups");
        }
    }
    const bool routines = kind == kWakeupDpc || kind == kWakeupInt;
    if (routines) {
        columns.push_back("Total CPU Time");
        columns.push_back("Total Handled");
    }
    if (kind == 4) {
        // Comes before the counts are read, so the rows show them as they stand after the flush.
        flushAllClockInterrupts();
        // Index 0 holds the total per key and decides which rows exist; indexes 1 to 4 hold the
        // part that caused a wakeup of that level.
        for (const auto& [key, count] : m_clockInterruptCounts[0]) {
            std::vector<std::string> row;
            // Key -1 becomes "spurious", 0 becomes "no timer" and 3 becomes "3 timers".
            row.push_back(key == -1 ? "spurious" : key == 0 ? "no timer" : std::to_string(key) + " timers");
            row.push_back(std::to_string(count));
            for (const int level : levels) {
                // The subscript adds a zero count for a key the level has not seen. Since level is
                // at least 1, the map being iterated, at index 0, is not changed by it.
                row.push_back(std::to_string(m_clockInterruptCounts[level][key]));
            }
            rows.push_back(std::move(row));
        }
        return 0;
    }
    if (kind == 6) {
        // Same layout as the clock interrupt counts, keyed by routine: index 0 gives the rows, and
        // a routine absent from a level reads as 0.
        for (const auto& [routine, count] : m_expiredTimerCounts[0]) {
            std::vector<std::string> row = {routine, std::to_string(count)};
            for (const int level : levels) {
                row.push_back(std::to_string(m_expiredTimerCounts[level][routine]));
            }
            rows.push_back(std::move(row));
        }
        return 0;
    }
    for (const auto& [detail, stats] : m_activityStats[kind]) {
        std::vector<std::string> row = {detail, std::to_string(stats.events)};
        for (const int level : levels) {
            // Each share is of this row's own events, not of all events of the kind.
            row.push_back(shareCell(stats.wakeupsByLevel[level], stats.events));
        }
        if (routines) {
            // The same conversion as Scale::ms, done here because this table has no thread count
            // or collection length. A zero clock prints 0.00ms rather than N/A.
            const double ms = clockMHz != 0.0f ? static_cast<double>(stats.cpuTicks) / clockMHz / 1000.0 : 0.0;
            row.push_back(formatFixed2(ms) + "ms");
            row.push_back(std::to_string(stats.handled));
        }
        rows.push_back(std::move(row));
    }
    return 0;
}

// Builds one of three views of the same histograms: kind 0 shows hit counts, 1 milliseconds, 2 the
// share of the collection time. The kind indexes the title arrays unchecked, so it must be 0 to 2.
// The share needs m_collectionTicks, which finishCollection sets.
int WakeupAnalysis::buildHistogramTable(bool busy, int kind, float clockMHz, std::string& title,
                                        std::vector<std::string>& columns, TableRows& rows) {
    static const char* const kBusyTitles[3] = {
        "Histogram of Overall Busy Duration per Process: Busy Hit Count",
        "Histogram of Overall Busy Duration per Process: Busy Time",
        "Histogram of Overall Busy Duration per Process: Percentage of Total Collection Time"};
    static const char* const kIdleTitles[3] = {
        "Histogram of Overall Idle Duration per Process: Idle Hit Count",
        "Histogram of Overall Idle Duration per Process: Idle Time",
        "Histogram of Overall Idle Duration per Process: Percentage of Total Collection Time"};
    static const char* const kTotals[3] = {"Total (count)", "Total (ms)", "Total (%)"};
    static const char* const kSuffixes[3] = {"(count)", "(ms)", "(%)"};
    title = busy ? kBusyTitles[kind] : kIdleTitles[kind];
    const std::map<int, DurationHistogram>& histograms = busy ? m_busyHistograms : m_idleHistograms;
    auto cellText = [&](const HistogramColumn& column) {
        switch (kind) {
            case 0:
                return column.getHistogramColumnFormatInCount();
            case 1:
                return column.getHistogramColumnFormatInDuration(clockMHz);
            default:
                return column.getHistogramColumnFormatInPercentOfTotal(m_collectionTicks);
        }
    };
    columns.clear();
    // The bucket titles come from the first process alone. That fits all rows because makeBuckets
    // gives every histogram the same bounds and labels. Without histograms there are no column
    // titles, and the total row is the only one.
    if (!histograms.empty()) {
        columns = {"Process", kTotals[kind]};
        std::vector<HistogramColumn> first;
        HistogramColumn total;
        histograms.begin()->second.collectColumns(first, total);
        for (const HistogramColumn& column : first) {
            columns.push_back(column.label + kSuffixes[kind]);
        }
    }
    // Keeps the raw ticks beside the finished text, so rows are ordered by number and not by their
    // formatted cells.
    struct Entry {
        int pid;
        uint64_t ticks;
        std::vector<std::string> row;
    };
    std::vector<Entry> entries;
    uint32_t allCounts = 0;
    for (const auto& [pid, histogram] : histograms) {
        std::vector<HistogramColumn> own;
        HistogramColumn total;
        histogram.collectColumns(own, total);
        allCounts += total.count;
        Entry entry{pid, total.total, {processName(pid) + "(" + std::to_string(pid) + ")"}};
        // The total of the count view is a bare number, while the bucket cells and the other two
        // views go through the column formatters.
        entry.row.push_back(kind == 0 ? std::to_string(total.count) : cellText(total));
        for (const HistogramColumn& column : own) {
            entry.row.push_back(cellText(column));
        }
        entries.push_back(std::move(entry));
    }
    // Longest total first. Equal totals put the higher pid first, which fixes the order although
    // std::sort is not stable.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.ticks != b.ticks ? a.ticks > b.ticks : a.pid > b.pid;
    });
    for (Entry& entry : entries) {
        rows.push_back(std::move(entry.row));
    }
    // The closing row has a title and one figure. Its count is the sum over the processes, but its
    // time is the collection time, not a sum: processes busy for 60 and 70 of 100 ticks give 100
    // here, not 130, since their spans may overlap.
    HistogramColumn sum;
    sum.count = allCounts;
    sum.total = m_collectionTicks;
    rows.push_back({kTotals[kind], cellText(sum)});
    return 0;
}

// Fills only the figures. The sort key and the frequency ticks stay at their defaults, and callers
// that need them set them afterwards.
UtilizationRow WakeupAnalysis::utilizationRow(const std::string& name, uint64_t logical, uint64_t platform,
                                              uint64_t switches, uint32_t threads, uint64_t ticks,
                                              float clockMHz) const {
    const Scale scale{threads, ticks, clockMHz};
    UtilizationRow row;
    row.name = name;
    row.logicalMs = scale.ms(logical);
    row.logicalPercent = scale.logicalPercent(logical);
    row.platformMs = scale.ms(platform);
    row.platformPercent = scale.platformPercent(platform);
    row.switchesPerSecond = scale.perSecond(switches);
    return row;
}

// The DPC and ISR time as one row. routineTicks adds up CPU time without regard to overlap, so
// there is no separate platform figure; the platform fields repeat the logical ones, and
// buildPlatformBusyTable prints N/A in their place.
UtilizationRow WakeupAnalysis::routineRow(uint32_t threads, uint64_t ticks, float clockMHz) const {
    const Scale scale{threads, ticks, clockMHz};
    const uint64_t routines = routineTicks();
    UtilizationRow row;
    row.name = "Overall ISR/DPC Activity";
    row.logicalPercent = row.platformPercent = scale.logicalPercent(routines);
    row.logicalMs = row.platformMs = scale.ms(routines);
    row.sortKey = row.logicalMs;
    return row;
}

// Leaves the rows in an order that buildPlatformBusyTable relies on: the overall row first, the
// processes by falling platform time, the routine row last.
void WakeupAnalysis::collectProcessRows(uint32_t threads, uint64_t ticks, float clockMHz,
                                        std::vector<UtilizationRow>& rows) {
    rows.push_back(utilizationRow("Overall Platform Activity", m_logicalBusyTicks, m_platformBusyTicks,
                                  m_switchesFromIdle, threads, ticks, clockMHz));
    for (const auto& [pid, process] : m_processActivity) {
        rows.push_back(utilizationRow(processName(pid) + " (" + std::to_string(pid) + ")", process.logicalBusy,
                                      process.platformBusy, process.switchesFromIdle, threads, ticks, clockMHz));
    }
    // The overall row needs no special case to stay on top. Platform time runs while at least one
    // process is active, so it covers each process's own time, and on a tie the stable sort keeps
    // the row that was added first.
    for (UtilizationRow& row : rows) {
        row.sortKey = row.platformMs;
    }
    sortRows(rows);
    // Added after the sort, so it stays last however large its time is.
    rows.push_back(routineRow(threads, ticks, clockMHz));
}

// Recognizes the special rows by position, not by name: index 0 is the overall row and the last
// index is the routine row. collectProcessRows adds both even when no process was seen.
int WakeupAnalysis::buildPlatformBusyTable(uint32_t threads, uint64_t ticks, float clockMHz, std::string& title,
                                           std::vector<std::string>& columns, TableRows& rows,
                                           std::vector<std::string>& legends) {
    const Scale scale{threads, ticks, clockMHz};
    title = "Processes by Platform Busy Duration";
    columns = {"Rank",
               "Process Name (PID)",
               "CPU % (Platform)",
               "Duration in ms (Platform)",
               "CPU % (Logical)",
               "Duration in ms (Logical)",
               "CSwitches From Idle (per sec)"};
    std::vector<UtilizationRow> collected;
    collectProcessRows(threads, ticks, clockMHz, collected);
    for (std::size_t i = 0; i < collected.size(); ++i) {
        const UtilizationRow& row = collected[i];
        // The overall row has no rank, so the index serves as the rank of the rest: with three
        // processes they are 1 to 3 and the routine row is 4.
        const std::string rank = i == 0 ? std::string() : std::to_string(i);
        if (i + 1 == collected.size()) {
            rows.push_back({rank, row.name, kNotAvailable, kNotAvailable, number(scale, row.logicalPercent),
                            number(scale, row.logicalMs), kNotAvailable});
        } else {
            rows.push_back({rank, row.name, number(scale, row.platformPercent), number(scale, row.platformMs),
                            number(scale, row.logicalPercent), number(scale, row.logicalMs),
                            number(scale, row.switchesPerSecond)});
        }
    }
    // One legend of many lines. pushTableToReport writes legends without the quoting it gives to
    // cells, and pushTableToWriters sends each legend as one note.
    legends = {std::string("Processes by Platform Busy Duration Legend:\n") +
               "  CPU % (Platform): Percentage of time a process was active (i.e. the time at least one logical "
               "processor was executing the process).\n" +
               "  Duration in ms (Platform): Total time in milliseconds that a process was active (i.e. the time at "
               "least one logical processor was executing the process overlapped execution only counts once).\n" +
               "  CPU % (Logical): Percentage of time a process was active based on the accumulated logical "
               "processors active time normalized to 100% (i.e. divided by the number of logical processors).\n" +
               "  Duration in ms (Logical): Total accumulated logical processor time in milliseconds that a process "
               "was active (i.e. overlapped execution time counts more than once).\n" +
               "  CSwitches From Idle (per sec): Frequency of context switches from the idle process per second.\n\n" +
               "Complete list of System (4) process break down found in table: Kernel Modules by CPU Busy "
               "Duration\n" +
               "Complete list of ISR/DPC Activity break down found in tables: ISR Statistics and DPC Statistics\n"};
    return 0;
}

// Splits the System process, pid 4, into its threads, each named by the module its start address
// resolves to. If that process was not seen, no rows are added and the table has only its titles.
void WakeupAnalysis::collectKernelModuleRows(uint32_t threads, uint64_t ticks, float clockMHz,
                                             std::vector<UtilizationRow>& rows) {
    const auto system = m_processActivity.find(4);
    if (system == m_processActivity.end()) {
        return;
    }
    const Scale scale{threads, ticks, clockMHz};
    for (const auto& [tid, thread] : system->second.threads) {
        UtilizationRow row;
        // The subscript inserts a zero-initialized entry for a thread without a recorded start
        // address, so the lookup still gets a value.
        row.name = SymbolResolver::instance().resolve(4, m_threadStartAddresses[tid]) + " (" +
                   std::to_string(tid) + ")";
        row.logicalPercent = scale.logicalPercent(thread.busy);
        row.logicalMs = scale.ms(thread.busy);
        // finishCollection has set this count to 0 for the threads of the collection driver, so
        // they show no switches from idle but keep their busy time.
        row.switchesPerSecond = scale.perSecond(thread.switchesFromIdle);
        row.sortKey = row.logicalMs;
        rows.push_back(std::move(row));
    }
    sortRows(rows);
}

int WakeupAnalysis::buildKernelModuleTable(uint32_t threads, uint64_t ticks, float clockMHz, std::string& title,
                                           std::vector<std::string>& columns, TableRows& rows,
                                           std::vector<std::string>& legends) {
    const Scale scale{threads, ticks, clockMHz};
    title = "Kernel Modules by CPU Busy Duration";
    columns = {"Rank", "Module Name (TID)", "CPU % (Logical)", "Duration (Logical)", "CSwitches From Idle (per sec)"};
    std::vector<UtilizationRow> collected;
    collectKernelModuleRows(threads, ticks, clockMHz, collected);
    for (std::size_t i = 0; i < collected.size(); ++i) {
        const UtilizationRow& row = collected[i];
        // Ranks start at 1 here, because this table has no overall row in front.
        rows.push_back({std::to_string(i + 1), row.name, number(scale, row.logicalPercent) + "%",
                        number(scale, row.logicalMs) + "ms", number(scale, row.switchesPerSecond) + "/s"});
    }
    legends = {std::string("Kernel Modules by CPU Busy Duration Legend:\n") +
               "  CPU % (Logical): Percentage of time a kernel module was active based on the accumulated logical "
               "processors active time normalized to 100% (i.e. divided by the number of logical processors).\n" +
               "  Duration (Logical): Total accumulated logical processor time in milliseconds that a kernel module "
               "was active (i.e. overlapped execution time counts more than once).\n" +
               "  CSwitches From Idle (per sec): Frequency of context switches from the idle process per second.\n"};
    return 0;
}

// Passes 0 for the switches, since the P-state table has no column for them. Call it only when
// m_frequencyDataComplete is set; otherwise pending routine intervals are not charged to any
// frequency.
void WakeupAnalysis::collectPStateRows(uint32_t threads, uint64_t ticks, float clockMHz,
                                       std::vector<UtilizationRow>& rows) {
    rows.push_back(utilizationRow("Overall Platform Activity", m_logicalBusyTicks, m_platformBusyTicks, 0, threads,
                                  ticks, clockMHz));
    // Already includes the DPC and ISR residency, which finishCollection added to the platform
    // map.
    rows.back().frequencyTicks = m_platformFrequencyTicks;
    for (const auto& [pid, process] : m_processActivity) {
        rows.push_back(utilizationRow(processName(pid) + " (" + std::to_string(pid) + ")", process.logicalBusy,
                                      process.platformBusy, 0, threads, ticks, clockMHz));
        rows.back().frequencyTicks = process.frequencyTicks;
    }
    rows.push_back(routineRow(threads, ticks, clockMHz));
    // Repeating the sum after finishCollection counts nothing twice: chargeIntervals empties the
    // pending list once it is charged, so a later call only reads the stored ticks. Both calls
    // need the routine row to be the last one, hence before the sort.
    sumFrequencyResidency(kWakeupDpc, rows.back().frequencyTicks);
    sumFrequencyResidency(kWakeupInt, rows.back().frequencyTicks);
    // Unlike in the platform table, the routine row is sorted among the processes. The overall row
    // still leads, because its logical time is the sum of all thread time plus the routine time.
    for (UtilizationRow& row : rows) {
        row.sortKey = row.logicalMs;
    }
    sortRows(rows);
}

int WakeupAnalysis::buildPStateResidencyTable(uint32_t threads, uint64_t ticks, float clockMHz, std::string& title,
                                              std::vector<std::string>& columns, TableRows& rows,
                                              std::vector<std::string>& legends) {
    const Scale scale{threads, ticks, clockMHz};
    title = "Processes by P-state Residency";
    // Without a starting frequency for every logical processor the residency would be partial, so
    // the table is reduced to its title and this one legend.
    if (!m_frequencyDataComplete) {
        legends = {"No processes by P-state residency available (no processor frequency transition events were "
                   "recorded by OS)"};
        return 0;
    }
    std::vector<UtilizationRow> collected;
    collectPStateRows(threads, ticks, clockMHz, collected);
    columns = {"Rank", "Process Name (PID)", "CPU % (Logical)", "Duration (Logical)"};
    std::vector<int> frequencies;
    // The overall row supplies the frequency columns. Thread time charged to a process is charged
    // to the platform map as well, and the routine time is added at the end, so a frequency found
    // in any row has a column.
    if (!collected.empty()) {
        for (const auto& [mhz, t] : collected.front().frequencyTicks) {
            frequencies.push_back(mhz);
            columns.push_back(std::to_string(mhz) + " MHz");
        }
    }
    for (std::size_t i = 0; i < collected.size(); ++i) {
        const UtilizationRow& row = collected[i];
        std::vector<std::string> cells = {i == 0 ? std::string() : std::to_string(i), row.name,
                                          number(scale, row.logicalPercent) + "%", number(scale, row.logicalMs) + "ms"};
        for (const int mhz : frequencies) {
            const auto found = row.frequencyTicks.find(mhz);
            // A frequency the row never ran at counts as 0. The divisor is that of the CPU %
            // column: 400,000 ticks at one frequency, with 8 threads and 1,000,000 collected
            // ticks, give 5.00%.
            cells.push_back(number(scale, scale.logicalPercent(found != row.frequencyTicks.end() ? found->second : 0)) +
                            "%");
        }
        rows.push_back(std::move(cells));
    }
    return 0;
}

// Sends the column layout first, then up to six rows, then the legends as tables of their own.
// Returns 1 with a warning when the metric is null or the layout is refused, and then sends no
// rows or legends.
int WakeupAnalysis::pushTableToWriters(const pwr::Metric* metric, const std::string& title,
                                       const std::vector<std::string>& columns, const TableRows& rows,
                                       const std::vector<std::string>& legends) {
    pwr::TableMessage table(title, nullptr);
    for (const std::string& column : columns) {
        table.addField(column, pwr::DataType::STRING, false);
    }
    table.createTable();
    auto* container = const_cast<pwr::Metric*>(metric);
    if (container == nullptr || container->addStaticTableRowInfo(&table) != 0) {
        PW_WARNING("WARNING: os cpu c-state metric plugin couldn't push %s table to writer stream!\n", title.c_str());
        return 1;
    }
    // Limits the writers to the head of the table, while the CSV file gets every row. For the
    // platform table that is the overall row and the top five processes; with two processes all
    // four rows fit, the routine row included.
    constexpr std::size_t kWriterRows = 6;
    for (std::size_t r = 0; r < rows.size() && r < kWriterRows; ++r) {
        // The same table object carries each row in turn, so a row has to set every field or the
        // earlier value may remain. The second bound keeps the index within the fields added
        // above.
        for (std::size_t j = 0; j < rows[r].size() && j < columns.size(); ++j) {
            table.setFieldValue(static_cast<uint32_t>(j), rows[r][j]);
        }
        container->addStaticTableRowInfo(&table);
    }
    for (const std::string& legend : legends) {
        // A legend travels as the title of a table without fields.
        pwr::TableMessage note(legend, nullptr);
        note.createTable();
        container->addStaticTableRowInfo(&note);
    }
    return 0;
}

// Call it once per collection: finishCollection adds the routine time to the busy totals on each
// call, so a second one would count that time again.
int WakeupAnalysis::writeUtilizationTables(const pwr::Metric* metric, uint32_t threadCount, uint64_t start,
                                           uint64_t stop, float clockMHz) {
    // Closes the spans still open and settles the totals that all builders below read.
    finishCollection(start, stop);
    // Not simply stop minus start: the end may be moved back to where the events end, and time
    // asleep is taken out. Using the raw span would lower every percentage and rate.
    const uint64_t ticks = m_collectionTicks;
    // Six tables, the three busy views before the three idle ones. Rows are declared afresh for
    // each table because the builders append to them without clearing.
    for (const bool busy : {true, false}) {
        for (int kind = 0; kind < 3; ++kind) {
            std::string title;
            std::vector<std::string> columns;
            TableRows rows;
            buildHistogramTable(busy, kind, clockMHz, title, columns, rows);
            pushTableToReport(title, &columns, &rows, nullptr);
        }
    }
    {
        std::string title;
        std::vector<std::string> columns;
        TableRows rows;
        std::vector<std::string> legends;
        buildPlatformBusyTable(threadCount, ticks, clockMHz, title, columns, rows, legends);
        pushTableToReport(title, &columns, &rows, &legends);
        // The only table that also goes to the writers, so metric has no effect on the CSV file.
        pushTableToWriters(metric, title, columns, rows, legends);
    }
    {
        std::string title;
        std::vector<std::string> columns;
        TableRows rows;
        std::vector<std::string> legends;
        buildKernelModuleTable(threadCount, ticks, clockMHz, title, columns, rows, legends);
        pushTableToReport(title, &columns, &rows, &legends);
    }
    {
        std::string title;
        std::vector<std::string> columns;
        TableRows rows;
        std::vector<std::string> legends;
        // Without complete frequency data this still writes a title and the legend that explains
        // the absence.
        buildPStateResidencyTable(threadCount, ticks, clockMHz, title, columns, rows, legends);
        pushTableToReport(title, &columns, &rows, &legends);
    }
    return 0;
}
