// A sleep costs every polled feature of one run the same time. The features of a run sample at the
// same polls: the interval that holds the sleep is "Unknown" in each of their tables, and the
// first sample after the resume is a new baseline from which the next interval is measured, so
// their Unknown agree within a fraction of a poll, whether the plug-in takes the sample at the
// reset or its reset consumes it (a consumed sample still re-bases). A table of totals, which has
// no state for it, gives the same time on the line after it, also when the sleep comes before
// its counts' first interval. A table that counts samples
// of another (the filtered throttling reasons) counts what that one counts, and tables built from
// one field (the discrete card's status lists and its RC table) give the same shares.
//
// A plug-in whose first reading comes at a poll, after the collection's begin readings, has only
// a baseline there: the time before it was not measured. A generated table (FirstReadingRows:
// each shipped model, each feature whose plug-in reads its source at the polls only, a sleep
// early in the first interval, the live run and -i of its result) holds each such feature to a
// control feature read at the begin (the core C-states) in the same run: its tables lose the
// sleep's interval as Unknown or on their line, as the control's do, and no more.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/sleeping_model.h"
#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

using pwr::test::fileText;

// One table of a CSV report: its title (the line above its column titles, or those titles when
// the table has no line of its own), its column titles and its rows of cells, trimmed.
struct Table {
    std::string title;
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    const std::size_t last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

std::vector<std::string> cellsOf(const std::string& line) {
    std::vector<std::string> cells;
    std::stringstream stream(line);
    for (std::string cell; std::getline(stream, cell, ',');) {
        cells.push_back(trimmed(cell));
    }
    return cells;
}

// A line of dashes under column titles: every cell empty or dashes, one at least dashes.
bool isRule(const std::string& line) {
    bool dashes = false;
    for (const std::string& cell : cellsOf(line)) {
        if (!cell.empty() && cell.find_first_not_of('-') != std::string::npos) {
            return false;
        }
        dashes = dashes || !cell.empty();
    }
    return dashes;
}

std::vector<Table> tablesOf(const std::string& report) {
    std::vector<std::string> lines;
    std::stringstream stream(report);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    std::vector<Table> tables;
    for (std::size_t k = 1; k < lines.size(); ++k) {
        if (!isRule(lines[k])) {
            continue;
        }
        Table table;
        table.header = cellsOf(lines[k - 1]);
        table.title = k >= 2 && !trimmed(lines[k - 2]).empty() ? trimmed(lines[k - 2]) : trimmed(lines[k - 1]);
        for (std::size_t j = k + 1; j < lines.size() && !trimmed(lines[j]).empty(); ++j) {
            table.rows.push_back(cellsOf(lines[j]));
        }
        tables.push_back(table);
    }
    return tables;
}

double collectionMs(const std::string& report) {
    const std::string key = "Collection duration (sec):";
    const std::size_t at = report.find(key);
    return at == std::string::npos ? 0 : std::atof(report.c_str() + at + key.size()) * 1000;
}

const Table* tableTitled(const std::vector<Table>& tables, const std::string& title) {
    for (const Table& table : tables) {
        if (table.title == title) {
            return &table;
        }
    }
    return nullptr;
}

// The cell of the row labelled `row` in the column titled `column`; empty when there is none.
std::string cell(const Table& table, const std::string& row, const std::string& column) {
    const auto at = std::find(table.header.begin(), table.header.end(), column);
    if (at == table.header.end()) {
        return "";
    }
    const std::size_t index = static_cast<std::size_t>(at - table.header.begin());
    for (const std::vector<std::string>& cells : table.rows) {
        if (!cells.empty() && cells.front() == row && index < cells.size()) {
            return cells[index];
        }
    }
    return "";
}

using Sleep = pwr::test::ModelSleep;

struct Row {
    std::string name;
    std::string model;          // under sim/machines, without ".json"
    std::vector<Sleep> sleeps;  // added to the model; none for a model that holds its own
    std::string arguments;
    double pollMs;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// Features whose plug-ins take the sample at a reset, consume it by default, or skip the samples
// taken while asleep, polled alike (-n of the row); their tables with a time share.
const char* const kDemoPolled =
    "-f hw-cpu-cstate -f hw-cpu-pstate -f hw-igfx-pstate -f mem-state -f core-util -f throt "
    "-f soc-core-cstate-res -f cnv-active -f pcie-lpm --option gbe-int=100 -f sata-lpm -f display-rr "
    "-f panel-srr -f dpst -f s0ix-subs-res -f tcss-state -f pch-ps-on -f pch-slps0-cfg -f pch-ivr-state";

std::vector<Row> rows() {
    return {
        {"demo_sleep", "demo-sleep", {}, std::string(kDemoPolled) + " -t 3", 100},
        {"demo_sleep_one_second_polls", "demo-sleep", {}, "-f core-util -f mem-state -f hw-cpu-cstate -n 1000 -t 4",
         1000},
        // The sleep, 800 ms after the start, lies in the first poll: the counts' plug-in takes the
        // sample after it as its first reference.
        {"demo_sleep_counts_one_second_polls", "demo-sleep", {}, "-f cpu-pkgc-dbg -f hw-cpu-cstate -n 1000 -t 5",
         1000},
        {"dgfx_mid_run", "dgfx", {{1600000, 1000000}},
         "-f dgfx-pkg-cstate-status -f dgfx-cstate-status -f hw-cpu-cstate -f mem-state -f throt -t 3", 100},
    };
}

class SleepCostsAlikeTest : public ::testing::TestWithParam<Row> {
  protected:
    static void SetUpTestSuite() { s_dir = new std::string(pwr::test::makeTempDir("sleep-costs-alike")); }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*s_dir);
        delete s_dir;
        s_reports.clear();
    }

