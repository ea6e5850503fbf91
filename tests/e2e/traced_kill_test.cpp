// A collection killed at a given instant, read back with -i: every feature built from the
// operating system's events reports the state in force from the collection's start up to the
// last record read, as its accumulators would at a stop there; the absence of an event (no
// sleep, no ACPI call, no graphics packet) is told up to there too. Each row collects its
// features twice on the demo machine: a live run of 2 s, the reference, and a run of 10 s
// killed 2.5 s after its info log appears, once every log that the live run filled holds
// records. The killed result's report holds every table of the live report, every time column
// that spans the live run spans the killed one, and the system is in S0 for all of it; a
// ".pv2" converted from the killed result reports the same. Nothing here depends on where the
// kill falls. The rows of the issue's command line (acpi-sstate beside core-cstates) run with
// every test (Quick), with the results whose hardware log is cut or has junk appended; the
// table over every traced feature of the demo is labelled endings (make test-endings).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace pwr::test {
namespace {

constexpr const char* kSStateTable = "ACPI S-State Summary: Residency (Percentage and Time)";
// An event log holds no more than its header until its session first writes.
constexpr std::uintmax_t kEventLogHeaderBytes = 64;

// The columns of a report's tables that count time in milliseconds, each with the sum of its
// cells, keyed "<title> | <column>" (a second table of a title is "<title> #2").
struct ReportTimes {
    std::vector<std::string> titles;
    std::map<std::string, double> msecColumns;
    double collectionMs = 0;
};

ReportTimes timesOf(const std::string& report) {
    ReportTimes times;
    const std::vector<std::string> lines = textLines(report);
    std::map<std::string, int> seen;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const std::string& rule = lines[i];
        if (rule.find('-') == std::string::npos || rule.find_first_not_of("-, ") != std::string::npos) {
            continue;
        }
        std::string title = lines[i - 2];
        if (++seen[title] > 1) {
            title += " #" + std::to_string(seen[title]);
        }
        times.titles.push_back(title);
        const std::vector<std::string> header = cells(lines[i - 1]);
        std::vector<double> sums(header.size(), 0.0);
        for (std::size_t row = i + 1; row < lines.size() && !lines[row].empty(); ++row) {
            const std::vector<std::string> values = cells(lines[row]);
            for (std::size_t column = 1; column < values.size() && column < header.size(); ++column) {
                sums[column] += std::atof(values[column].c_str());
            }
        }
        for (std::size_t column = 1; column < header.size(); ++column) {
            if (header[column].find("(msec)") != std::string::npos) {
                times.msecColumns[title + " | " + header[column]] = sums[column];
            }
        }
    }
    const std::size_t at = report.find("Collection duration (sec): ");
    if (at != std::string::npos) {
        times.collectionMs = std::atof(report.c_str() + at + 27) * 1000.0;
    }
    return times;
}

// How far a column that spans the run may fall short of it: the sessions of the OS's events
// begin and end a little apart from the collection.
double spanSlackMs(double runMs) {
    return 10.0 + runMs / 50.0;
}

// Whether a column is of a table built from the OS's events: those end at the last record read,
// where a sampled feature's end at its last sample, which its log may have written a second
// before the others.
bool ofTracedEvents(const std::string& column) {
    return column.find("(OS)") != std::string::npos || column.rfind(kSStateTable, 0) == 0;
}

class TracedKill : public DemoMachineTest {
  protected:
    std::string environment() const {
        return "PAVRIT_STATE_DIR='" + m_dir + "/state' PAVRIT_MACHINE='" + m_machine + "'";
    }

    // The logs of the live run's sessions that hold records.
    std::vector<std::string> filledLogs() const {
        std::vector<std::string> logs;
        for (const char* log : {"run_hwSession.etl", "run_extraSession.etl", "run_osSession.etl"}) {
            std::error_code error;
            const std::uintmax_t bytes = std::filesystem::file_size(m_dir + "/live/" + log, error);
            if (!error && bytes > kEventLogHeaderBytes) {
                logs.push_back(log);
            }
        }
        return logs;
    }

    // A collection of 10 s into killed/run, killed with SIGKILL 2.5 s after its info log
    // appears and once each of the logs holds records (waited for 5 s at most), well before
    // its end.
    void collectAndKill(const std::string& features, const std::vector<std::string>& logs) {
        std::string waits = "n=0; ";
        for (const std::string& log : logs) {
            waits += "while [ \"$(stat -c %s killed/" + log + " 2>/dev/null || echo 0)\" -le " +
                     std::to_string(kEventLogHeaderBytes) + " ] && [ $n -lt 100 ]; do sleep 0.05; n=$((n + 1)); done; ";
        }
        const std::string command = "cd '" + m_dir + "' && mkdir -p killed && { " + environment() + " '" + binDir() +
                                    "/pavrit' " + features + " -t 10 -o killed/run > killed.out 2>&1 & pid=$!; " +
                                    "n=0; while [ ! -e killed/run_infoSession.etl ] && [ $n -lt 600 ]; do sleep 0.05; "
                                    "n=$((n + 1)); done; sleep 2.5; " +
                                    waits + "kill -9 $pid; wait $pid; exit 0; }";
        ASSERT_EQ(runProgram(command).exitCode, 0);
    }

