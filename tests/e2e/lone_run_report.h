// A collection's report held to a lone run's, table by table: the same tables, rows and
// columns, the same texts, and numbers within a tolerance far below what a doubled or leaked run
// gives (a collection's figures follow the time it ran).
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"

namespace pwr::test::lone_run {

// A number of a collection's report may differ this much (relative, and absolute for small
// counts) from the lone run's: a run's timing moves its figures a little, a doubled or
// leaked run moves them far more.
constexpr double kTolerance = 0.35;
constexpr double kSlack = 1.0;

// The report from its first table on: the header before it names the build, the command
// line and the times of the run.
inline std::string tablesOf(const std::string& report) {
    const std::size_t first = report.find("\n=====");
    return first == std::string::npos ? std::string() : report.substr(first);
}

inline bool isNumber(const std::string& cell, double& value) {
    if (cell.empty()) {
        return false;
    }
    char* end = nullptr;
    value = std::strtod(cell.c_str(), &end);
    return end == cell.c_str() + cell.size() && std::isfinite(value);
}

// A table's rule: the line of dashes under its column titles.
inline bool isRule(const std::vector<std::string>& cells) {
    bool dashes = false;
    for (const std::string& cell : cells) {
        if (!cell.empty() && cell.find_first_not_of('-') != std::string::npos) {
            return false;
        }
        dashes = dashes || !cell.empty();
    }
    return dashes;
}

// The tables of a report with the rows of each in the order of their first cells: a table
// that several plug-ins fill lists their entities in the order their first samples came,
// which a collection's timing decides.
inline std::string sortedRows(const std::string& report) {
    std::stringstream stream(tablesOf(report));
    std::string out;
    std::vector<std::string> rows;
    bool inRows = false;
    const auto flush = [&]() {
        std::stable_sort(rows.begin(), rows.end(), [](const std::string& x, const std::string& y) {
            return pwr::test::cells(x).front() < pwr::test::cells(y).front();
        });
        for (const std::string& row : rows) {
            out += row + "\n";
        }
        rows.clear();
    };
    for (std::string line; std::getline(stream, line);) {
        if (line.empty()) {
            flush();
            inRows = false;
        } else if (inRows) {
            rows.push_back(line);
            continue;
        } else if (isRule(pwr::test::cells(line))) {
            inRows = true;
        }
        out += line + "\n";
    }
    flush();
    return out;
}

// Tables whose shares follow where in its cycle a register of steps was when the run began
// (the display features' and the Type-C PM state's one-second cycles, polled about ten times in
// a one-second run): their numbers differ from run to run by a poll's share, so only their texts
// are compared.
inline bool followsTheStepPhase(const std::string& title) {
    static const char* const kTitles[] = {"Display Refresh Rate Summary", "Panel Self-Refresh (PSR",
                                          "DPST - Backlight PWM Duty Cycle Percent Summary",
                                          "TypeC Subsystem PM Status Summary"};
    for (const char* prefix : kTitles) {
        if (title.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

inline bool closeEnough(double x, double y) {
    return std::fabs(x - y) <= kTolerance * std::max(std::fabs(x), std::fabs(y)) + kSlack;
}

// A text cell with numbers in it ("Total time ...: 305.50ms"): the same words, and numbers
// as close as the table cells'.
inline bool sameText(const std::string& a, const std::string& b) {
    static const std::regex number("[0-9]+(\\.[0-9]+)?");
    if (std::regex_replace(a, number, "#") != std::regex_replace(b, number, "#")) {
        return false;
    }
    std::sregex_iterator x(a.begin(), a.end(), number);
    std::sregex_iterator y(b.begin(), b.end(), number);
    for (; x != std::sregex_iterator() && y != std::sregex_iterator(); ++x, ++y) {
        if (!closeEnough(std::stod(x->str()), std::stod(y->str()))) {
            return false;
        }
    }
    return true;
}

// Where the tables of a collection's report differ from the lone run's beyond what its
// timing explains; empty when they agree. The sampling intervals are the scheduler's, and
// are not compared.
inline std::string differences(const std::string& lone, const std::string& other) {
    std::stringstream a(sortedRows(lone));
    std::stringstream b(sortedRows(other));
    std::string found;
    int lineNumber = 0;
    std::string lineA;
    std::string lineB;
    std::vector<std::string> previous;
    std::vector<std::string> titles;
    std::string tableTitle;
    std::string lastLine;
    std::string lineBeforeLast;
    while (true) {
        const bool moreA = static_cast<bool>(std::getline(a, lineA));
        const bool moreB = static_cast<bool>(std::getline(b, lineB));
        ++lineNumber;
        if (!moreA && !moreB) {
            break;
        }
        if (moreA != moreB) {
            return found + "line " + std::to_string(lineNumber) + ": one report ends, the other has \"" +
                   (moreA ? lineA : lineB) + "\"\n";
        }
        const std::vector<std::string> cellsA = pwr::test::cells(lineA);
        const std::vector<std::string> cellsB = pwr::test::cells(lineB);
        if (isRule(cellsA)) {
            titles = previous;
            tableTitle = lineBeforeLast;
        } else if (cellsA.empty()) {
            titles.clear();
            tableTitle.clear();
        }
        previous = cellsA;
        lineBeforeLast = lastLine;
        lastLine = lineA;
        const bool stepPhase = followsTheStepPhase(tableTitle);
        // The time a line says was not measured before a source's first reading and after its
        // last is when the polls came and the stop: the scheduler's, like the sampling intervals.
        if (lineA.rfind("Time not measured", 0) == 0) {
            static const std::regex number("[0-9]+(\\.[0-9]+)?");
            if (std::regex_replace(lineA, number, "#") != std::regex_replace(lineB, number, "#")) {
                found += "line " + std::to_string(lineNumber) + ":\n  lone:  " + lineA + "\n  again: " + lineB + "\n";
            }
            continue;
        }
        bool same = cellsA.size() == cellsB.size();
        for (std::size_t i = 0; same && i < cellsA.size(); ++i) {
            double x = 0;
            double y = 0;
            if (i < titles.size() && titles[i].find("interval") != std::string::npos) {
                continue;
            }
            if (isNumber(cellsA[i], x) && isNumber(cellsB[i], y)) {
                same = stepPhase || closeEnough(x, y);
            } else {
                same = cellsA[i] == cellsB[i] || sameText(cellsA[i], cellsB[i]);
            }
        }
        if (!same) {
            found += "line " + std::to_string(lineNumber) + ":\n  lone:  " + lineA + "\n  again: " + lineB + "\n";
        }
    }
    return found;
}

}  // namespace pwr::test::lone_run
