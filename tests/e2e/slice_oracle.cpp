#include "e2e/slice_oracle.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "support/test_support.h"

namespace pwr::test::slice_oracle {
namespace {

using sleep_table::ReportTable;

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    const std::size_t last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A cell's number (blanks around it allowed), and half its last digit.
bool cellNumber(const std::string& cell, double& value) {
    return sleep_table::numberOf(trimmed(cell), value);
}

double halfDigit(const std::string& cell) {
    return sleep_table::roundingOf(trimmed(cell));
}

std::string shown(double value) {
    char text[48];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

bool held(const std::set<std::string>& titles, const std::string& title) {
    return titles.count(sleep_table::untold(title)) != 0;
}

// The columns of a trace table that place its samples.
struct TraceColumns {
    int time = -1;
    double timeToMs = 1;
    int duration = -1;
};

TraceColumns columnsOf(const TraceTable& table) {
    TraceColumns columns;
    for (std::size_t c = 0; c < table.header.size(); ++c) {
        const std::string& name = table.header[c];
        if (startsWith(name, "Continuous Time")) {
            columns.time = static_cast<int>(c);
            columns.timeToMs = name.find("(usec)") != std::string::npos ? 0.001 : 1.0;
        } else if (name == "Duration (ms)") {
            columns.duration = static_cast<int>(c);
        }
    }
    return columns;
}

// A sample's interval, in ms: it ends at its time and lasts its duration.
struct Sample {
    double endMs = 0;
    double durationMs = 0;
    const std::vector<std::string>* cells = nullptr;
};

std::vector<Sample> samplesOf(const TraceTable& table) {
    std::vector<Sample> samples;
    const TraceColumns columns = columnsOf(table);
    if (columns.time < 0 || columns.duration < 0) {
        return samples;
    }
    for (const std::vector<std::string>& row : table.rows) {
        Sample sample;
        if (static_cast<int>(row.size()) <= std::max(columns.time, columns.duration) ||
            !cellNumber(row[static_cast<std::size_t>(columns.time)], sample.endMs) ||
            !cellNumber(row[static_cast<std::size_t>(columns.duration)], sample.durationMs)) {
            continue;
        }
        sample.endMs *= columns.timeToMs;
        sample.cells = &row;
        samples.push_back(sample);
    }
    return samples;
}

double overlapOf(double begin, double end, double from, double to) {
    return std::max(0.0, std::min(to, end) - std::max(from, begin));
}

// The part of a sample inside [from, to]: 1 for a point inside it. Its duration reaches back
// from its time over the time measured: a sleep in its interval (sleeps in order) holds none
// of it (a state that held up to a sleep is told at the first transition after it).
double partInside(const Sample& sample, double from, double to,
                  const std::vector<std::pair<double, double>>& sleeps = {}) {
    if (sample.durationMs <= 0) {
        return sample.endMs >= from && sample.endMs <= to ? 1.0 : 0.0;
    }
    double end = sample.endMs;
    double left = sample.durationMs;
    double inside = 0;
    for (auto sleep = sleeps.rbegin(); sleep != sleeps.rend() && left > 0; ++sleep) {
        const auto [asleep, awake] = *sleep;
        if (asleep >= end || awake <= end - left) {
            continue;  // after the part still to place, or before all of it
        }
        if (awake < end) {
            inside += overlapOf(awake, end, from, to);
            left -= end - awake;
        }
        end = asleep;
    }
    if (left > 0) {
        inside += overlapOf(end - left, end, from, to);
    }
    return std::min(1.0, inside / sample.durationMs);
}

// The trace table of the system states, whose samples are the sleeps themselves.
const char* const kSystemStates = "ACPI S-State";

// The sleeps a trace table's samples reach back past: none for the system states, whose
// sleep's state lasts the sleep (its sample ends at the resume and holds the time slept).
const std::vector<std::pair<double, double>>& sleepsBehind(const TraceTable& table, const SliceWindow& window) {
    static const std::vector<std::pair<double, double>> kNone;
    return table.title == kSystemStates ? kNone : window.sleeps;
}

// What a column of a trace adds up over time: residency (usec), a count, an energy.
enum class Amount { none, usec, count, energy };

Amount amountOf(const std::string& column) {
    if (endsWith(column, "(usec)") && !startsWith(column, "Continuous Time")) {
        return Amount::usec;
    }
    if (endsWith(column, "(Count)")) {
        return Amount::count;
    }
    if (endsWith(column, "(mJ)")) {
        return Amount::energy;
    }
    return Amount::none;
}

bool placing(const std::string& column) {
    return column == "Sample #" || startsWith(column, "Continuous Time") || column == "Duration (ms)" ||
           column == "Raw Value";
}

// A column that names what happened at a sample (a call, an event and its data), not a state
// that lasts its duration: the duration of such a sample is the time since the one before.
bool naming(const std::string& column) {
    static const std::set<std::string> kNaming = {"Process",     "ACPI NameSpace", "Event",
                                                  "Data",        "Issue",          "Wakeup Type",    "Process ID",
                                                  "Thread ID",   "Vector/# of Expired Timer",
                                                  "Image/ISR/DPC Routine"};
    return kNaming.count(column) != 0;
}

// A trace table's totals over [from, to]: per amount column its sum (usec as ms), per column of
// labels the time of each label; and each column's largest single sample.
struct Totals {
    std::map<std::string, double> amounts;                        // column -> sum
    std::map<std::string, double> largest;                        // column -> one sample's most
    std::map<std::string, std::map<std::string, double>> labels;  // column -> label -> ms
    double coveredMs = 0;                                         // the time the samples cover
};

Totals totalsOf(const TraceTable& table, double from, double to,
                const std::vector<std::pair<double, double>>& sleeps = {}) {
    Totals totals;
    for (const Sample& sample : samplesOf(table)) {
        const double part = partInside(sample, from, to, sleeps);
        totals.coveredMs += part * sample.durationMs;
        for (std::size_t c = 0; c < table.header.size() && c < sample.cells->size(); ++c) {
            const std::string& column = table.header[c];
            if (placing(column)) {
                continue;
            }
            const std::string& cell = (*sample.cells)[c];
            const Amount amount = amountOf(column);
            double value = 0;
            if (amount != Amount::none) {
                if (cellNumber(cell, value)) {
                    const double scaled = amount == Amount::usec ? value / 1000 : value;
                    totals.amounts[column] += part * scaled;
                    totals.largest[column] = std::max(totals.largest[column], scaled);
                }
                continue;
            }
            if (!naming(column) && !cellNumber(cell, value) && part > 0 && sample.durationMs > 0) {
                totals.labels[column][trimmed(cell)] += part * sample.durationMs;
            }
        }
    }
    return totals;
}

// Within a poll's share of what a state holds in the window: the polls around the window's
// edges may be late by half their interval.
double pollShare(double expectedMs, const SliceWindow& window) {
    const double windowMs = std::max(1.0, window.toMs - window.fromMs);
    const double share = std::min(1.0, std::max(0.0, expectedMs / windowMs));
    return 1.5 * window.intervalMs * share + 0.5;
}

void fault(Comparison& out, const std::string& table, const std::string& row, const std::string& column,
           const std::string& slice, const std::string& expected, const std::string& allowed) {
    out.faults.push_back({table, row, column, slice, expected, allowed});
}

// The slice's trace: no point outside it, no duration longer than it, and its amounts and
// labels' times the full trace's clipped to the window.
void compareTraces(const std::vector<TraceTable>& full, const std::vector<TraceTable>& slice,
                   const SliceWindow& window, const std::set<std::string>& titles, Comparison& out) {
    for (const TraceTable& table : slice) {
        if (!held(titles, table.title)) {
            continue;
        }
        for (const Sample& sample : samplesOf(table)) {
            const std::string row = "sample " + trimmed(sample.cells->front());
            if (sample.endMs < -0.01 || sample.endMs > window.sliceMs + 0.01) {
                fault(out, table.title + " (trace)", row, "Continuous Time", shown(sample.endMs) + " ms",
                      "a point in the slice", "0 to " + shown(window.sliceMs) + " ms");
            }
            if (sample.durationMs < 0 || sample.durationMs > window.sliceMs + 0.01) {
                fault(out, table.title + " (trace)", row, "Duration (ms)", shown(sample.durationMs) + " ms",
                      "no longer than the slice", shown(window.sliceMs) + " ms");
            }
        }
    }
    for (const TraceTable& table : full) {
        if (!held(titles, table.title)) {
            continue;
        }
        const Totals expected = totalsOf(table, window.fromMs, window.toMs, sleepsBehind(table, window));
        const auto found = std::find_if(slice.begin(), slice.end(),
                                        [&](const TraceTable& other) { return other.title == table.title; });
        if (found == slice.end()) {
            continue;  // a table missing is the summary's to tell
        }
        const Totals got = totalsOf(*found, -1e300, 1e300);
        for (const auto& [column, sum] : expected.amounts) {
            const double value = got.amounts.count(column) != 0 ? got.amounts.at(column) : 0.0;
            const bool time = amountOf(column) == Amount::usec;
            const double allowed = time ? pollShare(sum, window) : expected.largest.at(column) + 0.5;
            if (std::fabs(value - sum) > allowed) {
                fault(out, table.title + " (trace)", "sum over the slice", column + (time ? " as ms" : ""),
                      shown(value), shown(sum) + " (the full trace clipped)", "+-" + shown(allowed));
            }
        }
        for (const auto& [column, times] : expected.labels) {
            for (const auto& [label, ms] : times) {
                double value = 0;
                const auto labels = got.labels.find(column);
                if (labels != got.labels.end() && labels->second.count(label) != 0) {
                    value = labels->second.at(label);
                }
                const double allowed = pollShare(ms, window);
                if (std::fabs(value - ms) > allowed) {
                    fault(out, table.title + " (trace)", label, column + ": ms", shown(value),
                          shown(ms) + " (the full trace clipped)", "+-" + shown(allowed));
                }
            }
        }
    }
}

// The label cells of a summary row (those that are no number), joined by spaces.
std::string labelOf(const std::vector<std::string>& row) {
    std::string label;
    for (const std::string& cell : row) {
        double value = 0;
        const std::string text = trimmed(cell);
        if (text.empty() || cellNumber(text, value)) {
            continue;
        }
        label += (label.empty() ? "" : " ") + text;
    }
    return label;
}

// A state as a label: without brackets and with single spaces ("P0 (3901 -- 4000)" is
// "P0 3901 -- 4000").
std::string plain(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '(' || c == ')') {
            continue;
        }
        if (c == ' ' && (out.empty() || out.back() == ' ')) {
            continue;
        }
        out += c;
    }
    return trimmed(out);
}

// The summary's residencies against the full trace clipped: a trace table "F - E : Residency
// Time" with a column "S (usec)" is the row S, column "E Residency (msec)" of the table "F
// Summary...Residency...".
void compareResidencies(const std::vector<TraceTable>& full, const std::vector<ReportTable>& summary,
                        const SliceWindow& window, const std::set<std::string>& titles, Comparison& out) {
    static const std::string kTime = " : Residency Time";
    for (const TraceTable& table : full) {
        if (!endsWith(table.title, kTime) || table.title.find(" - ") == std::string::npos) {
            continue;
        }
        const std::size_t dash = table.title.find(" - ");
        const std::string family = table.title.substr(0, dash);
        const std::string entity = table.title.substr(dash + 3, table.title.size() - kTime.size() - dash - 3);
        const Totals expected = totalsOf(table, window.fromMs, window.toMs, sleepsBehind(table, window));
        // Time of the window no sample covers (a sleep, samples left out) is Unknown; the polls
        // around it may take a further interval from the states.
        const double uncoveredMs = std::max(0.0, window.toMs - window.fromMs - expected.coveredMs);
        const double aroundGap = uncoveredMs > window.intervalMs / 2 ? window.intervalMs : 0.0;
        for (const ReportTable& report : summary) {
            if (!startsWith(report.title, family + " Summary") ||
                report.title.find("Residency") == std::string::npos || !held(titles, report.title)) {
                continue;
            }
            int msColumn = -1;
            int shareColumn = -1;
            for (std::size_t c = 0; c < report.header.size(); ++c) {
                if (report.header[c] == entity + " Residency (msec)") {
                    msColumn = static_cast<int>(c);
                } else if (report.header[c] == entity + " Residency (%)") {
                    shareColumn = static_cast<int>(c);
                }
            }
            const int column = msColumn >= 0 ? msColumn : shareColumn;
            if (column < 0) {
                continue;
            }
            for (const auto& [state, clippedMs] : expected.amounts) {
                const std::string wanted = plain(state.substr(0, state.size() - std::string(" (usec)").size()));
                const bool unknown = wanted == "Unknown";
                const double ms = clippedMs + (unknown ? uncoveredMs : 0.0);
                for (const std::vector<std::string>& row : report.rows) {
                    double value = 0;
                    if (plain(labelOf(row)) != wanted || static_cast<int>(row.size()) <= column ||
                        !cellNumber(row[static_cast<std::size_t>(column)], value)) {
                        continue;
                    }
                    const double got = msColumn >= 0 ? value : value * window.sliceMs / 100;
                    // A gap shorter than half a poll is the edges' own (the stop after the last
                    // reading): it may fall on either side.
                    const double edges = aroundGap == 0 ? uncoveredMs : 0.0;
                    const double allowed = pollShare(ms, window) + (unknown ? 2 * aroundGap + edges : aroundGap);
                    if (std::fabs(got - ms) > allowed) {
                        fault(out, report.title, labelOf(row), report.header[static_cast<std::size_t>(column)],
                              shown(got) + " ms", shown(ms) + " ms (the full trace clipped)",
                              "+-" + shown(allowed) + " ms");
                    }
                }
            }
        }
    }
}

// A summary's sampled counts against the full trace's samples in the window: the row R,
// column C of "F Summary - Sampled: Counts" counts the samples of the trace table "F - C" that
// read R.
void compareSampledCounts(const std::vector<TraceTable>& full, const std::vector<ReportTable>& summary,
                          const SliceWindow& window, const std::set<std::string>& titles, Comparison& out) {
    static const std::string kCounts = " Summary - Sampled: Counts";
    for (const ReportTable& report : summary) {
        if (!endsWith(report.title, kCounts) || !held(titles, report.title)) {
            continue;
        }
        const std::string family = report.title.substr(0, report.title.size() - kCounts.size());
        for (std::size_t c = 1; c < report.header.size(); ++c) {
            const auto trace = std::find_if(full.begin(), full.end(), [&](const TraceTable& table) {
                return trimmed(table.title) == family + " - " + report.header[c];
            });
            if (trace == full.end()) {
                continue;
            }
            const std::vector<Sample> samples = samplesOf(*trace);
            for (const std::vector<std::string>& row : report.rows) {
                double value = 0;
                if (row.size() <= c || !cellNumber(row[c], value)) {
                    continue;
                }
                const std::string label = trimmed(row.front());
                double labelNumber = 0;
                const bool numericLabel = cellNumber(label, labelNumber);
                int count = 0;
                bool readsLabels = false;
                for (const Sample& sample : samples) {
                    bool reads = false;
                    for (std::size_t k = 0; k < trace->header.size() && k < sample.cells->size(); ++k) {
                        double number = 0;
                        const std::string cell = trimmed((*sample.cells)[k]);
                        if (!placing(trace->header[k]) &&
                            (cell == label || (numericLabel && cellNumber(cell, number) && number == labelNumber))) {
                            reads = true;
                        }
                    }
                    readsLabels = readsLabels || reads;
                    count += reads && sample.endMs > window.fromMs && sample.endMs <= window.toMs ? 1 : 0;
                }
                if (readsLabels && std::fabs(value - count) > 1) {
                    fault(out, report.title, label, report.header[c], shown(value),
                          std::to_string(count) + " (samples of the full trace in the slice)", "+-1");
                }
            }
        }
    }
}

// The unit of a column: "(mJ)" of "Total (mJ)"; empty without one.
std::string unitOf(const std::string& column) {
    const std::size_t open = column.rfind('(');
    return open == std::string::npos || column.back() != ')' ? "" : column.substr(open);
}

// A trace table of samples "F - E" (not one of the residency tables "F - E : ..."): its
// family F and entity E.
struct EntityTable {
    const TraceTable* table;
    std::string family;
    std::string entity;
};

std::vector<EntityTable> entityTablesOf(const std::vector<TraceTable>& full) {
    std::vector<EntityTable> tables;
    for (const TraceTable& table : full) {
        const std::size_t dash = table.title.find(" - ");
        if (dash != std::string::npos && table.title.find(" : ") == std::string::npos &&
            dash + 3 < table.title.size()) {
            tables.push_back({&table, table.title.substr(0, dash), table.title.substr(dash + 3)});
        }
    }
    return tables;
}

bool hasWord(const std::string& label, const std::string& word) {
    const std::size_t at = (" " + label + " ").find(" " + word + " ");
    return at != std::string::npos;
}

// The summary's totals against the full trace clipped: the column "Total (U)" of a table
// "F Summary..." in the row that names E (and the state S where the trace has several
// columns "S (U)") is the sum over the window of the trace table "F - E", within one sample.
void compareTotals(const std::vector<TraceTable>& full, const std::vector<ReportTable>& summary,
                   const SliceWindow& window, const std::set<std::string>& titles, Comparison& out) {
    for (const auto& [sampled, family, entity] : entityTablesOf(full)) {
        const TraceTable& table = *sampled;
        const Totals expected = totalsOf(table, window.fromMs, window.toMs, sleepsBehind(table, window));
        if (window.prorated) {
            // A table of the feature that the full trace gives amounts in the window is in the slice.
            const auto given = [&](const std::string& title) {
                return startsWith(title, family + " Summary");
            };
            const bool wanted = std::any_of(titles.begin(), titles.end(), given);
            const bool present = std::any_of(summary.begin(), summary.end(),
                                             [&](const ReportTable& report) { return given(report.title); });
            for (const auto& [column, sum] : expected.amounts) {
                if (wanted && !present && sum >= 1.0 && amountOf(column) != Amount::usec) {
                    fault(out, family + " Summary", entity, column, "no table",
                          shown(sum) + " (the full trace clipped)", "");
                    break;
                }
            }
        }
        for (const ReportTable& report : summary) {
            if (!startsWith(report.title, family + " Summary") || !held(titles, report.title)) {
                continue;
            }
            for (std::size_t c = 0; c < report.header.size(); ++c) {
                if (!startsWith(report.header[c], "Total (")) {
                    continue;
                }
                const std::string unit = unitOf(report.header[c]);
                std::vector<std::string> columns;
                for (const auto& [column, sum] : expected.amounts) {
                    if (unitOf(column) == unit && amountOf(column) != Amount::usec) {
                        columns.push_back(column);
                    }
                }
                for (const std::vector<std::string>& row : report.rows) {
                    const std::string label = labelOf(row);
                    double value = 0;
                    if (c >= row.size() || !cellNumber(row[c], value) || !hasWord(label, entity)) {
                        continue;
                    }
                    for (const std::string& column : columns) {
                        const std::string state = trimmed(column.substr(0, column.size() - unit.size()));
                        if (columns.size() > 1 && !hasWord(label, state)) {
                            continue;
                        }
                        const double sum = expected.amounts.at(column);
                        const double largest = expected.largest.at(column);
                        const double allowed =
                            (window.prorated ? std::min(largest, 1.0 + 0.02 * std::fabs(sum)) : largest) +
                            halfDigit(row[c]);
                        if (std::fabs(value - sum) > allowed) {
                            fault(out, report.title, label, report.header[c], shown(value),
                                  shown(sum) + " (the full trace clipped)", "+-" + shown(allowed));
                        }
                    }
                }
            }
        }
    }
}

// The summary's sampled minimum and maximum against the full trace: the row E of "F Summary -
// Sampled: Min/Max..." lies within the values of the samples of "F - E" read in the window (a
// sample read after the stop closes the interval that straddles it, but is no reading of it).
void compareMinMax(const std::vector<TraceTable>& full, const std::vector<ReportTable>& summary,
                   const SliceWindow& window, const std::set<std::string>& titles, Comparison& out) {
    for (const auto& [sampled, family, entity] : entityTablesOf(full)) {
        const TraceTable& table = *sampled;
        for (std::size_t k = 0; k < table.header.size(); ++k) {
            const std::string& column = table.header[k];
            const std::string unit = unitOf(column);
            if (placing(column) || amountOf(column) != Amount::none || unit.empty()) {
                continue;
            }
            double least = 1e300;
            double most = -1e300;
            // The time-weighted average of the trace clipped to the window: each sample's value
            // weighs its interval's part in it, the intervals across both edges included.
            double weighted = 0;
            double weight = 0;
            for (const Sample& sample : samplesOf(table)) {
                double value = 0;
                if (k >= sample.cells->size() || !cellNumber((*sample.cells)[k], value)) {
                    continue;
                }
                if (sample.endMs > window.fromMs - 0.01 && sample.endMs <= window.toMs + 0.01) {
                    least = std::min(least, value);
                    most = std::max(most, value);
                }
                const double part = sample.durationMs > 0
                                        ? partInside(sample, window.fromMs, window.toMs, window.sleeps) * sample.durationMs
                                        : 0.0;
                weighted += value * part;
                weight += part;
            }
            // No reading in the window (a slice within one poll): the slice gives no minimum or
            // maximum of it.
            const bool noneRead = least > most;
            for (const ReportTable& report : summary) {
                if (!startsWith(report.title, family + " Summary - Sampled: Min/Max") || !held(titles, report.title)) {
                    continue;
                }
                for (std::size_t c = 0; c < report.header.size(); ++c) {
                    const bool sameUnit = unitOf(report.header[c]) == unit;
                    const bool min = sameUnit && startsWith(report.header[c], "Min ");
                    const bool max = sameUnit && startsWith(report.header[c], "Max ");
                    if (sameUnit && startsWith(report.header[c], "Time-weighted Avg ") && !noneRead && weight > 0) {
                        const double clipped = weighted / weight;
                        for (const std::vector<std::string>& row : report.rows) {
                            double value = 0;
                            if (c >= row.size() || trimmed(row.front()) != entity || !cellNumber(row[c], value)) {
                                continue;
                            }
                            // The trace's stamps and durations are rounded to hundredths of a ms.
                            const double slack = halfDigit(row[c]) + 0.002 * std::max(std::fabs(least), std::fabs(most));
                            if (std::fabs(value - clipped) > slack) {
                                fault(out, report.title, entity, report.header[c], row[c],
                                      shown(clipped) + " (the full trace's values weighted by their time in the slice)",
                                      "+-" + shown(slack));
                            }
                        }
                        continue;
                    }
                    if (!min && !max) {
                        continue;
                    }
                    for (const std::vector<std::string>& row : report.rows) {
                        double value = 0;
                        if (c >= row.size() || trimmed(row.front()) != entity || !cellNumber(row[c], value)) {
                            continue;
                        }
                        if (noneRead) {
                            fault(out, report.title, entity, report.header[c], row[c],
                                  "none (the full trace reads no value in the slice)", "");
                            continue;
                        }
                        const double slack = halfDigit(row[c]) + 1e-9 * std::fabs(value);
                        if (value < least - slack || value > most + slack) {
                            fault(out, report.title, entity, report.header[c], row[c],
                                  shown(least) + " .. " + shown(most) + " (the samples of the full trace in the slice)",
                                  "");
                        }
                    }
                }
            }
        }
    }
}

bool shareColumn(const std::string& column) {
    return column.find('%') != std::string::npos;
}

bool rateColumn(const std::string& column) {
    return column.find("per sec") != std::string::npos || column.find("/sec") != std::string::npos;
}

// A window of whole cycles: each share and rate of a table of sampled or periodic data is the
// full run's, matched by row label, within a poll's share of the window.
void compareWholeCycles(const std::vector<ReportTable>& full, const std::vector<ReportTable>& slice,
                        const SliceWindow& window, const std::set<std::string>& titles, Comparison& out) {
    const double pollPart = window.intervalMs / std::max(1.0, window.toMs - window.fromMs);
    for (const ReportTable& table : slice) {
        if (!held(titles, table.title) || table.title.find("(OS)") != std::string::npos) {
            continue;
        }
        const auto fullTable = std::find_if(full.begin(), full.end(),
                                            [&](const ReportTable& other) { return other.title == table.title; });
        if (fullTable == full.end() || fullTable->header != table.header) {
            continue;
        }
        // A row's key: its first cell (a number may name it: a frequency, a count of slices) and
        // its other labels.
        const auto keyOf = [](const std::vector<std::string>& row) {
            return row.empty() ? std::string() : trimmed(row.front()) + " " + labelOf(row);
        };
        for (const std::vector<std::string>& row : table.rows) {
            const std::string label = keyOf(row);
            const auto fullRow = std::find_if(fullTable->rows.begin(), fullTable->rows.end(),
                                              [&](const std::vector<std::string>& other) { return keyOf(other) == label; });
            if (fullRow == fullTable->rows.end()) {
                continue;
            }
            for (std::size_t c = 0; c < table.header.size() && c < row.size() && c < fullRow->size(); ++c) {
                const bool share = shareColumn(table.header[c]);
                if (!share && !rateColumn(table.header[c])) {
                    continue;
                }
                double value = 0;
                double expected = 0;
                if (!cellNumber(row[c], value) || !cellNumber((*fullRow)[c], expected)) {
                    continue;
                }
                const double allowed = (share ? 100 : std::fabs(expected)) * pollPart + halfDigit(row[c]) +
                                       halfDigit((*fullRow)[c]);
                if (std::fabs(value - expected) > allowed) {
                    fault(out, table.title, label, table.header[c], row[c], (*fullRow)[c] + " (the full run)",
                          "+-" + shown(allowed));
                }
            }
        }
    }
}

// Durations in ms a column gives (msec, ms, sec); 0 when it gives none.
double durationScale(const std::string& column) {
    if (column.find("(msec)") != std::string::npos || column.find("(ms)") != std::string::npos) {
        return 1;
    }
    if (column.find("(sec)") != std::string::npos || column.find("(s)") != std::string::npos) {
        return 1000;
    }
    return 0;
}

// A column named "N:NAME ..." aggregates N devices, each up to 100 % of the time.
int devicesAggregated(const std::string& column) {
    std::size_t digits = 0;
    while (digits < column.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(column[digits]))) {
        ++digits;
    }
    if (digits == 0 || digits >= column.size() || column[digits] != ':') {
        return 1;
    }
    const int count = std::stoi(column.substr(0, digits));
    return count > 0 ? count : 1;
}

