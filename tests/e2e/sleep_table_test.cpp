// Sleeps and resumes through a whole collection. Each row is a variant of the demo machine
// (the demo model as base, its sleeps as patch) whose OS activity sleeps elsewhere: at the
// very start, within the first poll interval, in the middle (the shipped demo-sleep), twice,
// past the stop, and with cores that make no OS transition before the sleep. Every feature the
// demo offers is collected in each row, and the reports are held to what no sleep may change:
//   - each entity's states plus "Unknown" add up to the collection, within one poll interval,
//     wherever they add up on the demo without a sleep;
//   - the "Unknown" of one table is the same for every entity, within half an interval;
//   - minima, maxima and averages stay within what the demo's own run gives each entity;
//   - the one-off events the model writes outside its sleeps are each counted once;
//   - every table of the demo's run is there, and no feature is silent that reports there.
//
// The features go in two runs per row: every polled and OS-traced feature together (-t 2),
// and the connected-standby analysis, which needs the standby mode of -z, with the ACPI calls
// it reports beside (-z -t 4). The demo's own runs are made once for all rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::fileText;

// The poll interval of the demo's features (-n 100 by default), in ms.
constexpr double kInterval = 100.0;

struct Sleep {
    int64_t atUs;
    int64_t durationUs;
};

struct Row {
    const char* name;
    std::vector<Sleep> sleeps;
    // Processors 6 and 7 start their first cycle after the sleep: no OS transition before it.
    bool parkedCores = false;
    // A shipped model (under sim/machines) that has these sleeps, used as it stands.
    const char* shipped = nullptr;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// A table of a report with its title.
struct Table {
    std::string title;
    CsvTable csv;
};

bool isRule(const std::vector<std::string>& cells) {
    bool dashes = false;
    for (const std::string& cell : cells) {
        if (cell.empty()) {
            continue;
        }
        if (cell.find_first_not_of('-') != std::string::npos) {
            return false;
        }
        dashes = true;
    }
    return dashes;
}

// Every table of a CSV report: a title line, the column titles, their rule, the rows up to an
// empty line.
std::vector<Table> tablesOf(const std::string& report) {
    std::vector<std::string> lines;
    std::stringstream stream(report);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    std::vector<Table> tables;
    for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
        if (!isRule(pwr::test::cells(lines[i + 2])) || lines[i].find(',') != std::string::npos) {
            continue;
        }
        Table table;
        table.title = pwr::test::trim(lines[i]);
        table.csv.header = pwr::test::cells(lines[i + 1]);
        std::size_t r = i + 3;
        for (; r < lines.size() && !pwr::test::trim(lines[r]).empty(); ++r) {
            std::vector<std::string> row = pwr::test::cells(lines[r]);
            table.csv.order.push_back(row.front());
            table.csv.rows[row.front()] = row;
            table.csv.list.push_back(row);
        }
        tables.push_back(std::move(table));
        i = r;
    }
    return tables;
}

