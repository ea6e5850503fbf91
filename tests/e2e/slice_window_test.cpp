// A slice of a result is the run seen through a window, also for the plug-ins that count on
// their own (the wakeup analysis, device D- and F-states, connected standby, the Min/Max tables,
// the Type-C configuration status): each slice is held to the full run over the same time. The
// shipped models repeat each second, so a slice of whole seconds gives the full run's shares and
// rates, and the states and counts of a slice with arbitrary edges follow from the model's
// timeline. One collection per feature set is shared by the tests that slice it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace pwr::test {
namespace {

constexpr uint64_t kTicksPerSecond = 10000000;  // the demo's 10 MHz trace clock

// One table of the wakeup analysis file: a title line ending in a comma, its column titles,
// and rows up to the first empty line.
struct AnalysisTable {
    std::vector<std::string> header;
    std::map<std::string, std::vector<std::string>> rows;  // by their name

    double value(const std::string& row, const std::string& column) const {
        const auto found = rows.find(row);
        if (found == rows.end()) {
            ADD_FAILURE() << "no row " << row;
            return -1;
        }
        for (std::size_t i = 0; i < header.size() && i < found->second.size(); ++i) {
            if (header[i].rfind(column, 0) == 0) {
                return std::atof(found->second[i].c_str());
            }
        }
        ADD_FAILURE() << "no column " << column;
        return -1;
    }
};

AnalysisTable analysisTable(const std::string& text, const std::string& title) {
    AnalysisTable table;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line) && line != title + ",") {
    }
    if (!std::getline(stream, line)) {
        return table;
    }
    table.header = cells(line);
    while (std::getline(stream, line) && !trim(line).empty()) {
        const std::vector<std::string> row = cells(line);
        if (!row.empty()) {
            // A ranked table names its rows in the second cell.
            const bool ranked = row[0].find_first_not_of("0123456789") == std::string::npos && row.size() > 1;
            table.rows[ranked ? row[1] : row[0]] = row;
        }
    }
    return table;
}

// The "Collection begin timestamp" of a report, or another of its stamps.
uint64_t beginOf(const std::string& report, const std::string& key = "Collection begin timestamp: ") {
    const std::size_t at = report.find(key);
    return at == std::string::npos ? 0 : std::strtoull(report.c_str() + at + key.size(), nullptr, 10);
}

// A collection of the demo machine kept for the whole suite, and the slices taken of it.
class SliceWindow : public DemoMachineTest {
  protected:
    // Collects the features once per suite into the directory `name` under the suite's own.
    static void collect(const std::string& name, const std::string& arguments,
                        const std::string& model = "demo") {
        Collection& collection = collections()[name];
        if (!collection.dir.empty()) {
            return;
        }
        collection.dir = makeTempDir("slice-window-" + name);
        collection.machine = sourceDir() + "/sim/machines/" + model + ".json";
        ASSERT_EQ(run(collection, arguments + " -o full"), 0) << fileText(collection.dir + "/run.err");
        collection.begin = beginOf(fileText(collection.dir + "/full.csv"));
        ASSERT_NE(collection.begin, 0u);
    }
    // Reads the collection again through the slice from..to (seconds after its begin) into
    // the report `out`; the exit status.
    static int slice(const std::string& name, double from, double to, const std::string& out,
                     const std::string& extra = "") {
        const Collection& collection = collections()[name];
        const uint64_t first = collection.begin + static_cast<uint64_t>(from * kTicksPerSecond);
        const uint64_t last = collection.begin + static_cast<uint64_t>(to * kTicksPerSecond);
        return sliceTicks(name, first, last, out, extra);
    }
    // The same, from and to the ticks given.
    static int sliceTicks(const std::string& name, uint64_t first, uint64_t last, const std::string& out,
                          const std::string& extra = "") {
        return run(collections()[name], "-i full --result-slice-range " + std::to_string(first) + "," +
                                            std::to_string(last) + " -o " + out + " " + extra);
    }
    static std::string report(const std::string& name, const std::string& file) {
        return fileText(collections()[name].dir + "/" + file);
    }
    static std::string collectionDir(const std::string& name) { return collections()[name].dir; }