// The summary's shares and durations: no share above 100 % (N times that for N devices aggregated), a distribution of the full run one
// of the slice, a duration the full run keeps within its length kept within the slice's.
void compareSummaryBounds(const std::vector<ReportTable>& full, const std::vector<ReportTable>& slice,
                          const SliceWindow& window, const std::set<std::string>& titles, Comparison& out) {
    for (const ReportTable& table : slice) {
        if (!held(titles, table.title)) {
            continue;
        }
        const auto fullTable = std::find_if(full.begin(), full.end(),
                                            [&](const ReportTable& other) { return other.title == table.title; });
        for (std::size_t c = 0; c < table.header.size(); ++c) {
            const std::string& column = table.header[c];
            const bool share = shareColumn(column);
            const double scale = durationScale(column);
            if (!share && scale == 0) {
                continue;
            }
            const int aggregated = devicesAggregated(column);
            // What the full run's column is: a distribution, durations within the run.
            double fullSum = 0;
            int fullCells = 0;
            bool fullWithinRun = fullTable != full.end();
            if (fullTable != full.end()) {
                for (const std::vector<std::string>& row : fullTable->rows) {
                    double value = 0;
                    if (c < row.size() && cellNumber(row[c], value)) {
                        fullSum += value;
                        ++fullCells;
                        fullWithinRun = fullWithinRun && value * scale <= window.fullMs + 1;
                    }
                }
            }
            double sum = 0;
            double rounding = 0;
            int cells = 0;
            for (const std::vector<std::string>& row : table.rows) {
                double value = 0;
                if (c >= row.size() || !cellNumber(row[c], value)) {
                    continue;
                }
                sum += value;
                rounding += halfDigit(row[c]);
                ++cells;
                if (share && value > 100 * aggregated + halfDigit(row[c])) {
                    fault(out, table.title, labelOf(row), column, row[c],
                          "at most " + shown(100.0 * aggregated) + " %", "");
                }
                if (!share && fullWithinRun && value * scale > window.sliceMs + halfDigit(row[c]) * scale + 0.5) {
                    fault(out, table.title, labelOf(row), column, row[c],
                          "no longer than the slice (" + shown(window.sliceMs) + " ms)", "");
                }
            }
            const double fullRounding = 0.01 * fullCells;
            if (share && fullCells >= 2 && cells >= 1 && std::fabs(fullSum - 100) <= fullRounding + 0.05 &&
                std::fabs(sum - 100) > rounding + 0.05) {
                fault(out, table.title, "sum of the column", column, shown(sum), "100 (as in the full run)",
                      "+-" + shown(rounding + 0.05));
            }
        }
    }
}

}  // namespace