bool numberOf(const std::string& cell, double& value) {
    if (cell.empty()) {
        return false;
    }
    char* end = nullptr;
    value = std::strtod(cell.c_str(), &end);
    return end == cell.c_str() + cell.size() && std::isfinite(value);
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The collection's length in ms, from the report's header.
double collectionMs(const std::string& report) {
    const std::string key = "Collection duration (sec): ";
    const std::size_t at = report.find(key);
    return at == std::string::npos ? 0.0 : 1000.0 * std::atof(report.c_str() + at + key.size());
}

// A column's sum over the rows that hold a number in it.
double columnSum(const CsvTable& table, std::size_t column) {
    double sum = 0;
    for (const auto& row : table.list) {
        double value = 0;
        if (column < row.size() && numberOf(row[column], value)) {
            sum += value;
        }
    }
    return sum;
}

// The state columns of a residency table: the "(msec)" ones when it has them, else the
// "(%)" ones (their unit: true for ms).
std::vector<std::size_t> residencyColumns(const CsvTable& table, bool& ms) {
    std::vector<std::size_t> msec;
    std::vector<std::size_t> percent;
    for (std::size_t c = 1; c < table.header.size(); ++c) {
        if (endsWith(table.header[c], "(msec)")) {
            msec.push_back(c);
        } else if (endsWith(table.header[c], "(%)")) {
            percent.push_back(c);
        }
    }
    ms = !msec.empty();
    return ms ? msec : percent;
}

bool isResidency(const std::string& title) {
    return title.find("Residency (Percentage") != std::string::npos;
}

// The number of devices a column aggregates ("8:USB2-AFE Residency (%)" holds eight), 1 for
// others: its figures are divided by it to give one device's.
double devicesOf(const std::string& column) {
    const std::size_t colon = column.find(':');
    if (colon == std::string::npos || colon == 0 ||
        column.find_first_not_of("0123456789") != colon) {
        return 1.0;
    }
    return std::max(1.0, std::atof(column.c_str()));
}

// The span the report's polls covered, in ms: the largest sum of one entity's states over its
// residency tables.
double coveredSpan(const std::vector<Table>& tables) {
    double span = 0;
    for (const Table& table : tables) {
        bool ms = false;
        if (!isResidency(table.title)) {
            continue;
        }
        for (std::size_t column : residencyColumns(table.csv, ms)) {
            if (ms) {
                span = std::max(span, columnSum(table.csv, column) / devicesOf(table.csv.header[column]));
            }
        }
    }
    return span;
}

class SleepTableTest : public ::testing::TestWithParam<Row> {
  protected:
    static void SetUpTestSuite() {
        s_dir = new std::string(pwr::test::makeTempDir("sleep-table"));
        s_demo = new std::string(pwr::test::sourceDir() + "/sim/machines/demo.json");
        s_features = new std::string;
        ASSERT_EQ(run(*s_dir, "-h", *s_demo), 0);
        std::stringstream help(fileText(*s_dir + "/run.out"));
        bool listed = false;
        for (std::string line; std::getline(help, line);) {
            if (line.find("Individual Features:") != std::string::npos) {
                listed = true;
                continue;
            }
            if (!listed || line.rfind("\t\t", 0) != 0 || (line.size() > 2 && line[2] == ' ')) {
                if (listed && line.rfind("\t\t", 0) != 0) {
                    break;
                }
                continue;
            }
            std::stringstream entry(line);
            std::string name;
            entry >> name;
            if (name != "connected-standby") {
                *s_features += " -f " + name;
            }
        }
        ASSERT_NE(s_features->find("-f hw-cpu-cstate"), std::string::npos) << *s_features;
        s_reference = new Runs(collect(*s_dir + "/demo", *s_demo));
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*s_dir);
        delete s_reference;
        delete s_features;
        delete s_demo;
        delete s_dir;
    }

    // The two runs of a machine: the polled and traced features, and the standby analysis.
    struct Runs {
        std::string polled;
        std::string standby;
        std::string polledErr;
        std::string standbyErr;
        int polledStatus = -1;
        int standbyStatus = -1;
    };

    static int run(const std::string& dir, const std::string& arguments, const std::string& machine) {
        std::filesystem::create_directories(dir);
        const std::string command = "cd '" + dir + "' && PAVRIT_STATE_DIR='" + dir + "/state' PAVRIT_MACHINE='" +
                                    machine + "' '" + pwr::test::binDir() + "/pavrit' " + arguments +
                                    " > run.out 2> run.err";
        return pwr::test::runProgram(command).exitCode;
    }

    static Runs collect(const std::string& dir, const std::string& machine) {
        Runs runs;
        runs.polledStatus = run(dir, *s_features + " -t 2 -o polled", machine);
        runs.polled = fileText(dir + "/polled.csv");
        runs.polledErr = fileText(dir + "/run.err");
        runs.standbyStatus = run(dir, "-f connected-standby -f device-acpi-calls -z -t 4 -o standby", machine);
        runs.standby = fileText(dir + "/standby.csv");
        runs.standbyErr = fileText(dir + "/run.err");
        return runs;
    }

    // The row's model: the demo with the row's sleeps (and parked cores).
    std::string model(const Row& row) const {
        if (row.shipped != nullptr) {
            return pwr::test::sourceDir() + "/sim/machines/" + row.shipped;
        }
        nlohmann::json sleeps = nlohmann::json::array();
        for (const Sleep& sleep : row.sleeps) {
            sleeps.push_back({{"atUs", sleep.atUs}, {"durationUs", sleep.durationUs}, {"state", 4}});
        }
        nlohmann::json patch = nlohmann::json::array();
        patch.push_back({{"op", "add"}, {"path", "/osActivity/sleeps"}, {"value", sleeps}});
        if (row.parkedCores) {
            nlohmann::json demo;
            std::ifstream(*s_demo) >> demo;
            const nlohmann::json& processors = demo["osActivity"]["processors"];
            for (std::size_t i = 0; i < processors.size(); ++i) {
                if (processors[i]["cpu"] == 6 || processors[i]["cpu"] == 7) {
                    patch.push_back({{"op", "test"}, {"path", "/osActivity/processors/" + std::to_string(i) + "/cpu"},
                                     {"value", processors[i]["cpu"]}});
                    patch.push_back({{"op", "replace"},
                                     {"path", "/osActivity/processors/" + std::to_string(i) + "/phaseUs"},
                                     {"value", 6000}});
                }
            }
        }
        const nlohmann::json variant = {{"base", *s_demo}, {"name", std::string("sleep-") + row.name},
                                        {"patch", patch}};
        const std::string path = *s_dir + "/" + row.name + ".json";
        std::ofstream(path) << variant.dump(2);
        return path;
    }

    static std::string* s_dir;
    static std::string* s_demo;
    static std::string* s_features;
    static Runs* s_reference;
};

