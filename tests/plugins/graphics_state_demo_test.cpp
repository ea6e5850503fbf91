// Whole-program runs of the integrated graphics C-state feature on the demo machine: the
// residencies of the summary CSV against the rates of the machine model's GPU counters
// (sim/machines/demo.json), 1.28 us steps on a 10 MHz timestamp clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace {

using pwr::test::binDir;
using pwr::test::fileText;
using pwr::test::sourceDir;

// One summary table of a CSV report: its column titles and its rows by first cell.
struct CsvTable {
    std::vector<std::string> header;
    // Keyed by the first cell, so a repeated first cell keeps only its last row here, while order
    // and list keep both.
    std::map<std::string, std::vector<std::string>> rows;
    std::vector<std::string> order;
    std::vector<std::vector<std::string>> list;  // every row in order
    // Collected backwards from the title, so the front entry is the line nearest to it.
    std::vector<std::string> notes;              // the lines between the container header and the title

    // The cell of the row under the column whose title begins with the text.
    std::string cell(const std::string& row, const std::string& column) const {
        // Returns the leftmost column whose title starts with the text, so the unit has to be part
        // of it: "iGPU/Render Residency" alone would match whichever of the (%) and (msec) columns
        // comes first. A row shorter than the header counts as having no such column.
        const auto found = rows.find(row);
        if (found == rows.end()) {
            return "<no row " + row + ">";
        }
        for (std::size_t i = 0; i < header.size() && i < found->second.size(); ++i) {
            if (header[i].rfind(column, 0) == 0) {
                return found->second[i];
            }
        }
        return "<no column " + column + ">";
    }
    double value(const std::string& row, const std::string& column) const {
        // The "<no row ...>" and "<no column ...>" texts do not begin with a number, so atof turns
        // them into 0.0. A check against a non-zero share then fails.
        return std::atof(cell(row, column).c_str());
    }
};

// Strips spaces only; tabs and carriage returns stay. Text made up of spaces gives an empty
// string.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    const auto last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream stream(line);
    // An empty cell in the middle is kept but one after a final comma is not: "a,,b" gives three
    // cells, "a,b," gives two.
    for (std::string cell; std::getline(stream, cell, ',');) {
        out.push_back(trim(cell));
    }
    return out;
}

// The table with exactly this title; empty when the report has none.
CsvTable findTable(const std::string& report, const std::string& title) {
    CsvTable table;
    std::stringstream stream(report);
    std::vector<std::string> before;
    for (std::string line; std::getline(stream, line);) {
        // The whole line must equal the title, including double spaces. Lines that do not match
        // are remembered because the notes stand above the title.
        if (line != title) {
            before.push_back(line);
            continue;
        }
        // Walks back from the title to the nearest line starting with "====", the underline of the
        // container header, or to the start of the report, and skips blank lines.
        for (auto it = before.rbegin(); it != before.rend() && it->rfind("====", 0) != 0; ++it) {
            if (!it->empty()) {
                table.notes.push_back(*it);
            }
        }
        std::getline(stream, line);
        table.header = cells(line);
        std::getline(stream, line);  // the rule
        // A blank line or the end of the report closes the table. The line is never empty inside
        // the loop, so cells returns at least one entry and front() is valid.
        while (std::getline(stream, line) && !line.empty()) {
            std::vector<std::string> row = cells(line);
            table.order.push_back(row.front());
            table.rows[row.front()] = row;
            table.list.push_back(row);
        }
        break;
    }
    return table;
}

class GraphicsStateDemoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = pwr::test::makeTempDir("graphics-state-demo");
        m_machine = sourceDir() + "/sim/machines/demo.json";
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Runs inside the temporary directory, so relative output paths such as out/gfx land there and
    // TearDown removes them. Each run overwrites run.out and run.err, so they describe the latest
    // run only. An empty machine argument selects the demo model.
    int pavrit(const std::string& arguments, const std::string& machine = "") {
        const std::string command = "cd '" + m_dir + "' && PAVRIT_STATE_DIR='" + m_dir +
                                    "/state' PAVRIT_MACHINE='" + (machine.empty() ? m_machine : machine) +
                                    "' '" + binDir() + "/pavrit' " + arguments + " > run.out 2> run.err";
        return pwr::test::runProgram(command).exitCode;
    }
    std::string file(const std::string& name) const { return fileText(m_dir + "/" + name); }

    std::string m_dir;
    std::string m_machine;
};