    // The report's tables and times against the live run's: every table, and every time column
    // that spans the live run spanning this one.
    void expectAsLive(const std::string& name, const ReportTimes& live, const std::string& report) {
        const ReportTimes read = timesOf(report);
        ASSERT_GT(read.collectionMs, 0.0) << name << "\n" << report;
        for (const std::string& title : live.titles) {
            EXPECT_NE(std::find(read.titles.begin(), read.titles.end(), title), read.titles.end())
                << name << ": the table \"" << title << "\" is missing\n"
                << report;
        }
        for (const auto& [column, liveSum] : live.msecColumns) {
            if (!ofTracedEvents(column) || std::fabs(liveSum - live.collectionMs) > spanSlackMs(live.collectionMs)) {
                continue;  // a sampled feature's, or a column of requests or of entities seen part of the run
            }
            const auto found = read.msecColumns.find(column);
            if (found == read.msecColumns.end()) {
                ADD_FAILURE() << name << ": no column " << column << "\n" << report;
                continue;
            }
            EXPECT_NEAR(found->second, read.collectionMs, spanSlackMs(read.collectionMs))
                << name << ": " << column << " spans " << found->second << " ms of the collection's "
                << read.collectionMs << " ms\n"
                << report;
        }
        if (std::find(live.titles.begin(), live.titles.end(), kSStateTable) != live.titles.end()) {
            const CsvTable sstates = findTable(report, kSStateTable);
            EXPECT_EQ(sstates.cell("S0", "Residency (%)"), "100.00") << name << "\n" << report;
            EXPECT_NEAR(sstates.value("S0", "Residency (msec)"), read.collectionMs, 0.02) << name << "\n" << report;
        }
    }

    // Reads <result> with -i into <output>: the status; the report and the console's error text.
    int readBack(const std::string& result, const std::string& output, std::string& report, std::string& errors) {
        const int status = pavrit("-i " + result + " -o " + output);
        report = file(output + ".csv");
        errors = file("run.err");
        return status;
    }

    void killedRow(const std::string& features) {
        ASSERT_EQ(pavrit(features + " -t 2 -o live/run"), 0) << file("run.err");
        const ReportTimes live = timesOf(file("live/run.csv"));
        ASSERT_FALSE(live.titles.empty());
        collectAndKill(features, filledLogs());

        std::string report;
        std::string errors;
        EXPECT_EQ(readBack("killed/run.etl", "killed/again", report, errors), 255) << errors;
        // Killed before its end; its losses named, and no feature left without a report.
        EXPECT_NE(errors.find("killed/run_infoSession.etl has no end record: the collection did not end"),
                  std::string::npos)
            << errors;
        EXPECT_EQ(errors.find("gave no report"), std::string::npos) << errors;
        expectAsLive("the killed result", live, report);
        EXPECT_LT(timesOf(report).collectionMs, 10000.0);

        // The result converted keeps what the killed one tells.
        pavrit("-i killed/run.etl --convert-to-pv2 -o killed/converted");
        std::string converted;
        EXPECT_EQ(readBack("killed/converted.pv2", "killed/converted_again", converted, errors), 255) << errors;
        EXPECT_EQ(errors.find("gave no report"), std::string::npos) << errors;
        expectAsLive("the converted killed result", live, converted);
        EXPECT_EQ(findTable(converted, kSStateTable).rows, findTable(report, kSStateTable).rows);
    }
};

class TracedKillTable : public TracedKill, public ::testing::WithParamInterface<const char*> {};

TEST_P(TracedKillTable, EveryTracedFeatureReportsUpToTheLastRecordRead) {
    killedRow(GetParam());
}

std::string rowName(const ::testing::TestParamInfo<const char*>& info) {
    std::string name;
    for (const char* c = info.param; *c != '\0'; ++c) {
        name += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
    }
    return name;
}

// The issue's command line.
INSTANTIATE_TEST_SUITE_P(Quick, TracedKillTable, ::testing::Values("-f acpi-sstate -f core-cstates"), rowName);
// Every feature of the demo built from the OS's events, alone, and all of them beside a sampled one.
INSTANTIATE_TEST_SUITE_P(Endings, TracedKillTable,
                         ::testing::Values("-f acpi-dstate", "-f acpi-sstate", "-f device-acpi-calls",
                                           "-f os-cpu-cstate", "-f os-cpu-pstate", "-f os-gfx-cstate",
                                           "-f timer-resolution",
                                           "-f acpi-dstate -f acpi-sstate -f device-acpi-calls -f os-cpu-cstate "
                                           "-f os-cpu-pstate -f os-gfx-cstate -f timer-resolution -f core-cstates"),
                         rowName);

