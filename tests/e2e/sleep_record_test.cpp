// The sleeps of a run travel with its result. A collection on the demo machine that sleeps in S3
// for half a second (demo-sleep) is reported again from a ".pv2" copy of its result, from that
// copy with its record of the sleeps taken out (a copy written before the record was kept), and
// in slices that begin in the sleep, lie wholly in it, and hold it whole; a derived demo whose
// sleep is still open at the stop is collected with the OS's own events only. The tables and
// the sleep note must say the same sleep on every path: a slice its own part of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "framework/system_state_record.h"
#include "plugins/core/results/pva2_result_file.h"
#include "support/test_support.h"

namespace {

using pwr::test::fileText;

constexpr double kPollMs = 100;  // the poll interval (-n 100 by default)
constexpr double kClockMHz = 10;  // the simulated machine's default clock

// One table of a report: its column titles and rows of cells, found by the line above its rule.
struct Table {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;

    bool empty() const { return header.empty(); }
    // The number in the row whose first cell is the label, under the column; NaN when none.
    double value(const std::string& label, const std::string& column) const {
        const auto at = std::find(header.begin(), header.end(), column);
        for (const auto& row : rows) {
            if (at != header.end() && !row.empty() && row.front() == label &&
                static_cast<std::size_t>(at - header.begin()) < row.size()) {
                return std::atof(row[at - header.begin()].c_str());
            }
        }
        return std::nan("");
    }
};

Table tableOf(const std::string& report, const std::string& title) {
    const std::vector<std::string> lines = pwr::test::textLines(report);
    Table table;
    for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
        if (lines[i] != title) {
            continue;
        }
        table.header = pwr::test::csvCells(lines[i + 1]);
        for (std::size_t r = i + 3; r < lines.size() && !lines[r].empty(); ++r) {
            table.rows.push_back(pwr::test::csvCells(lines[r]));
        }
        break;
    }
    return table;
}

// The summary of a report: everything from its first section rule on (the header above it
// names the command line, the times and the program that processed it).
std::string summaryOf(const std::string& report) {
    const std::size_t at = report.find("\n=====");
    return at == std::string::npos ? std::string() : report.substr(at);
}

// The first line of the sleep note; empty when there is none.
std::string sleepNoteOf(const std::string& report) {
    for (const std::string& line : pwr::test::textLines(report)) {
        if (line.rfind("Note: System", 0) == 0) {
            return line;
        }
    }
    return {};
}

// The seconds the note says the system slept in S3; -1 without a note.
double noteSleepSeconds(const std::string& note) {
    const std::string key = "sleep (S3) observed for ";
    const std::size_t at = note.find(key);
    return at == std::string::npos ? -1.0 : std::atof(note.c_str() + at + key.size());
}

uint64_t beginTimestampOf(const std::string& report) {
    const std::string key = "Collection begin timestamp: ";
    const std::size_t at = report.find(key);
    return at == std::string::npos ? 0 : std::strtoull(report.c_str() + at + key.size(), nullptr, 10);
}

const char* const kPackageTable = "Package C-State Summary: Residency (Percentage and Time)";
const char* const kSStateTable = "ACPI S-State Summary: Residency (Percentage and Time)";
const char* const kMemoryTable = "Memory Controller State Summary: Residency (Percentage and Cycles)";
const char* const kTimerTable = "Timer Resolution (OS) Summary: Residency (Percentage and Time)";

class SleepRecordTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_dir = new std::string(pwr::test::makeTempDir("sleep-record"));
        s_liveStatus = pavrit(
            "-f core-cstates -f hw-cpu-cstate -f acpi-sstate -f display-rr -f mem-state -f timer-resolution -t 3 -o r");
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*s_dir);
        delete s_dir;
    }

    // Runs pavrit in the suite's directory on the model (demo-sleep by default): its status.
    static int pavrit(const std::string& arguments, const std::string& model = std::string()) {
        const std::string machine =
            model.empty() ? pwr::test::sourceDir() + "/sim/machines/demo-sleep.json" : model;
        const std::string command = "cd '" + *s_dir + "' && PAVRIT_STATE_DIR='" + *s_dir + "/state' PAVRIT_MACHINE='" +
                                    machine + "' '" + pwr::test::binDir() + "/pavrit' " + arguments +
                                    " > run.out 2> run.err";
        return pwr::test::runProgram(command).exitCode;
    }
    static std::string file(const std::string& name) { return fileText(*s_dir + "/" + name); }

    void SetUp() override { ASSERT_EQ(s_liveStatus, 0) << file("run.err"); }

    static std::string* s_dir;
    static int s_liveStatus;
};