    // The row's model file: the shipped model, with the row's sleeps added.
    static std::string modelOf(const Row& row) {
        return pwr::test::sleepingModel(row.model, row.name, row.sleeps, *s_dir);
    }

    // The report of the row's run, collected once for the row's tests.
    static const std::string& reportOf(const Row& row) {
        const auto known = s_reports.find(row.name);
        if (known != s_reports.end()) {
            return known->second;
        }
        const std::string dir = *s_dir + "/" + row.name;
        std::filesystem::create_directories(dir);
        const std::string command = "cd '" + dir + "' && PAVRIT_STATE_DIR='" + dir + "/state' PAVRIT_MACHINE='" +
                                    modelOf(row) + "' '" + pwr::test::binDir() + "/pavrit' " + row.arguments +
                                    " -o run > run.out 2> run.err";
        const int status = pwr::test::runProgram(command).exitCode;
        EXPECT_EQ(status, 0) << fileText(dir + "/run.err");
        return s_reports.emplace(row.name, fileText(dir + "/run.csv")).first->second;
    }

    static std::string* s_dir;
    static std::map<std::string, std::string> s_reports;
};

std::string* SleepCostsAlikeTest::s_dir = nullptr;
std::map<std::string, std::string> SleepCostsAlikeTest::s_reports;

// Every share of "Unknown" of a report, "table / column" -> percent, and the time each table of
// totals gives on the line after it, each entity's ("table / line #n").
std::map<std::string, double> unknownShares(const std::string& report) {
    std::map<std::string, double> unknown;
    for (const Table& table : tablesOf(report)) {
        for (const std::vector<std::string>& cells : table.rows) {
            if (cells.empty() || cells.front() != "Unknown") {
                continue;
            }
            for (std::size_t c = 1; c < cells.size() && c < table.header.size(); ++c) {
                if (table.header[c].find("(%)") != std::string::npos && !cells[c].empty()) {
                    unknown[table.title + " / " + table.header[c]] = std::atof(cells[c].c_str());
                }
            }
        }
    }
    std::vector<std::string> lines;
    std::stringstream stream(report);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    std::string title;  // the table the lines below belong to
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (k >= 1 && isRule(lines[k])) {
            title = k >= 2 && !trimmed(lines[k - 2]).empty() ? trimmed(lines[k - 2]) : trimmed(lines[k - 1]);
            continue;
        }
        const std::string& text = lines[k];
        if (text.rfind("Time not measured:", 0) != 0) {
            continue;
        }
        static const std::regex entity(R"(([0-9.]+) ms \(([0-9.]+) % of [0-9.]+ ms\))");
        int part = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), entity), end; it != end; ++it, ++part) {
            unknown[title + " / line " + std::to_string(k) + " #" + std::to_string(part)] = std::stod((*it)[2]);
        }
    }
    return unknown;
}