std::string* SleepTableTest::s_dir = nullptr;
std::string* SleepTableTest::s_demo = nullptr;
std::string* SleepTableTest::s_features = nullptr;
SleepTableTest::Runs* SleepTableTest::s_reference = nullptr;

const Table* findTitled(const std::vector<Table>& tables, const std::string& title) {
    for (const Table& table : tables) {
        if (table.title == title) {
            return &table;
        }
    }
    return nullptr;
}

// The features a run names as giving nothing: "Cannot collect feature: x", "Feature x gave
// no report".
std::set<std::string> silentFeatures(const std::string& console) {
    std::set<std::string> silent;
    std::stringstream stream(console);
    for (std::string line; std::getline(stream, line);) {
        for (const std::string key : {"Cannot collect feature: ", "Feature "}) {
            const std::size_t at = line.find(key);
            if (at == std::string::npos) {
                continue;
            }
            std::string name = line.substr(at + key.size());
            name = name.substr(0, name.find_first_of(" ,.:\r"));
            if (key == "Feature " && line.find("gave no report") == std::string::npos) {
                continue;
            }
            silent.insert(name);
        }
    }
    return silent;
}

// What each report of the row must hold against the demo's report of the same features.
std::string faultsOf(const std::string& report, const std::string& demoReport) {
    std::string faults;
    const std::vector<Table> tables = tablesOf(report);
    const std::vector<Table> demoTables = tablesOf(demoReport);
    const double length = collectionMs(report);
    const double demoLength = collectionMs(demoReport);
    if (length <= 0 || demoLength <= 0) {
        return "no collection duration in a report\n";
    }
    const double span = coveredSpan(tables);
    const double demoSpan = coveredSpan(demoTables);
    for (const Table& demo : demoTables) {
        const Table* table = findTitled(tables, demo.title);
        if (table == nullptr) {
            faults += "missing table: " + demo.title + "\n";
            continue;
        }
        const CsvTable& csv = table->csv;
        if (isResidency(demo.title)) {
            bool ms = false;
            const std::vector<std::size_t> columns = residencyColumns(csv, ms);
            bool demoMs = false;
            const std::vector<std::size_t> demoColumns = residencyColumns(demo.csv, demoMs);
            // Each entity adds up to the collection as far as it does on the demo: in ms, it
            // falls short of the span the polls covered by at most one interval more than it
            // does there; in percent, it adds up to 100 where it does there.
            for (std::size_t column : columns) {
                const std::string& name = csv.header[column];
                const auto demoColumn =
                    std::find_if(demoColumns.begin(), demoColumns.end(),
                                 [&](std::size_t c) { return demo.csv.header[c] == name; });
                if (demoColumn == demoColumns.end() || ms != demoMs) {
                    continue;
                }
                const double devices = devicesOf(name);
                const double sum = columnSum(csv, column) / devices;
                const double demoSum = columnSum(demo.csv, *demoColumn) / devices;
                if (ms) {
                    if (span - sum > demoSpan - demoSum + kInterval) {
                        faults += demo.title + ": " + name + " adds up to " + std::to_string(sum) + " ms of the " +
                                  std::to_string(span) + " ms the polls covered\n";
                    }
                } else if (std::fabs(demoSum - 100.0) <= 100.0 * kInterval / demoLength &&
                           std::fabs(sum - 100.0) > 100.0 * kInterval / length) {
                    faults += demo.title + ": " + name + " adds up to " + std::to_string(sum) + " %\n";
                }
            }
            // One "Unknown" for all entities.
            const auto unknown = csv.rows.find("Unknown");
            if (unknown != csv.rows.end()) {
                double low = 1e300;
                double high = -1e300;
                for (std::size_t column : columns) {
                    double value = 0;
                    if (column < unknown->second.size() && numberOf(unknown->second[column], value)) {
                        value /= devicesOf(csv.header[column]);
                        low = std::min(low, value);
                        high = std::max(high, value);
                    }
                }
                const double half = (ms ? kInterval : 100.0 * kInterval / length) / 2;
                if (high - low > half) {
                    faults += demo.title + ": Unknown from " + std::to_string(low) + " to " + std::to_string(high) +
                              "\n";
                }
            }
            continue;
        }
        if (demo.title.find("Min/Max") != std::string::npos) {
            // Every figure of an entity within the demo's extremes for it.
            for (const auto& demoRow : demo.csv.list) {
                const auto found = csv.rows.find(demoRow.front());
                if (found == csv.rows.end() || demoRow.front().empty()) {
                    continue;
                }
                double low = 1e300;
                double high = -1e300;
                for (std::size_t c = 1; c < demo.csv.header.size() && c < demoRow.size(); ++c) {
                    double value = 0;
                    if (numberOf(demoRow[c], value)) {
                        low = std::min(low, value);
                        high = std::max(high, value);
                    }
                }
                const double slack = std::max(0.01, 0.02 * std::max(std::fabs(low), std::fabs(high)));
                for (std::size_t c = 1; c < csv.header.size() && c < found->second.size(); ++c) {
                    double value = 0;
                    if (numberOf(found->second[c], value) && (value < low - slack || value > high + slack)) {
                        faults += demo.title + ": " + demoRow.front() + " " + csv.header[c] + " " +
                                  found->second[c] + " outside the demo's " + std::to_string(low) + " to " +
                                  std::to_string(high) + "\n";
                    }
                }
            }
        }
    }
    return faults;
}

