// Features whose sources are read at the polls only (a configuration that reads them so: the
// shipped one reads them at the collection's begin and end too), without a sleep: the first
// reading, a poll after the collection's begin, is only a baseline, and a source not read at the
// end measured nothing after its last reading. Each table tells that time as not measured, on the
// line after it with its cause ("before its first reading", "after its last reading"), and what
// it measured plus what it tells is the run: the counts of a table of totals are the model's
// rates over the measured time, a residency's Unknown is the time the line gives and its states
// keep the model's shares of the rest. Live, again from the stored result, and in slices of it
// that stop between two polls: from the collection's begin, and from a millisecond after it (the
// time up to the first reading is told alike).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "os/trace_event.h"
#include "os/trace_file.h"
#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace pwr::test {
namespace {

enum class Kind { totals, residency };

struct FirstReadingRow {
    std::string name;
    std::string feature;
    Kind kind;
    std::string table;
    // By entity: its count per second (totals), or its state's share of the measured time in %
    // (residency; empty: the states and Unknown add up to the run).
    std::map<std::string, double> model;
    enum class Path { live, again, slice, sliceLater } path;
};

void PrintTo(const FirstReadingRow& row, std::ostream* out) {
    *out << row.name;
}

// The time an entity was not measured before its source's first reading and after its last,
// in ms, as the line after its table gives it; -1 when the line does not name the entity.
double outsideReadingsMs(const std::string& report, const std::string& entity, Kind kind) {
    const std::string times = R"(before its first reading ([0-9.]+) ms(?:, after its last reading ([0-9.]+) ms)?)";
    const std::regex line(kind == Kind::totals
                              ? "\nTime not measured:[^\n]* " + entity + R"( [0-9.]+ ms \([0-9.]+ % of [0-9.]+ ms\): )" +
                                    times
                              : "\nTime not measured outside its readings \\(Unknown in the table\\):[^\n]* " + entity +
                                    " " + times);
    std::smatch found;
    if (!std::regex_search(report, found, line)) {
        return -1;
    }
    return std::atof(found[1].str().c_str()) + (found[2].matched ? std::atof(found[2].str().c_str()) : 0.0);
}

class FirstReadings : public DemoMachineTest, public ::testing::WithParamInterface<FirstReadingRow> {};

TEST_P(FirstReadings, TheTimeOutsideTheReadingsIsToldAndTheRestMeasured) {
    const FirstReadingRow& row = GetParam();
    // The three features' messages read at the polls alone.
    const std::string config = configReadingAtPollsOnly(m_dir + "/polls-only.txt", pollOnlyDemoMessages());
    ASSERT_EQ(pavrit("-c '" + config + "' -f " + row.feature + " -n 1000 -t 3 -o r"), 0) << file("run.err");
    std::string report = fileText(m_dir + "/r.csv");
    if (row.path == FirstReadingRow::Path::again) {
        ASSERT_EQ(pavrit("-i r -o again"), 0);
        report = fileText(m_dir + "/again.csv");
    } else if (row.path == FirstReadingRow::Path::slice || row.path == FirstReadingRow::Path::sliceLater) {
        // From the begin (or a millisecond after it) to 2.5 s: between the second poll and the third.
        const std::string begin = "Collection begin timestamp: ";
        const std::size_t at = report.find(begin);
        ASSERT_NE(at, std::string::npos) << report;
        const uint64_t from = std::strtoull(report.c_str() + at + begin.size(), nullptr, 10);
        const uint64_t start = row.path == FirstReadingRow::Path::sliceLater ? from + kMachineTicksPerSecond / 1000 : from;
        ASSERT_EQ(pavrit("-i r --result-slice-range " + std::to_string(start) + "," +
                         std::to_string(from + 25 * kMachineTicksPerSecond / 10) + " -o slice"),
                  0);
        report = fileText(m_dir + "/slice.csv");
    }
    const std::string key = "Collection duration (sec):";
    const std::size_t at = report.find(key);
    ASSERT_NE(at, std::string::npos) << report;
    const double runMs = std::atof(report.c_str() + at + key.size()) * 1000;
    const CsvTable table = findTable(report, row.table);
    ASSERT_FALSE(table.header.empty()) << row.table << "\n" << report;
    for (const auto& [entity, model] : row.model.empty() ? std::map<std::string, double>{{"core0", 0.0}} : row.model) {
        SCOPED_TRACE(entity);
        const double told = outsideReadingsMs(report, entity, row.kind);
        ASSERT_GE(told, 0) << "no line tells the time before the first reading\n" << report;
        // The first reading is the first poll, a second after the begin.
        EXPECT_GT(told, 500) << report;
        EXPECT_LT(told, 2000) << report;
        const double measuredMs = runMs - told;
        if (row.kind == Kind::totals) {
            // The counts are the model's over the measured time, within a count at each end.
            ASSERT_NE(table.rows.count(entity), 0u) << report;
            const std::vector<std::string>& cells = table.rows.at(entity);
            EXPECT_NEAR(std::atof(cells.back().c_str()), model * measuredMs / 1000, 1.5) << report;
            continue;
        }
        const auto column = [&](const std::string& unit) {
            for (std::size_t c = 1; c < table.header.size(); ++c) {
                if (table.header[c].rfind(entity + " ", 0) == 0 && table.header[c].find(unit) != std::string::npos) {
                    return c;
                }
            }
            return std::size_t{0};
        };
        const std::size_t ms = column("(msec)");
        const std::size_t percent = column("(%)");
        ASSERT_NE(ms, 0u) << report;
        ASSERT_NE(table.rows.count("Unknown"), 0u) << report;
        EXPECT_NEAR(std::atof(table.rows.at("Unknown")[ms].c_str()), told, 0.02) << report;
        if (row.model.empty()) {
            // The states and Unknown add up to the run.
            double sum = 0;
            for (const auto& cells : table.list) {
                sum += std::atof(cells[ms].c_str());
            }
            EXPECT_NEAR(sum, runMs, 2) << report;
        } else {
            EXPECT_NEAR(std::atof(table.rows.at("D3")[percent].c_str()), model * measuredMs / runMs, 0.5) << report;
        }
    }
}

std::vector<FirstReadingRow> firstReadingRows() {
    const std::map<std::string, double> counts = {{"XHCI", 5}, {"AUDIO", 2}};
    const std::map<std::string, double> shares = {{"XHCI", 50}, {"AUDIO", 25}};
    std::vector<FirstReadingRow> rows;
    using Path = FirstReadingRow::Path;
    for (const Path again : {Path::live, Path::again, Path::slice, Path::sliceLater}) {
        const std::string path = again == Path::live    ? "_live"
                                 : again == Path::again ? "_again"
                                 : again == Path::slice ? "_slice"
                                                        : "_slice_later";
        rows.push_back({"d3_entries" + path, "pmc-ip-d3-occ", Kind::totals, "PMC D3 State Entry Summary: Total", counts,
                        again});
        rows.push_back({"d3_residency" + path, "pmc-ip-d3-res", Kind::residency,
                        "PMC D3 State Summary: Residency (Percentage and Time)", shares, again});
        rows.push_back({"core_cstates" + path, "core-cstates", Kind::residency,
                        "Core C-State Residency Summary: Residency (Percentage and Time)", {}, again});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, FirstReadings, ::testing::ValuesIn(firstReadingRows()),
                         [](const ::testing::TestParamInfo<FirstReadingRow>& info) { return info.param.name; });

// A source read with the collection's begin readings as well as at the polls: its first reading
// is taken at the begin, so its first poll's interval runs from there and nothing before it is
// lost. The table has no Unknown row and no line of time outside the readings, and its states
// add up to the run, live and again from the stored result (a first poll taken as a baseline
// would leave the whole first second out).
class BeginReadings : public DemoMachineTest {};

TEST_F(BeginReadings, ASourceReadAtTheBeginLosesNothingBeforeItsFirstPoll) {
    ASSERT_EQ(pavrit("-f hw-cpu-cstate -n 1000 -t 3 -o r"), 0);
    ASSERT_EQ(pavrit("-i r -o again"), 0);
    for (const char* name : {"r", "again"}) {
        SCOPED_TRACE(name);
        const std::string report = fileText(m_dir + "/" + name + ".csv");
        const std::string key = "Collection duration (sec):";
        const std::size_t at = report.find(key);
        ASSERT_NE(at, std::string::npos) << report;
        const double runMs = std::atof(report.c_str() + at + key.size()) * 1000;
        EXPECT_EQ(report.find("Time not measured outside its readings"), std::string::npos) << report;
        const CsvTable table = findTable(report, "Package C-State Summary: Residency (Percentage and Time)");
        ASSERT_EQ(table.header.size(), 3u) << report;
        EXPECT_EQ(table.rows.count("Unknown"), 0u) << report;
        double sum = 0;
        for (const auto& cells : table.list) {
            sum += std::atof(cells[2].c_str());
        }
        // The begin readings come a few ms after the collection's begin timestamp.
        EXPECT_NEAR(sum, runMs, runMs * 0.005) << report;
    }
}

// Rewrites a stored hardware log with the samples of one message (plug-in, metric and message
// id) left out of the collection's begin batches (events 7001): its begin reading is missing.
void leaveOutBeginReading(const std::string& path, uint8_t plugin, uint8_t metric, uint8_t message) {
    os::TraceFileReader reader;
    ASSERT_EQ(reader.open(path), 0u) << reader.detail();
    struct Kept {
        os::EventRecord image;
        std::string data;
    };
    std::vector<Kept> records;
    os::EventRecord record;
    while (reader.next(record)) {
        std::string data(static_cast<const char*>(record.userData), record.userDataLength);
        if (record.eventHeader.eventDescriptor.id == 7001 && data.size() >= 16) {
            // A batch: 16 bytes of head (its sample bytes at 12), then samples of an 8-byte head
            // (plug-in at 0, metric at 2, message at 4, words at 6) and their words.
            std::string kept = data.substr(0, 16);
            for (std::size_t at = 16; at + 8 <= data.size();) {
                uint16_t words = 0;
                std::memcpy(&words, data.data() + at + 6, 2);
                const std::size_t bytes = 8 + 4 * std::size_t{words};
                const auto* head = reinterpret_cast<const uint8_t*>(data.data() + at);
                if (!(head[0] == plugin && head[2] == metric && head[4] == message)) {
                    kept += data.substr(at, bytes);
                }
                at += bytes;
            }
            const uint32_t sampleBytes = static_cast<uint32_t>(kept.size() - 16);
            std::memcpy(kept.data() + 12, &sampleBytes, 4);
            data = kept;
        }
        records.push_back({record, data});
    }
    ASSERT_EQ(reader.status(), 0u) << reader.detail();
    const os::TraceFileInfo info = reader.info();
    os::TraceFileWriter writer;
    ASSERT_EQ(writer.create(path + ".new", info), 0u);
    for (Kept& kept : records) {
        kept.image.userDataLength = static_cast<uint16_t>(kept.data.size());
        ASSERT_EQ(writer.appendRecord(kept.image, kept.data.data()), 0u);
    }
    ASSERT_EQ(writer.finish(info.eventsLost), 0u);
    std::filesystem::rename(path + ".new", path);
}

// A source read with the begin readings whose begin reading is missing from the stored log (its
// read failed or was left out): its first poll was only a baseline, and the time before it is
// told as for a source read at the polls only: Unknown in its table, said on the line after it,
// and the states and Unknown add up to the run.
TEST_F(BeginReadings, ASourceWhoseBeginReadingIsMissingIsToldAsOneReadAtThePollsOnly) {
    // The core C-state source and the thread P-state source, of one plug-in, are read together.
    ASSERT_EQ(pavrit("-f hw-cpu-cstate -f hw-cpu-pstate -n 1000 -t 3 -o r"), 0);
    leaveOutBeginReading(m_dir + "/r_hwSession.etl", 6, 0, 4);
    ASSERT_EQ(pavrit("-i r -o left"), 0);
    const std::string report = fileText(m_dir + "/left.csv");
    const std::string key = "Collection duration (sec):";
    const std::size_t at = report.find(key);
    ASSERT_NE(at, std::string::npos) << report;
    const double runMs = std::atof(report.c_str() + at + key.size()) * 1000;
    const double told = outsideReadingsMs(report, "Core_0", Kind::residency);
    ASSERT_GE(told, 0) << "no line tells the time before the first reading\n" << report;
    // The first reading is the first poll, a second after the begin.
    EXPECT_GT(told, 500) << report;
    EXPECT_LT(told, 2000) << report;
    const CsvTable cores = findTable(report, "Core C-State Summary: Residency (Percentage and Time)");
    ASSERT_NE(cores.rows.count("Unknown"), 0u) << report;
    for (std::size_t c = 1; c < cores.header.size(); ++c) {
        if (cores.header[c].find("(msec)") == std::string::npos) {
            continue;
        }
        SCOPED_TRACE(cores.header[c]);
        EXPECT_NEAR(std::atof(cores.rows.at("Unknown")[c].c_str()), told, 0.02) << report;
        double sum = 0;
        for (const auto& cells : cores.list) {
            sum += std::atof(cells[c].c_str());
        }
        EXPECT_NEAR(sum, runMs, runMs * 0.005) << report;
    }
}

}  // namespace
}  // namespace pwr::test
