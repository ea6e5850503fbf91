// Whole-program runs with one sampled source reading all ones one sample in three (a device in
// D3cold, a card behind a sleeping link), against the undamaged control runs of the same
// features. A sample that reads all ones is not measured, nor is the interval after it (its
// next reading is only a baseline): the entities the source feeds show that time as "Unknown"
// or leave it out of their time base, none gives it to a state, a value, a total or a rate;
// every other entity reports what the control reports; and when anything moves the run says
// the loss with one ERROR line per feature.
//
// Which entities the source feeds is found by a run in which it reads all ones in every
// sample: those with a cell that moves clearly there, is lost, or gives time to Unknown. An
// entity is a column of a table that lists states or values by row (a column's share and time
// together), else a row. No expectation is written per feature: each table is judged by its
// columns.
//   - An entity the source does not feed: as in the control, within the timing of a run.
//   - Shares (a column in "(%)"), per entity and state: control - Unknown - tolerance <=
//     share <= control + tolerance, Unknown being the entity's "Unknown" state beyond the
//     control's (0 without one). The measured intervals are intervals of the control, so no
//     state can gain time; a state loses at most the time that became Unknown. A share of
//     samples (a "Sample Distribution") is a share of the measured samples.
//   - Times and cycles of a residency table: the same with the entity's Unknown time; without
//     it the time base leaves the gaps out, and every state keeps the same part of its time.
//   - An entity of time shares, when the run says the loss or its numbers move: the time not
//     measured (its Unknown share, or what its times lost) is at least one interval per sample
//     read as all ones and at most two (the baseline after it). A table of shares alone can
//     show it only as Unknown.
//   - Minimum, maximum, average: within the control's extremes (the measured samples are some
//     of the control's); a sampling interval never spans a sample left out.
//   - Totals and counts: the control's over the measured intervals, within a poll's share of
//     the run: a sample read as all ones costs its own interval and the next (its baseline),
//     never every interval after it. A "Total" row, which may add entities the source does
//     not feed, is held to the lower bound alone; it may be left out where the source feeds
//     some of its rows (their totals then cover other times than the rest).
//   - Rates: as the control's (a rate is over measured intervals only).
//   - Flags: nothing observed that the control did not observe.
// Each tolerance adds how far the two control runs differ in the cell; a share of a sampled
// table may move by one poll interval's share of the run, as in the removed-sources table, and
// a time, total or count by as much as the run's span differs from the control's.
#pragma once
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "sources/model_groups.h"