    static void TearDownTestSuite() {
        for (const auto& [name, collection] : collections()) {
            std::filesystem::remove_all(collection.dir);
        }
        collections().clear();
    }

  private:
    struct Collection {
        std::string dir;
        std::string machine;
        uint64_t begin = 0;
    };
    static std::map<std::string, Collection>& collections() {
        static std::map<std::string, Collection> made;
        return made;
    }
    static int run(const Collection& collection, const std::string& arguments) {
        const std::string command = "cd '" + collection.dir + "' && PAVRIT_STATE_DIR='" + collection.dir +
                                    "/state' PAVRIT_MACHINE='" + collection.machine + "' '" + binDir() +
                                    "/pavrit' " + arguments + " > run.out 2> run.err";
        return runProgram(command).exitCode;
    }
};

const std::string kOsFeatures = "-f os-cpu-cstate -f acpi-dstate -f timer-resolution -t 3";

// The wakeup analysis counts the events in the slice and the part of each busy interval in it:
// its shares and rates over a whole second are the full run's, and those over 0.7-1.1 s the
// model's (the workload runs a quarter of each second, the platform 30 %).
TEST_F(SliceWindow, WakeupAnalysisCountsOnlyTheSlice) {
    collect("os", kOsFeatures);
    ASSERT_EQ(slice("os", 1.0, 2.0, "second"), 0) << report("os", "run.err");
    ASSERT_EQ(slice("os", 0.7, 1.1, "edges"), 0) << report("os", "run.err");
    const std::string busyTitle = "Processes by Platform Busy Duration";
    const AnalysisTable full = analysisTable(report("os", "full_WakeupAnalysis.csv"), busyTitle);
    const AnalysisTable second = analysisTable(report("os", "second_WakeupAnalysis.csv"), busyTitle);
    const AnalysisTable edges = analysisTable(report("os", "edges_WakeupAnalysis.csv"), busyTitle);
    // The full run also holds the time from the OS session's stop to the collection's end, which
    // a loaded machine makes long: a processor busy at the stop stays busy through it as far as
    // the trace tells, one idle then stays idle, so a full run's share may move by that time's
    // share of the run beside the half point its edges give.
    const std::string fullReport = report("os", "full.csv");
    const double tailMs = msAfterLastRecord(collectionDir("os") + "/full_osSession.etl", fullReport);
    ASSERT_GE(tailMs, 0) << fullReport;
    const double tailPoints = 100 * tailMs / 3000;
    for (const std::string row : {"Overall Platform Activity", "demo_workload.exe (1200)", "System (4)"}) {
        for (const std::string column : {"CPU % (Platform)", "CPU % (Logical)"}) {
            EXPECT_NEAR(second.value(row, column), full.value(row, column), 0.5 + tailPoints) << row << ", " << column;
            EXPECT_NEAR(edges.value(row, column), full.value(row, column), 0.5 + tailPoints) << row << ", " << column;
        }
        EXPECT_NEAR(second.value(row, "CSwitches From Idle"), full.value(row, "CSwitches From Idle"),
                    full.value(row, "CSwitches From Idle") / 50)
            << row;
    }
    EXPECT_NEAR(edges.value("Overall Platform Activity", "Duration in ms (Platform)"), 120, 1);
    EXPECT_NEAR(edges.value("demo_workload.exe (1200)", "CPU % (Platform)"), 25, 0.5);
    EXPECT_NEAR(edges.value("Overall Platform Activity", "CSwitches From Idle"), 800, 10);

    // Events are counted in the slice that holds them: a second holds a third of the run's.
    const AnalysisTable fullIpi = analysisTable(report("os", "full_WakeupAnalysis.csv"), "IPI Statistics");
    const AnalysisTable secondIpi =
        analysisTable(report("os", "second_WakeupAnalysis.csv"), "IPI Statistics");
    const AnalysisTable edgesIpi = analysisTable(report("os", "edges_WakeupAnalysis.csv"), "IPI Statistics");
    EXPECT_NEAR(secondIpi.value("Thread_3", "Total IPI"), fullIpi.value("Thread_3", "Total IPI") / 3, 2);
    EXPECT_LE(edgesIpi.value("Thread_3", "Total IPI"),
              edgesIpi.value("Thread_3", "Caused Thread Wakeups") + 1);

    // No process is busy longer than the slice.
    const std::string shareTitle =
        "Histogram of Overall Busy Duration per Process: Percentage of Total Collection Time";
    const AnalysisTable fullShares = analysisTable(report("os", "full_WakeupAnalysis.csv"), shareTitle);
    const AnalysisTable edgeShares = analysisTable(report("os", "edges_WakeupAnalysis.csv"), shareTitle);
    for (const std::string row : {"demo_workload.exe(1200)", "System(4)"}) {
        EXPECT_LE(edgeShares.value(row, "Total (%)"), 100) << row;
        EXPECT_NEAR(edgeShares.value(row, "Total (%)"), fullShares.value(row, "Total (%)"), 1) << row;
    }
}