// The ACPI calls the model makes in [0, 4 s] outside the row's sleeps, by namespace and
// process class (as "_SB/System").
std::map<std::string, int> modelAcpiCalls(const Row& row) {
    struct Source {
        const char* cell;
        int64_t firstUs;
        int64_t periodUs;  // 0: once
    };
    const Source sources[] = {{"_SB/System", 0, 500000},      {"_GPE/Idle", 0, 1000000},
                              {"_SB/Other", 0, 1000000},      {"_SB/Other", 500003, 0},
                              {"_SB/Other", 1500012, 0}};
    std::map<std::string, int> counts;
    for (const Source& source : sources) {
        for (int64_t at = source.firstUs; at <= 4000000; at += source.periodUs) {
            bool asleep = false;
            for (const Sleep& sleep : row.sleeps) {
                asleep = asleep || (at >= sleep.atUs && at < sleep.atUs + sleep.durationUs);
            }
            counts[source.cell] += asleep ? 0 : 1;
            if (source.periodUs == 0) {
                break;
            }
        }
    }
    return counts;
}

TEST_P(SleepTableTest, EveryFeatureKeepsItsNumbersAcrossTheSleeps) {
    const Row& row = GetParam();
    ASSERT_NE(s_reference, nullptr);
    ASSERT_EQ(s_reference->polledStatus, 0) << s_reference->polledErr;
    ASSERT_EQ(s_reference->standbyStatus, 0) << s_reference->standbyErr;
    const Runs runs = collect(*s_dir + "/" + row.name, model(row));
    ASSERT_EQ(runs.polledStatus, 0) << runs.polledErr;
    ASSERT_EQ(runs.standbyStatus, 0) << runs.standbyErr;

    std::string polledFaults = faultsOf(runs.polled, s_reference->polled);
    // The devices' power states come from the device rundown at the recording's start alone,
    // and the simulated machine writes no event while it sleeps: a recording that begins in a
    // sleep has no rundown, and acpi-dstate then says so instead of giving its two tables.
    if (runs.polledErr.find("acpi-dstate recorded no device rundown") != std::string::npos) {
        for (const char* title : {"missing table: ACPI D-State (OS) Summary: Residency (Percentage and Time)\n",
                                  "missing table: ACPI F-state (OS) Summary: Residency (Percentage and Time)\n"}) {
            if (const std::size_t at = polledFaults.find(title); at != std::string::npos) {
                polledFaults.erase(at, std::string(title).size());
            }
        }
    }
    EXPECT_EQ(polledFaults, "") << runs.polledErr;
    EXPECT_EQ(faultsOf(runs.standby, s_reference->standby), "");
    EXPECT_EQ(silentFeatures(runs.polledErr), silentFeatures(s_reference->polledErr)) << runs.polledErr;
    EXPECT_EQ(silentFeatures(runs.standbyErr), silentFeatures(s_reference->standbyErr)) << runs.standbyErr;

    // One-off events: each ACPI call outside the sleeps once, and every standby event that
    // opens something closed again.
    const std::vector<Table> standby = tablesOf(runs.standby);
    const Table* calls = findTitled(standby, "Device ACPI Calls Summary: Total Count by Process");
    ASSERT_NE(calls, nullptr) << runs.standby;
    for (const auto& [cell, count] : modelAcpiCalls(row)) {
        const std::string space = cell.substr(0, cell.find('/'));
        const std::string process = cell.substr(cell.find('/') + 1);
        EXPECT_EQ(calls->csv.cell(space, process), std::to_string(count)) << cell << "\n" << runs.standby;
    }
    const Table* events = findTitled(standby, "Connected Standby Analysis Summary: Type Count");
    ASSERT_NE(events, nullptr) << runs.standby;
    const CsvTable& counted = events->csv;
    EXPECT_EQ(counted.cell("Idle Resiliency Moment Enter", "SYSTEM"),
              counted.cell("Idle Resiliency Moment Exit", "SYSTEM"))
        << runs.standby;
    for (const char* once : {"Connected Standby Session Entry Begin (OS)", "Connected Standby Session Entry Complete (OS)",
                             "Connected Standby Session Exit Begin (OS)", "Connected Standby Session Exit Complete (OS)",
                             "Idle Resiliency Session Start (OS)", "Idle Resiliency Session End (OS)"}) {
        EXPECT_EQ(counted.cell(once, "SYSTEM"), "1") << once << "\n" << runs.standby;
    }
    const Table* session = findTitled(standby, "Connected Standby Analysis (OS)");
    ASSERT_NE(session, nullptr) << runs.standby;
    EXPECT_NE(session->csv.cell("CS Exit", "Start Time"), "N/A") << runs.standby;
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

// Rows kept in every test run: the sleeps that found faults in the features.
INSTANTIATE_TEST_SUITE_P(Quick, SleepTableTest,
                         ::testing::Values(Row{"middle", {{800000, 500000}}, false, "demo-sleep.json"},
                                           Row{"first_interval", {{30000, 400000}}}),
                         rowName);

// The rest of the table (`make test-long`).
INSTANTIATE_TEST_SUITE_P(Long, SleepTableTest,
                         ::testing::Values(Row{"at_start", {{0, 300000}}},
                                           Row{"two_sleeps", {{600000, 300000}, {2200000, 200000}}},
                                           Row{"past_stop", {{1500000, 5000000}}},
                                           Row{"parked_cores", {{4000, 200000}}, true}),
                         rowName);

}  // namespace
