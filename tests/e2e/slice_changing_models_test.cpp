// Slices held to the full run on machines whose values change over the run, and on stored
// results whose states change, so that a table taking the whole run's value cannot pass.
// The machines are the shipped models with values that step 1.5 s after the boot
// (tests/fixtures/machines/changing/: a frequency, a temperature, counts whose rate changes,
// a status that changes state, a counter reset early in the run). Each row runs a full
// collection (-r sum -r int), slices it (read plain, or stored with --convert-to-pv2 and read
// again) and holds the slice to the full run through its window (slice_oracle.h): the row's
// tables against the full trace clipped to the window, the tables outside the trace (average
// frequency, DPST's note of readings above 100 %, sample totals, averages and sampled counts
// from the readings taken in the window, counts whole, histograms of a value's time, events
// counted by value) against what the full trace says of the window, no cell left blank that the
// full run fills, no counter reset said from before the window, and where the row says so every
// table of the full run. Beside them: a stored result
// of log lines (wakelock_fixture.cpp) sliced, whose log lines are placed from the run's start;
// stored traced states (make-cstate-fixture) sliced, whose periods close at the slice's edges
// and whose entries count only in it; and a killed connected-standby run read back, whose
// display-off period closes at its last record. One row of each fault kind runs with every
// test (Quick); the whole table is labelled slices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/slice_oracle.h"
#include "e2e/sleep_table_oracle.h"
#include "support/test_support.h"