std::vector<TraceTable> traceTablesOf(const std::string& trace) {
    std::vector<std::string> lines;
    std::stringstream stream(trace);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    std::vector<TraceTable> tables;
    std::map<std::string, int> seen;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string title = trimmed(lines[i]);
        if (title.empty() || title.find(',') != std::string::npos || !startsWith(lines[i + 1], "Sample #")) {
            continue;
        }
        TraceTable table;
        const int count = ++seen[title];
        table.title = count == 1 ? title : title + " #" + std::to_string(count);
        table.header = pwr::test::csvCells(lines[i + 1]);
        for (std::string& cell : table.header) {
            cell = trimmed(cell);
        }
        std::size_t r = i + 2;
        for (; r < lines.size() && !trimmed(lines[r]).empty(); ++r) {
            std::vector<std::string> cells = pwr::test::csvCells(lines[r]);
            for (std::string& cell : cells) {
                cell = trimmed(cell);
            }
            table.rows.push_back(cells);
        }
        tables.push_back(table);
        i = r;
    }
    return tables;
}

std::vector<std::pair<double, double>> sleepsOf(const std::vector<TraceTable>& trace) {
    std::vector<std::pair<double, double>> spans;
    for (const TraceTable& table : trace) {
        if (table.title != kSystemStates || table.header.size() < 4) {
            continue;
        }
        for (const std::vector<std::string>& row : table.rows) {
            double end = 0;
            double duration = 0;
            if (row.size() >= 4 && row[2] != "S0" && cellNumber(row[1], end) && cellNumber(row[3], duration)) {
                spans.emplace_back(end - duration, end);
            }
        }
    }
    std::sort(spans.begin(), spans.end());
    return spans;
}

