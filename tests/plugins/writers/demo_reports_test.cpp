// The demo collection of `make demo` as a whole-program run: the argument list of
// scripts/demo-collection.args on the demo machine, and every report it writes.
//
// The summary CSV is compared with tests/fixtures/writers/golden/demo.csv after the volatile
// fields are masked (build, times, dates, durations, host name; the cells of the "(msec)" and
// "(%)" columns and of the sample-count table, and the times of the line of time not measured
// outside the readings: the time before the first poll is as long as the first poll comes late,
// and the residencies' shares of the run with it). To rewrite the expected file after a reviewed
// change:
//   PAVRIT_UPDATE_GOLDEN=1 build/tests/test_plugins --gtest_filter='DemoReportsGolden*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <regex>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace {

using pwr::test::binDir;
using pwr::test::fileText;
using pwr::test::sourceDir;

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// Cells split at ", " and trimmed.
std::vector<std::string> splitRow(const std::string& line) {
    std::vector<std::string> cells;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = line.find(", ", from);
        cells.push_back(trim(line.substr(from, at == std::string::npos ? std::string::npos : at - from)));
        if (at == std::string::npos) {
            return cells;
        }
        from = at + 2;
    }
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The header lines whose values change from run to run keep their label only.
const char* const kVolatileLabels[] = {"Build Ref:",
                                       "Post Processed Build Ref:",
                                       "Program Started:",
                                       "Data Collection Started:",
                                       "Collection duration (sec):",
                                       "Collection begin timestamp:",
                                       "Collection end timestamp:",
                                       "System Name:"};

// The report with its volatile fields masked, one normalised row per line.
std::string maskedReport(const std::string& report) {
    std::stringstream in(report);
    std::ostringstream out;
    std::vector<std::string> header;
    bool sampleTable = false;
    bool inTable = false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            inTable = false;
            out << "\n";
            continue;
        }
        bool masked = false;
        for (const char* label : kVolatileLabels) {
            if (startsWith(line, label)) {
                out << label << " *\n";
                masked = true;
                break;
            }
        }
        if (masked) {
            continue;
        }
        if (startsWith(line, "Time not measured")) {
            static const std::regex time("[0-9]+\\.[0-9]+ ms");
            out << std::regex_replace(line, time, "* ms") << "\n";
            continue;
        }
        if (line.find(" Version ") != std::string::npos && line.find('[') != std::string::npos) {
            // The build date of the program and the driver.
            out << line.substr(0, line.find('[')) << "[*]\n";
            continue;
        }
        if (line.find("Summary: ") != std::string::npos && line.find(',') == std::string::npos) {
            sampleTable = line.find("Total Samples Received") != std::string::npos;
            inTable = true;
            header.clear();
            out << line << "\n";
            continue;
        }
        std::vector<std::string> cells = splitRow(line);
        if (inTable && header.empty()) {
            header = cells;
        } else if (inTable && !startsWith(cells.front(), "---")) {
            for (std::size_t i = 1; i < cells.size(); ++i) {
                const bool varies = i < header.size() && (header[i].find("(msec)") != std::string::npos ||
                                                          header[i].find("(%)") != std::string::npos);
                if (sampleTable || varies) {
                    cells[i] = "*";
                }
            }
        }
        for (std::size_t i = 0; i < cells.size(); ++i) {
            out << (i == 0 ? "" : ", ") << cells[i];
        }
        out << "\n";
    }
    return out.str();
}

// The rows of the table with this title, by their cells.
std::vector<std::vector<std::string>> tableRows(const std::string& report, const std::string& title) {
    std::stringstream in(report);
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(in, line);) {
        if (line != title) {
            continue;
        }
        std::getline(in, line);  // the column titles
        std::getline(in, line);  // the rule
        while (std::getline(in, line) && !line.empty()) {
            rows.push_back(splitRow(line));
        }
        break;
    }
    return rows;
}

// The value after a header label, e.g. "Collection duration (sec): 2.00531".
double headerValue(const std::string& report, const std::string& label) {
    const std::size_t at = report.find(label);
    return at == std::string::npos ? -1.0 : std::atof(report.c_str() + at + label.size());
}

std::string demoArguments() {
    std::string arguments = fileText(sourceDir() + "/scripts/demo-collection.args");
    while (!arguments.empty() && (arguments.back() == '\n' || arguments.back() == '\r')) {
        arguments.pop_back();
    }
    return arguments;
}