namespace pwr::test {

// One row: the group run on the machine with the source (as the driver's request log names
// it) reading all ones one sample in three; with a field ("msb:lsb", of a telemetry sample),
// only those bits of the sample's value do, the record and its other fields read as ever.
struct GapRow {
    std::string machine;
    std::string features;
    std::string source;
    std::string field;
};

// What a column of a report holds.
enum class Measure { Share, Amount, Min, Max, Avg, Rate, SampleCount, Total, Flag, Plain };

inline bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

inline Measure measureOf(const std::string& title, const std::string& column) {
    if (endsWith(column, "(%)")) {
        return Measure::Share;
    }
    if (contains(title, "Residency (") && (contains(column, "(msec)") || contains(column, "Cycles"))) {
        return Measure::Amount;
    }
    if (column.rfind("Min", 0) == 0) {
        return Measure::Min;
    }
    if (column.rfind("Max", 0) == 0) {
        return Measure::Max;
    }
    if (contains(column, "# of samples")) {
        return Measure::SampleCount;
    }
    if (contains(column, "Rate")) {
        return Measure::Rate;
    }
    if (contains(column, "Avg") || contains(column, "Average")) {
        return Measure::Avg;
    }
    if (contains(column, "(Y/N)") || contains(column, "Yes/No")) {
        return Measure::Flag;
    }
    if (contains(column, "Total") || contains(column, "Count") || contains(title, "Counts") ||
        contains(title, "Total Observed") || contains(title, "Type Count") || contains(title, "Most-Frequent") ||
        contains(title, "Summary: Total")) {
        return Measure::Total;
    }
    return Measure::Plain;
}

// The cell as a number when the whole cell is one.
inline bool cellNumber(const std::string& cell, double& value) {
    if (cell.empty()) {
        return false;
    }
    char* end = nullptr;
    value = std::strtod(cell.c_str(), &end);
    return end != cell.c_str() && *end == '\0';
}

// A cell of a latency column as a number: "No LTR" (no latency requirement) lies beyond every
// latency, so a maximum of "No LTR" bounds any number and a minimum of it is above all.
inline bool latencyNumber(const std::string& cell, double& value) {
    if (cell == "No LTR") {
        value = std::numeric_limits<double>::infinity();
        return true;
    }
    return cellNumber(cell, value);
}

// The unit of a column: its last parenthesis ("(MHz)"), empty without one.
inline std::string unitOf(const std::string& column) {
    const std::size_t open = column.rfind('(');
    return open == std::string::npos ? "" : column.substr(open);
}

inline bool isUnknownRow(const std::string& name) {
    return name == "Unknown" || name.rfind("Unknown | ", 0) == 0;
}
inline bool isUnknownColumn(const std::string& column) {
    std::string squeezed;
    for (char c : column) {
        if (c != ' ') {
            squeezed += c;
        }
    }
    return squeezed == "Unknown(%)";
}

// A table of shares of time: its entities are its columns, or its rows in a histogram. A
// "Sample Distribution" shares out samples, not time, and the extremes and averages of values
// in percent ("Min/Max") are values.
inline bool isTimeShareTable(const std::string& title, const std::map<std::string, std::map<std::string, std::string>>& rows) {
    if (contains(title, "Sample Distribution") || contains(title, "Min/Max") ||
        title.rfind("Connected Standby", 0) == 0) {
        return false;
    }
    for (const auto& [name, columns] : rows) {
        for (const auto& [column, cell] : columns) {
            if (measureOf(title, column) == Measure::Share) {
                return true;
            }
        }
    }
    return false;
}

// The entity a column of a residency table belongs to: "core0 Residency (%)" and "core0
// Residency (msec)" are both "core0 Residency".
inline std::string entityOfColumn(const std::string& column) {
    const std::size_t open = column.rfind('(');
    std::string name = open == std::string::npos ? column : column.substr(0, open);
    while (!name.empty() && name.back() == ' ') {
        name.pop_back();
    }
    return name;
}

using Rows = std::map<std::string, std::map<std::string, std::string>>;

// The entity a cell of a table belongs to. A table that lists states or values by row (shares
// of time but a histogram's, shares or counts of samples, values observed) has an entity per
// column, a column's share and time being one (and the whole table one when it has a single
// share column); any other table has an entity per row.
inline std::string entityOf(const std::string& title, const Rows& rows, const std::string& row,
                            const std::string& column) {
    const bool histogram = contains(title, "Histogram");
    const bool byValue = contains(title, "Sample Distribution") || contains(title, "Counts") ||
                         contains(title, "Total Observed") || contains(title, "Type Count");
    const bool shares = isTimeShareTable(title, rows);
    if (histogram || (!shares && !byValue)) {
        return row;
    }
    if (shares && !byValue) {
        std::set<std::string> shareColumns;
        for (const auto& [name, cells] : rows) {
            for (const auto& [other, cell] : cells) {
                if (measureOf(title, other) == Measure::Share) {
                    shareColumns.insert(other);
                }
            }
        }
        if (shareColumns.size() == 1) {
            return "";
        }
    }
    return entityOfColumn(column);
}

// A group of features run on a machine; a test of a table of rows is named after it.
using GapGroup = ModelGroup;

// A group's name: its machine and features, letters and digits only.
inline std::string gapGroupName(const GapGroup& group) { return groupTestName(group.machine, group.features); }

class GapTest : public RemovedSourcesTest {
  protected:
    // Checks the rows of a group begun at `start`, fails with every row's failures, and prints
    // how many rows ran in how long and which sources were sampled too seldom to reach.
    void checkGroupRows(const GapGroup& group, const std::vector<GapRow>& rows,
                        std::chrono::steady_clock::time_point start) {
        std::vector<std::string> failures;
        int checked = 0;
        std::string notReached;
        for (const GapRow& row : rows) {
            if (checkGapRow(row, failures)) {
                ++checked;
            } else {
                notReached += " [" + row.source + (row.field.empty() ? "" : " bits " + row.field) + "]";
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string text;
        for (const std::string& failure : failures) {
            text += failure + "\n";
        }
        EXPECT_TRUE(failures.empty()) << text;
        std::printf("%s %s: %d rows in %.1f s; sampled fewer than three times:%s\n", group.machine.c_str(),
                    group.features.c_str(), checked, seconds, notReached.empty() ? " none" : notReached.c_str());
    }

    // Checks the row; false when the damage did not reach the source (it is sampled fewer
    // than three times: at the start and the end only).
    bool checkGapRow(const GapRow& row, std::vector<std::string>& failures) {
        const std::string label =
            row.machine + " " + row.features + ": " + row.source + (row.field.empty() ? "" : " bits " + row.field) + ": ";
        const Baseline& base = baseline(row.machine, row.features);
        SourceRun damaged;
        if (!damagedRun(row, Damage::AllOnesOneInThree, "gap", damaged)) {
            failures.push_back(label + "the model cannot make this source read all ones");
            return true;
        }
        Gaps gaps;
        if (!gapsIn(damaged.requests, row.source, gaps)) {
            return false;
        }
        const nlohmann::json model = resolvedModel(sourceDir() + "/sim/machines/" + row.machine);
        Scale scale = scaleOf(gaps, base.first.seconds, damaged.seconds,
                              std::max({base.first.longestPollMs, base.second.longestPollMs, damaged.longestPollMs}));
        scale.toControlSampled = spanRatio(base.first.sampledSeconds, damaged.sampledSeconds);
        scale.toControlAwake = spanRatio(awakeSeconds(base.first), awakeSeconds(damaged));
        scale.model = &model;
        scale.controlBeforeFirstShare = base.first.beforeFirstPollShare;
        scale.runBeforeFirstShare = damaged.beforeFirstPollShare;

        // The cells the source feeds, found only when the run moved a number or said a loss.
        std::vector<std::string> found;
        const Said said = saidLosses(base, damaged);
        const bool moved = movesAnything(base, damaged, scale);
        if (!moved && said.byFeature.empty()) {
            return true;
        }
        SourceRun everySample;
        damagedRun(row, Damage::AllOnesInSamples, "truth", everySample);
        Scale truthScale = scale;
        truthScale.toControl = spanRatio(base.first.seconds, everySample.seconds);
        truthScale.toControlSampled = spanRatio(base.first.sampledSeconds, everySample.sampledSeconds);
        truthScale.toControlAwake = spanRatio(awakeSeconds(base.first), awakeSeconds(everySample));
        truthScale.runBeforeFirstShare = everySample.beforeFirstPollShare;
        const Fed fed = fedCells(base, everySample, truthScale);
        bool fedMoved = false;  // a number of an entity the source feeds moved

        for (const auto& [title, rows] : base.first.tables) {
            const auto table = damaged.tables.find(title);
            if (table == damaged.tables.end()) {
                found.push_back(title + ": the table is lost");
                continue;
            }
            const auto other = base.second.tables.find(title);
            const Rows& second = other == base.second.tables.end() ? rows : other->second;
            checkTable(title, rows, second, table->second, fed, scale, found, fedMoved);
        }
        for (const auto& [title, rows] : damaged.tables) {
            if (base.first.tables.count(title) == 0) {
                found.push_back(title + ": a table the control does not have");
            }
        }
        checkDeltaTimeNotMeasured(base.first, damaged, fed, scale, found);
        if (said.byFeature.empty() && (fedMoved || !found.empty())) {
            found.push_back("the loss is not said with an ERROR line");
        }
        for (const auto& [feature, lines] : said.byFeature) {
            if (lines.size() > 1) {
                std::string text = feature + ": the loss is said " + std::to_string(lines.size()) + " times:";
                for (const std::string& line : lines) {
                    text += "\n    " + line;
                }
                found.push_back(text);
            }
        }
        constexpr std::size_t kShown = 12;
        for (std::size_t i = 0; i < found.size() && i < kShown; ++i) {
            failures.push_back(label + found[i]);
        }
        if (found.size() > kShown) {
            failures.push_back(label + "and " + std::to_string(found.size() - kShown) + " more");
        }
        return true;
    }

  private:
    // How often the source read all ones in the damaged run: `allOnes` of its `instants`.
    struct Gaps {
        int allOnes = 0;
        int instants = 0;
    };

    // The run's scale, in percent of its span: one poll interval (the timing of a run), and
    // the least and the most of it the gaps take (one interval per sample read as all ones,
    // and two with the baseline after it).
    struct Scale {
        // The poll interval, or the longest one of the runs compared where a loaded machine
        // polled later.
        double pollMs = kPollMs;
        double pollShare = 0.0;
        double leastLost = 0.0;
        double mostLost = 0.0;
        // The control's span over the run's: a time, total or count of a run may follow its
        // span, or the span of its samples.
        double toControl = 1.0;
        // The part of the run's sampling intervals that is measured: those between two samples
        // that read, neither of them the first read after one read as all ones.
        double measured = 1.0;
        int intervals = 0;
        // The shorter run's span in seconds.
        double seconds = 1.0;
        // The control's span of samples (its first poll to its last) over the run's, and its
        // time outside a sleep over the run's: a run's set-up, which the load stretches, moves
        // where the sleep falls in it, and a time, total or count of a run that sleeps follows
        // the time measured before and after the sleep.
        double toControlSampled = 1.0;
        double toControlAwake = 1.0;
        // The machine model of the runs, and the share of each run before its first poll
        // (where the state read at the begin holds): a register the model steps through, read
        // at a run's begin and end only, holds the step its stop falls in.
        const nlohmann::json* model = nullptr;
        double controlBeforeFirstShare = 0.0;
        double runBeforeFirstShare = 0.0;
    };

    // The entities the source feeds (entityOf): those with a cell that the run reading all
    // ones in every sample clearly moved or lost, or that gave time to Unknown there.
    struct Fed {
        std::map<std::string, std::set<std::string>> entities;
        bool has(const std::string& title, const std::string& entity) const {
            const auto table = entities.find(title);
            return table != entities.end() && table->second.count(entity) != 0;
        }
    };

    // The ERROR lines that say a loss and the control runs do not have, by the feature they
    // name ("ERROR: <feature>: ...").
    struct Said {
        std::map<std::string, std::vector<std::string>> byFeature;
    };

    bool damagedRun(const GapRow& row, Damage damage, const std::string& name, SourceRun& run) {
        const std::string modelPath = sourceDir() + "/sim/machines/" + row.machine;
        const ReadSource source = parseSource(row.source);
        nlohmann::json patch;
        if (row.field.empty()) {
            patch = damagePatch(resolvedModel(modelPath), source, damage);
        } else if (source.kind == "PMT") {
            // The model's "allOnesEvery" section names a field of a sample as
            // "GUID:endpoint:sample:msb:lsb" (sim/README.md).
            const std::string key = lowerHex(source.guid) + ":" + std::to_string(source.endpoint) + ":" +
                                    std::to_string(source.sample) + ":" + row.field;
            patch = {{"op", "add"},
                     {"path", "/allOnesEvery"},
                     {"value", {{"fields", {{key, damage == Damage::AllOnesOneInThree ? 3 : 1}}}}}};
        }
        if (patch.is_null()) {
            return false;
        }
        const std::string variant = m_dir + "/" + name + ".json";
        std::ofstream(variant) << nlohmann::json{{"base", modelPath}, {"patch", nlohmann::json::array({patch})}}.dump();
        run = runOn(variant, row.features, name);
        return true;
    }

    // The driver's "all-ones <source> size=<n> samples=<k> of=<m>" lines of the source.
    static bool gapsIn(const std::string& requests, const std::string& source, Gaps& gaps) {
        const std::regex line("all-ones " + std::regex_replace(source, std::regex(R"([.+*?^$()\[\]{}|\\])"), R"(\$&)") +
                              R"( size=\d+ samples=(\d+) of=(\d+))");
        bool found = false;
        for (std::sregex_iterator it(requests.begin(), requests.end(), line), end; it != end; ++it) {
            gaps.allOnes = std::max(gaps.allOnes, std::stoi((*it)[1]));
            gaps.instants = std::max(gaps.instants, std::stoi((*it)[2]));
            found = true;
        }
        return found;
    }

    static double spanRatio(double control, double run) {
        return control > 0.0 && run > 0.0 ? control / run : 1.0;
    }

    static Scale scaleOf(const Gaps& gaps, double controlSeconds, double runSeconds, double longestPollMs) {
        Scale scale;
        const double seconds = std::max(0.1, std::min(controlSeconds, runSeconds));
        scale.pollMs = std::max(kPollMs, longestPollMs);
        scale.pollShare = 100.0 * scale.pollMs / (seconds * 1000.0);
        scale.seconds = seconds;
        scale.toControl = spanRatio(controlSeconds, runSeconds);
        const double interval = 100.0 / std::max(1, gaps.instants - 1);
        // A gap at the stop has a part of an interval; intervals are uneven by a fifth or so.
        scale.leastLost = 0.7 * interval * std::max(0, gaps.allOnes - 1);
        scale.mostLost = std::min(100.0, 1.3 * interval * (2 * gaps.allOnes + 1));
        scale.measured = measuredPart(gaps);
        scale.intervals = std::max(0, gaps.instants - 1);
        return scale;
    }

    // The sampling instants are numbered from 1 (BEGIN, each POLL, END); the source reads all
    // ones at every kEvery-th. Interval i (from instant i to i + 1) is measured when neither
    // end read all ones: the one that ends at the first reading after a gap is only its
    // baseline's, and the one after it is measured.
    static constexpr int kEvery = 3;
    static constexpr double kEvenCount = 2.0;
    static double measuredPart(const Gaps& gaps) {
        if (gaps.instants < 2) {
            return 1.0;
        }
        int measured = 0;
        for (int i = 1; i < gaps.instants; ++i) {
            measured += i % kEvery != 0 && (i + 1) % kEvery != 0 ? 1 : 0;
        }
        return static_cast<double>(measured) / (gaps.instants - 1);
    }

    // How far the two control runs differ in a cell (0 when either is no number).
    static double spread(const Rows& first, const Rows& second, const std::string& row, const std::string& column) {
        double a = 0.0;
        double b = 0.0;
        if (!cellNumber(cellOf(first, row, column), a) || !cellNumber(cellOf(second, row, column), b)) {
            return 0.0;
        }
        return std::fabs(a - b);
    }

    static std::string cellOf(const Rows& rows, const std::string& row, const std::string& column) {
        const auto r = rows.find(row);
        if (r == rows.end()) {
            return "";
        }
        const auto c = r->second.find(column);
        return c == r->second.end() ? "" : c->second;
    }

    static bool hasCell(const Rows& rows, const std::string& row, const std::string& column) {
        const auto r = rows.find(row);
        return r != rows.end() && r->second.count(column) != 0;
    }

    static double numberIn(const Rows& rows, const std::string& row, const std::string& column) {
        double value = 0.0;
        return cellNumber(cellOf(rows, row, column), value) ? value : 0.0;
    }

    // How far the times of a column may stretch together with the span of a loaded run's
    // samples: by the part the column's times kept as a whole, up to a quarter.
    static double stretch(const std::string& title, const Rows& control, const Rows& run, const std::string& column,
                          const std::string& was) {
        double c = 0.0;
        if (measureOf(title, column) != Measure::Amount || !cellNumber(was, c)) {
            return 0.0;
        }
        const double kept = keptPart(control, run, column);
        return std::fabs(1.0 - kept) <= 0.25 ? std::fabs(1.0 - kept) * std::fabs(c) : 0.0;
    }

    // How far a cell may move between two runs of the same machine.
    static double timingTolerance(const std::string& title, const std::string& column, double c, double var,
                                  const Scale& scale) {
        const bool sampled = contains(title, "Sampled");
        const double plain = 0.01 * std::fabs(c) + 0.011 + var;
        // What a run's span moves: its times, totals and counts, which follow the collection's
        // span or the span of its samples (from its first poll to its last, which a loaded
        // machine's late first poll shortens).
        const double span = std::max({std::fabs(1.0 - scale.toControl), std::fabs(1.0 - scale.toControlSampled),
                                      std::fabs(1.0 - scale.toControlAwake)}) *
                            std::fabs(c);
        switch (measureOf(title, column)) {
            case Measure::Share:
                return sampled ? scale.pollShare + 0.011 + var : plain;
            case Measure::Amount:
                return (sampled ? scale.pollMs : 0.0) + span + plain;
            case Measure::Min:
            case Measure::Max:
                return contains(column, "interval") ? 0.5 * kPollMs + var : plain;
            case Measure::Avg:
                // A time-weighted average of sampled values weighs each by its interval.
                return contains(column, "interval") ? 0.5 * kPollMs + var
                                                    : plain + (sampled ? std::fabs(c) * scale.pollShare / 100.0 : 0.0);
            case Measure::SampleCount:
                return 1.0 + span + plain;
            case Measure::Total:
                return 1.0 + std::fabs(c) * scale.pollShare / 100.0 + span + plain;
            case Measure::Rate:
                // A rate of counted events ("Entry Count/sec") is a whole number of them over
                // the run: one event more or less, as a count may differ, moves it by one over
                // the run's seconds (a few events a second over a few seconds: several percent).
                return plain + (contains(unitOf(column), "Count/") ? 1.0 / scale.seconds : 0.0);
            default:
                return plain;
        }
    }

    // Whether a cell is the control's: a number within the timing of a run, a text as the
    // control runs give it (a text they disagree on is not judged).
    static bool asControl(const std::string& title, const std::string& column, const std::string& was,
                          const std::string& other, const std::string& is, double var, const Scale& scale) {
        double c = 0.0;
        double d = 0.0;
        if (cellNumber(was, c)) {
            return cellNumber(is, d) && std::fabs(d - c) <= timingTolerance(title, column, c, var, scale);
        }
        return sameCell(is, was) || sameCell(is, other) || !sameCell(was, other);
    }

    // Whether a cell of the run reading all ones in every sample moved clearly: a cell the
    // source feeds loses its value there (to nothing, "N/A", Unknown time), far beyond the
    // timing of a run.
    static bool clearlyMoved(const std::string& title, const std::string& column, const std::string& was,
                             const std::string& other, const std::string& is, double var, const Scale& scale) {
        double c = 0.0;
        double d = 0.0;
        if (cellNumber(was, c) && cellNumber(is, d)) {
            return std::fabs(d - c) > 3.0 * timingTolerance(title, column, c, var, scale) || (c != 0.0 && d == 0.0);
        }
        return !asControl(title, column, was, other, is, var, scale);
    }

    // Whether the damaged run moved any cell of the control, or lost or added one.
    static bool movesAnything(const Baseline& base, const SourceRun& damaged, const Scale& scale) {
        for (const auto& [title, rows] : base.first.tables) {
            const auto table = damaged.tables.find(title);
            if (table == damaged.tables.end()) {
                return true;
            }
            const auto other = base.second.tables.find(title);
            const Rows& second = other == base.second.tables.end() ? rows : other->second;
            for (const auto& [name, columns] : rows) {
                for (const auto& [column, was] : columns) {
                    if (!hasCell(table->second, name, column) ||
                        !asControl(title, column, was, cellOf(second, name, column), cellOf(table->second, name, column),
                                   spread(rows, second, name, column) + stretch(title, rows, table->second, column, was),
                                   scale)) {
                        return true;
                    }
                }
            }
            for (const auto& [name, columns] : table->second) {
                for (const auto& [column, cell] : columns) {
                    if (!hasCell(rows, name, column)) {
                        return true;
                    }
                }
            }
        }
        return damaged.tables.size() != base.first.tables.size();
    }

    // Whether a column is a sampled share of a register the model steps through, one interval
    // in both runs: the state the step its stop falls in gives it, which the load decides.
    static bool followsTheStop(const std::string& title, const std::string& column, const Rows& control,
                               const Rows& run, const Scale& scale) {
        return scale.model != nullptr && isSampledShare(title, column) && namesSteppedRegister(*scale.model, column) &&
               isOneIntervalColumn(control, column, scale.controlBeforeFirstShare) &&
               isOneIntervalColumn(run, column, scale.runBeforeFirstShare);
    }

    static Fed fedCells(const Baseline& base, const SourceRun& everySample, const Scale& scale) {
        Fed fed;
        for (const auto& [title, rows] : base.first.tables) {
            const auto table = everySample.tables.find(title);
            const auto other = base.second.tables.find(title);
            const Rows& second = other == base.second.tables.end() ? rows : other->second;
            for (const auto& [name, columns] : rows) {
                for (const auto& [column, was] : columns) {
                    const bool lost = table == everySample.tables.end() || !hasCell(table->second, name, column);
                    if (!lost && followsTheStop(title, column, rows, table->second, scale)) {
                        continue;
                    }
                    if (lost || clearlyMoved(title, column, was, cellOf(second, name, column),
                                             cellOf(table->second, name, column),
                                             spread(rows, second, name, column) +
                                                 stretch(title, rows, table->second, column, was) +
                                                 sleepShift(title, rows, table->second, name, column, was),
                                             scale)) {
                        fed.entities[title].insert(entityOf(title, rows, name, column));
                    }
                }
            }
            if (table == everySample.tables.end()) {
                continue;
            }
            for (const auto& [name, columns] : table->second) {
                for (const auto& [column, cell] : columns) {
                    double u = 0.0;
                    // Where the control already has time not measured (a sleep), its share
                    // follows where the sleep falls between two polls: a poll at each end.
                    const double control = numberIn(rows, name, column);
                    const double phase = control > 0.011 ? 2.0 * scale.pollShare : 0.0;
                    if ((isUnknownRow(name) || isUnknownColumn(column)) && cellNumber(cell, u) &&
                        u - control > 3.0 * timingTolerance(title, column, control, 0.0, scale) + phase +
                                          spread(rows, second, name, column)) {
                        fed.entities[title].insert(entityOf(title, rows, name, column));
                    }
                }
            }
        }
        return fed;
    }

    static std::string describe(const std::string& title, const std::string& row, const std::string& column,
                                const std::string& was, const std::string& now, const char* why) {
        return title + " / " + row + " / " + column + ": control " + was + ", now " + now + " (" + why + ")";
    }

    // The time a column or a row of shares did not measure: its Unknown state beyond the
    // control's, by column (states by row) and by row (a histogram).
    struct Unknowns {
        std::map<std::string, double> byColumn;
        std::map<std::string, double> byRow;
    };

    static Unknowns unknownsOf(const Rows& control, const Rows& damaged) {
        Unknowns out;
        for (const auto& [name, columns] : damaged) {
            for (const auto& [column, cell] : columns) {
                double now = 0.0;
                if (!cellNumber(cell, now)) {
                    continue;
                }
                if (isUnknownRow(name)) {
                    out.byColumn[column] = std::max(0.0, now - numberIn(control, name, column));
                }
                if (isUnknownColumn(column)) {
                    out.byRow[name] = std::max(0.0, now - numberIn(control, name, column));
                }
            }
        }
        return out;
    }

    // The part of a column's time that the damaged run kept, over the states the column has
    // in both runs; 1 when it has no time.
    static double keptPart(const Rows& control, const Rows& damaged, const std::string& column) {
        double was = 0.0;
        double now = 0.0;
        for (const auto& [name, columns] : control) {
            double c = 0.0;
            double d = 0.0;
            if (!isUnknownRow(name) && cellNumber(cellOf(control, name, column), c) &&
                cellNumber(cellOf(damaged, name, column), d)) {
                was += c;
                now += d;
            }
        }
        return was > 0.0 ? now / was : 1.0;
    }

    void checkTable(const std::string& title, const Rows& first, const Rows& second, const Rows& damaged,
                    const Fed& fed, const Scale& scale, std::vector<std::string>& found, bool& fedMoved) const {
        const Unknowns unknown = unknownsOf(first, damaged);
        for (const auto& [name, columns] : first) {
            if (isUnknownRow(name)) {
                continue;
            }
            const auto now = damaged.find(name);
            if (now == damaged.end()) {
                // A total adds only totals over the same time: where the source fed some of
                // the rows, they lost time the others did not, and the Total row is left out.
                if (name == "Total" && fed.entities.count(title) != 0) {
                    continue;
                }
                if (!lostRowKeepsToItsColumns(title, name, columns, first, second, damaged, fed, unknown, scale)) {
                    found.push_back(title + " / " + name + ": the row is lost");
                }
                continue;
            }
            for (const auto& [column, was] : columns) {
                if (isUnknownColumn(column)) {
                    continue;
                }
                const auto cell = now->second.find(column);
                if (cell == now->second.end()) {
                    found.push_back(title + " / " + name + " / " + column + ": the column is lost");
                    continue;
                }
                const std::string& is = cell->second;
                const std::string other = cellOf(second, name, column);
                const double var = spread(first, second, name, column);
                // A total adds up the table's entities: fed when one of them is.
                const bool total = name.rfind("Total", 0) == 0 && fed.entities.count(title) != 0;
                if (!total && !fed.has(title, entityOf(title, first, name, column))) {
                    if (followsTheStop(title, column, first, damaged, scale)) {
                        continue;
                    }
                    if (!asControl(title, column, was, other, is,
                                   var + stretch(title, first, damaged, column, was) +
                                       sleepShift(title, first, damaged, name, column, was) + delayedPoll(title, column, scale) +
                                       wholeCount(first, second, name, column),
                                   scale)) {
                        found.push_back(describe(title, name, column, was, is, "moved, though it stays when every sample reads all ones"));
                    }
                    continue;
                }
                fedMoved = fedMoved || !asControl(title, column, was, other, is, var, scale);
                double c = 0.0;
                double d = 0.0;
                const Measure measure = measureOf(title, column);
                if ((measure == Measure::Min || measure == Measure::Max) && latencyNumber(was, c) &&
                    latencyNumber(is, d) && (std::isinf(c) || std::isinf(d))) {
                    // An extreme of the measured samples: a minimum can only rise, a maximum fall.
                    if (measure == Measure::Min ? d < c : d > c) {
                        found.push_back(describe(title, name, column, was, is,
                                                 measure == Measure::Min ? "below the control's minimum"
                                                                         : "above the control's maximum"));
                    }
                    continue;
                }
                if (!cellNumber(was, c)) {
                    if (is == "Yes" && was != "Yes" && other != "Yes") {
                        found.push_back(describe(title, name, column, was, is, "observed, and the control never did"));
                    } else if (measureOf(title, column) != Measure::Flag && !asControl(title, column, was, other, is, var, scale)) {
                        found.push_back(describe(title, name, column, was, is, "a text the control does not give"));
                    }
                    continue;
                }
                if (total && is.empty() && column.rfind("Total", 0) == 0) {
                    // The rows' totals now cover different measured times: the table leaves
                    // their sum out rather than add them.
                    continue;
                }
                if (!cellNumber(is, d)) {
                    found.push_back(describe(title, name, column, was, is, "no number where the control has one"));
                    continue;
                }
                const char* why = checkFedNumber(title, name, column, c, d, var + wholeCount(first, second, name, column),
                                                 unknown, first, damaged, scale);
                if (why != nullptr) {
                    found.push_back(describe(title, name, column, was, is, why));
                }
            }
        }
        // Rows and columns the control does not have: an Unknown state, or nothing but zeros (for
        // an entity the source does not feed, within the timing of a run: a value a sleep or a
        // poll hid from the control).
        for (const auto& [name, columns] : damaged) {
            for (const auto& [column, cell] : columns) {
                if (hasCell(first, name, column) || isUnknownRow(name) || isUnknownColumn(column)) {
                    continue;
                }
                double value = 0.0;
                const bool timing = !fed.has(title, entityOf(title, first, name, column)) &&
                                    asControl(title, column, "0", "0", cell, 0.0, scale);
                if (cellNumber(cell, value) && std::fabs(value) > 0.011 && !timing) {
                    found.push_back(describe(title, name, column, "none", cell, "a value the control does not have"));
                }
            }
        }
        checkTimeNotMeasured(title, first, damaged, fed, unknown, scale, found);
    }

    // A row of states or values lost whole: no failure when each of its cells, read as 0, keeps
    // to the rules of its column. For an entity the source feeds, a value that only the samples
    // left out held (a share within the Unknown time, a count within the samples the gaps
    // took); for any other, a value held for less than the timing of a run (a value a sleep
    // or a poll may hide).
    static bool lostRowKeepsToItsColumns(const std::string& title, const std::string& name,
                                         const std::map<std::string, std::string>& columns, const Rows& first,
                                         const Rows& second, const Rows& damaged, const Fed& fed,
                                         const Unknowns& unknown, const Scale& scale) {
        for (const auto& [column, was] : columns) {
            double c = 0.0;
            if (!cellNumber(was, c)) {
                return false;
            }
            const double var = spread(first, second, name, column);
            const bool keeps = fed.has(title, entityOf(title, first, name, column))
                                   ? checkFedNumber(title, name, column, c, 0.0, var, unknown, first, damaged, scale) ==
                                         nullptr
                                   : asControl(title, column, was, cellOf(second, name, column), "0", var, scale);
            if (!keeps) {
                return false;
            }
        }
        return true;
    }

    // How much more a residency counted in whole milliseconds may move (its time cells whole
    // numbers in both control runs): the counter gains or loses one at each edge of the time
    // measured, whatever the moments of the polls; in its share, one millisecond's part. Also
    // where the source feeds it: the samples left out move those edges. The other state of a
    // column whose states share the interval (a blocking time that is the interval less a
    // counter's whole milliseconds) moves by as much. Time not measured in the run (a sleep)
    // splits the measured time in two: an edge more on either side.
    static double wholeCount(const Rows& first, const Rows& second, const std::string& row,
                             const std::string& column) {
        const std::string share = "(%)";
        const bool isShare = endsWith(column, share);
        const std::string time =
            isShare ? column.substr(0, column.size() - share.size()) + "(msec)" : column;
        if (!endsWith(time, "(msec)")) {
            return 0.0;
        }
        const auto whole = [&](const std::string& name) {
            double a = 0.0;
            double b = 0.0;
            return cellNumber(cellOf(first, name, time), a) && cellNumber(cellOf(second, name, time), b) &&
                   a == std::floor(a) && b == std::floor(b) && a > 0.0;
        };
        bool counted = whole(row);
        double unknown = 0.0;
        for (const auto& [name, cells] : first) {
            if (isUnknownRow(name)) {
                unknown = std::max(unknown, numberIn(first, name, time));
            } else if (name != row && whole(name)) {
                counted = true;
            }
        }
        if (!counted) {
            return 0.0;
        }
        const double edges = unknown > 0.0 ? 2.0 : 1.0;
        double a = 0.0;
        double percent = 0.0;
        if (!isShare) {
            return edges;
        }
        return cellNumber(cellOf(first, row, time), a) && a > 0.0 && cellNumber(cellOf(first, row, column), percent)
                   ? edges * percent / a
                   : 0.0;
    }

    // How much more a sampling interval of an entity the source does not feed may move: a poll
    // delayed on a busy machine shortens the next interval by as much, up to about a poll, and
    // lengthens its own by as late as it came (the longest time between two polls of the runs
    // compared, beyond a poll).
    static double delayedPoll(const std::string& title, const std::string& column, const Scale& scale) {
        const Measure measure = measureOf(title, column);
        const bool extreme = measure == Measure::Min || measure == Measure::Max;
        return extreme && contains(column, "interval") ? std::max(0.5 * kPollMs, scale.pollMs - kPollMs) : 0.0;
    }

    // The part of a column (states by row) or of a row (a histogram) of time shares that is
    // not measured: its Unknown.
    static double notMeasuredShare(const std::string& title, const Rows& rows, const std::string& row,
                                   const std::string& column) {
        double u = 0.0;
        if (contains(title, "Histogram")) {
            const auto cells = rows.find(row);
            if (cells != rows.end()) {
                for (const auto& [other, cell] : cells->second) {
                    if (isUnknownColumn(other)) {
                        u = std::max(u, numberIn(rows, row, other));
                    }
                }
            }
            return u;
        }
        for (const auto& [name, cells] : rows) {
            if (isUnknownRow(name)) {
                u = std::max(u, numberIn(rows, name, column));
            }
        }
        return u;
    }

    // How far a share of an entity the source does not feed moves with a sleep: where the
    // control has time not measured, a state's share of the run is its share of the measured
    // part times that part, and that part follows where the sleep falls between polls.
    static double sleepShift(const std::string& title, const Rows& control, const Rows& run, const std::string& row,
                             const std::string& column, const std::string& was) {
        double c = 0.0;
        if (measureOf(title, column) != Measure::Share || !isTimeShareTable(title, control) || !cellNumber(was, c)) {
            return 0.0;
        }
        const double before = notMeasuredShare(title, control, row, column);
        const double now = notMeasuredShare(title, run, row, column);
        if (before <= 0.011 || before >= 100.0 || now >= 100.0) {
            return 0.0;
        }
        return std::fabs(c - c * (100.0 - now) / (100.0 - before));
    }

    // Every entity of time shares the source feeds shows the time its gaps took: as Unknown,
    // or, in a table of times, as time left out of its time base.
    static void checkTimeNotMeasured(const std::string& title, const Rows& first, const Rows& damaged, const Fed& fed,
                                     const Unknowns& unknown, const Scale& scale, std::vector<std::string>& found) {
        const auto entities = fed.entities.find(title);
        if (entities == fed.entities.end() || !isTimeShareTable(title, first)) {
            return;
        }
        const bool histogram = contains(title, "Histogram");
        const double tol = scale.pollShare + 0.011;
        for (const std::string& entity : entities->second) {
            double lost = 0.0;
            bool times = false;
            // The control's own time not measured (a sleep): gaps that fall in it add nothing.
            double already = 0.0;
            if (histogram) {
                if (damaged.count(entity) == 0) {
                    continue;  // said lost above
                }
                const auto u = unknown.byRow.find(entity);
                lost = u == unknown.byRow.end() ? 0.0 : u->second;
                if (const auto row = first.find(entity); row != first.end()) {
                    for (const auto& [column, cell] : row->second) {
                        if (isUnknownColumn(column)) {
                            already = std::max(already, numberIn(first, entity, column));
                        }
                    }
                }
            } else {
                // The entity's columns: its shares and its times.
                std::set<std::string> columns;
                for (const auto& [name, cells] : first) {
                    for (const auto& [column, cell] : cells) {
                        if (entityOf(title, first, name, column) == entity) {
                            columns.insert(column);
                        }
                    }
                }
                bool shares = false;
                for (const std::string& column : columns) {
                    const Measure measure = measureOf(title, column);
                    shares = shares || measure == Measure::Share || measure == Measure::Amount;
                    const auto u = unknown.byColumn.find(column);
                    const double unknownTime = u == unknown.byColumn.end() ? 0.0 : u->second;
                    if (measure == Measure::Share) {
                        lost = std::max(lost, unknownTime);
                        for (const auto& [name, cells] : first) {
                            if (isUnknownRow(name)) {
                                already = std::max(already, numberIn(first, name, column));
                            }
                        }
                    }
                    if (measure == Measure::Amount) {
                        times = true;
                        if (unknownTime <= 0.0) {
                            lost = std::max(lost, 100.0 * (1.0 - keptPart(first, damaged, column)));
                        }
                    }
                }
                if (!shares) {
                    continue;  // a column of another kind beside the shares ("Frequency (MHz)")
                }
            }
            const std::string name = entity.empty() ? "its entity" : entity;
            // An entity that counts N devices ("8:USB2-AFE") shows the time of each as not measured.
            lost /= devicesOf(entity);
            already /= devicesOf(entity);
            // The gaps are spread evenly over the run: those in the measured part count, less
            // one poll at each end of the control's time not measured.
            const double leastLost =
                already > 0.011 ? std::max(0.0, scale.leastLost * (1.0 - std::min(already, 100.0) / 100.0) -
                                                    2.0 * scale.pollShare)
                                : scale.leastLost;
            char range[96];
            std::snprintf(range, sizeof(range), "%.2f %% of the run not measured, the gaps take %.2f to %.2f %%", lost,
                          leastLost, scale.mostLost);
            if (lost + tol < leastLost) {
                found.push_back(title + " / " + name + ": " + range +
                                (times ? " (no Unknown, and its times count the gaps)"
                                       : " (no Unknown time for the samples left out)"));
            } else if (lost > scale.mostLost + tol) {
                found.push_back(title + " / " + name + ": " + range + " (more than the gaps)");
            }
        }
    }

    // The largest share of the run a line of the report gives as a table's time not measured
    // of one cause ("Time not measured: <entity> <ms> ms (<share> % of <ms> ms): a sleep <ms> ms
    // (<ms> ms asleep), samples left out <ms> ms; ..."): `sleeps` for the intervals that held a
    // sleep, else the samples left out; 0 without one.
    // A run's time outside the sleep its report says (the largest an entity gives), in seconds.
    static double awakeSeconds(const SourceRun& run) {
        return run.seconds * (1.0 - largestNotMeasured(run, true) / 100.0);
    }

    static double largestNotMeasured(const SourceRun& run, bool sleeps) {
        double largest = 0.0;
        static const std::regex entity(
            R"(([0-9.]+) ms \([0-9.]+ % of ([0-9.]+) ms\):)"
            R"((?: a sleep ([0-9.]+) ms \([0-9.]+ ms asleep\))?,?(?: samples left out ([0-9.]+) ms)?)");
        for (const std::string& line : run.notMeasuredLines) {
            for (std::sregex_iterator it(line.begin(), line.end(), entity), end; it != end; ++it) {
                const double runMs = std::stod((*it)[2]);
                const auto& part = (*it)[sleeps ? 3 : 4];
                if (part.matched && runMs > 0.0) {
                    largest = std::max(largest, 100.0 * std::stod(part) / runMs);
                }
            }
        }
        return largest;
    }

    // A table of totals (deltas) has no state to show time not measured in: when the source
    // feeds one, the report says the time its gaps took on the line after the table as samples
    // left out, beyond the control's, at least one interval per sample read as all ones and at
    // most two; the time of sleeps it gives is the control's.
    // Whether every total the source feeds is the control's (to within half a count or 1 %):
    // each "Total" cell of a fed entity in a table of totals, in both runs.
    static bool totalsWhole(const SourceRun& control, const SourceRun& damaged, const Fed& fed) {
        int compared = 0;
        for (const auto& [title, entities] : fed.entities) {
            const auto rows = control.tables.find(title);
            const auto now = damaged.tables.find(title);
            if (rows == control.tables.end() || isTimeShareTable(title, rows->second)) {
                continue;
            }
            for (const auto& [name, cells] : rows->second) {
                for (const auto& [column, cell] : cells) {
                    if (entities.count(name) == 0 || column.rfind("Total", 0) != 0) {
                        continue;
                    }
                    if (now == damaged.tables.end() || !hasCell(now->second, name, column)) {
                        return false;
                    }
                    const std::string& is = now->second.at(name).at(column);
                    char* endWas = nullptr;
                    char* endIs = nullptr;
                    const double was = std::strtod(cell.c_str(), &endWas);
                    const double got = std::strtod(is.c_str(), &endIs);
                    if (endWas == cell.c_str() || endIs == is.c_str() ||
                        std::fabs(got - was) > std::max(0.5, 0.01 * std::fabs(was))) {
                        return false;
                    }
                    ++compared;
                }
            }
        }
        return compared > 0;
    }

    static void checkDeltaTimeNotMeasured(const SourceRun& control, const SourceRun& damaged, const Fed& fed,
                                          const Scale& scale, std::vector<std::string>& found) {
        bool deltas = false;
        for (const auto& [title, entities] : fed.entities) {
            const auto rows = control.tables.find(title);
            if (rows == control.tables.end() || isTimeShareTable(title, rows->second) ||
                contains(title, "Samples") || contains(title, "Limits")) {
                continue;
            }
            for (const auto& [name, cells] : rows->second) {
                for (const auto& [column, cell] : cells) {
                    deltas = deltas || (entities.count(name) != 0 && column.rfind("Total", 0) == 0);
                }
            }
        }
        if (!deltas || scale.leastLost <= 0.0) {
            return;
        }
        const double lost = largestNotMeasured(damaged, false) - largestNotMeasured(control, false);
        // A counter that reads all ones for a poll and then continues (an entry count taken on
        // from its last reading) loses nothing: its totals are the control's, and nothing is
        // left out to say.
        if (lost <= scale.pollShare + 0.011 && totalsWhole(control, damaged, fed)) {
            return;
        }
        const double tol = scale.pollShare + 0.011;
        if (lost + tol < scale.leastLost || lost > scale.mostLost + tol) {
            char text[192];
            std::snprintf(text, sizeof(text),
                          "a table of totals the source feeds: %.2f %% of the run said to be samples left out beyond "
                          "the control's, the gaps take %.2f to %.2f %%",
                          lost, scale.leastLost, scale.mostLost);
            found.push_back(text);
        }
        const double slept = largestNotMeasured(damaged, true) - largestNotMeasured(control, true);
        if (std::fabs(slept) > tol) {
            char text[160];
            std::snprintf(text, sizeof(text),
                          "a table of totals the source feeds: %.2f %% of the run said to be a sleep beyond the "
                          "control's (the gaps are none)",
                          slept);
            found.push_back(text);
        }
    }

    // The devices an entity counts: N for "N:NAME", else 1.
    static double devicesOf(const std::string& entity) {
        std::size_t digits = 0;
        while (digits < entity.size() && std::isdigit(static_cast<unsigned char>(entity[digits])) != 0) {
            ++digits;
        }
        if (digits == 0 || digits > 4 || digits >= entity.size() || entity[digits] != ':') {
            return 1.0;
        }
        return std::max(1.0, std::atof(entity.substr(0, digits).c_str()));
    }

    // Null when a number the source feeds keeps to the rules of its column, else why not.
    static const char* checkFedNumber(const std::string& title, const std::string& name, const std::string& column,
                                      double c, double d, double var, const Unknowns& unknown, const Rows& first,
                                      const Rows& damaged, const Scale& scale) {
        const double tol = timingTolerance(title, column, c, var, scale);
        const double lost = scale.mostLost / 100.0;
        switch (measureOf(title, column)) {
            case Measure::Share:
            case Measure::Amount: {
                if (contains(title, "Sample Distribution")) {
                    // A share of the measured samples: at least the control's samples of the
                    // value less the lost ones, at most all of them.
                    // Where every sample may be lost, the measured ones may hold any share.
                    const bool within = lost >= 1.0 || (d <= c / (1.0 - lost) + tol &&
                                                        d >= (c - 100.0 * lost) / (1.0 - lost) - tol);
                    return within ? nullptr : "more than a share of the measured samples can move";
                }
                const bool histogram = contains(title, "Histogram");
                const auto& byKey = histogram ? unknown.byRow : unknown.byColumn;
                const auto found = byKey.find(histogram ? name : column);
                const double u = found == byKey.end() ? 0.0 : found->second;
                if (measureOf(title, column) == Measure::Amount && u <= 0.0) {
                    // Times without Unknown time: the time base leaves the gaps out, and every
                    // state keeps the same part of its time (a sampled table's states, not evenly).
                    const double kept = keptPart(first, damaged, column);
                    if (d > c + tol) {
                        return "more time than the control: a gap went to this state";
                    }
                    if (d < c * (1.0 - lost) - tol) {
                        return "less time than the measured part holds";
                    }
                    const bool even = contains(title, "Sampled") || std::fabs(d - c * kept) <= 0.05 * c + tol;
                    return even ? nullptr : "a state kept another part of its time than the others";
                }
                if (d > c + tol) {
                    return u > 0.0 ? "more than the control although time became Unknown"
                                   : "more than the control: a gap went to this state";
                }
                if (d < c - u - tol) {
                    return u > 0.0 ? "less than the control beyond the Unknown time"
                                   : "less than the control, and no Unknown time says why";
                }
                return nullptr;
            }
            case Measure::Min:
                return d >= c - tol ? nullptr : "below the control's minimum";
            case Measure::Max:
                return d <= c + tol ? nullptr
                                    : contains(column, "interval") ? "a sampling interval spans a sample left out"
                                                                   : "above the control's maximum";
            case Measure::Avg: {
                // Between the row's extremes in the control, when it has them.
                double low = 0.0;
                double high = 0.0;
                bool extremes = false;
                for (const auto& [other, cell] : first.at(name)) {
                    double value = 0.0;
                    if (!cellNumber(cell, value) || unitOf(other) != unitOf(column)) {
                        continue;
                    }
                    if (measureOf(title, other) == Measure::Min) {
                        low = value;
                        extremes = true;
                    }
                    if (measureOf(title, other) == Measure::Max) {
                        high = value;
                    }
                }
                if (extremes && high >= low) {
                    return d >= low - tol && d <= high + tol ? nullptr : "outside the control's extremes";
                }
                return std::fabs(d - c) <= 0.1 * std::fabs(c) + tol ? nullptr : "an average the control does not give";
            }
            case Measure::Rate:
                return std::fabs(d - c) <= 0.1 * std::fabs(c) + tol ? nullptr : "a rate not over the measured intervals";
            case Measure::SampleCount:
            case Measure::Total: {
                const bool samples = measureOf(title, column) == Measure::SampleCount;
                if (d > c + tol) {
                    return samples ? "more samples than the control" : "a total above the control's";
                }
                // The measured intervals' part of the control, within a poll's share of the run
                // (a total's tolerance holds one already). A count of a few events in the whole
                // run (less than kEvenCount an interval) falls where its events fall, not evenly:
                // it is held to be no more than the control's.
                if (std::fabs(c) < kEvenCount * scale.intervals) {
                    return nullptr;
                }
                const double expected = c * scale.measured;
                const double band = tol + (samples ? std::fabs(c) * scale.pollShare / 100.0 : 0.0);
                if (d < expected - band) {
                    return samples ? "fewer samples than the measured intervals hold"
                                   : "a total below what the measured intervals hold";
                }
                if (name.rfind("Total", 0) != 0 && d > expected + band) {
                    return samples ? "more samples than the measured intervals hold: an interval not measured counted"
                                   : "a total above what the measured intervals hold: an interval not measured counted";
                }
                return nullptr;
            }
            case Measure::Flag:
            case Measure::Plain:
                return std::fabs(d - c) <= tol ? nullptr : "not the control's";
        }
        return nullptr;
    }

    // The feature an ERROR line names ("ERROR: <feature>: ..."), or the line.
    static std::string featureOf(const std::string& line) {
        const std::size_t start = line.find("ERROR: ");
        if (start == std::string::npos) {
            return line;
        }
        const std::size_t end = line.find(": ", start + 7);
        return end == std::string::npos ? line : line.substr(start + 7, end - start - 7);
    }

    static std::map<std::string, int> errorLossLines(const std::string& console) {
        std::map<std::string, int> lines;
        for (const std::string& line : lossLines(console)) {
            if (line.find("ERROR") != std::string::npos) {
                ++lines[line];
            }
        }
        return lines;
    }

    static Said saidLosses(const Baseline& base, const SourceRun& damaged) {
        const std::map<std::string, int> first = errorLossLines(base.first.console);
        const std::map<std::string, int> second = errorLossLines(base.second.console);
        Said said;
        for (const auto& [line, count] : errorLossLines(damaged.console)) {
            const auto a = first.find(line);
            const auto b = second.find(line);
            const int control = std::max(a == first.end() ? 0 : a->second, b == second.end() ? 0 : b->second);
            for (int i = control; i < count; ++i) {
                said.byFeature[featureOf(line)].push_back(line);
            }
        }
        return said;
    }
};

}  // namespace pwr::test