namespace {

namespace slices = pwr::test::slice_oracle;
namespace windows = pwr::test::sleep_table;
using pwr::test::fileText;

struct Output {
    int status = -1;
    std::string report;
    std::string trace;
    std::string console;
};

std::string changingModel(const std::string& model) {
    return pwr::test::sourceDir() + "/tests/fixtures/machines/changing/" + model + ".json";
}

std::string& workDir() {
    static std::string dir = pwr::test::makeTempDir("slice-changing");
    return dir;
}

class RemoveRuns : public ::testing::Environment {
  public:
    void TearDown() override { std::filesystem::remove_all(workDir()); }
};
::testing::Environment* const kRemoveRuns = ::testing::AddGlobalTestEnvironment(new RemoveRuns);

std::string environmentOf(const std::string& dir, const std::string& machine) {
    return "PAVRIT_STATE_DIR='" + dir + "/state' " + (machine.empty() ? "" : "PAVRIT_MACHINE='" + machine + "' ");
}

// Runs pavrit in `dir` (on `machine`, none for a stored result): the reports named `output`.
Output pavrit(const std::string& dir, const std::string& machine, const std::string& arguments,
              const std::string& output) {
    std::filesystem::create_directories(dir);
    Output result;
    result.status = pwr::test::runProgram("cd '" + dir + "' && " + environmentOf(dir, machine) + "'" +
                                          pwr::test::binDir() + "/pavrit' " + arguments + " > " + output +
                                          ".out 2> " + output + ".err")
                        .exitCode;
    result.report = fileText(dir + "/" + output + ".csv");
    result.trace = fileText(dir + "/" + output + "_trace.csv");
    result.console = fileText(dir + "/" + output + ".err");
    return result;
}

double headerNumber(const std::string& report, const std::string& key) {
    const std::size_t at = report.find(key + ": ");
    return at == std::string::npos ? 0.0 : std::atof(report.c_str() + at + key.size() + 2);
}

// The collection's begin and its ticks per ms, from a report's header.
struct Clock {
    double begin = 0;
    double ticksPerMs = 0;
};

Clock clockOf(const std::string& report) {
    return {headerNumber(report, "Collection begin timestamp"),
            1000 * headerNumber(report, "QPC Clock Frequency (MHz)")};
}

enum class Path { plain, converted };

// The slice of a result from `fromMs` to `toMs` of its collection, read as it is or stored
// with --convert-to-pv2 and read again.
Output sliceOf(const std::string& dir, const std::string& machine, const std::string& result, const Clock& clock,
               double fromMs, double toMs, Path path, const std::string& name) {
    const auto tick = [&clock](double ms) {
        return std::to_string(static_cast<uint64_t>(clock.begin + ms * clock.ticksPerMs));
    };
    const std::string range = " --result-slice-range " + tick(fromMs) + "," + tick(toMs);
    if (path == Path::plain) {
        return pavrit(dir, machine, "-i " + result + range + " -r sum -r int -o " + name, name);
    }
    const Output stored =
        pavrit(dir, machine, "-i " + result + range + " --convert-to-pv2 -o " + name + "_stored", name + "_stored");
    Output slice = pavrit(dir, machine, "-i " + name + "_stored.pv2 -r sum -r int -o " + name, name);
    slice.console = stored.console + slice.console;
    slice.status = stored.status != 0 ? stored.status : slice.status;
    return slice;
}

// The titles of a report's tables (summary and trace) that a prefix names.
std::set<std::string> titlesOf(const Output& run, const std::vector<std::string>& prefixes) {
    std::set<std::string> titles;
    const auto wanted = [&prefixes](const std::string& title) {
        return std::any_of(prefixes.begin(), prefixes.end(),
                           [&title](const std::string& prefix) { return title.rfind(prefix, 0) == 0; });
    };
    for (const windows::ReportTable& table : windows::reportTablesOf(run.report)) {
        if (wanted(windows::untold(table.title))) {
            titles.insert(windows::untold(table.title));
        }
    }
    for (const slices::TraceTable& table : slices::traceTablesOf(run.trace)) {
        if (wanted(windows::untold(table.title))) {
            titles.insert(windows::untold(table.title));
        }
    }
    return titles;
}

// ---- A collection on a changing machine, sliced -----------------------------------------------

struct CollectionRow {
    std::string model;        // of tests/fixtures/machines/changing/
    std::string arguments;    // the features and their options
    std::vector<std::string> tables;  // the prefixes of the titles of the tables held
    double fromMs;            // the slice, in ms of the collection
    double toMs;
    Path path;
    std::string name;
    bool everyTable = false;  // every table of the full run is in the slice (its window measured them all)
};

void PrintTo(const CollectionRow& row, std::ostream* out) {
    *out << row.name;
}

const Output& collectionOf(const CollectionRow& row, std::string& dir) {
    static std::map<std::string, Output> known;
    const std::string key = row.model + "/" + row.arguments;
    dir = workDir() + "/" + std::to_string(std::hash<std::string>{}(key));
    const auto found = known.find(key);
    if (found != known.end()) {
        return found->second;
    }
    return known
        .emplace(key, pavrit(dir, changingModel(row.model), row.arguments + " -t 3 -r sum -r int -o full", "full"))
        .first->second;
}

class ChangingMachineSlice : public ::testing::TestWithParam<CollectionRow> {};

TEST_P(ChangingMachineSlice, EveryTableIsTheWindows) {
    const CollectionRow& row = GetParam();
    std::string dir;
    const Output& full = collectionOf(row, dir);
    ASSERT_EQ(full.status, 0) << full.console;
    const std::string machine = changingModel(row.model);
    const Output slice = sliceOf(dir, machine, "full", clockOf(full.report), row.fromMs, row.toMs, row.path,
                                 "slice_" + std::to_string(static_cast<int>(row.fromMs)) + "_" +
                                     std::to_string(static_cast<int>(row.toMs)) +
                                     (row.path == Path::plain ? "_plain" : "_converted"));
    slices::SliceWindow window;
    window.fromMs = row.fromMs;
    window.toMs = row.toMs;
    window.sliceMs = windows::collectionMsOf(slice.report);
    window.fullMs = windows::collectionMsOf(full.report);
    window.intervalMs = row.arguments.find("-n 1000") != std::string::npos ? 1000 : 100;
    ASSERT_GT(window.sliceMs, 0) << slice.console;
    const std::set<std::string> titles = titlesOf(full, row.tables);
    ASSERT_FALSE(titles.empty()) << "the full run gives none of the row's tables\n" << full.console;
    windows::Comparison faults =
        slices::compareSlice(full.report, full.trace, slice.report, slice.trace, window, titles);
    for (const windows::Fault& fault : slices::compareTablesOutsideTrace(full.report, full.trace, slice.report, window).faults) {
        faults.faults.push_back(fault);
    }
    // A cell the full run fills is filled in the slice: a number, or "Unknown"/"N/A" where
    // the window holds no reading (never a blank cell without a line).
    const std::vector<windows::ReportTable> sliceTables = windows::reportTablesOf(slice.report);
    for (const windows::ReportTable& table : windows::reportTablesOf(full.report)) {
        const auto same = std::find_if(sliceTables.begin(), sliceTables.end(),
                                       [&table](const windows::ReportTable& other) { return other.title == table.title; });
        if (titles.count(windows::untold(table.title)) == 0 || same == sliceTables.end()) {
            continue;
        }
        for (std::size_t r = 0; r < table.rows.size() && r < same->rows.size(); ++r) {
            for (std::size_t c = 1; c < table.rows[r].size() && c < same->rows[r].size(); ++c) {
                const auto blank = [](const std::string& cell) {
                    return cell.find_first_not_of(' ') == std::string::npos;
                };
                if (!blank(table.rows[r][c]) && blank(same->rows[r][c])) {
                    faults.faults.push_back({table.title, table.rows[r][0],
                                             c < table.header.size() ? table.header[c] : "", "a blank cell",
                                             table.rows[r][c] + " in the full run: a value, Unknown or N/A", ""});
                }
            }
        }
    }
    if (row.everyTable) {
        for (const windows::ReportTable& table : windows::reportTablesOf(full.report)) {
            const std::string title = windows::untold(table.title);
            if (titles.count(title) != 0 && slice.report.find("\n" + table.title + "\n") == std::string::npos) {
                faults.faults.push_back({title, "", "", "no such table", "the table, as in the full run", ""});
            }
        }
    }
    // A slice that holds no sleep lost no time: a feature without a reading in it says that the
    // slice holds none, not that its samples fell in time not measured.
    bool slept = false;
    for (const auto& [asleep, awake] : slices::sleepsOf(slices::traceTablesOf(full.trace))) {
        slept = slept || (asleep < row.toMs && awake > row.fromMs);
    }
    if (!slept && slice.console.find("fell in time not measured") != std::string::npos) {
        faults.faults.push_back({"console", "time not measured", "", "said",
                                 "none (the window holds no sleep and no sample was left out)", ""});
    }
    // Processor 2's APERF resets 0.7 s after the boot, before the collection's 1.5 s: a slice
    // from then on says no reset, which is none of its time.
    if (row.fromMs >= 1500 && full.console.find("it was reset") != std::string::npos &&
        slice.console.find("it was reset") != std::string::npos) {
        faults.faults.push_back({"console", "counter reset", "", "said", "none (the reset lies before the window)", ""});
    }
    EXPECT_TRUE(faults.faults.empty()) << row.name << ": " << faults.faults.size()
                                       << " numbers the full run does not allow\n"
                                       << windows::faultsText(faults, 40) << "slice console:\n"
                                       << slice.console;
}

std::vector<CollectionRow> collectionRows(bool quick) {
    struct Shape {
        const char* name;
        double fromMs;
        double toMs;
    };
    // The values step 1.5 s after the boot, a little before 1.5 s of the collection.
    const Shape shapes[] = {{"slow_part", 2000, 2900}, {"fast_part", 300, 1200}, {"across_the_step", 900, 2300}};
    const std::string pstates = "-f hw-cpu-pstate -f dpst";
    std::vector<CollectionRow> rows;
    for (const char* model : {"demo", "dgfx", "hybrid", "tablet", "demo-sleep"}) {
        for (const Shape& shape : shapes) {
            for (const Path path : {Path::plain, Path::converted}) {
                std::string name = std::string(model) + "__" + shape.name + "__" +
                                   (path == Path::plain ? "plain" : "converted") + "__hw_cpu_pstate_dpst";
                std::replace(name.begin(), name.end(), '-', '_');
                // The system states place demo-sleep's sleep in the full run's trace.
                const std::string arguments = pstates + (std::string(model) == "demo-sleep" ? " -f acpi-sstate" : "");
                rows.push_back({model, arguments, {"CPU P-State", "DPST"}, shape.fromMs, shape.toMs, path, name});
            }
        }
    }
    // The tables built from readings (a temperature's Min/Max/Avg, the GPU's sampled frequencies,
    // the throttling reasons' counts), in each shape and in a slice that holds a reading or two.
    const std::string readings = "-f core-temp -f hw-igfx-pstate -f ia-throt-rsn";
    const std::vector<std::string> readingTables = {"Temperature", "Integrated Graphics P-State/Frequency",
                                                    "CPU Throttling Reasons"};
    for (const char* model : {"demo", "dgfx", "hybrid", "tablet"}) {
        for (const Shape& shape : shapes) {
            std::string name = std::string(model) + "__" + shape.name + "__plain__readings";
            rows.push_back({model, readings, readingTables, shape.fromMs, shape.toMs, Path::plain, name});
        }
        for (const Path path : {Path::plain, Path::converted}) {
            rows.push_back({model, readings, readingTables, 1310, 1450, path,
                            std::string(model) + "__short__" + (path == Path::plain ? "plain" : "converted") +
                                "__readings"});
        }
    }
    // Counts shared at the slice's edges are whole, beside a feature that polls with them.
    for (const Path path : {Path::plain, Path::converted}) {
        rows.push_back({"demo", "-f core-cstates -f cpu-pkg-cstate-cnt", {"CPU Package C-State Entrance Count"}, 530,
                        1470, path,
                        std::string("demo__edges__") + (path == Path::plain ? "plain" : "converted") +
                            "__core_cstates_pkg_cstate_cnt"});
    }
    // demo-sleep sleeps from 0.8 to 1.3 s of its OS's time: a slice inside the sleep measured none.
    rows.push_back({"demo-sleep", pstates + " -f acpi-sstate", {"CPU P-State", "DPST"}, 900, 1200, Path::plain,
                    "demo_sleep__inside_sleep__plain__hw_cpu_pstate_dpst"});
    // A slice between two polls of the latency registers (-n 1000) read none of them.
    for (const Path path : {Path::plain, Path::converted}) {
        rows.push_back({"demo", "-f cpu-pkgc-cfg -m -n 1000", {"CPU Package C-State"}, 1200, 1700, path,
                        std::string("demo__within_poll__") + (path == Path::plain ? "plain" : "converted") +
                            "__cpu_pkgc_cfg"});
    }
    // A slice between two polls of a temperature (-n 1000) holds no reading of it, and says so.
    for (const Path path : {Path::plain, Path::converted}) {
        rows.push_back({"demo", "-f core-temp -m -n 1000", {"Temperature"}, 1200, 1700, path,
                        std::string("demo__within_poll__") + (path == Path::plain ? "plain" : "converted") +
                            "__core_temp"});
    }
    // A slice that starts in the sleep keeps the Type-C port values in force from before it.
    for (const Path path : {Path::plain, Path::converted}) {
        rows.push_back({"demo-sleep", "-f tcss-cfg-status -f acpi-sstate -m", {"TypeC Subsystem"}, 1060, 2060, path,
                        std::string("demo_sleep__from_sleep__") + (path == Path::plain ? "plain" : "converted") +
                            "__tcss_cfg_status",
                        true});
    }
    // Histograms of a value's time (latency tolerances, the backlight's duty cycle) in a slice whose
    // stop cuts a poll: the value read after the stop held up to it.
    const std::string histograms = "-f pch-platform-ltr -f pcie-ltr -f soc-ltr -f tcss-pm-dbg -f dpst -m -n 1000";
    const std::vector<std::string> histogramTables = {"Platform LTR", "PCIe LTR", "SOC LTR", "TypeC Subsystem",
                                                      "DPST"};
    for (const Path path : {Path::plain, Path::converted}) {
        rows.push_back({"demo", histograms, histogramTables, 500, 1500, path,
                        std::string("demo__first_interval__") + (path == Path::plain ? "plain" : "converted") +
                            "__histograms"});
        rows.push_back({"demo", histograms, histogramTables, 1600, 2500, path,
                        std::string("demo__across_the_step__") + (path == Path::plain ? "plain" : "converted") +
                            "__histograms"});
    }
    if (quick) {
        std::erase_if(rows, [](const CollectionRow& row) {
            return row.name != "demo__slow_part__plain__hw_cpu_pstate_dpst" &&
                   row.name != "demo_sleep__inside_sleep__plain__hw_cpu_pstate_dpst" &&
                   row.name != "demo_sleep__from_sleep__plain__tcss_cfg_status" &&
                   row.name != "demo__within_poll__plain__cpu_pkgc_cfg" &&
                   row.name != "demo__within_poll__plain__core_temp" &&
                   row.name != "demo__edges__plain__core_cstates_pkg_cstate_cnt" &&
                   row.name != "demo__first_interval__plain__histograms";
        });
    }
    return rows;
}

std::string collectionRowName(const ::testing::TestParamInfo<CollectionRow>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Quick, ChangingMachineSlice, ::testing::ValuesIn(collectionRows(true)), collectionRowName);
INSTANTIATE_TEST_SUITE_P(All, ChangingMachineSlice, ::testing::ValuesIn(collectionRows(false)), collectionRowName);

// ---- A stored result of log lines, sliced ----------------------------------------------------

// The stored wakelock result (wakelock_fixture.cpp): 10 s from tick 1,000,000 of a 10 MHz
// clock; AudioMix held from the start and released by a log line at 4 s, eventpoll held by
// driver records from 2 to 3 s.
struct StoredRow {
    double fromMs;
    double toMs;
    Path path;
    std::string name;
};

void PrintTo(const StoredRow& row, std::ostream* out) {
    *out << row.name;
}

const std::string& wakelockDir() {
    static const std::string dir = [] {
        const std::string made = workDir() + "/wakelock";
        std::filesystem::create_directories(made);
        pwr::test::runProgram("cd '" + made + "' && '" + pwr::test::binDir() +
                              "/../tests/e2e_wakelock_fixture' > fixture.out 2>&1");
        return made;
    }();
    return dir;
}

class StoredLogSlice : public ::testing::TestWithParam<StoredRow> {};

TEST_P(StoredLogSlice, PlacesLogLinesFromTheRunsStart) {
    const StoredRow& row = GetParam();
    const std::string& dir = wakelockDir();
    ASSERT_TRUE(std::filesystem::exists(dir + "/wakelock.pv2")) << fileText(dir + "/fixture.out");
    static const Output full = pavrit(dir, "", "-i wakelock.pv2 -r sum -r int -o full", "full");
    ASSERT_EQ(full.status, 0) << full.console;
    const Output slice = sliceOf(dir, "", "wakelock.pv2", clockOf(full.report), row.fromMs, row.toMs, row.path,
                                 row.name);
    slices::SliceWindow window;
    window.fromMs = row.fromMs;
    window.toMs = row.toMs;
    window.sliceMs = windows::collectionMsOf(slice.report);
    window.fullMs = windows::collectionMsOf(full.report);
    const std::set<std::string> titles = titlesOf(full, {"User Wakelock", "Kernel Wakelock"});
    ASSERT_FALSE(titles.empty()) << full.report;
    const windows::Comparison faults =
        slices::compareSlice(full.report, full.trace, slice.report, slice.trace, window, titles);
    EXPECT_TRUE(faults.faults.empty()) << row.name << "\n" << windows::faultsText(faults, 40) << slice.report;
    // The log line's release at 4 s of the run, whatever the window: AudioMix held up to it.
    const double heldMs = std::max(0.0, std::min(4000.0, row.toMs) - row.fromMs);
    bool found = false;
    for (const windows::ReportTable& table : windows::reportTablesOf(slice.report)) {
        if (table.title.rfind("User Wakelock Trace Table Summary", 0) != 0) {
            continue;
        }
        for (const std::vector<std::string>& cells : table.rows) {
            for (std::size_t c = 1; c < cells.size() && c < table.header.size(); ++c) {
                if (cells[0].find("Acquired") != std::string::npos &&
                    table.header[c].find("AudioMix Residency (msec)") != std::string::npos) {
                    found = true;
                    EXPECT_NEAR(std::atof(cells[c].c_str()), heldMs, 1.0) << row.name << "\n" << slice.report;
                }
            }
        }
    }
    EXPECT_TRUE(found || heldMs == 0) << row.name << ": no AudioMix residency\n" << slice.report;
}

std::vector<StoredRow> storedRows(bool quick) {
    std::vector<StoredRow> rows = {{1000, 5000, Path::plain, "one_to_five_s__plain"}};
    if (!quick) {
        rows.push_back({1000, 5000, Path::converted, "one_to_five_s__converted"});
        rows.push_back({2500, 3800, Path::plain, "before_the_release__plain"});
        rows.push_back({3500, 9000, Path::converted, "across_the_release__converted"});
    }
    return rows;
}

std::string storedRowName(const ::testing::TestParamInfo<StoredRow>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Quick, StoredLogSlice, ::testing::ValuesIn(storedRows(true)), storedRowName);
INSTANTIATE_TEST_SUITE_P(All, StoredLogSlice, ::testing::ValuesIn(storedRows(false)), storedRowName);

// ---- Traced states of a stored result, sliced -----------------------------------------------

// Results written by make-cstate-fixture from the scripts of tests/fixtures/traced (10 MHz,
// from tick 10,000,000). traced_single: core k idles in CC6 for 9-k ms after each 10 ms sample
// and is active (CC0) for the rest. traced_gfx_pstate: the GPU at 300 MHz from the start, at
// 600 MHz from 4 ms of a 10 ms run. A period open at the slice's stop closes there and counts;
// a slice inside one period holds that state for its whole length, also one that holds none of
// its feature's events; a state in force at the slice's start counts its time there but no entry.
struct TracedCell {
    std::string table;   // the title of the summary table
    std::string row;     // its first cell
    std::string column;  // the column's title
    std::string value;   // as the report writes it
};

struct TracedRow {
    std::string script;  // of tests/fixtures/traced/, without ".txt"
    double fromMs;       // of the collection
    double toMs;
    Path path;
    std::string name;
    std::vector<TracedCell> cells;
};

void PrintTo(const TracedRow& row, std::ostream* out) {
    *out << row.name;
}

// The result of a script, written once per script.
const std::string& tracedResultDir(const std::string& script) {
    static std::map<std::string, std::string> made;
    auto found = made.find(script);
    if (found == made.end()) {
        const std::string dir = workDir() + "/traced-" + script;
        std::filesystem::create_directories(dir);
        pwr::test::runProgram("cd '" + dir + "' && '" + std::string(PAVRIT_CSTATE_FIXTURE_TOOL) + "' '" +
                              pwr::test::sourceDir() + "/tests/fixtures/traced/" + script + ".txt' run.pv2 > fixture.out 2>&1");
        found = made.emplace(script, dir).first;
    }
    return found->second;
}

// The cell of a summary table in the row that its first cell names and the column so titled;
// "no such cell" when there is none.
std::string cellOf(const std::string& report, const TracedCell& wanted) {
    for (const windows::ReportTable& table : windows::reportTablesOf(report)) {
        if (windows::untold(table.title) != wanted.table) {
            continue;
        }
        for (std::size_t c = 0; c < table.header.size(); ++c) {
            if (table.header[c] != wanted.column) {
                continue;
            }
            for (const std::vector<std::string>& cells : table.rows) {
                if (c < cells.size() && !cells.empty() && cells[0] == wanted.row) {
                    return cells[c];
                }
            }
        }
    }
    return "no such cell";
}

class TracedFixtureSlice : public ::testing::TestWithParam<TracedRow> {};

TEST_P(TracedFixtureSlice, ClosesPeriodsAtTheEdgesAndCountsEntriesInTheWindow) {
    const TracedRow& row = GetParam();
    const std::string& dir = tracedResultDir(row.script);
    ASSERT_TRUE(std::filesystem::exists(dir + "/run.pv2")) << fileText(dir + "/fixture.out");
    static std::map<std::string, Output> fulls;
    if (fulls.count(row.script) == 0) {
        fulls[row.script] = pavrit(dir, "", "-i run.pv2 -r sum -o full", "full");
    }
    const Output& full = fulls[row.script];
    ASSERT_EQ(full.status, 0) << full.console;
    const Output slice = sliceOf(dir, "", "run.pv2", clockOf(full.report), row.fromMs, row.toMs, row.path, row.name);
    ASSERT_EQ(slice.status, 0) << slice.console;
    for (const TracedCell& cell : row.cells) {
        std::string got = cellOf(slice.report, cell);
        got.erase(got.find_last_not_of(' ') + 1);
        EXPECT_EQ(got, cell.value) << row.name << ": " << cell.table << ", " << cell.row << ", " << cell.column
                                   << "\n" << slice.report;
    }
}

std::vector<TracedRow> tracedRows(bool quick) {
    const std::string cores = "Core C-State Summary: Residency (Percentage and Time)";
    const std::string core0 = "CPU/Package_0/Core_0 Residency ";
    const std::string core1 = "CPU/Package_0/Core_1 Residency ";
    const std::string core3 = "CPU/Package_0/Core_3 Residency ";
    const std::string gpu = "OS Traced GPU P-state Summary: Residency (Percentage and Time)";
    const std::string entries = "OS Traced GPU P-state Summary: Entry Counts";
    std::vector<TracedRow> rows;
    for (const Path path : {Path::plain, Path::converted}) {
        const std::string how = path == Path::plain ? "plain" : "converted";
        // 15-45 ms: core 0 idles in (10, 19], (20, 29], (30, 39] and (40, 49] ms: 4 + 9 + 9 + 5 ms
        // of CC6, the last period closed at the stop; core 1 in (10, 18] ... (40, 48]: 3 + 8 + 8 + 5.
        rows.push_back({"traced_single", 15, 45, path, "cores__across_periods__" + how,
                        {{cores, "CC6", core0 + "(msec)", "27.00"},
                         {cores, "CC0", core0 + "(msec)", "3.00"},
                         {cores, "CC6", core1 + "(msec)", "24.00"},
                         {cores, "CC0", core1 + "(msec)", "6.00"}}});
        // 12-15 ms lies inside every core's idle period that began at 10 ms.
        rows.push_back({"traced_single", 12, 15, path, "cores__inside_one_period__" + how,
                        {{cores, "CC6", core0 + "(%)", "100.00"},
                         {cores, "CC6", core0 + "(msec)", "3.00"},
                         {cores, "CC6", core3 + "(msec)", "3.00"},
                         {cores, "CC0", core3 + "(msec)", "0.00"}}});
        // 2-6 ms: 300 MHz in force at the start, 600 MHz entered at 4 ms.
        rows.push_back({"traced_gfx_pstate", 2, 6, path, "gpu__across_the_change__" + how,
                        {{gpu, "300", "GPU Residency (msec)", "2.00"},
                         {gpu, "600", "GPU Residency (msec)", "2.00"},
                         {entries, "300", "GPU Entry Count", "0"},
                         {entries, "600", "GPU Entry Count", "1"},
                         {entries, "Total", "GPU Entry Count", "1"}}});
        // 5-8 ms holds no event of the GPU: the state its last event before the slice set
        // holds the whole slice, entered before it.
        rows.push_back({"traced_gfx_pstate", 5, 8, path, "gpu__inside_the_last_state__" + how,
                        {{gpu, "600", "GPU Residency (msec)", "3.00"},
                         {gpu, "600", "GPU Residency (%)", "100.00"},
                         {entries, "600", "GPU Entry Count", "0"},
                         {entries, "Total", "GPU Entry Count", "0"}}});
    }
    if (quick) {
        std::erase_if(rows, [](const TracedRow& row) { return row.path != Path::plain; });
    }
    return rows;
}

std::string tracedRowName(const ::testing::TestParamInfo<TracedRow>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Quick, TracedFixtureSlice, ::testing::ValuesIn(tracedRows(true)), tracedRowName);
INSTANTIATE_TEST_SUITE_P(All, TracedFixtureSlice, ::testing::ValuesIn(tracedRows(false)), tracedRowName);

// ---- A killed connected-standby run ---------------------------------------------------------

// A connected-standby run of the demo killed while the display is off (it goes off 50 ms into
// the standby, and the run sleeps for 10 s): read back, the display-off period open at the
// last record closes there, as a slice closes it at its stop.
TEST(KilledStandbyRun, QuickClosesThePeriodsOpenAtItsLastRecord) {
    const std::string dir = workDir() + "/killed-standby";
    std::filesystem::create_directories(dir + "/killed");
    const std::string machine = pwr::test::sourceDir() + "/sim/machines/demo.json";
    const std::string command =
        "cd '" + dir + "' && { " + environmentOf(dir, machine) + "'" + pwr::test::binDir() +
        "/pavrit' -f connected-standby -z -t 10 -o killed/run > killed.out 2>&1 & pid=$!; n=0; "
        "while [ ! -e killed/run_infoSession.etl ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done; "
        "sleep 2; kill -9 $pid; wait $pid; exit 0; }";
    ASSERT_EQ(pwr::test::runProgram(command).exitCode, 0);
    const Output read = pavrit(dir, machine, "-i killed/run.etl -r sum -o again", "again");
    const double collectionMs = windows::collectionMsOf(read.report);
    ASSERT_GT(collectionMs, 500) << read.console << read.report;
    const std::string key = "Total Display Off duration instances: ";
    const std::size_t at = read.report.find(key);
    ASSERT_NE(at, std::string::npos) << read.console << read.report;
    const int incidents = std::atoi(read.report.c_str() + at + key.size());
    const std::size_t summed = read.report.find("incidents summed to ", at);
    ASSERT_NE(summed, std::string::npos) << read.report;
    const double seconds = std::atof(read.report.c_str() + summed + 20);
    EXPECT_EQ(incidents, 1) << read.report;
    // Off from 50 ms of the standby to the last record: the standby begins within the run's first second.
    EXPECT_GT(seconds * 1000, collectionMs - 1000) << read.report;
    EXPECT_LE(seconds * 1000, collectionMs) << read.report;
}

}  // namespace
