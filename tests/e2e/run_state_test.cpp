// Several runs in one process, as an embedding program makes them: one controller, set up
// once, collects the demo machine's features twice and post-processes a stored result twice,
// and each of these runs reports what a lone run of pavrit reports. Every feature the demo
// platform offers is collected, in a few groups so that each run stays short.
//
// A collection's figures follow the time it ran, so its report is compared table by table:
// the same tables, rows and columns, the same texts, and numbers within a tolerance far
// below what a doubled or leaked run gives. A post-processing of the same stored result
// gives the same report, byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/application.h"
#include "controller/build_info.h"
#include "controller/controller.h"
#include "os/file_version.h"
#include "plugins/demo_machine_run.h"

// The collection records the program's version, which the reports of some features follow:
// this program has pavrit's.
PAVRIT_FILE_VERSION(buildinfo::kVersionMajor, buildinfo::kVersionMinor, buildinfo::kVersionPatch, 0);

namespace {

constexpr int kGroups = 3;
// A number of a collection's report may differ this much (relative, and absolute for small
// counts) from the lone run's: a run's timing moves its figures a little, a doubled or
// leaked run moves them far more.
constexpr double kTolerance = 0.35;
constexpr double kSlack = 1.0;

using pwr::test::DemoMachineTest;

// The individual features of the demo platform, as pavrit's help lists them.
std::vector<std::string> featuresOf(const std::string& help) {
    std::vector<std::string> features;
    for (const std::string& name : pwr::test::helpFeatures(help)) {
        // The demo machine's system, device and timer events fall at single times around the
        // end of a one-second run, so their figures follow the run's length, not its rates.
        if (name != "acpi-sstate" && name != "acpi-dstate" && name != "timer-resolution") {
            features.push_back(name);
        }
    }
    return features;
}

// The report from its first table on: the header before it names the build, the command
// line and the times of the run.
std::string tablesOf(const std::string& report) {
    const std::size_t first = report.find("\n=====");
    return first == std::string::npos ? std::string() : report.substr(first);
}

bool isNumber(const std::string& cell, double& value) {
    if (cell.empty()) {
        return false;
    }
    char* end = nullptr;
    value = std::strtod(cell.c_str(), &end);
    return end == cell.c_str() + cell.size() && std::isfinite(value);
}

// A table's rule: the line of dashes under its column titles.
bool isRule(const std::vector<std::string>& cells) {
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
std::string sortedRows(const std::string& report) {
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
bool followsTheStepPhase(const std::string& title) {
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

bool closeEnough(double x, double y) {
    return std::fabs(x - y) <= kTolerance * std::max(std::fabs(x), std::fabs(y)) + kSlack;
}

// A text cell with numbers in it ("Total time ...: 305.50ms"): the same words, and numbers
// as close as the table cells'.
bool sameText(const std::string& a, const std::string& b) {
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
std::string differences(const std::string& lone, const std::string& other) {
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

class RunStateTest : public DemoMachineTest, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        DemoMachineTest::SetUp();
        setenv("PAVRIT_STATE_DIR", (m_dir + "/state").c_str(), 1);
        setenv("PAVRIT_BASE_DIR", pwr::test::binDir().c_str(), 1);
        // The driver files lie beside the program's libraries, in build/bin.
        g_pluginEnvironment->setPavritDirectory();
        ASSERT_EQ(chdir(m_dir.c_str()), 0);
    }

    // The features of this test's group.
    std::vector<std::string> group() {
        EXPECT_EQ(pavrit("-h"), 0) << file("run.err");
        const std::vector<std::string> all = featuresOf(file("run.out"));
        EXPECT_GT(all.size(), 10u) << file("run.out");
        std::vector<std::string> mine;
        for (std::size_t i = GetParam(); i < all.size(); i += kGroups) {
            mine.push_back(all[i]);
        }
        return mine;
    }

    // One invocation in this process, by the controller set up once for all of them.
    static int runHere(const std::string& arguments) {
        std::vector<std::string> words = {"pavrit"};
        std::stringstream stream(arguments);
        for (std::string word; stream >> word;) {
            words.push_back(word);
        }
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        return Application::instance().run(static_cast<int>(words.size()), argv.data());
    }
};

TEST_P(RunStateTest, SecondRunsInOneProcessReportWhatALoneRunReports) {
    std::string features;
    for (const std::string& feature : group()) {
        features += " -f " + feature;
    }
    SCOPED_TRACE(features);
    const std::string collect = features + " -t 1 -r sum -o ";
    ASSERT_EQ(pavrit(collect + "lone/r"), 0) << file("run.err");
    ASSERT_EQ(pavrit("-i lone/r.etl -r sum -o lone/again"), 0) << file("run.err");
    const std::string lone = file("lone/r.csv");
    const std::string loneAgain = file("lone/again.csv");
    ASSERT_FALSE(tablesOf(lone).empty()) << lone;

    Controller& controller = *Controller::instance();
    ASSERT_EQ(controller.init(), 0);
    EXPECT_EQ(runHere(collect + "first/r"), 0);
    EXPECT_EQ(runHere(collect + "second/r"), 0);
    EXPECT_EQ(runHere("-i lone/r.etl -r sum -o first/again"), 0);
    EXPECT_EQ(runHere("-i lone/r.etl -r sum -o second/again"), 0);
    EXPECT_EQ(controller.destroy(), 0);
    Controller::releaseInstance();

    EXPECT_EQ(differences(lone, file("first/r.csv")), "");
    EXPECT_EQ(differences(lone, file("second/r.csv")), "");
    EXPECT_EQ(file("first/again.csv"), loneAgain);
    EXPECT_EQ(file("second/again.csv"), loneAgain);
}

INSTANTIATE_TEST_SUITE_P(FeatureGroups, RunStateTest, ::testing::Range(0, kGroups));

}  // namespace