// A whole result whose hardware log is cut by 50 bytes or has junk appended loses hardware
// samples only: the system states, whose events are whole, are reported for the whole run. A
// ".pv2" cut short may have lost any record: no absence of a sleep is told of it.
TEST_F(TracedKill, QuickDamagedHardwareLogKeepsTheSystemStates) {
    ASSERT_EQ(pavrit("-f acpi-sstate -f core-cstates -t 2 -o whole/run"), 0) << file("run.err");
    const std::string whole = file("whole/run.csv");
    const CsvTable wholeStates = findTable(whole, kSStateTable);
    ASSERT_EQ(wholeStates.cell("S0", "Residency (%)"), "100.00") << whole;
    ASSERT_EQ(pavrit("-i whole/run.etl --convert-to-pv2 -o whole/converted"), 0) << file("run.err");

    const std::string junk(300, 'J');
    const struct {
        const char* name;
        const char* file;
        long cut;            // bytes cut from its end
        const char* append;  // appended after
        const char* loss;    // in the line naming the result's losses
        bool reported;
    } cases[] = {
        {"hardware log cut by 50 bytes", "run_hwSession.etl", 50, "", "d/run_hwSession.etl: the file ends inside", true},
        {"junk after the hardware log", "run_hwSession.etl", 0, junk.c_str(),
         "d/run_hwSession.etl: the bytes at offset", true},
        {"converted result cut by 400 bytes", "converted.pv2", 400, "", "d/converted.pv2 ends 400 bytes before", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_dir + "/d");
        std::filesystem::copy(m_dir + "/whole", m_dir + "/d");
        const std::string damaged = m_dir + "/d/" + c.file;
        std::filesystem::resize_file(damaged, std::filesystem::file_size(damaged) - c.cut);
        std::ofstream(damaged, std::ios::app | std::ios::binary) << c.append;
        const std::string result = std::string(c.file) == "converted.pv2" ? "d/converted.pv2" : "d/run.etl";
        std::string report;
        std::string errors;
        EXPECT_EQ(readBack(result, "d/again", report, errors), 255) << errors;
        EXPECT_NE(errors.find(c.loss), std::string::npos) << errors;
        if (c.reported) {
            EXPECT_EQ(errors.find("gave no report"), std::string::npos) << errors;
            EXPECT_EQ(findTable(report, kSStateTable).rows, wholeStates.rows) << report;
        } else {
            EXPECT_NE(errors.find("ERROR: Feature acpi-sstate gave no report: none of its data is in what could be "
                                  "read of the result"),
                      std::string::npos)
                << errors;
        }
    }
}

// The stamp of the last whole record of an event file, as pvtrace-dump lists it; 0 for none.
uint64_t lastRecordStamp(const std::string& log) {
    const ProgramRun dump = runProgram("'" + binDir() + "/pvtrace-dump' '" + log + "' 2>/dev/null");
    uint64_t last = 0;
    for (const std::string& line : textLines(dump.output)) {
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) != 0 &&
            line.find(" cpu ") != std::string::npos) {
            last = std::strtoull(line.c_str(), nullptr, 10);
        }
    }
    return last;
}

uint64_t reportStamp(const std::string& report, const std::string& label) {
    const std::size_t at = report.find(label);
    return at == std::string::npos ? 0 : std::strtoull(report.c_str() + at + label.size(), nullptr, 10);
}

// A run that ended with a log of traced events cut mid-run (as a disk that filled leaves it):
// every table built from that log's events holds the states up to its last record read and the
// rest of the run as Unknown, each column that spans the uninterrupted run adding up to the run;
// no state is given more time than the uninterrupted run gives it, and the sampled tables keep
// their samples. Where the model repeats its states every cycle, each state's share of the time
// up to the cut is its share of the uninterrupted run within a cycle, and the wakeup analysis
// measures the time up to the cut, its platform's busy share the uninterrupted run's.
struct CutLogRow {
    const char* features;
    const char* log;     // the log cut to three fifths of its size
    double cycleMs = 0;  // the model's cycle of the states its tables hold (0: none)
};

// A cell of a table of the wakeup-analysis file (a title line ending in a comma, the column
// titles, rows up to an empty line): that of the row whose first or (ranked) second cell is
// `row`, in the column whose title starts with `column`; -1 when there is none.
double analysisCell(const std::string& text, const std::string& title, const std::string& row,
                    const std::string& column) {
    const std::vector<std::string> lines = textLines(text);
    const auto at = std::find(lines.begin(), lines.end(), title + ",");
    if (at == lines.end() || at + 1 == lines.end()) {
        return -1;
    }
    const std::vector<std::string> header = csvCells(*(at + 1));
    for (auto line = at + 2; line != lines.end() && !line->empty(); ++line) {
        const std::vector<std::string> values = csvCells(*line);
        if (values.empty() || (values[0] != row && (values.size() < 2 || values[1] != row))) {
            continue;
        }
        for (std::size_t i = 0; i < header.size() && i < values.size(); ++i) {
            if (header[i].rfind(column, 0) == 0) {
                return std::atof(values[i].c_str());
            }
        }
    }
    return -1;
}

class CutLogTable : public TracedKill, public ::testing::WithParamInterface<CutLogRow> {};