std::string familyOf(const std::string& title) {
    std::string family = title;
    for (const char* end : {" (trace)", " Summary", " - "}) {
        family = family.substr(0, family.find(end));
    }
    return family;
}

bool familyIdleIn(const std::vector<TraceTable>& trace, const std::string& family, const SliceWindow& window) {
    SliceWindow slept = window;
    slept.sleeps = sleepsOf(trace);
    bool followed = false;
    for (const TraceTable& table : trace) {
        if (table.title != family && !startsWith(table.title, family + " - ")) {
            continue;
        }
        followed = true;
        const bool events = std::any_of(table.header.begin(), table.header.end(), naming);
        for (const Sample& sample : samplesOf(table)) {
            const bool inside = events ? sample.endMs >= window.fromMs && sample.endMs <= window.toMs
                                       : partInside(sample, window.fromMs, window.toMs, sleepsBehind(table, slept)) > 0;
            if (inside) {
                return false;
            }
        }
    }
    return followed;
}

Comparison compareSlice(const std::string& fullReport, const std::string& fullTrace, const std::string& sliceReport,
                        const std::string& sliceTrace, const SliceWindow& window, const std::set<std::string>& titles) {
    Comparison out;
    const std::vector<TraceTable> fullTraceTables = traceTablesOf(fullTrace);
    const std::vector<TraceTable> sliceTraceTables = traceTablesOf(sliceTrace);
    const std::vector<ReportTable> fullTables = sleep_table::reportTablesOf(fullReport);
    const std::vector<ReportTable> sliceTables = sleep_table::reportTablesOf(sliceReport);
    SliceWindow slept = window;
    slept.sleeps = sleepsOf(fullTraceTables);
    compareTraces(fullTraceTables, sliceTraceTables, slept, titles, out);
    compareResidencies(fullTraceTables, sliceTables, slept, titles, out);
    compareSampledCounts(fullTraceTables, sliceTables, slept, titles, out);
    compareTotals(fullTraceTables, sliceTables, slept, titles, out);
    compareMinMax(fullTraceTables, sliceTables, slept, titles, out);
    compareSummaryBounds(fullTables, sliceTables, slept, titles, out);
    if (window.wholeCycles) {
        compareWholeCycles(fullTables, sliceTables, slept, titles, out);
    }
    return out;
}