// The OS C-states of a 30 ms slice with arbitrary edges: thread 0 idles 7.5 ms of every 10 ms,
// so its states fill the slice up to the stop (the trace goes on past it), three idle periods
// begin in it, and every period, also one cut at an edge, falls in the histogram's bucket of its
// whole length (7.5 ms at most) with its time in the slice: the idle time adds up to the
// residency.
TEST_F(SliceWindow, OsIdlePeriodsHoldToTheStopAndAreBinnedByTheirWholeLength) {
    collect("os", kOsFeatures);
    ASSERT_EQ(slice("os", 1.0063, 1.0363, "idle"), 0) << report("os", "run.err");
    const CsvTable states = findTable(reportTables(report("os", "idle.csv")),
                                      "Thread C-State (OS) Summary: Residency (Percentage and Time)");
    const std::string thread0 = "CPU/Package_0/Module_0/Core_0/Thread_0 Residency (msec)";
    const double idleMs = states.value("ACPI C3", thread0);
    EXPECT_NEAR(states.value("ACPI C0", thread0) + idleMs, 30.0, 0.02) << report("os", "idle.csv");
    const std::string analysis = report("os", "idle_WakeupAnalysis.csv");
    const AnalysisTable hits = analysisTable(analysis, "Histogram of Idle Duration per Thread: Idle Hit Count");
    const AnalysisTable times = analysisTable(analysis, "Histogram of Idle Duration per Thread: Idle Time");
    const AnalysisTable busyHits = analysisTable(
        analysis, "Histogram of Busy Duration per Thread (intervals between idles): Busy Hit Count");
    EXPECT_EQ(hits.value("Thread_0", "Total (count)"), 3) << analysis;
    EXPECT_EQ(busyHits.value("Thread_0", "Total (count)"), 3) << analysis;
    EXPECT_NEAR(times.value("Thread_0", "Total (ms)"), idleMs, 0.02) << analysis;
    EXPECT_NEAR(times.value("Thread_0", "<=5ms (ms)") + times.value("Thread_0", "<=15ms (ms)"), idleMs, 0.02)
        << analysis;
}