std::string* SleepRecordTest::s_dir = nullptr;
int SleepRecordTest::s_liveStatus = -1;

// -i of the ".pv2" copy gives the live run's tables, Unknown and sleep note included, and
// the display's note says what its histogram shows.
TEST_F(SleepRecordTest, AConvertedResultKeepsItsSleeps) {
    ASSERT_EQ(pavrit("-i r --convert-to-pv2 -o conv"), 0) << file("run.err");
    ASSERT_EQ(pavrit("-i conv.pv2 -o back"), 0) << file("run.err");
    const std::string live = file("r.csv");
    const std::string back = file("back.csv");
    EXPECT_GT(tableOf(live, kPackageTable).value("Unknown", "CPU/Package_0 Residency (msec)"), 500);
    EXPECT_EQ(summaryOf(back), summaryOf(live));
    EXPECT_NE(sleepNoteOf(back), "");
    EXPECT_NE(live.find("Note: Display Refresh Rate Histogram shows the time the system slept or hibernated as "
                        "Unknown"),
              std::string::npos);
}

// A copy written before the record was kept (the same file without it) still reads: its own
// events give the S-state table.
TEST_F(SleepRecordTest, ACopyWithoutTheRecordStillReads) {
    ASSERT_EQ(pavrit("-i r --convert-to-pv2 -o conv"), 0) << file("run.err");
    {
        pwr::test::ScopedEnvironment environment;
        PVA2ResultFile file;
        pwr::SystemMetadata system;
        std::vector<pwr::Metadata*> records;
        pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), 1);
        ASSERT_EQ(file.readResultFile(*s_dir + "/conv.pv2", 0x20000, system, records, buffer), 0);
        const std::size_t before = records.size();
        pwr::SystemStateRecord::store({}, records);
        EXPECT_EQ(records.size(), before - 1);
        EXPECT_EQ(file.writeContinuousResult(*s_dir + "/old.pv2", system, records, buffer), 0);
        for (pwr::Metadata* record : records) {
            delete record;
        }
    }
    ASSERT_EQ(pavrit("-i old.pv2 -o old"), 0) << file("run.err");
    const Table sstate = tableOf(file("old.csv"), kSStateTable);
    EXPECT_NEAR(sstate.value("S3", "Residency (msec)"), 500, 0.01) << file("old.csv");
    EXPECT_FALSE(tableOf(file("old.csv"), kPackageTable).empty());
}

// The timestamps of the first sleep (Kernel-Power event 42) and the resume after it (event 37)
// in the event log; 0 when not found.
std::pair<uint64_t, uint64_t> sleepOfLog(const std::string& dump) {
    uint64_t asleep = 0;
    uint64_t awake = 0;
    for (const std::string& line : pwr::test::textLines(dump)) {
        if (line.find("(Microsoft-Windows-Kernel-Power) id 42 ") != std::string::npos && asleep == 0) {
            asleep = std::strtoull(line.c_str(), nullptr, 10);
        } else if (line.find("(Microsoft-Windows-Kernel-Power) id 37 ") != std::string::npos && asleep != 0 &&
                   awake == 0) {
            awake = std::strtoull(line.c_str(), nullptr, 10);
        }
    }
    return {asleep, awake};
}