namespace {

// The frequencies a P-state's label spans: "P14 (1401 -- 1500)" spans 1401 to 1500 MHz, the
// lowest "P21 (<= 800)" up to 800 MHz; a state without them (idle, Unknown) spans none.
bool frequencySpan(const std::string& column, double& low, double& high) {
    const std::size_t open = column.find('(');
    if (open != std::string::npos && column.compare(open, 4, "(<= ") == 0) {
        const std::size_t close = column.find(')', open);
        low = 0;
        return close != std::string::npos && cellNumber(column.substr(open + 4, close - open - 4), high);
    }
    const std::size_t dashes = column.find(" -- ", open == std::string::npos ? 0 : open);
    if (open == std::string::npos || dashes == std::string::npos) {
        return false;
    }
    const std::size_t close = column.find(')', dashes);
    return close != std::string::npos && cellNumber(column.substr(open + 1, dashes - open - 1), low) &&
           cellNumber(column.substr(dashes + 4, close - dashes - 4), high) && low <= high;
}

// The average frequency of each processor over the window, from the full trace's P-state
// residencies clipped to it: the active time's frequencies lie within its states' spans.
void compareAverageFrequencies(const std::vector<TraceTable>& full, const std::vector<ReportTable>& slice,
                               const SliceWindow& window, Comparison& out) {
    static const std::string kFamily = "CPU P-State/Frequency - ";
    static const std::string kTime = " : Residency Time";
    const auto averages = std::find_if(slice.begin(), slice.end(), [](const ReportTable& table) {
        return startsWith(table.title, "CPU P-State Average Frequency");
    });
    if (averages == slice.end()) {
        return;
    }
    for (const TraceTable& table : full) {
        if (!startsWith(table.title, kFamily) || !endsWith(table.title, kTime)) {
            continue;
        }
        const std::string entity =
            table.title.substr(kFamily.size(), table.title.size() - kFamily.size() - kTime.size());
        const Totals clipped = totalsOf(table, window.fromMs, window.toMs, window.sleeps);
        double activeMs = 0;
        double lowSum = 0;
        double highSum = 0;
        for (const auto& [column, ms] : clipped.amounts) {
            double low = 0;
            double high = 0;
            if (frequencySpan(column, low, high)) {
                activeMs += ms;
                lowSum += ms * low;
                highSum += ms * high;
            }
        }
        for (const std::vector<std::string>& row : averages->rows) {
            if (row.size() < 2 || trimmed(row[0]) != entity) {
                continue;
            }
            const std::string cell = trimmed(row[1]);
            double value = 0;
            // A poll's share of active time at the edges carries no weight worth an average.
            if (activeMs < window.intervalMs / 10) {
                if (cell != "N/A" && activeMs == 0) {
                    fault(out, averages->title, row[0], "Average (MHz)", cell, "N/A (no active time in the window)",
                          "");
                }
                continue;
            }
            const double low = lowSum / activeMs;
            const double high = highSum / activeMs;
            // The polls around the window's edges may be late by half their interval.
            const double edges = pollShare(activeMs, window) / activeMs * (high + 1);
            if (!cellNumber(cell, value) || value < low - edges - 1 || value > high + edges + 1) {
                fault(out, averages->title, row[0], "Average (MHz)", cell,
                      shown(low) + " to " + shown(high) + " (the full trace's P-states clipped)",
                      "+-" + shown(edges + 1));
            }
        }
    }
}

// A column of a histogram of a value's time: the values up to a limit ("<=60us(%)", "<=20(%)"),
// those above one ("3ms<(%)"), or the time without a requirement ("No Req(%)"). A limit's unit
// is the trace's: microseconds and milliseconds of a latency are its nanoseconds.
struct HistogramRange {
    enum class Kind { upTo, above, noRequirement } kind = Kind::upTo;
    double limit = 0;
};

bool histogramRangeOf(const std::string& column, HistogramRange& range) {
    if (column == "No Req(%)") {
        range.kind = HistogramRange::Kind::noRequirement;
        return true;
    }
    if (!endsWith(column, "(%)")) {
        return false;
    }
    std::string body = column.substr(0, column.size() - 3);
    if (startsWith(body, "<=")) {
        range.kind = HistogramRange::Kind::upTo;
        body = body.substr(2);
    } else if (endsWith(body, "<")) {
        range.kind = HistogramRange::Kind::above;
        body.pop_back();
    } else {
        return false;
    }
    char* end = nullptr;
    range.limit = std::strtod(body.c_str(), &end);
    const std::string unit = end != nullptr ? std::string(end) : std::string();
    if (end == body.c_str() || !(unit.empty() || unit == "ns" || unit == "us" || unit == "ms")) {
        return false;
    }
    range.limit *= unit == "us" ? 1e3 : unit == "ms" ? 1e6 : 1.0;
    return true;
}

// A histogram of a value's time ("F Summary - Sampled: Histogram", per entity E the share of its
// time its value lay in each range) against the full trace "F - E" clipped to the window: each
// range's time over the time of the ranges listed, the interval across the stop included (its
// value, read after the stop, held up to it, as the trace shows). A table that shows time not
// measured (an Unknown column) is left to the tables of residencies, and so is a window that
// holds a sleep.
void compareHistograms(const std::vector<TraceTable>& full, const std::vector<ReportTable>& slice,
                       const SliceWindow& window, Comparison& out) {
    const std::string kSuffix = " Summary - Sampled: Histogram";
    for (const auto& [asleep, awake] : window.sleeps) {
        if (asleep < window.toMs && awake > window.fromMs) {
            return;
        }
    }
    for (const ReportTable& report : slice) {
        if (!endsWith(report.title, kSuffix) ||
            std::find(report.header.begin(), report.header.end(), "Unknown(%)") != report.header.end()) {
            continue;
        }
        const std::string family = report.title.substr(0, report.title.size() - kSuffix.size());
        std::vector<std::pair<std::size_t, HistogramRange>> ranges;
        for (std::size_t c = 1; c < report.header.size(); ++c) {
            HistogramRange range;
            if (histogramRangeOf(trimmed(report.header[c]), range)) {
                ranges.emplace_back(c, range);
            }
        }
        double highest = 0;
        for (const auto& [c, range] : ranges) {
            highest = range.kind == HistogramRange::Kind::upTo ? std::max(highest, range.limit) : highest;
        }
        for (const std::vector<std::string>& row : report.rows) {
            if (row.empty()) {
                continue;
            }
            const std::string entity = trimmed(row.front());
            const auto trace = std::find_if(full.begin(), full.end(), [&](const TraceTable& table) {
                return trimmed(table.title) == family + " - " + entity;
            });
            if (trace == full.end()) {
                continue;
            }
            std::size_t valueColumn = trace->header.size();
            for (std::size_t c = 0; c < trace->header.size(); ++c) {
                if (!placing(trace->header[c])) {
                    valueColumn = c;
                    break;
                }
            }
            // The time of each listed range in the window.
            std::vector<double> times(ranges.size(), 0.0);
            double listed = 0;
            for (const Sample& sample : samplesOf(*trace)) {
                if (valueColumn >= sample.cells->size() || sample.durationMs <= 0) {
                    continue;
                }
                const double ms = sample.durationMs * partInside(sample, window.fromMs, window.toMs);
                if (ms <= 0) {
                    continue;
                }
                const std::string cell = trimmed((*sample.cells)[valueColumn]);
                double value = 0;
                const bool number = cellNumber(cell, value);
                // The range that holds the value: the lowest limit not below it.
                std::size_t found = ranges.size();
                double foundLimit = 0;
                for (std::size_t k = 0; k < ranges.size(); ++k) {
                    const HistogramRange& range = ranges[k].second;
                    const bool holds =
                        range.kind == HistogramRange::Kind::noRequirement
                            ? cell == "No LTR"
                            : number && (range.kind == HistogramRange::Kind::upTo
                                             ? std::trunc(value) <= range.limit &&
                                                   (found == ranges.size() || range.limit < foundLimit)
                                             : value > highest);
                    if (holds) {
                        found = k;
                        foundLimit = range.limit;
                    }
                }
                if (found < ranges.size()) {
                    times[found] += ms;
                    listed += ms;
                }
            }
            if (listed <= 0) {
                continue;
            }
            for (std::size_t k = 0; k < ranges.size(); ++k) {
                const std::size_t c = ranges[k].first;
                double share = 0;
                if (c >= row.size() || !cellNumber(row[c], share)) {
                    continue;
                }
                const double expected = 100.0 * times[k] / listed;
                // The trace's times to a hundredth of a ms.
                const double allowed = 0.1 + halfDigit(row[c]);
                if (std::fabs(share - expected) > allowed) {
                    fault(out, report.title, entity, report.header[c], shown(share),
                          shown(expected) + " (the full trace clipped)", "+-" + shown(allowed));
                }
            }
        }
    }
}

// The events a table counts by raw value ("F Summary: Type Count", a column "E Count" per
// entity) against the full trace "F - E": the events of that value stamped in the window, and
// at most one more, the value in force at the slice's start, which a slice reports once at its
// first sample as a run's first sample does.
void compareEventTypeCounts(const std::vector<TraceTable>& full, const std::vector<ReportTable>& slice,
                            const SliceWindow& window, Comparison& out) {
    const std::string kSuffix = " Summary: Type Count";
    for (const ReportTable& report : slice) {
        if (!endsWith(report.title, kSuffix)) {
            continue;
        }
        const std::string family = report.title.substr(0, report.title.size() - kSuffix.size());
        for (std::size_t c = 1; c < report.header.size(); ++c) {
            const std::string column = trimmed(report.header[c]);
            if (!endsWith(column, " Count")) {
                continue;
            }
            const std::string entity = column.substr(0, column.size() - 6);
            const auto trace = std::find_if(full.begin(), full.end(), [&](const TraceTable& table) {
                return trimmed(table.title) == family + " - " + entity;
            });
            if (trace == full.end()) {
                continue;
            }
            const auto raw = std::find(trace->header.begin(), trace->header.end(), "Raw Value");
            if (raw == trace->header.end()) {
                continue;
            }
            const std::size_t rawColumn = static_cast<std::size_t>(raw - trace->header.begin());
            for (const std::vector<std::string>& row : report.rows) {
                double value = 0;
                if (row.size() <= c || !cellNumber(row[c], value)) {
                    continue;
                }
                const std::string label = trimmed(row.front());
                int events = 0;
                for (const Sample& sample : samplesOf(*trace)) {
                    events += rawColumn < sample.cells->size() && trimmed((*sample.cells)[rawColumn]) == label &&
                                      sample.endMs > window.fromMs && sample.endMs <= window.toMs
                                  ? 1
                                  : 0;
                }
                if (value > events + 1) {
                    fault(out, report.title, label, report.header[c], shown(value),
                          std::to_string(events) + " events of the full trace in the window, and the value in force "
                                                   "at its start",
                          "at most " + std::to_string(events + 1));
                }
            }
        }
    }
}

// The DPST note of duty-cycle readings above 100 %: the readings of the full trace inside the
// window that read a duty cycle of 100 % (the plug-in clamps those above to it), and those
// around a sleep in it, which the trace does not show.
void compareDutyCycleNotes(const std::vector<TraceTable>& full, const std::string& sliceReport,
                           const SliceWindow& window, Comparison& out) {
    static const std::string kNote = "Invalid Backlight PWM Duty Cycle samples (% > 100)";
    for (const TraceTable& table : full) {
        if (!startsWith(table.title, "DPST - ")) {
            continue;
        }
        int inside = 0;
        bool any = false;
        for (const Sample& sample : samplesOf(table)) {
            for (std::size_t c = 0; c < table.header.size() && c < sample.cells->size(); ++c) {
                double value = 0;
                if (placing(table.header[c]) || !cellNumber((*sample.cells)[c], value)) {
                    continue;
                }
                any = true;
                inside += value >= 100 && sample.endMs >= window.fromMs && sample.endMs <= window.toMs ? 1 : 0;
            }
        }
        if (!any) {
            continue;
        }
        const std::size_t at = sliceReport.find(kNote);
        const std::size_t open = at == std::string::npos ? at : sliceReport.find("(", at + kNote.size());
        const int said = open == std::string::npos ? 0 : std::atoi(sliceReport.c_str() + open + 1);
        // The readings around a sleep (at its entry, the first after it) are readings the trace
        // gives no point of: each sleep in the window may add two.
        int aroundSleeps = 0;
        for (const auto& [asleep, awake] : window.sleeps) {
            aroundSleeps += awake + window.intervalMs >= window.fromMs && asleep - window.intervalMs <= window.toMs ? 2 : 0;
        }
        if (said < inside || said > inside + aroundSleeps) {
            fault(out, "DPST", kNote, "occurrences", std::to_string(said),
                  std::to_string(inside) + " (readings of the full trace in the window)",
                  "+" + std::to_string(aroundSleeps));
        }
    }
}

// The readings of a trace table of values ("F - E" whose columns are values with a unit, not
// amounts over time) taken in the window: per value column, the readings surely inside it
// (away from its edges by more than the trace's rounding) and those that may be.
struct Readings {
    std::map<std::string, std::vector<double>> inside;  // column -> values
    int surely = 0;                                     // samples surely inside
    int maybe = 0;                                      // samples that may be inside
};

bool valueTable(const TraceTable& table) {
    bool values = false;
    for (const std::string& column : table.header) {
        if (placing(column)) {
            continue;
        }
        if (amountOf(column) != Amount::none) {
            return false;
        }
        values = values || !unitOf(column).empty();
    }
    return values;
}

Readings readingsOf(const TraceTable& table, const SliceWindow& window) {
    constexpr double kEdge = 0.01;  // ms: the trace's stamps are rounded
    Readings readings;
    for (const Sample& sample : samplesOf(table)) {
        const bool surely = sample.endMs > window.fromMs + kEdge && sample.endMs <= window.toMs - kEdge;
        const bool maybe = sample.endMs > window.fromMs - kEdge && sample.endMs <= window.toMs + kEdge;
        readings.surely += surely ? 1 : 0;
        readings.maybe += maybe ? 1 : 0;
        if (!surely) {
            continue;
        }
        for (std::size_t c = 0; c < table.header.size() && c < sample.cells->size(); ++c) {
            double value = 0;
            if (!placing(table.header[c]) && !unitOf(table.header[c]).empty() &&
                cellNumber((*sample.cells)[c], value)) {
                readings.inside[table.header[c]].push_back(value);
            }
        }
    }
    return readings;
}

// The cell of a row (its first cell names it) in the column so titled; empty when none.
std::string cellAt(const ReportTable& table, const std::string& row, const std::string& column) {
    for (std::size_t c = 0; c < table.header.size(); ++c) {
        if (table.header[c] != column) {
            continue;
        }
        for (const std::vector<std::string>& cells : table.rows) {
            if (!cells.empty() && trimmed(cells.front()) == row && c < cells.size()) {
                return trimmed(cells[c]);
            }
        }
    }
    return "";
}

// The section of a report each summary table lies in: the container's name, which its trace
// tables carry ("Temperature Metrics - Core_0"), where its summary titles may begin otherwise
// ("Temperature Summary - ...").
std::map<std::string, std::string> sectionsOf(const std::string& report) {
    std::map<std::string, std::string> sections;
    std::vector<std::string> lines;
    std::stringstream stream(report);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    std::string section;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool rule = !lines[i].empty() && lines[i].find_first_not_of('=') == std::string::npos;
        if (rule && i + 2 < lines.size() && lines[i + 2] == lines[i]) {
            section = trimmed(lines[i + 1]);
            i += 2;
            continue;
        }
        if (!section.empty() && lines[i].find(" Summary") != std::string::npos && lines[i].find(',') == std::string::npos) {
            sections[trimmed(lines[i])] = section;
        }
    }
    return sections;
}