// Two slices that meet add up to the run: each busy or idle span of a process, and each idle or
// busy period of a processor, counts once, in the slice where it began, and its time is shared
// by the slices it lies in; a span open at the first slice's stop closes there. The edge at
// 1.0063 s cuts the workload's runs and pauses.
TEST_F(SliceWindow, SlicesThatMeetAddUpToTheRunsHistograms) {
    collect("os", kOsFeatures);
    const std::string fullReport = report("os", "full.csv");
    const uint64_t begin = beginOf(fullReport);
    const uint64_t end = beginOf(fullReport, "Collection end timestamp: ");
    ASSERT_LT(begin + 2 * kTicksPerSecond, end) << fullReport;
    const uint64_t edge = begin + static_cast<uint64_t>(1.0063 * kTicksPerSecond);
    ASSERT_EQ(sliceTicks("os", begin, edge, "before"), 0) << report("os", "run.err");
    ASSERT_EQ(sliceTicks("os", edge, end, "after"), 0) << report("os", "run.err");
    const std::string full = report("os", "full_WakeupAnalysis.csv");
    const std::string before = report("os", "before_WakeupAnalysis.csv");
    const std::string after = report("os", "after_WakeupAnalysis.csv");
    const struct {
        const char* title;
        std::vector<std::string> rows;
    } tables[] = {
        {"Histogram of Overall Busy Duration per Process: Busy Hit Count", {"demo_workload.exe(1200)", "System(4)"}},
        {"Histogram of Overall Busy Duration per Process: Busy Time", {"demo_workload.exe(1200)", "System(4)"}},
        {"Histogram of Overall Idle Duration per Process: Idle Hit Count", {"demo_workload.exe(1200)", "System(4)"}},
        {"Histogram of Overall Idle Duration per Process: Idle Time", {"demo_workload.exe(1200)", "System(4)"}},
        {"Histogram of Idle Duration per Thread: Idle Hit Count", {"Thread_0", "Thread_7"}},
        {"Histogram of Idle Duration per Thread: Idle Time", {"Thread_0", "Thread_7"}},
        {"IPI Statistics", {"Thread_3"}},
    };
    for (const auto& table : tables) {
        const AnalysisTable whole = analysisTable(full, table.title);
        const AnalysisTable first = analysisTable(before, table.title);
        const AnalysisTable second = analysisTable(after, table.title);
        for (const std::string& row : table.rows) {
            const double sum = first.value(row, "Total") + second.value(row, "Total");
            EXPECT_NEAR(sum, whole.value(row, "Total"), 0.015) << table.title << ", " << row << "\n" << before;
        }
    }
}

// A device's D-state and a component's F-state in force at the slice's start are those the
// events before it set; only the time in the slice counts. The USB controller (0x1000) is in D3
// from 0.5 s to 1.5 s, component 1 of 0x3000 in F1 from 1.0 s on.
TEST_F(SliceWindow, DeviceStatesInForceAtTheStartCountInTheSlice) {
    collect("os", kOsFeatures);
    ASSERT_EQ(slice("os", 0.6, 1.6, "dstate"), 0) << report("os", "run.err");
    ASSERT_EQ(slice("os", 1.1, 1.3, "fstate"), 0) << report("os", "run.err");
    const CsvTable d = findTable(reportTables(report("os", "dstate.csv")),
                                 "ACPI D-State (OS) Summary: Residency (Percentage and Time)");
    EXPECT_NEAR(d.value("D3Cold", "0x1000 Residency (%)"), 90, 1) << report("os", "dstate.csv");
    EXPECT_NEAR(d.value("D0", "0x1000 Residency (%)"), 10, 1);
    const CsvTable f = findTable(reportTables(report("os", "fstate.csv")),
                                 "ACPI F-state (OS) Summary: Residency (Percentage and Time)");
    EXPECT_NEAR(f.value("F1", "Component1 (0x3000) Residency (%)"), 100, 0.5) << report("os", "fstate.csv");
    EXPECT_NEAR(f.value("F0", "Component0 (0x3000) Residency (%)"), 100, 0.5);
}

// The summed periods of the connected-standby HW table: "Total <name> duration instances: N
// incidents summed to Xsec (P% of total residency time)".
struct Periods {
    int count = -1;
    double seconds = -1;
    double percent = -1;
};

Periods periodsOf(const std::string& report, const std::string& name) {
    const std::regex line(
        "Total " + name +
        " duration instances: ([0-9]+) incidents summed to ([0-9.]+)sec \\(([0-9.]+)% of total");
    std::smatch match;
    Periods periods;
    if (std::regex_search(report, match, line)) {
        periods = {std::atoi(match[1].str().c_str()), std::atof(match[2].str().c_str()),
                   std::atof(match[3].str().c_str())};
    }
    return periods;
}