TEST_P(CutLogTable, TablesOfItsEventsEndAtItsLastRecord) {
    const CutLogRow row = GetParam();
    ASSERT_EQ(pavrit(std::string(row.features) + " -t 2 -o whole/run"), 0) << file("run.err");
    const std::string whole = file("whole/run.csv");
    std::filesystem::copy(m_dir + "/whole", m_dir + "/d");
    const std::string log = m_dir + "/d/" + row.log;
    std::filesystem::resize_file(log, std::filesystem::file_size(log) * 3 / 5);
    const uint64_t last = lastRecordStamp(log);
    ASSERT_NE(last, 0u);

    std::string report;
    std::string errors;
    EXPECT_EQ(readBack("d/run.etl", "d/again", report, errors), 255) << errors;
    EXPECT_NE(errors.find("d/" + std::string(row.log) + ": the file ends inside"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("gave no report"), std::string::npos) << errors;
    const uint64_t begin = reportStamp(report, "Collection begin timestamp: ");
    const uint64_t end = reportStamp(report, "Collection end timestamp: ");
    ASSERT_LT(begin, last);
    ASSERT_LT(last + 2'000'000, end) << "the cut leaves less than 200 ms of the run";
    const double runMs = static_cast<double>(end - begin) / 1e4;
    const double unknownMs = static_cast<double>(end - last) / 1e4;

    const ReportTimes wholeTimes = timesOf(whole);
    int checked = 0;
    for (const std::string& title : wholeTimes.titles) {
        if (!ofTracedEvents(title) || title.find("Residency (Percentage and Time)") == std::string::npos) {
            continue;
        }
        SCOPED_TRACE(title);
        const CsvTable cut = findTable(report, title);
        const CsvTable full = findTable(whole, title);
        ASSERT_FALSE(cut.header.empty()) << report;
        for (std::size_t column = 1; column < full.header.size(); ++column) {
            const std::string& name = full.header[column];
            const auto spans = wholeTimes.msecColumns.find(title + " | " + name);
            if (spans == wholeTimes.msecColumns.end() ||
                std::fabs(spans->second - wholeTimes.collectionMs) > spanSlackMs(wholeTimes.collectionMs)) {
                continue;  // not a time column, or of an entity seen part of the run
            }
            ++checked;
            EXPECT_NEAR(cut.value("Unknown", name), unknownMs, 0.05) << name << "\n" << report;
            double sum = 0;
            for (const std::string& state : cut.order) {
                sum += cut.value(state, name);
                if (state != "Unknown") {
                    EXPECT_LE(cut.value(state, name), full.value(state, name) + 0.05)
                        << state << " " << name << "\n" << report;
                }
            }
            EXPECT_NEAR(sum, runMs, 0.1) << name << "\n" << report;
            if (row.cycleMs != 0) {
                const double measuredMs = runMs - unknownMs;
                for (const std::string& state : full.order) {
                    EXPECT_NEAR(cut.value(state, name) / measuredMs, full.value(state, name) / spans->second,
                                row.cycleMs / measuredMs + row.cycleMs / spans->second)
                        << state << " " << name << "\n"
                        << report;
                }
            }
        }
    }
    EXPECT_GT(checked, 0) << whole;
    const std::string wholeAnalysis = file("whole/run_WakeupAnalysis.csv");
    if (row.cycleMs != 0 && !wholeAnalysis.empty()) {
        const std::string analysis = file("d/again_WakeupAnalysis.csv");
        const char* busyTime = "Histogram of Overall Busy Duration per Process: Busy Time";
        EXPECT_NEAR(analysisCell(analysis, busyTime, "Total (ms)", "Total (ms)"), runMs - unknownMs, 0.02)
            << analysis;
        const char* platform = "Processes by Platform Busy Duration";
        const char* overall = "Overall Platform Activity";
        EXPECT_NEAR(analysisCell(analysis, platform, overall, "CPU % (Platform)"),
                    analysisCell(wholeAnalysis, platform, overall, "CPU % (Platform)"),
                    100 * row.cycleMs / (runMs - unknownMs))
            << analysis;
    }
    if (!findTable(whole, kSStateTable).header.empty()) {
        EXPECT_NEAR(findTable(report, kSStateTable).value("S0", "Residency (msec)"),
                    static_cast<double>(last - begin) / 1e4, 0.05)
            << report;
    }
    const char* samples = "Core C-State Residency Summary: Total Samples Received";
    EXPECT_EQ(findTable(report, samples).rows, findTable(whole, samples).rows) << report;
}

std::string cutRowName(const ::testing::TestParamInfo<CutLogRow>& info) {
    std::string name;
    for (const char* c = info.param.features; *c != '\0'; ++c) {
        name += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
    }
    return name;
}

// The extra session's features beside a sampled one, and the OS session's (whose processors
// idle and run the same every 10 ms), with every test.
INSTANTIATE_TEST_SUITE_P(Quick, CutLogTable,
                         ::testing::Values(CutLogRow{"-f acpi-sstate -f acpi-dstate -f os-gfx-cstate -f "
                                                     "timer-resolution -f core-cstates",
                                                     "run_extraSession.etl"},
                                           CutLogRow{"-f os-cpu-cstate -f os-cpu-pstate -f core-cstates",
                                                     "run_osSession.etl", 10}),
                         cutRowName);
// Each feature of the demo built from the extra or the OS session's events alone.
INSTANTIATE_TEST_SUITE_P(Endings, CutLogTable,
                         ::testing::Values(CutLogRow{"-f acpi-sstate", "run_extraSession.etl"},
                                           CutLogRow{"-f acpi-dstate", "run_extraSession.etl"},
                                           CutLogRow{"-f os-gfx-cstate", "run_extraSession.etl"},
                                           CutLogRow{"-f timer-resolution", "run_extraSession.etl"},
                                           CutLogRow{"-f os-cpu-cstate", "run_osSession.etl", 10},
                                           CutLogRow{"-f os-cpu-pstate", "run_osSession.etl", 10}),
                         cutRowName);

// The sample batches of a hardware log: where each one's user data begins in the file, and its
// stamp (its first eight bytes of user data: the high word, then the low word).
std::vector<std::pair<std::size_t, uint64_t>> sampleBatches(const std::vector<char>& bytes) {
    std::vector<std::pair<std::size_t, uint64_t>> batches;
    constexpr std::size_t kRecord = 112;
    uint32_t at = 0;
    if (bytes.size() >= 16) {
        std::memcpy(&at, bytes.data() + 12, sizeof(at));  // the header's size
    }
    while (at + kRecord <= bytes.size()) {
        uint16_t id = 0;
        uint16_t length = 0;
        std::memcpy(&id, bytes.data() + at + 40, sizeof(id));
        std::memcpy(&length, bytes.data() + at + 86, sizeof(length));
        const std::size_t data = at + kRecord;
        if ((id == 7001 || id == 7002 || id == 7003) && length >= 16 && data + length <= bytes.size()) {
            uint32_t high = 0;
            uint32_t low = 0;
            std::memcpy(&high, bytes.data() + data, 4);
            std::memcpy(&low, bytes.data() + data + 4, 4);
            batches.emplace_back(data, (uint64_t{high} << 32) | low);
        }
        at += static_cast<uint32_t>(kRecord + length);
    }
    return batches;
}

std::vector<char> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Moves the stamp of the middle sample batch of a hardware log by the ticks, and with `event` the
// stamp of its event record too (the batch then lies at its false time in the replay's order).
// False when the log holds no sample batch.
bool restampMiddleBatch(const std::string& log, int64_t ticks, bool event = false) {
    const std::vector<char> bytes = fileBytes(log);
    const auto batches = sampleBatches(bytes);
    if (batches.empty()) {
        return false;
    }
    const auto& [data, was] = batches[batches.size() / 2];
    const uint64_t stamp = was + static_cast<uint64_t>(ticks);
    const uint32_t high = static_cast<uint32_t>(stamp >> 32);
    const uint32_t low = static_cast<uint32_t>(stamp);
    std::fstream file(log, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(data));
    file.write(reinterpret_cast<const char*>(&high), 4);
    file.write(reinterpret_cast<const char*>(&low), 4);
    if (event) {
        constexpr std::size_t kEventStampAt = 16;  // of the record image before the user data
        uint64_t eventStamp = 0;
        std::memcpy(&eventStamp, bytes.data() + data - 112 + kEventStampAt, sizeof(eventStamp));
        eventStamp += static_cast<uint64_t>(ticks);
        file.seekp(static_cast<std::streamoff>(data - 112 + kEventStampAt));
        file.write(reinterpret_cast<const char*>(&eventStamp), sizeof(eventStamp));
    }
    return static_cast<bool>(file);
}

// One sample batch of the hardware log restamped out of order (later, or earlier; its payload's
// stamp alone, or its event's stamp too, so that the replay's time order holds it at its false
// time and only its place in the file shows it): that batch is left out with a line naming it,
// and every other sample is read, so that the tables are the uninterrupted run's within a poll
// and count one sample less.
TEST_F(TracedKill, QuickRestampedBatchIsTheOneLeftOut) {
    ASSERT_EQ(pavrit("-f core-cstates -t 2 -o whole/run"), 0) << file("run.err");
    const std::string whole = file("whole/run.csv");
    const char* samples = "Core C-State Residency Summary: Total Samples Received";
    const char* shares = "Core C-State Residency Summary: Residency (Percentage)";
    const CsvTable wholeSamples = findTable(whole, samples);
    const CsvTable wholeShares = findTable(whole, shares);
    ASSERT_FALSE(wholeShares.order.empty()) << whole;
    // Moved by 0.6 s later or 0.5 s earlier: within the run of 2 s, out of order with its neighbours.
    const std::pair<int64_t, bool> moves[] = {
        {6'000'000, false}, {-5'000'000, false}, {6'000'000, true}, {-5'000'000, true}};
    for (const auto& [ticks, event] : moves) {
        SCOPED_TRACE(std::to_string(ticks) + (event ? " with its event's stamp" : ""));
        std::filesystem::remove_all(m_dir + "/d");
        std::filesystem::copy(m_dir + "/whole", m_dir + "/d");
        ASSERT_TRUE(restampMiddleBatch(m_dir + "/d/run_hwSession.etl", ticks, event));
        std::string report;
        std::string errors;
        EXPECT_EQ(readBack("d/run.etl", "d/again", report, errors), 255) << errors;
        EXPECT_NE(errors.find("d/run_hwSession.etl: 1 sample batch stamped out of order with the batches around it"),
                  std::string::npos)
            << errors;
        const CsvTable read = findTable(report, samples);
        for (const std::string& row : wholeSamples.order) {
            EXPECT_EQ(read.value(row, "Total # of samples"), wholeSamples.value(row, "Total # of samples") - 1)
                << row << "\n" << report;
        }
        const CsvTable readShares = findTable(report, shares);
        for (const std::string& row : wholeShares.order) {
            for (std::size_t column = 1; column < wholeShares.header.size(); ++column) {
                const std::string& name = wholeShares.header[column];
                EXPECT_NEAR(readShares.value(row, name), wholeShares.value(row, name), 5.0) << row << "\n" << report;
            }
        }
    }
}

// One record of the extra log restamped 0.6 s later, out of order with the records around it:
// it is the one left out, with a line naming the log, the status is 255, and every table is
// the uninterrupted run's but for that record's own interval (from the event of its kind before
// it to the one after it).
TEST_F(TracedKill, QuickRestampedExtraLogRecordIsTheOneLeftOut) {
    ASSERT_EQ(pavrit("-f acpi-dstate -f os-gfx-cstate -f timer-resolution -f core-cstates -t 2 -o whole/run"), 0)
        << file("run.err");
    const std::string whole = file("whole/run.csv");
    std::filesystem::copy(m_dir + "/whole", m_dir + "/d");
    const std::string log = m_dir + "/d/run_extraSession.etl";
    std::vector<char> bytes = fileBytes(log);
    // The records of the log's most frequent event: where each begins and its stamp. Its middle
    // one is restamped: its own interval runs from the event of its kind before it to the one
    // after it.
    std::map<uint16_t, std::vector<std::pair<std::size_t, uint64_t>>> byEvent;
    uint32_t at = 0;
    std::memcpy(&at, bytes.data() + 12, sizeof(at));  // the header's size
    while (at + 112 <= bytes.size()) {
        uint64_t stamp = 0;
        uint16_t id = 0;
        uint16_t length = 0;
        std::memcpy(&stamp, bytes.data() + at + 16, sizeof(stamp));
        std::memcpy(&id, bytes.data() + at + 40, sizeof(id));
        std::memcpy(&length, bytes.data() + at + 86, sizeof(length));
        byEvent[id].emplace_back(at, stamp);
        at += 112 + length;
    }
    const auto& records = std::max_element(byEvent.begin(), byEvent.end(), [](const auto& a, const auto& b) {
                              return a.second.size() < b.second.size();
                          })->second;
    ASSERT_GE(records.size(), 10u);
    const std::size_t middle = records.size() / 2;
    const double ownIntervalMs = static_cast<double>(records[middle + 1].second - records[middle - 1].second) / 1e4;
    const uint64_t moved = records[middle].second + 6'000'000;
    std::memcpy(bytes.data() + records[middle].first + 16, &moved, sizeof(moved));
    std::ofstream(log, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    std::string report;
    std::string errors;
    EXPECT_EQ(readBack("d/run.etl", "d/again", report, errors), 255) << errors;
    EXPECT_NE(errors.find("d/run_extraSession.etl: 1 record stamped out of order with the records around it"),
              std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("gave no report"), std::string::npos) << errors;
    const ReportTimes wholeTimes = timesOf(whole);
    for (const std::string& title : wholeTimes.titles) {
        if (title.find(" #") != std::string::npos) {
            continue;
        }
        SCOPED_TRACE(title);
        const CsvTable read = findTable(report, title);
        const CsvTable full = findTable(whole, title);
        ASSERT_FALSE(read.header.empty()) << report;
        for (std::size_t column = 1; column < full.header.size(); ++column) {
            if (full.header[column].find("(msec)") == std::string::npos) {
                continue;
            }
            for (const std::string& row : full.order) {
                EXPECT_NEAR(read.value(row, full.header[column]), full.value(row, full.header[column]),
                            ownIntervalMs + 0.01)
                    << row << " " << full.header[column] << "\n" << report;
            }
        }
    }
}

// A collection killed mid-run stops at its last record read, here an event over 100 ms after the
// last poll the hardware log holds: the sampled residency tables give
// the time from the last sample up to there as Unknown, so that every column adds up to the
// collection from its first sample, and the measured states keep the uninterrupted run's shares
// within a poll; the same for the result converted.
TEST_F(TracedKill, QuickKilledRunTablesAddUpToTheRun) {
    const std::string features = "-f hw-cpu-cstate -f os-gfx-cstate";
    ASSERT_EQ(pavrit(features + " -t 2 -o live/run"), 0) << file("run.err");
    const std::string live = file("live/run.csv");
    collectAndKill(features, {"run_hwSession.etl", "run_extraSession.etl"});
    // The kill as it falls when the hardware log's polls of the last 100 ms before the extra
    // log's last record were not written yet: that record then ends the run well after the last
    // poll.
    const std::string log = m_dir + "/killed/run_hwSession.etl";
    const uint64_t extraLast = lastRecordStamp(m_dir + "/killed/run_extraSession.etl");
    auto batches = sampleBatches(fileBytes(log));
    const auto late = std::find_if(batches.begin(), batches.end(),
                                   [extraLast](const auto& batch) { return batch.second + 1'000'000 > extraLast; });
    ASSERT_GE(late - batches.begin(), 3) << "the extra log ends " << extraLast;
    if (late != batches.end()) {
        std::filesystem::resize_file(log, late->first - 112);
        batches.erase(late, batches.end());
    }
    uint64_t first = UINT64_MAX;
    uint64_t last = 0;
    for (const auto& [at, stamp] : batches) {
        first = std::min(first, stamp);
        last = std::max(last, stamp);
    }
    std::string report;
    std::string errors;
    EXPECT_EQ(readBack("killed/run.etl", "killed/again", report, errors), 255) << errors;
    pavrit("-i killed/run.etl --convert-to-pv2 -o killed/converted");
    std::string converted;
    EXPECT_EQ(readBack("killed/converted.pv2", "killed/converted_again", converted, errors), 255) << errors;

    const char* title = "Package C-State Summary: Residency (Percentage and Time)";
    const CsvTable full = findTable(live, title);
    ASSERT_FALSE(full.header.empty()) << live;
    for (const std::string* text : {&report, &converted}) {
        SCOPED_TRACE(text == &report ? "the killed result" : "the killed result converted");
        const uint64_t begin = reportStamp(*text, "Collection begin timestamp: ");
        const uint64_t end = reportStamp(*text, "Collection end timestamp: ");
        ASSERT_LT(begin, end) << *text;
        ASSERT_LE(last, end) << *text;
        const double runMs = static_cast<double>(end - std::max(begin, first)) / 1e4;
        const CsvTable killed = findTable(*text, title);
        ASSERT_FALSE(killed.header.empty()) << *text;
        for (std::size_t column = 1; column < killed.header.size(); ++column) {
            const std::string& name = killed.header[column];
            if (name.find("(msec)") == std::string::npos) {
                continue;
            }
            double sum = 0;
            for (const std::string& row : killed.order) {
                sum += killed.value(row, name);
            }
            EXPECT_NEAR(sum, runMs, 0.1) << name << "\n" << *text;
            const double unknown = killed.rows.count("Unknown") != 0 ? killed.value("Unknown", name) : 0.0;
            EXPECT_NEAR(unknown, static_cast<double>(end - last) / 1e4, 0.05) << name << "\n" << *text;
            const double measured = runMs - unknown;
            // Within a poll (100 ms) of the measured time, each state's share is the live run's.
            const double pollShare = 100.0 * 100.0 / measured;
            for (const std::string& row : full.order) {
                if (row == "Unknown") {
                    continue;
                }
                const std::string percent = name.substr(0, name.find(" Residency")) + " Residency (%)";
                EXPECT_NEAR(100.0 * killed.value(row, name) / measured, full.value(row, percent), pollShare)
                    << row << "\n" << *text;
            }
        }
    }
}

// The driver-message records of a ".pv2" result: where each begins in the file, its stamp, ids
// and payload length (the header word, two metadata sections, then the collector sections).
struct StoredRecord {
    std::size_t at;
    uint64_t tsc;
    uint8_t ids[3];
    uint16_t length;
};

std::vector<StoredRecord> storedRecords(const std::vector<char>& bytes) {
    constexpr std::size_t kDescriptor = 47;
    constexpr std::size_t kHeader = 15;
    std::vector<StoredRecord> records;
    std::size_t at = 8;
    for (int section = 0; at + kDescriptor <= bytes.size(); ++section) {
        uint64_t size = 0;
        std::memcpy(&size, bytes.data() + at, sizeof(size));
        at += kDescriptor;
        const std::size_t end = static_cast<std::size_t>(std::min<uint64_t>(bytes.size(), at + size));
        while (section >= 2 && at + kHeader <= end) {
            StoredRecord record{at, 0, {}, 0};
            std::memcpy(&record.tsc, bytes.data() + at, 8);
            std::memcpy(record.ids, bytes.data() + at + 10, 3);
            std::memcpy(&record.length, bytes.data() + at + 13, 2);
            records.push_back(record);
            at += kHeader + record.length;
        }
        at = end;
    }
    return records;
}

// The ids of the messages of a feature in a ".pv2", from pv2-dump's listing of its metadata.
std::vector<std::array<uint8_t, 3>> messageIdsOf(const std::string& result, const std::string& feature) {
    const ProgramRun dump = runProgram("'" + binDir() + "/pv2-dump' '" + result + "' 2>/dev/null");
    const std::vector<std::string> lines = textLines(dump.output);
    std::vector<std::array<uint8_t, 3>> ids;
    for (std::size_t i = 0; i + 3 < lines.size(); ++i) {
        if (lines[i].rfind("message metadata: Msg Metadata Plugin ID: ", 0) == 0 &&
            lines[i + 3] == "Msg Metadata Switch name: " + feature) {
            const auto idAfterColon = [](const std::string& line) {
                return static_cast<uint8_t>(std::atoi(line.c_str() + line.rfind(':') + 1));
            };
            ids.push_back({idAfterColon(lines[i]), idAfterColon(lines[i + 1]), idAfterColon(lines[i + 2])});
        }
    }
    return ids;
}

// One record of a converted result damaged: its length made 0xFFFF (the 64 KB after it lie
// inside the file), 0 or one short, or its stamp moved later or earlier out of order with its
// neighbours. The reader loses that record alone and says so with the file and the offset, the
// status is 255, and every table of the undamaged result is there with its values: the record
// is a package power sample, whose interval merges with the next one's.
struct DamagedRecordRow {
    const char* name;
    int length;     // the payload length written, -1 for the record's own less one, -2 to keep it
    int64_t moved;  // ticks added to the stamp
};

class DamagedRecordTable : public TracedKill, public ::testing::WithParamInterface<DamagedRecordRow> {};

TEST_P(DamagedRecordTable, TheDamagedRecordIsTheOneLost) {
    const DamagedRecordRow row = GetParam();
    ASSERT_EQ(pavrit("-f core-cstates -f acpi-sstate -f pkg-pwr -f os-cpu-cstate -t 2 -o whole/run"), 0)
        << file("run.err");
    ASSERT_EQ(pavrit("-i whole/run.etl --convert-to-pv2 -o whole/converted"), 0) << file("run.err");
    std::string whole;
    std::string errors;
    ASSERT_EQ(readBack("whole/converted.pv2", "whole/again", whole, errors), 0) << errors;

    std::vector<char> bytes = fileBytes(m_dir + "/whole/converted.pv2");
    const auto power = messageIdsOf(m_dir + "/whole/converted.pv2", "pkg-pwr");
    ASSERT_EQ(power.size(), 1u);
    std::vector<StoredRecord> samples;
    for (const StoredRecord& record : storedRecords(bytes)) {
        if (std::equal(record.ids, record.ids + 3, power.front().begin())) {
            samples.push_back(record);
        }
    }
    ASSERT_GE(samples.size(), 10u);
    const StoredRecord damaged = samples[samples.size() / 2];
    ASSERT_LT(damaged.at + 15 + 0xFFFF, bytes.size()) << "the length 0xFFFF lands past the file";
    if (row.length != -2) {
        const uint16_t length = row.length == -1 ? static_cast<uint16_t>(damaged.length - 1)
                                                 : static_cast<uint16_t>(row.length);
        std::memcpy(bytes.data() + damaged.at + 13, &length, sizeof(length));
    }
    const uint64_t stamp = damaged.tsc + static_cast<uint64_t>(row.moved);
    std::memcpy(bytes.data() + damaged.at, &stamp, sizeof(stamp));
    std::filesystem::create_directories(m_dir + "/d");
    std::ofstream(m_dir + "/d/converted.pv2", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    std::string report;
    EXPECT_EQ(readBack("d/converted.pv2", "d/again", report, errors), 255) << errors;
    const std::string said =
        row.moved != 0 ? "d/converted.pv2: 1 record stamped out of order with the records around it"
                       : std::to_string(15 + damaged.length) + " bytes of d/converted.pv2 could not be read at offset " +
                             std::to_string(damaged.at) + " (";
    EXPECT_NE(errors.find("WARNING: the result d/converted.pv2 is incomplete: " + said), std::string::npos) << errors;
    EXPECT_EQ(errors.find("gave no report"), std::string::npos) << errors;
    const ReportTimes wholeTimes = timesOf(whole);
    ASSERT_GE(wholeTimes.titles.size(), 5u) << whole;
    for (const std::string& title : wholeTimes.titles) {
        if (title.find(" #") != std::string::npos) {
            continue;  // a second table of a title: its first one is compared
        }
        const CsvTable read = findTable(report, title);
        EXPECT_FALSE(read.header.empty()) << "the table \"" << title << "\" is missing\n" << report;
        EXPECT_EQ(read.list, findTable(whole, title).list) << title << "\n" << report;
    }
}

std::string damagedRowName(const ::testing::TestParamInfo<DamagedRecordRow>& info) {
    std::string name;
    for (const char* c = info.param.name; *c != '\0'; ++c) {
        name += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
    }
    return name;
}

// A row of each kind with every test; the others labelled endings.
INSTANTIATE_TEST_SUITE_P(Quick, DamagedRecordTable,
                         ::testing::Values(DamagedRecordRow{"length 0xFFFF", 0xFFFF, 0},
                                           DamagedRecordRow{"stamped 0.6 s later", -2, 6'000'000}),
                         damagedRowName);
INSTANTIATE_TEST_SUITE_P(Endings, DamagedRecordTable,
                         ::testing::Values(DamagedRecordRow{"length 0", 0, 0},
                                           DamagedRecordRow{"length one short", -1, 0},
                                           DamagedRecordRow{"stamped 0.5 s earlier", -2, -5'000'000}),
                         damagedRowName);

}  // namespace
}  // namespace pwr::test