class DemoReportsGolden : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_dir = new std::string(pwr::test::makeTempDir("demo-reports"));
        s_status = pavrit(demoArguments(), "run");
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*s_dir);
        delete s_dir;
        s_dir = nullptr;
    }

    static int pavrit(const std::string& arguments, const std::string& log) {
        const std::string command = "cd '" + *s_dir + "' && PAVRIT_STATE_DIR='" + *s_dir +
                                    "/state' PAVRIT_MACHINE='" + sourceDir() + "/sim/machines/demo.json' '" +
                                    binDir() + "/pavrit' " + arguments + " > " + log + ".out 2> " + log + ".err";
        return pwr::test::runProgram(command).exitCode;
    }
    static std::string file(const std::string& name) { return fileText(*s_dir + "/" + name); }
    static int tool(const std::string& name, const std::string& arguments) {
        return pwr::test::runProgram("cd '" + *s_dir + "' && '" + binDir() + "/" + name + "' " + arguments +
                                     " > /dev/null 2>&1")
            .exitCode;
    }

    static std::string* s_dir;
    static int s_status;
};

std::string* DemoReportsGolden::s_dir = nullptr;
int DemoReportsGolden::s_status = -1;

TEST_F(DemoReportsGolden, TheCollectionWritesEveryReport) {
    ASSERT_EQ(s_status, 0) << file("run.out") << file("run.err");
    for (const char* name : {"out/demo.csv", "out/demo_trace.csv", "out/demo.txt", "out/Automation_Summary.csv",
                             "out/demo_core-cstates_qdx.csv", "out/demo_meta_qdx.csv", "out/demo.pvbin",
                             "out/demo.pwr", "out/demo.pvjson"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(*s_dir + "/" + name)) << name;
        EXPECT_GT(std::filesystem::file_size(*s_dir + "/" + name), 0u) << name;
    }
    // The constant read when the collection began travels in the result's section companion;
    // the collectors' temporary section files are gone.
    EXPECT_TRUE(std::filesystem::is_regular_file(*s_dir + "/out/demo_sections.pv2"));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(*s_dir)) {
        EXPECT_EQ(entry.path().filename().string().find("_tmp"), std::string::npos) << entry.path();
    }
    EXPECT_NE(file("out/demo_trace.csv").find("Core C-State Residency"), std::string::npos);
    EXPECT_NE(file("out/Automation_Summary.csv").find("_C-State_C6_core0,"), std::string::npos);
}

TEST_F(DemoReportsGolden, TheSummaryMatchesTheExpectedReport) {
    ASSERT_EQ(s_status, 0) << file("run.err");
    const std::string masked = maskedReport(file("out/demo.csv"));
    const std::string expectedPath = sourceDir() + "/tests/fixtures/writers/golden/demo.csv";
    if (std::getenv("PAVRIT_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(expectedPath) << masked;
    }
    EXPECT_EQ(masked, fileText(expectedPath)) << "run with PAVRIT_UPDATE_GOLDEN=1 to rewrite it after a review";
}

TEST_F(DemoReportsGolden, TheResidencyTimesAddUpToTheRun) {
    ASSERT_EQ(s_status, 0) << file("run.err");
    const std::string report = file("out/demo.csv");
    const auto rows = tableRows(report, "Core C-State Residency Summary: Residency (Time)");
    // The feature reads its counters with the collection's begin and end readings and at each
    // poll: the whole run is measured, in the model's shares (C1 and C0 a quarter each, C6
    // half), with no Unknown row and no line of time not measured, as the README says.
    ASSERT_EQ(rows.size(), 3u) << report;
    std::map<std::string, double> times;
    double states = 0.0;
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 2u);
        times[row[0]] = std::atof(row[1].c_str());
        states += times[row[0]];
    }
    EXPECT_EQ(times.count("Unknown"), 0u) << report;
    EXPECT_EQ(report.find("Time not measured"), std::string::npos) << report;
    EXPECT_NEAR(times["C1"] / states, 0.25, 0.001) << report;
    EXPECT_NEAR(times["C6"] / states, 0.50, 0.001) << report;
    EXPECT_NEAR(times["C0"] / states, 0.25, 0.001) << report;
    // From the begin readings, which come a few ms after the collection's begin, to the end
    // readings.
    const double runMs = headerValue(report, "Collection duration (sec):") * 1000.0;
    EXPECT_NEAR(states, runMs, runMs * 0.02) << "run " << runMs << " ms\n" << report;
    EXPECT_LE(states, runMs + 0.05) << "run " << runMs << " ms\n" << report;
}

