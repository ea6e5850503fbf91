// A library host collects again and again in one process: its second run of a feature, after a
// timed or a continuous one, reports what a lone run in a fresh process reports (the control),
// and a host that collects many times holds no more memory than after its first few runs.
//
// Each case runs the runs host (tests/lib-host/runs_host.cpp) on the demo machine, in a folder of
// its own, with a fresh state folder (the machine boots anew). A run's lines are compared with
// their numbers masked, as the numbers of two runs of a machine whose counters advance with the
// time differ: what is compared is what was said. A continuous run is also held to its own span: no point begins before the
// run did. Under the sanitizer build a read of freed memory ends the host with the sanitizer's
// report, which fails the case.
//
// The fast rows (label e2e) hold the Type-C features, whose workers once outlived a continuous
// run, and the memory of a host over 20 runs; the whole table, every feature the library offers on
// demo in each order of runs, is labelled runs (make test-runs).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lone_run_report.h"
#include "support/test_support.h"

namespace repeated_runs {

using pwr::test::lone_run::differences;
using pwr::test::lone_run::tablesOf;
using pwr::test::binDir;
using pwr::test::fileText;
using pwr::test::makeTempDir;
using pwr::test::ProgramRun;
using pwr::test::runProgram;
using pwr::test::sourceDir;
using pwr::test::textLines;

constexpr int kRunMs = 2000;

std::string host() {
    return binDir() + "/../tests/pavrit-runs-host";
}

// Numbers masked: "12.5 ms" and "3 ms" read alike, "Unknown" and an empty cell do not.
std::string masked(const std::string& text) {
    static const std::regex number("[0-9]+(\\.[0-9]+)?([eE][-+]?[0-9]+)?");
    return std::regex_replace(text, number, "#");
}

// What one run of a host said and gave.
struct Run {
    std::set<std::string> lines;  // masked; the host's own lines included
    std::string report;           // a timed run's summary report
    std::string console;
};

// Runs the host with the plan in a fresh folder; the runs by number.
std::map<int, Run> runHost(const std::string& plan, const std::vector<std::string>& features, std::string* all) {
    const std::string dir = makeTempDir("repeated-runs");
    std::string command = "cd '" + dir + "' && PAVRIT_STATE_DIR='" + dir + "/state' PAVRIT_MACHINE='" + sourceDir() +
                          "/sim/machines/demo.json' '" + host() + "' " + plan + " " + std::to_string(kRunMs);
    for (const std::string& feature : features) {
        command += " " + feature;
    }
    const ProgramRun ran = runProgram(command + " 2>&1");
    *all = ran.output;
    EXPECT_EQ(ran.exitCode, 0) << ran.output;
    EXPECT_EQ(ran.output.find("Sanitizer"), std::string::npos) << ran.output;
    std::map<int, Run> runs;
    static const std::regex runLine("^run ([0-9]+): (.*)$");
    for (const std::string& line : textLines(ran.output)) {
        std::smatch match;
        if (!std::regex_match(line, match, runLine)) {
            continue;
        }
        Run& run = runs[std::stoi(match[1])];
        run.lines.insert(masked(match[2]));
        run.console += match[2].str() + "\n";
        if (match[2].str().rfind("report run", 0) == 0) {
            run.report = fileText(dir + "/" + match[2].str().substr(7));
        }
    }
    return runs;
}

std::string joined(const std::set<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// A lone run of one kind ("t" or "c") of the features, run once for every row that needs it.
const Run& loneRun(const std::string& kind, const std::vector<std::string>& features) {
    static std::map<std::pair<std::string, std::vector<std::string>>, Run> done;
    const auto key = std::make_pair(kind, features);
    if (done.count(key) == 0) {
        std::string console;
        std::map<int, Run> runs = runHost(kind, features, &console);
        EXPECT_EQ(runs.count(1), 1u) << console;
        done[key] = runs[1];
    }
    return done.at(key);
}

// The second run of the plan held to a lone run of its kind.
void expectSecondRunAsLone(const std::string& plan, const std::vector<std::string>& features) {
    const Run& control = loneRun(plan.substr(1), features);
    std::string pairConsole;
    const std::map<int, Run> pair = runHost(plan, features, &pairConsole);
    ASSERT_EQ(pair.count(2), 1u) << pairConsole;
    const Run& second = pair.at(2);
    const std::string both = "---- lone run:\n" + control.console + "---- second run:\n" + second.console;
    EXPECT_EQ(joined(second.lines), joined(control.lines)) << both;
    if (plan[1] == 't') {
        // (A feature that gave no report has no tables in either; its line says why.)
        EXPECT_EQ(tablesOf(second.report).empty(), tablesOf(control.report).empty()) << both;
        EXPECT_EQ(differences(control.report, second.report), "") << both;
    } else {
        // Held to its own span, as the control is.
        EXPECT_NE(second.console.find("points that begin before the run: 0\n"), std::string::npos) << both;
        EXPECT_NE(control.console.find("points that begin before the run: 0\n"), std::string::npos) << both;
    }
}

struct Row {
    std::vector<std::string> features;
    const char* plan;  // the two runs: t timed, c continuous
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.plan;
    for (const std::string& feature : row.features) {
        *out << " " << feature;
    }
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    std::string name = info.param.plan;
    for (const std::string& feature : info.param.features) {
        name += "_" + feature;
    }
    for (char& c : name) {
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

class SecondRun : public ::testing::TestWithParam<Row> {};

TEST_P(SecondRun, ReportsWhatALoneRunReports) {
    expectSecondRunAsLone(GetParam().plan, GetParam().features);
}

// The Type-C features: both workers once outlived a continuous run (its containers delivered
// into the freed stream of the run before).
INSTANTIATE_TEST_SUITE_P(Fast, SecondRun,
                         ::testing::Values(Row{{"tcss-pm-dbg"}, "cc"}, Row{{"tcss-state"}, "tc"}), rowName);

// Every feature the library offers on demo, in each order of two runs. The system, device and
// timer events of the demo machine fall at single times around the end of a run, so their
// figures follow the run's length, not its rates: they are left out, as in the controller's
// table of runs in one process.
std::vector<Row> everyFeatureRows() {
    const std::string dir = makeTempDir("repeated-runs-help");
    const ProgramRun help = runProgram("cd '" + dir + "' && PAVRIT_STATE_DIR='" + dir + "/state' PAVRIT_MACHINE='" +
                                       sourceDir() + "/sim/machines/demo.json' '" + binDir() + "/pavrit' -h 2>&1");
    std::vector<Row> rows;
    for (const std::string& name : pwr::test::helpFeatures(help.output)) {
        if (name == "acpi-sstate" || name == "acpi-dstate" || name == "timer-resolution") {
            continue;
        }
        for (const char* plan : {"tc", "cc", "tt"}) {
            rows.push_back(Row{{name}, plan});
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(All, SecondRun, ::testing::ValuesIn(everyFeatureRows()), rowName);

// A host that collects continuously 20 times: after the 20th run it holds what it held after
// the 5th, within a few KB a run (these features' runs once kept about 40 KB each of handles
// registered for their reports, until the host shut the library down).
TEST(RepeatedRuns, MemoryStaysBoundedOverRuns) {
    const std::string dir = makeTempDir("repeated-runs-heap");
    const std::string command = "cd '" + dir + "' && PAVRIT_STATE_DIR='" + dir + "/state' PAVRIT_MACHINE='" +
                                sourceDir() + "/sim/machines/demo.json' '" + host() + "' --heap " +
                                std::string(20, 'c') +
                                " 300 hw-cpu-pstate power hw-igfx-cstate hw-igfx-pstate pch-ivr-state display-rr tcss-state 2>&1";
    const ProgramRun ran = runProgram(command);
    ASSERT_EQ(ran.exitCode, 0) << ran.output;
    std::map<int, long long> heap;
    static const std::regex heapLine("^heap ([0-9]+): ([0-9]+)$");
    for (const std::string& line : textLines(ran.output)) {
        std::smatch match;
        if (std::regex_match(line, match, heapLine)) {
            heap[std::stoi(match[1])] = std::stoll(match[2]);
        }
    }
    ASSERT_EQ(heap.size(), 20u) << ran.output;
    const long long perRun = (heap.at(20) - heap.at(5)) / 15;
    EXPECT_LT(perRun, 8 * 1024) << "after run 5: " << heap.at(5) << " bytes, after run 20: " << heap.at(20);
}

}  // namespace repeated_runs