// The tables of sampled values built from the readings taken in the window, against the full
// trace's readings there: "Total # of samples" counts them, the minimum and maximum are among
// them, the average of "Min/Max/Avg" is theirs (its time-weighted average lies among them), and
// a table of sampled counts adds up to the samples its total table counts.
void compareReadingsInWindow(const std::vector<TraceTable>& full, const std::vector<ReportTable>& slice,
                             const std::map<std::string, std::string>& sections, const SliceWindow& window,
                             Comparison& out) {
    for (const auto& [traced, family, entity] : entityTablesOf(full)) {
        const TraceTable& table = *traced;
        if (!valueTable(table) || !window.sleeps.empty()) {
            continue;
        }
        const Readings readings = readingsOf(table, window);
        for (const ReportTable& report : slice) {
            const auto section = sections.find(report.title);
            if (!startsWith(report.title, family + " Summary") &&
                (section == sections.end() || section->second != family)) {
                continue;
            }
            const std::string samples = cellAt(report, entity, "Total # of samples");
            double said = 0;
            if (!samples.empty() && cellNumber(samples, said) &&
                (said < readings.surely || said > readings.maybe)) {
                fault(out, report.title, entity, "Total # of samples", samples,
                      std::to_string(readings.surely) + " (readings of the full trace in the slice)",
                      readings.maybe != readings.surely ? "to " + std::to_string(readings.maybe) : "");
            }
            if (report.title.find("Min/Max") == std::string::npos) {
                continue;
            }
            for (const auto& [column, values] : readings.inside) {
                const std::string unit = unitOf(column);
                double least = 1e300;
                double most = -1e300;
                double sum = 0;
                for (const double value : values) {
                    least = std::min(least, value);
                    most = std::max(most, value);
                    sum += value;
                }
                for (const char* name : {"Min ", "Max ", "Avg ", "Time-weighted Avg "}) {
                    const std::string cell = cellAt(report, entity, name + unit);
                    double value = 0;
                    if (cell.empty() || !cellNumber(cell, value)) {
                        continue;
                    }
                    if (values.empty() || readings.maybe != readings.surely) {
                        continue;  // a reading at an edge may be either side of it
                    }
                    const double slack = halfDigit(cell) + 1e-9 * std::fabs(value) + 0.01;
                    const bool plainAverage = std::string(name) == "Avg ";
                    const bool extreme = std::string(name) == "Min " || std::string(name) == "Max ";
                    const double exact = std::string(name) == "Min " ? least : most;
                    if (extreme) {
                        if (std::fabs(value - exact) > slack) {
                            fault(out, report.title, entity, name + unit, cell,
                                  shown(exact) + " (of " + std::to_string(values.size()) +
                                      " readings of the full trace in the slice)",
                                  "");
                        }
                        continue;
                    }
                    const double mean = sum / static_cast<double>(values.size());
                    if ((plainAverage && std::fabs(value - mean) > slack) ||
                        value < least - slack || value > most + slack) {
                        fault(out, report.title, entity, name + unit, cell,
                              (plainAverage ? shown(mean) + ", the mean of " : shown(least) + " .. " + shown(most) + ", ") +
                                  std::to_string(values.size()) + " readings of the full trace in the slice",
                              "+-" + shown(slack));
                    }
                }
            }
        }
    }
    // Within one table family the sampled counts of an entity add up to its samples.
    static const std::string kCounts = " Summary - Sampled: Counts";
    for (const ReportTable& counts : slice) {
        if (!endsWith(counts.title, kCounts)) {
            continue;
        }
        const std::string family = counts.title.substr(0, counts.title.size() - kCounts.size());
        const auto totals = std::find_if(slice.begin(), slice.end(), [&](const ReportTable& table) {
            return table.title == family + " Summary - Sampled: Total Samples Received";
        });
        if (totals == slice.end()) {
            continue;
        }
        for (std::size_t c = 1; c < counts.header.size(); ++c) {
            double sum = 0;
            for (const std::vector<std::string>& row : counts.rows) {
                double value = 0;
                if (c < row.size() && cellNumber(row[c], value)) {
                    sum += value;
                }
            }
            const std::string total = cellAt(*totals, counts.header[c], "Total # of samples");
            double said = 0;
            if (!total.empty() && cellNumber(total, said) && said != sum) {
                fault(out, counts.title, "sum of the column", counts.header[c], shown(sum),
                      total + " (Total # of samples of the same slice)", "");
            }
        }
    }
}