TEST_F(DemoReportsGolden, TheBinaryFilesPassTheirDumpTools) {
    ASSERT_EQ(s_status, 0) << file("run.err");
    EXPECT_EQ(tool("pvbin-dump", "out/demo.pvbin"), 0);
    EXPECT_EQ(tool("pwr-dump", "out/demo.pwr"), 0);
}

TEST_F(DemoReportsGolden, TheJsonDocumentDescribesTheResidencyGroup) {
    ASSERT_EQ(s_status, 0) << file("run.err");
    const nlohmann::json document = nlohmann::json::parse(file("out/demo.pvjson"));
    const nlohmann::json& group = document.at("data").at("Core C-State Residency");
    EXPECT_EQ(group.at("metaData").at("type"), "SAMPLED_RESIDENCY");
    EXPECT_EQ(group.at("metaData").at("states"), (nlohmann::json{"C0", "C1", "C6"}));
    EXPECT_FALSE(group.at("data").at("core0").at("points").empty());
}

TEST_F(DemoReportsGolden, TheStoredResultGivesTheSameSummary) {
    ASSERT_EQ(s_status, 0) << file("run.err");
    ASSERT_EQ(pavrit("-i out/demo.etl -o out/again -r sum", "again"), 0) << file("again.err");
    const std::string title = "Core C-State Residency Summary: Residency (Percentage and Time)";
    EXPECT_EQ(tableRows(file("out/again.csv"), title), tableRows(file("out/demo.csv"), title));
}

// The analyser import file of the stored result is the collection's, byte for byte: its ids
// are the file's own, not those of the process that wrote it.
TEST_F(DemoReportsGolden, TheStoredResultGivesTheSameImportFile) {
    ASSERT_EQ(s_status, 0) << file("run.err");
    ASSERT_EQ(pavrit("-i out/demo.etl -o out/again-import -r zelvo", "again-import"), 0) << file("again-import.err");
    const std::string live = file("out/demo.pwr");
    ASSERT_FALSE(live.empty());
    EXPECT_TRUE(file("out/again-import.pwr") == live) << "the import file of -i differs from the collection's";
}

TEST_F(DemoReportsGolden, AContinuousRunWritesNumberedFilesWithTheMetadataOnce) {
    ASSERT_EQ(pavrit("-f core-cstates -t 3 -o out/cont --continuous-collection -r json -r bin", "continuous"), 0)
        << file("continuous.err");
    std::vector<nlohmann::json> documents;
    std::string binaries;  // a later file uses the strings and handles of the earlier ones
    for (int index = 0; std::filesystem::exists(*s_dir + "/out/cont_" + std::to_string(index) + ".pvjson");
         ++index) {
        documents.push_back(nlohmann::json::parse(file("out/cont_" + std::to_string(index) + ".pvjson")));
        binaries += " out/cont_" + std::to_string(index) + ".pvbin";
    }
    ASSERT_GE(documents.size(), 2u);
    EXPECT_EQ(tool("pvbin-dump", binaries), 0) << binaries;
    int containerMetadata = 0;
    uint64_t lastEarlier = 0;
    for (std::size_t index = 0; index < documents.size(); ++index) {
        int systems = 0;
        for (const nlohmann::json& entry : documents[index].at("Metadata")) {
            if (entry.at("Name") == "SystemMetadata") {
                ++systems;
            } else if (entry.at("Name") == "Core C-State Residency") {
                ++containerMetadata;
            }
        }
        EXPECT_EQ(systems, 1) << "file " << index;
        for (const nlohmann::json& point : documents[index].at("Data")) {
            const uint64_t at = point.at("Timestamp").get<uint64_t>();
            if (index + 1 < documents.size()) {
                lastEarlier = std::max(lastEarlier, at);
            } else {
                // What came after the last flush lands in the last file.
                EXPECT_GT(at, lastEarlier);
            }
        }
    }
    EXPECT_EQ(containerMetadata, 1);
    EXPECT_FALSE(documents.back().at("Data").empty());
}

}  // namespace
