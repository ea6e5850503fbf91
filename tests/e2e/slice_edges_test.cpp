// Slices of a result held to the full run: a slice (-i R --result-slice-range) is the run seen
// through a window. Each row collects features on a shipped model (or one derived from demo with
// a patch), reads the result whole and through a window, and holds the slice to what the window
// may show: the program succeeds and every feature asked for reports; no point of the over-time
// trace lies after the window's end and none lasts longer than the window; no residency column
// sums past 100 % (past the full run's own sum where its entity counts several devices); a
// filtered throttling table counts what its sampled table counts as "Reason"; and the row's own
// tables give the full run's shares (the shipped models repeat each second, so whole cycles and
// intervals that hold the whole window keep them).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace pwr::test {
namespace {

const char* const kThrottles =
    "-f hw-cpu-cstate -f hw-cpu-pstate -f pkg-pwr -f ia-throt-rsn -f igfx-throt-rsn -f ring-throt-rsn";

struct Row {
    const char* name;
    const char* model;      // under sim/machines, without ".json"
    nlohmann::json patch;   // applied to the model when not null
    std::string arguments;  // of the collection
    int64_t fromMs;
    int64_t toMs;
    // Tables whose percentage cells the slice holds to the full run's, within `tolerance`.
    std::vector<std::string> sameShares;
    double tolerance;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// The model register whose values the patch replaces by a sequence replayed per read: a
// pattern that changes from poll to poll, so that a value seen at one sample may be missing
// from the next.
nlohmann::json replacedBySequence(const std::string& path, const std::string& scope,
                                  const std::vector<uint64_t>& values) {
    nlohmann::json generator = {{"sequence", values}};
    if (!scope.empty()) {
        generator["scope"] = scope;
    }
    return nlohmann::json::array({{{"op", "replace"}, {"path", path}, {"value", generator}}});
}

// APERF climbing by one of two steps per read: the frequency of every thread varies.
nlohmann::json varyingFrequency() {
    std::vector<uint64_t> values;
    uint64_t aperf = 0;
    for (int read = 0; read < 400; ++read) {
        aperf += read % 3 != 0 ? 70000000 : 160000000;
        values.push_back(aperf);
    }
    return replacedBySequence("/msrs/0xe8", "thread", values);
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"demo_throttles", "demo", nullptr, std::string(kThrottles) + " -t 3", 500, 1500, {}, 0},
        {"hybrid_throttles", "hybrid", nullptr, std::string(kThrottles) + " -t 3", 530, 1470, {}, 0},
        {"demo_whole_cycles", "demo", nullptr, std::string(kThrottles) + " -t 4", 1000, 3000,
         {"Package C-State Summary: Residency (Percentage and Time)",
          "Core C-State Summary: Residency (Percentage and Time)"},
         0.5},
        {"demo_varying_frequency", "demo", varyingFrequency(), "-f hw-cpu-pstate -t 3", 530, 1470, {}, 0},
        {"demo_varying_slices", "demo",
         replacedBySequence("/mmio/0xfedc5914", "", {1, 3, 1, 7, 3, 0, 7, 1, 1, 3, 7}), "-f hw-igfx-cstate -t 3",
         530, 1470, {}, 0},
        {"demo_begin_and_end_reading", "demo", nullptr, "-f pch-slps0 -f pch-ip-active -t 4", 500, 3000,
         {"PCH SLP-S0 State Summary: Residency (Percentage and Time)",
          "PCH Active State Summary: Residency (Percentage and Time)"},
         0.05},
        {"demo_within_one_poll", "demo", nullptr, "-f pkg-pwr -f hw-cpu-cstate -t 5 -n 1000", 1200, 1700,
         {"Package C-State Summary: Residency (Percentage and Time)"}, 0.05},
    };
    return table;
}

class SliceWindowRunTest : public DemoMachineTest, public ::testing::WithParamInterface<Row> {
  protected:
    // The row's model file: a shipped one, or one derived from it by the row's patch.
    std::string modelOf(const Row& row) {
        const std::string shipped = sourceDir() + "/sim/machines/" + row.model + ".json";
        if (row.patch.is_null()) {
            return shipped;
        }
        const std::string path = m_dir + "/derived.json";
        std::ofstream(path) << nlohmann::json{{"base", shipped}, {"patch", row.patch}}.dump();
        return path;
    }

    static double headerNumber(const std::string& report, const std::string& key) {
        const std::size_t at = report.find(key + ":");
        return at == std::string::npos ? 0 : std::atof(report.c_str() + at + key.size() + 1);
    }