// A count is whole: a column of counts the full run writes as whole numbers is whole in the
// slice (an interval shared at an edge gives a whole share of its count).
void compareWholeCounts(const std::vector<ReportTable>& full, const std::vector<ReportTable>& slice, Comparison& out) {
    const auto countColumn = [](const std::string& column) {
        return column.find("Count") != std::string::npos || column.find("# of") != std::string::npos;
    };
    for (const ReportTable& table : slice) {
        const auto fullTable = std::find_if(full.begin(), full.end(),
                                            [&](const ReportTable& other) { return other.title == table.title; });
        if (fullTable == full.end() || fullTable->header != table.header) {
            continue;
        }
        for (std::size_t c = 1; c < table.header.size(); ++c) {
            if (!countColumn(table.header[c]) && !countColumn(table.title)) {
                continue;
            }
            bool whole = false;
            for (const std::vector<std::string>& row : fullTable->rows) {
                double value = 0;
                if (c < row.size() && cellNumber(row[c], value)) {
                    if (value != std::floor(value)) {
                        whole = false;
                        break;
                    }
                    whole = true;
                }
            }
            if (!whole) {
                continue;
            }
            for (const std::vector<std::string>& row : table.rows) {
                double value = 0;
                if (c < row.size() && cellNumber(row[c], value) && value != std::floor(value)) {
                    fault(out, table.title, labelOf(row).empty() ? trimmed(row.front()) : labelOf(row),
                          table.header[c], trimmed(row[c]), "a whole count (the full run's column is whole)", "");
                }
            }
        }
    }
}

}  // namespace

Comparison compareTablesOutsideTrace(const std::string& fullReport, const std::string& fullTrace,
                                     const std::string& sliceReport, const SliceWindow& window) {
    Comparison out;
    const std::vector<TraceTable> fullTraceTables = traceTablesOf(fullTrace);
    SliceWindow slept = window;
    slept.sleeps = sleepsOf(fullTraceTables);
    const std::vector<ReportTable> sliceTables = sleep_table::reportTablesOf(sliceReport);
    compareAverageFrequencies(fullTraceTables, sliceTables, slept, out);
    compareDutyCycleNotes(fullTraceTables, sliceReport, slept, out);
    compareReadingsInWindow(fullTraceTables, sliceTables, sectionsOf(sliceReport), slept, out);
    compareWholeCounts(sleep_table::reportTablesOf(fullReport), sliceTables, out);
    compareHistograms(fullTraceTables, sliceTables, slept, out);
    compareEventTypeCounts(fullTraceTables, sliceTables, slept, out);
    return out;
}

}  // namespace pwr::test::slice_oracle