// The shares agree within half a poll of the run (pollShare, in percent), and none is 0.
void expectSharesAgree(const std::map<std::string, double>& unknown, double pollShare, const std::string& name) {
    ASSERT_FALSE(unknown.empty()) << name;
    const auto [least, most] = std::minmax_element(
        unknown.begin(), unknown.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::string all;
    for (const auto& [where, percent] : unknown) {
        all += "  " + where + ": " + std::to_string(percent) + "\n";
    }
    // A sample consumed at the resume without re-basing, or a first reading taken as measuring
    // from the collection's begin, costs a whole poll more: half a poll tells it from the few
    // milliseconds the polls' timing may move.
    EXPECT_LE(most->second - least->second, pollShare / 2)
        << name << ": Unknown differs by more than half a poll (" << pollShare << " %): " << least->first << " "
        << least->second << ", " << most->first << " " << most->second << "\n"
        << all;
    EXPECT_GT(least->second, 0) << all;
}

TEST_P(SleepCostsAlikeTest, EveryTableGivesTheSleepTheSameUnknown) {
    const Row& row = GetParam();
    const std::string& report = reportOf(row);
    const double runMs = collectionMs(report);
    ASSERT_GT(runMs, 0) << report;
    // Every share of "Unknown": the tables' samples were taken at the same polls.
    const std::map<std::string, double> unknown = unknownShares(report);
    ASSERT_GE(unknown.size(), 3u) << report;
    expectSharesAgree(unknown, row.pollMs / runMs * 100, row.name);
}

// A table of totals has no state for the sleep: the line after it says the time its totals lack.
TEST_P(SleepCostsAlikeTest, EveryTableOfTotalsSaysItsTimeNotMeasured) {
    const Row& row = GetParam();
    std::vector<std::string> lines;
    std::stringstream stream(reportOf(row));
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    std::vector<std::string> withoutLine;
    std::string pending;  // the last table of totals met, until its line
    int totals = 0;
    for (std::size_t k = 1; k < lines.size(); ++k) {
        if (lines[k].rfind("Time not measured:", 0) == 0) {
            pending.clear();
            continue;
        }
        if (!isRule(lines[k])) {
            continue;
        }
        if (!pending.empty()) {
            withoutLine.push_back(pending);
        }
        const std::string title = k >= 2 && !trimmed(lines[k - 2]).empty() ? trimmed(lines[k - 2]) : "";
        const auto endsWith = [&title](const std::string& end) {
            return title.size() >= end.size() && title.compare(title.size() - end.size(), end.size(), end) == 0;
        };
        const bool ofTotals = endsWith(" Summary: Total") || endsWith(" Summary: Average Rate and Total");
        pending = ofTotals ? title : "";
        totals += ofTotals ? 1 : 0;
    }
    if (!pending.empty()) {
        withoutLine.push_back(pending);
    }
    if (totals == 0) {
        GTEST_SKIP() << "no table of totals in this row";
    }
    std::string names;
    for (const std::string& title : withoutLine) {
        names += "  " + title + "\n";
    }
    EXPECT_TRUE(withoutLine.empty()) << row.name << ": tables of totals without a line:\n" << names;
}

// The filtered throttling table counts the samples each reason was active in: what the sampled
// table counts as "Reason".
TEST_P(SleepCostsAlikeTest, FilteredThrottlingCountsWhatTheSampledTableCounts) {
    const Row& row = GetParam();
    if (row.arguments.find("-f throt") == std::string::npos) {
        GTEST_SKIP() << "no throttling reasons in this row";
    }
    const std::vector<Table> tables = tablesOf(reportOf(row));
    int compared = 0;
    for (const char* domain : {"CPU", "Integrated GPU", "Ring"}) {
        const std::string suffix = std::string(domain) + " Throttling Reasons Summary - Sampled: Counts";
        const Table* sampled = tableTitled(tables, suffix);
        const Table* filtered = tableTitled(tables, "Filtered " + suffix);
        if (sampled == nullptr || filtered == nullptr) {
            continue;
        }
        for (std::size_t c = 1; c < filtered->header.size(); ++c) {
            const std::string& reason = filtered->header[c];
            EXPECT_EQ(cell(*filtered, "Reason", reason), cell(*sampled, "Reason", reason))
                << row.name << ": " << domain << " " << reason;
            ++compared;
        }
    }
    EXPECT_GT(compared, 0) << "no filtered throttling table";
}

// The discrete card's Gt list and its RC table read the same field of the same samples.
TEST_P(SleepCostsAlikeTest, TheCardsGtListAgreesWithItsRcTable) {
    const Row& row = GetParam();
    if (row.model != "dgfx") {
        GTEST_SKIP() << "no discrete card in this row";
    }
    const std::vector<Table> tables = tablesOf(reportOf(row));
    const std::string approximated = " Summary - Sampled: Approximated Residency (Percentage)";
    const Table* gt = tableTitled(tables, "Discrete Graphics Gt C-State Status" + approximated);
    const Table* rc = tableTitled(tables, "Discrete Graphics C-State Status" + approximated);
    ASSERT_NE(gt, nullptr);
    ASSERT_NE(rc, nullptr);
    for (const char* state : {"RC0", "RC6", "Unknown"}) {
        const std::string inGt = cell(*gt, state, "Gt (%)");
        const std::string inRc = cell(*rc, state, "Graphics (%)");
        ASSERT_FALSE(inGt.empty()) << state;
        EXPECT_NEAR(std::atof(inGt.c_str()), std::atof(inRc.c_str()), 0.02) << state;
    }
}

std::string testName(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, SleepCostsAlikeTest, ::testing::ValuesIn(rows()), testName);

// ---------------------------------------------------------------------------------------------
// First readings taken at a poll

// The features whose source a configuration may read at the polls only (the rows read them so;
// the shipped configuration reads them at the begin and end too): their first reading, a poll
// after the begin readings, is a baseline. (The shipped configuration defines the controller's
// other IP counters for no shipped platform.)
const std::vector<std::string>& firstReadingFeatures() {
    static const std::vector<std::string> features = {"pmc-ip-d3-occ", "pmc-ip-d3-res", "core-cstates"};
    return features;
}

// The feature the others are held to: read at the begin and at every poll.
constexpr const char* kControlFeature = "hw-cpu-cstate";
constexpr double kFirstReadingPollMs = 1000;
// The sleep lies early in the first interval: 300 ms into the OS activity, for 200 ms.
const std::vector<Sleep>& earlySleep() {
    static const std::vector<Sleep> sleeps = {{300000, 200000}};
    return sleeps;
}

enum class FirstReadingPath { live, input };

struct FirstReadingCell {
    std::string model;
    std::string feature;
    FirstReadingPath path;
};

std::string cellName(const FirstReadingCell& cell) {
    std::string name =
        cell.model + "_" + cell.feature + (cell.path == FirstReadingPath::live ? "_live" : "_input");
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

void PrintTo(const FirstReadingCell& cell, std::ostream* out) {
    *out << cellName(cell);
}

// Every shipped model and every feature of the list it offers (the help of the model tells),
// on both paths.
std::vector<FirstReadingCell> firstReadingCells() {
    std::vector<FirstReadingCell> cells;
    const std::string state = pwr::test::makeTempDir("first-reading-help");
    for (const char* model : {"demo", "dgfx", "hybrid", "tablet"}) {
        const std::string command = "PAVRIT_STATE_DIR='" + state + "' PAVRIT_MACHINE='" + pwr::test::sourceDir() +
                                    "/sim/machines/" + model + ".json' '" + pwr::test::binDir() + "/pavrit' -h 2>&1";
        const std::set<std::string> offered = pwr::test::helpFeatures(pwr::test::runProgram(command).output);
        for (const std::string& feature : firstReadingFeatures()) {
            if (offered.count(feature) == 0 || offered.count(kControlFeature) == 0) {
                continue;
            }
            for (const FirstReadingPath path : {FirstReadingPath::live, FirstReadingPath::input}) {
                cells.push_back({model, feature, path});
            }
        }
    }
    std::filesystem::remove_all(state);
    return cells;
}

class FirstReadingRows : public ::testing::TestWithParam<FirstReadingCell> {
  protected:
    static void SetUpTestSuite() { s_dir = new std::string(pwr::test::makeTempDir("first-reading-rows")); }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*s_dir);
        delete s_dir;
        s_reports.clear();
    }

    // The report of `arguments` on the model with the early sleep, run once; with `input`, the
    // report of -i of that run's result.
    static const std::string& reportOf(const std::string& model, const std::string& name,
                                       const std::string& arguments, bool input) {
        const std::string key = name + (input ? "/input" : "/live");
        const auto known = s_reports.find(key);
        if (known != s_reports.end()) {
            return known->second;
        }
        const std::string dir = *s_dir + "/" + name;
        const std::string run = "cd '" + dir + "' && PAVRIT_STATE_DIR='" + dir + "/state' PAVRIT_MACHINE='" +
                                pwr::test::sleepingModel(model, model + "_early_sleep", earlySleep(), *s_dir) +
                                "' '" + pwr::test::binDir() + "/pavrit' ";
        if (!std::filesystem::exists(dir + "/run.csv")) {
            std::filesystem::create_directories(dir);
            const std::string config =
                pwr::test::configReadingAtPollsOnly(dir + "/polls-only.txt", pwr::test::pollOnlyDemoMessages());
            const int status =
                pwr::test::runProgram(run + "-c '" + config + "' " + arguments + " -o run > run.out 2> run.err").exitCode;
            EXPECT_EQ(status, 0) << fileText(dir + "/run.err");
        }
        std::string report = fileText(dir + "/run.csv");
        if (input) {
            const int status = pwr::test::runProgram(run + "-i run -o again > again.out 2> again.err").exitCode;
            EXPECT_EQ(status, 0) << fileText(dir + "/again.err");
            report = fileText(dir + "/again.csv");
        }
        return s_reports.emplace(key, report).first->second;
    }

    static std::string* s_dir;
    static std::map<std::string, std::string> s_reports;
};