// A register's share of the idle-resiliency time: "PC10 = ... % of Idle Resiliency duration)".
double idleShareOf(const std::string& report, const std::string& registerName) {
    const std::regex line(registerName +
                          " = +[0-9.]+sec \\( *[0-9.]+% of total duration, +([0-9.]+)% of Idle");
    std::smatch match;
    return std::regex_search(report, match, line) ? std::atof(match[1].str().c_str()) : -1;
}

// The seconds of [from, to] that lie in [first, last].
double overlap(double from, double to, double first, double last) {
    const double begin = from > first ? from : first;
    const double end = to < last ? to : last;
    return end > begin ? end - begin : 0;
}

// Connected standby counts each period's and session's part in the slice, and a period as an
// incident of the slice only where it began in it: adjacent slices add up to the run's incidents.
// The demo's session begins with the run (at S, the start of its OS timeline) and lasts to its
// end, the display is off throughout, and idle-resiliency moments last 0.5 s every 0.7 s from
// S + 0.3 s.
TEST_F(SliceWindow, ConnectedStandbyCountsThePartsInTheSlice) {
    collect("cs", "-f connected-standby -z -t 4");
    ASSERT_EQ(slice("cs", 1.0, 1.8, "across"), 0) << report("cs", "run.err");
    const std::string full = report("cs", "full.csv");
    const CsvTable fullSessions = findTable(reportTables(full), "Connected Standby Analysis (OS)");
    const double s = fullSessions.value("CS Session 1", "Start Time(s)");
    ASSERT_GE(s, 0);
    ASSERT_LT(s, 0.1);

    const std::string across = report("cs", "across.csv");
    const Periods moments = periodsOf(across, "Idle Resiliency");
    const double inSlice = overlap(s + 1.0, s + 1.5, 1.0, 1.8) + overlap(s + 1.7, s + 2.2, 1.0, 1.8);
    EXPECT_EQ(moments.count, 2) << across;
    EXPECT_NEAR(moments.seconds, inSlice, 0.02);
    EXPECT_NEAR(moments.percent, inSlice / 0.8 * 100, 2.5);
    const Periods displayOff = periodsOf(across, "Display Off");
    // The display went off at S, before the slice: its time in the slice, no incident of it.
    EXPECT_EQ(displayOff.count, 0) << across;
    EXPECT_NEAR(displayOff.seconds, 0.8, 0.01);
    EXPECT_NEAR(displayOff.percent, 100, 0.5);
    EXPECT_NEAR(idleShareOf(across, "PC10"), idleShareOf(full, "PC10"), 1);

    const CsvTable sessions = findTable(reportTables(across), "Connected Standby Analysis (OS)");
    EXPECT_NEAR(sessions.value("CS Session 1", "Start Time(s)"), 0, 0.005) << across;
    EXPECT_NEAR(sessions.value("CS Session 1", "End Time(s)"), 0.8, 0.005);
    // The OS's idle-resiliency period runs from S + 0.2 s to 0.2 s before the run's end.
    EXPECT_NEAR(sessions.value("CS Session 1", "Idle Resiliency Time(s)"), 0.8, 0.01);
    EXPECT_EQ(sessions.cell("CS Entry", "Start Time(s)"), "N/A");

    // Inside one session, one display-off period and one moment: no event of the timeline in
    // the slice, and still its part of each.
    ASSERT_EQ(slice("cs", 1.1, 1.4, "inside"), 0) << report("cs", "run.out");
    const std::string inside = report("cs", "inside.csv");
    const Periods one = periodsOf(inside, "Idle Resiliency");
    EXPECT_EQ(one.count, 0) << inside;
    EXPECT_NEAR(one.seconds, 0.3, 0.01);
    EXPECT_EQ(periodsOf(inside, "Display Off").count, 0) << inside;
    EXPECT_NEAR(periodsOf(inside, "Display Off").seconds, 0.3, 0.01);

    // Three slices that meet count each incident of the run once, and its time once.
    const Periods runMoments = periodsOf(full, "Idle Resiliency");
    const Periods runDisplayOff = periodsOf(full, "Display Off");
    ASSERT_EQ(runDisplayOff.count, 1) << full;
    int partMoments = 0;
    int displayOffs = 0;
    double displayOffSeconds = 0;
    const auto stamp = [&full](const std::string& key) {
        const std::size_t at = full.find(key);
        return at == std::string::npos ? uint64_t{0} : std::strtoull(full.c_str() + at + key.size(), nullptr, 10);
    };
    const uint64_t begin = stamp("Collection begin timestamp: ");
    const uint64_t end = stamp("Collection end timestamp: ");
    ASSERT_GT(end, begin) << full;
    const uint64_t edges[] = {begin, begin + kTicksPerSecond, begin + 25 * kTicksPerSecond / 10, end};
    for (int part = 0; part < 3; ++part) {
        const std::string name = "part" + std::to_string(part);
        ASSERT_EQ(sliceTicks("cs", edges[part], edges[part + 1], name), 0) << report("cs", "run.err");
        const std::string text = report("cs", name + ".csv");
        partMoments += periodsOf(text, "Idle Resiliency").count;
        displayOffs += periodsOf(text, "Display Off").count;
        displayOffSeconds += periodsOf(text, "Display Off").seconds;
    }
    EXPECT_EQ(partMoments, runMoments.count);
    EXPECT_EQ(displayOffs, runDisplayOff.count);
    EXPECT_NEAR(displayOffSeconds, runDisplayOff.seconds, 0.03);
}