// Slices of the result: the S-state in force at a slice's start is the record's, the S-state
// table and the note give the slice's own part of the sleep, and the other tables show that
// part as Unknown.
TEST_F(SleepRecordTest, ASliceHoldsItsOwnPartOfTheSleep) {
    const std::string dump = pwr::test::runProgram("'" + pwr::test::binDir() + "/pvtrace-dump' '" + *s_dir +
                                                   "/r_extraSession.etl'")
                                 .output;
    const auto [asleep, awake] = sleepOfLog(dump);
    ASSERT_NE(asleep, 0u) << dump;
    ASSERT_GT(awake, asleep) << dump;
    const uint64_t begin = beginTimestampOf(file("r.csv"));
    const auto ticks = [](double ms) { return static_cast<uint64_t>(ms * kClockMHz * 1000); };
    // The sleep lasts 500 ms, from about 800 ms after the start.
    ASSERT_GT(asleep, begin + ticks(300));
    struct Slice {
        const char* name;
        uint64_t from;
        uint64_t to;
        // The polls beyond the sleep that its Unknown may hold: the interval the sleep ends
        // or begins in, and across it the sample after the resume that the reset consumes.
        double polls;
    };
    // How much more than the sleep the live run's Unknown holds: the intervals the sleep begins
    // and ends in, which a loaded machine lengthens. A slice holds no more of them.
    const double liveExtraMs =
        tableOf(file("r.csv"), kPackageTable).value("Unknown", "CPU/Package_0 Residency (msec)") -
        static_cast<double>(awake - asleep) / (kClockMHz * 1000);
    const std::vector<Slice> slices = {
        {"into_the_sleep", asleep - ticks(300), asleep + ticks(200), 1},
        {"beginning_in_the_sleep", asleep + ticks(200), asleep + ticks(1200), 1},
        // (Its first samples of the memory controller lie further from its start.)
        {"beginning_late_in_the_sleep", asleep + ticks(250), asleep + ticks(1250), 1},
        {"wholly_in_the_sleep", asleep + ticks(100), asleep + ticks(300), 0},
        {"across_the_sleep", asleep - ticks(300), awake + ticks(300), 2},
    };
    for (const Slice& slice : slices) {
        SCOPED_TRACE(slice.name);
        const std::string output = std::string("slice_") + slice.name;
        ASSERT_EQ(pavrit("-i r --result-slice-range " + std::to_string(slice.from) + "," + std::to_string(slice.to) +
                         " -o " + output),
                  0)
            << file("run.err");
        const std::string report = file(output + ".csv");
        // The sleep's part of the slice.
        const double sleepMs =
            static_cast<double>(std::min(slice.to, awake) - std::max(slice.from, asleep)) / (kClockMHz * 1000);
        const double lengthMs = static_cast<double>(slice.to - slice.from) / (kClockMHz * 1000);
        const Table sstate = tableOf(report, kSStateTable);
        EXPECT_NEAR(sstate.value("S3", "Residency (msec)"), sleepMs, 0.01) << report;
        EXPECT_NEAR(sstate.value("S0", "Residency (msec)"), lengthMs - sleepMs, 0.01) << report;
        EXPECT_NEAR(noteSleepSeconds(sleepNoteOf(report)) * 1000, sleepMs, 0.01) << sleepNoteOf(report);
        // A feature sampled in the slice shows all of the sleep's part as Unknown, and no more
        // than the intervals it begins and ends in (a slice wholly in the sleep may hold no
        // sample of it).
        if (std::string(slice.name) != "wholly_in_the_sleep") {
            const double unknown =
                tableOf(report, kPackageTable).value("Unknown", "CPU/Package_0 Residency (msec)");
            EXPECT_GE(unknown, sleepMs - 0.01) << report;
            EXPECT_LE(unknown, sleepMs + std::max(slice.polls * kPollMs, liveExtraMs)) << report;
            // Its states and Unknown add up to the slice's length, whichever polls lie around
            // the slice's edges.
            const Table package = tableOf(report, kPackageTable);
            double sum = 0;
            for (const auto& row : package.rows) {
                sum += package.value(row.front(), "CPU/Package_0 Residency (msec)");
            }
            EXPECT_NEAR(sum, lengthMs, 0.01 * static_cast<double>(package.rows.size())) << report;
            // So do the memory controller's states, which the plug-in counts itself over its
            // measured time from the slice's start to its last sample in it.
            const double memoryUnknown = tableOf(report, kMemoryTable).value("Unknown", "Residency (%)");
            EXPECT_GE(memoryUnknown, 100 * sleepMs / lengthMs - 0.01) << report;
            EXPECT_LE(memoryUnknown,
                      100 * (sleepMs + std::max(slice.polls * kPollMs, liveExtraMs)) / (lengthMs - kPollMs))
                << report;
            // The granted timer resolution in force at the slice's start is the one the events
            // before it set: only the sleep's part is Unknown (the OS's events split it to the
            // ms).
            EXPECT_NEAR(tableOf(report, kTimerTable).value("Unknown", "Residency (msec)"), sleepMs, 5) << report;
        } else {
            // No event of the OS lies in the slice: the resolution in force is the one before
            // it, and the machine slept all of the slice.
            EXPECT_NEAR(tableOf(report, kTimerTable).value("Unknown", "Residency (msec)"), sleepMs, 0.01) << report;
        }
    }
}

// The number after "<key>" on a line of a report's text; -1 when none.
double lineNumber(const std::string& report, const std::string& key) {
    const std::size_t at = report.find(key);
    return at == std::string::npos ? -1.0 : std::atof(report.c_str() + at + key.size());
}