    // The lines that say a feature gave no report.
    static std::vector<std::string> missingLines(const std::string& console) {
        std::vector<std::string> lines;
        std::istringstream stream(console);
        for (std::string line; std::getline(stream, line);) {
            if (line.find("gave no report") != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // The titles of the report's residency tables of percentages.
    static std::vector<std::string> residencyTitles(const std::string& report) {
        std::vector<std::string> titles;
        std::istringstream stream(report);
        for (std::string line; std::getline(stream, line);) {
            if (line.find("Summary: Residency (Percentage") != std::string::npos) {
                titles.push_back(line);
            }
        }
        return titles;
    }

    // Each "(%)" column's sum, by column title.
    static std::map<std::string, double> percentSums(const CsvTable& table) {
        std::map<std::string, double> sums;
        for (std::size_t column = 0; column < table.header.size(); ++column) {
            if (table.header[column].find("(%)") == std::string::npos) {
                continue;
            }
            double sum = 0;
            for (const std::vector<std::string>& row : table.list) {
                sum += column < row.size() ? std::atof(row[column].c_str()) : 0.0;
            }
            sums[table.header[column]] = sum;
        }
        return sums;
    }

    // Every point of the over-time trace within the window: its time at most the window's end,
    // its duration at most the window. How many points it holds.
    static int expectTraceInWindow(const std::string& trace, double windowMs, const std::string& where) {
        std::istringstream stream(trace);
        bool inTable = false;
        int points = 0;
        for (std::string line; std::getline(stream, line);) {
            if (line.rfind("Sample #", 0) == 0) {
                inTable = line.find("Continuous Time (usec)") != std::string::npos &&
                          line.find("Duration (ms)") != std::string::npos;
                continue;
            }
            const std::vector<std::string> row = cells(line);
            if (!inTable || row.size() < 3) {
                inTable = inTable && !line.empty();
                continue;
            }
            ++points;
            EXPECT_LE(std::atof(row[1].c_str()), windowMs * 1000 + 0.01) << where << ": " << line;
            EXPECT_LE(std::atof(row[2].c_str()), windowMs + 0.01) << where << ": " << line;
        }
        return points;
    }
};

TEST_P(SliceWindowRunTest, TheSliceShowsTheFullRunThroughItsWindow) {
    const Row& row = GetParam();
    const std::string model = modelOf(row);
    ASSERT_EQ(pavrit(row.arguments + " -o full", model), 0) << file("run.err");
    const std::string full = file("full.csv");
    const double begin = headerNumber(full, "Collection begin timestamp");
    const double ticksPerMs = 1000 * headerNumber(full, "QPC Clock Frequency (MHz)");
    ASSERT_GT(begin, 0) << full;
    ASSERT_GT(ticksPerMs, 0) << full;
    const std::string range = std::to_string(static_cast<uint64_t>(begin) + row.fromMs * static_cast<uint64_t>(ticksPerMs)) +
                              "," +
                              std::to_string(static_cast<uint64_t>(begin) + row.toMs * static_cast<uint64_t>(ticksPerMs));
    const int status = pavrit("-i full --result-slice-range " + range + " -r int -o slice", model);
    const std::string console = file("run.err");
    EXPECT_EQ(status, 0) << console;
    EXPECT_EQ(missingLines(console), std::vector<std::string>()) << console;
    const std::string where = std::string(row.name) + ", slice " + std::to_string(row.fromMs) + " to " +
                              std::to_string(row.toMs) + " ms";
    const std::string slice = file("slice.csv");
    const double windowMs = static_cast<double>(row.toMs - row.fromMs);
    EXPECT_GT(expectTraceInWindow(file("slice_trace.csv"), windowMs, where), 0) << where;

    // No share above what a share can be.
    for (const std::string& title : residencyTitles(slice)) {
        const std::map<std::string, double> fullSums = percentSums(findTable(full, title));
        for (const auto& [column, sum] : percentSums(findTable(slice, title))) {
            const auto known = fullSums.find(column);
            const double most = std::max(100.05, known != fullSums.end() ? known->second + 0.05 : 100.05);
            EXPECT_LE(sum, most) << where << ": " << title << ", " << column;
        }
    }
    // A filtered throttling table counts what its sampled table counts as the reason.
    for (const char* domain : {"CPU", "Integrated GPU", "Ring"}) {
        const CsvTable filtered =
            findTable(slice, std::string("Filtered ") + domain + " Throttling Reasons Summary - Sampled: Counts");
        const CsvTable sampled = findTable(slice, std::string(domain) + " Throttling Reasons Summary - Sampled: Counts");
        for (std::size_t column = 1; column < filtered.header.size(); ++column) {
            const std::string& reason = filtered.header[column];
            EXPECT_EQ(filtered.cell("Reason", reason), sampled.cell("Reason", reason)) << where << ": " << domain << " " << reason;
        }
    }
    // The row's tables keep the full run's shares.
    for (const std::string& title : row.sameShares) {
        const CsvTable ours = findTable(slice, title);
        const CsvTable theirs = findTable(full, title);
        ASSERT_FALSE(ours.list.empty()) << where << ": no " << title << "\n" << slice;
        ASSERT_EQ(ours.order, theirs.order) << where << ": " << title;
        for (const std::string& state : theirs.order) {
            for (const std::string& column : theirs.header) {
                if (column.find("(%)") != std::string::npos) {
                    EXPECT_NEAR(ours.value(state, column), theirs.value(state, column), row.tolerance)
                        << where << ": " << title << ", " << state << ", " << column;
                }
            }
        }
        // Their time is the window's.
        for (const auto& [column, sum] : percentSums(ours)) {
            std::string msec = column;
            msec.replace(msec.find("(%)"), 3, "(msec)");
            double total = 0;
            for (const std::string& state : ours.order) {
                total += ours.value(state, msec);
            }
            if (sum > 99.9 && sum < 100.1) {
                EXPECT_NEAR(total, windowMs, windowMs / 1000) << where << ": " << title << ", " << msec;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SliceWindowRunTest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pwr::test