// The two spaces before "Summary" belong to the title; findTable compares whole lines.
const char* kCStateTitle = "Integrated Graphics C-State  Summary: Residency (Percentage and Time)";
const char* kSliceTitle = "Integrated Graphics Slice Concurrency  Summary: Residency (Percentage and Time)";

TEST_F(GraphicsStateDemoTest, RenderAndMediaResidenciesAndSlicesFollowTheCounterRates) {
    ASSERT_EQ(pavrit("-f gfx-hw -t 2 -o out/gfx -r sum"), 0) << file("run.err");
    const std::string report = file("out/gfx.csv");
    const CsvTable cstates = findTable(report, kCStateTitle);
    // Checks both the set of rows and their order, and stops here with the full report if the
    // table is absent.
    ASSERT_EQ(cstates.order, (std::vector<std::string>{"C0", "RC6"})) << report;
    EXPECT_NEAR(cstates.value("C0", "iGPU/Render Residency (%)"), 30.0, 0.1);
    EXPECT_NEAR(cstates.value("RC6", "iGPU/Render Residency (%)"), 70.0, 0.1);
    EXPECT_NEAR(cstates.value("C0", "iGPU/Media Residency (%)"), 10.0, 0.1);
    EXPECT_NEAR(cstates.value("RC6", "iGPU/Media Residency (%)"), 90.0, 0.1);
    // Guards the time columns as well as the percentages: 70 % of a two-second run is about 1400
    // ms.
    EXPECT_GT(cstates.value("RC6", "iGPU/Render Residency (msec)"), 1000.0);

    // The slice word 0x3 is entry 2 of "0,1,3,7"; every block gets the media block's C0.
    const CsvTable slices = findTable(report, kSliceTitle);
    ASSERT_FALSE(slices.notes.empty());
    EXPECT_EQ(slices.notes.front().rfind("Note: 0 slice active time includes both time", 0), 0u);
    // Render has 30 % in C0 but is still expected at 10 % for two slices, because the media share
    // applies to both blocks.
    for (const char* block : {"iGPU/Render", "iGPU/Media"}) {
        EXPECT_NEAR(slices.value("2", std::string(block) + " Residency (%)"), 10.0, 0.1) << block;
        EXPECT_NEAR(slices.value("0", std::string(block) + " Residency (%)"), 90.0, 0.1) << block;
    }

    // Package counters in TSC ticks: any core 30 %, the GPU 30 %, both 20 %.
    const CsvTable concurrency =
        findTable(report, "CPU-iGPU Concurrency Summary: Residency (Percentage and Time)");
    // Derived by taking the overlap out of each share: CPU only is 30 - 20 = 10, iGPU only is 30 -
    // 20 = 10, and neither is 100 - 20 - 10 - 10 = 60.
    const std::map<std::string, double> shares = {
        {"Both", 20.0}, {"CPU Only", 10.0}, {"iGPU Only", 10.0}, {"Neither", 60.0}};
    for (const auto& [row, percent] : shares) {
        EXPECT_NEAR(concurrency.value(row, "CPU/Package_0 Residency (%)"), percent, 0.1) << row;
    }
}

TEST_F(GraphicsStateDemoTest, WithoutAGraphicsDeviceTheFeatureIsNotOffered) {
    nlohmann::json model = nlohmann::json::parse(fileText(m_machine));
    // Iterates by reference so that the edit lands in the model that is dumped below, not in a
    // copy.
    for (auto& device : model["pciDevices"]) {
        if (device["bus"] == 0 && device["device"] == 2 && device["function"] == 0) {
            // The device entry stays in the list; only its configuration bytes are replaced, which
            // is enough for the program to report no graphics device.
            device["configSpace"] = "00 00 00 00";
        }
    }
    const std::string machine = m_dir + "/no-gt.json";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // program opens it.
    std::ofstream(machine) << model.dump();
    pavrit("-f gfx-hw -t 1 -o out/none -r sum", machine);
    // Joins both outputs, so the message may appear on either one.
    const std::string printed = file("run.out") + file("run.err");
    EXPECT_NE(
        printed.find("An integrated graphics device is not detected. Integrated graphics related metrics "
                     "are disabled."),
        std::string::npos)
        << printed;
    EXPECT_EQ(file("out/none.csv").find("Integrated Graphics"), std::string::npos);
    EXPECT_EQ(file("out/none.csv").find("CPU-iGPU Concurrency"), std::string::npos);
}

}  // namespace