// A slice after the sleep whose edges lie between polls, of features that each keep their own
// samples or events: each plug-in's first interval in the slice is measured from its last sample
// before the start (the state in force at it from its last event before it) and its last reaches
// the stop (the residency tables add up to the slice's length), and what a plug-in counts itself
// of its records (the OS's graphics wakeups, the samples of a display state) holds only the
// slice's own records, at the live run's rate.
TEST_F(SleepRecordTest, EveryPluginsSliceReachesBothEdges) {
    ASSERT_EQ(pavrit("-f hw-igfx-cstate -f cpu-pkg-cstate-res -f os-gfx-cstate -f display-state -f tcss-state -t 3 "
                     "-o edges"),
              0)
        << file("run.err");
    const std::string live = file("edges.csv");
    const uint64_t begin = beginTimestampOf(live);
    ASSERT_NE(begin, 0u) << live;
    const auto ticks = [](double ms) { return static_cast<uint64_t>(ms * kClockMHz * 1000); };
    // The sleep lies from about 0.8 s to 1.3 s: the slice is awake throughout.
    const double lengthMs = 1100;
    const uint64_t from = begin + ticks(1550);
    ASSERT_EQ(pavrit("-i edges --result-slice-range " + std::to_string(from) + "," +
                     std::to_string(from + ticks(lengthMs)) + " -o edges_slice"),
              0)
        << file("run.err");
    const std::string report = file("edges_slice.csv");
    const std::vector<std::pair<std::string, std::string>> columns = {
        {"Integrated Graphics C-State  Summary: Residency (Percentage and Time)", "iGPU/Render Residency (msec)"},
        {"Integrated Graphics C-State  Summary: Residency (Percentage and Time)", "iGPU/Media Residency (msec)"},
        {"Platform Monitoring Technology CPU Package C-States Residency Summary: Residency (Percentage and Time)",
         "Package Residency (msec)"},
        {"Graphics Active State (OS) Summary: Residency (Percentage and Time)", "Residency (msec)"},
        {"TypeC Subsystem C-State Summary: Residency (Percentage and Time)", "Residency (msec)"},
    };
    for (const auto& [title, column] : columns) {
        const Table table = tableOf(report, title);
        ASSERT_FALSE(table.empty()) << title << "\n" << report;
        double sum = 0;
        for (const auto& row : table.rows) {
            sum += table.value(row.front(), column);
        }
        EXPECT_NEAR(sum, lengthMs, 0.01 * static_cast<double>(table.rows.size())) << title << ", " << column;
    }
    // About 100 wakeups and somewhat over 10 display samples (the polls, and a sample at each
    // display event) a second while awake: at most the live run's rate over its 2.5 s awake.
    const double wakeups = lineNumber(report, "Total wakeups :");
    EXPECT_GE(wakeups, 0) << report;
    EXPECT_LE(wakeups, lineNumber(live, "Total wakeups :") * lengthMs / 2500 + 2) << report;
    const std::string enabled = "Up to DC5 or DC6 enabled (sampled count): ";
    EXPECT_GE(lineNumber(report, enabled), lengthMs / kPollMs / 2) << report;
    EXPECT_LE(lineNumber(report, enabled), lineNumber(live, enabled) * lengthMs / 2500 + 2) << report;
}

// A run of the OS's events alone whose sleep is still open at the stop: no sample marks the
// sleep, and the note still says it, as the S-state table does.
TEST_F(SleepRecordTest, ASleepOpenAtTheStopIsNotedWithEventsAlone) {
    const std::string model = *s_dir + "/open-at-stop.json";
    std::ofstream(model) << R"({"base": ")" << pwr::test::sourceDir() << R"(/sim/machines/demo.json",
 "patch": [{"op": "add", "path": "/osActivity/sleeps",
            "value": [{"atUs": 2000000, "durationUs": 5000000, "state": 4}]}]})";
    ASSERT_EQ(pavrit("-f acpi-sstate -t 3 -o open", model), 0) << file("run.err");
    const std::string report = file("open.csv");
    const double s3 = tableOf(report, kSStateTable).value("S3", "Residency (msec)");
    EXPECT_GT(s3, 500) << report;
    const std::string note = sleepNoteOf(report);
    // Each is rounded to 10 us on its own: they may differ by a whole step.
    EXPECT_NEAR(noteSleepSeconds(note) * 1000, s3, 0.0101) << report;
    EXPECT_NE(note.find("(the sleep was still open when the collection stopped)"), std::string::npos) << note;
}

}  // namespace