std::string* FirstReadingRows::s_dir = nullptr;
std::map<std::string, std::string> FirstReadingRows::s_reports;

// The sleep costs the feature's tables what it costs the control's in the same run: the
// interval up to the first poll after it (for the feature, all the time before its first
// reading), as Unknown or on the line after a table of totals; and the feature's tables show it.
TEST_P(FirstReadingRows, TheSleepBeforeTheFirstReadingCostsWhatItCostsTheControl) {
    const FirstReadingCell& cell = GetParam();
    const bool input = cell.path == FirstReadingPath::input;
    const std::string pollArguments = " -n " + std::to_string(static_cast<int>(kFirstReadingPollMs)) + " -t 4";
    const std::string& report = reportOf(cell.model, cell.model + "_" + cell.feature, "-f " + cell.feature +
                                         " -f " + kControlFeature + pollArguments, input);
    const std::string& control =
        reportOf(cell.model, cell.model + "_control", std::string("-f ") + kControlFeature + pollArguments, input);
    const double runMs = collectionMs(report);
    ASSERT_GT(runMs, 0) << report;
    const std::map<std::string, double> unknown = unknownShares(report);
    // The feature's own shares: those of tables the control run does not print.
    std::set<std::string> controlTables;
    for (const Table& table : tablesOf(control)) {
        controlTables.insert(table.title);
    }
    int own = 0;
    for (const auto& [where, percent] : unknown) {
        own += controlTables.count(where.substr(0, where.find(" / "))) == 0 ? 1 : 0;
    }
    EXPECT_GT(own, 0) << cellName(cell) << ": no table of the feature tells the sleep before its first reading\n"
                      << report;
    expectSharesAgree(unknown, kFirstReadingPollMs / runMs * 100, cellName(cell));
}

std::string firstReadingName(const ::testing::TestParamInfo<FirstReadingCell>& info) {
    return cellName(info.param);
}

// A few rows with every test; the whole table with the long tests.
INSTANTIATE_TEST_SUITE_P(Quick, FirstReadingRows,
                         ::testing::Values(FirstReadingCell{"demo", "pmc-ip-d3-occ", FirstReadingPath::live},
                                           FirstReadingCell{"demo", "pmc-ip-d3-occ", FirstReadingPath::input},
                                           FirstReadingCell{"demo", "core-cstates", FirstReadingPath::live},
                                           FirstReadingCell{"demo", "core-cstates", FirstReadingPath::input}),
                         firstReadingName);
INSTANTIATE_TEST_SUITE_P(Long, FirstReadingRows, ::testing::ValuesIn(firstReadingCells()), firstReadingName);

}  // namespace