// The Min/Max tables kept by the plug-ins hold the readings in the slice, no other. The demo's
// LPSS latencies and package C-state response times alternate from one reading to the next: a
// slice shorter than a poll holds one reading or none, so its minimum is its maximum. A slice
// wholly inside demo-sleep's sleep read nothing.
TEST_F(SliceWindow, MinMaxTablesHoldOnlyTheReadingsInTheSlice) {
    collect("ltr", "-f lpss-ltr -f cpu-pkgc-cfg -f pch-platform-ltr -t 3", "demo-sleep");
    const std::vector<std::string> titles = {"LPSS LTR Snoop Summary - Sampled: Min/Max",
                                             "LPSS LTR No-Snoop Summary - Sampled: Min/Max"};
    const std::string irt =
        "CPU Package C-State Latency (Interrupt Response Time) Summary - Sampled: Min/Max";
    const CsvTable fullTable = findTable(reportTables(report("ltr", "full.csv")), titles[0]);
    ASSERT_NE(fullTable.cell("I2C Host Controller", "Min LTR"),
              fullTable.cell("I2C Host Controller", "Max LTR"));

    ASSERT_EQ(slice("ltr", 2.0, 2.03, "poll"), 0) << report("ltr", "run.err");
    const std::string poll = reportTables(report("ltr", "poll.csv"));
    for (const std::string& title : titles) {
        const CsvTable table = findTable(poll, title);
        for (const std::string device : {"I2C Host Controller", "UART Host Controller"}) {
            EXPECT_EQ(table.cell(device, "Min LTR"), table.cell(device, "Max LTR")) << title << "\n" << poll;
        }
    }
    const CsvTable pollIrt = findTable(poll, irt);
    EXPECT_EQ(pollIrt.cell("PC6", "Min IRT"), pollIrt.cell("PC6", "Max IRT")) << poll;

    ASSERT_EQ(slice("ltr", 0.95, 1.15, "asleep"), 0) << report("ltr", "run.err");
    const std::string asleep = reportTables(report("ltr", "asleep.csv"));
    std::vector<std::string> all = titles;
    all.push_back(irt);
    all.push_back("Platform LTR Snoop Summary - Sampled: Ignore/Min/Max");
    all.push_back("Platform LTR No-Snoop Summary - Sampled: Ignore/Min/Max");
    for (const std::string& title : all) {
        for (const auto& row : findTable(asleep, title).list) {
            for (std::size_t i = 1; i < row.size(); ++i) {
                EXPECT_TRUE(row[i].empty() || row[i].find_first_of("0123456789") == std::string::npos ||
                            row[i].find('/') != std::string::npos)
                    << title << ": " << row[0] << " shows " << row[i] << " read outside the slice";
            }
        }
    }
}

}  // namespace
}  // namespace pwr::test
