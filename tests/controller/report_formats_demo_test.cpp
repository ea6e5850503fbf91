// One collection on the demo machine written in several formats, read back as a program
// reads them: the formats agree with each other, and each is well formed.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

class ReportFormatsDemoTest : public pwr::test::DemoMachineTest {};

// Parses JSON as a strict reader does: a member name repeated within one object is an error
// (most readers silently keep one of the two values). The repeated names, as "object/name".
std::vector<std::string> repeatedMemberNames(const std::string& text, nlohmann::json& document) {
    std::vector<std::set<std::string>> open;
    std::vector<std::string> repeated;
    document = nlohmann::json::parse(
        text, [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            if (event == nlohmann::json::parse_event_t::object_start) {
                open.emplace_back();
            } else if (event == nlohmann::json::parse_event_t::object_end && !open.empty()) {
                open.pop_back();
            } else if (event == nlohmann::json::parse_event_t::key && !open.empty() &&
                       !open.back().insert(parsed.get<std::string>()).second) {
                repeated.push_back(parsed.get<std::string>());
            }
            return true;
        });
    return repeated;
}

// The number after the text on its line of the report; NaN without one.
double numberAfter(const std::string& report, const std::string& text) {
    const std::size_t at = report.find(text);
    return at == std::string::npos ? std::nan("") : std::atof(report.c_str() + at + text.size());
}

TEST_F(ReportFormatsDemoTest, EveryFormatSaysTheSame) {
    ASSERT_EQ(pavrit("-f tcss-cfg-status -f tcss-state -f hw-cpu-cstate -t 2 -r json -r sum -r auto -o out/run"), 0)
        << file("run.err");
    const std::string report = file("out/run.csv");

    nlohmann::json document;
    EXPECT_EQ(repeatedMemberNames(file("out/run.pvjson"), document), std::vector<std::string>());
    // Residencies are given in microseconds, and said so.
    ASSERT_TRUE(document["data"].contains("Core C-State")) << document["data"].size();
    EXPECT_EQ(document["data"]["Core C-State"]["metaData"]["units"], "usec");

    // One collection duration: the header's, from the begin to the end timestamp.
    const double header = numberAfter(report, "Collection duration (sec): ");
    const double begin = numberAfter(report, "Collection begin timestamp: ");
    const double end = numberAfter(report, "Collection end timestamp: ");
    ASSERT_GT(end, begin) << report.substr(0, 2000);
    const double json = document["systemMetaData"]["pavrit"]["Collection Duration"].get<double>();
    std::istringstream automation(file("out/Automation_Summary.csv"));
    std::string titles;
    std::string values;
    std::getline(automation, titles);
    std::getline(automation, values);
    ASSERT_GE(pwr::test::csvCells(titles).size(), 3u);
    EXPECT_EQ(pwr::test::csvCells(titles)[2], "Duration (sec)");
    const double summary = std::atof(pwr::test::csvCells(values).at(2).c_str());
    for (const double duration : {json, summary}) {
        EXPECT_NEAR(duration, header, header * 1e-5) << "json " << json << ", summary " << summary;
    }
    // The timestamps count at 10 MHz on the demo.
    EXPECT_NEAR(header, (end - begin) / 1e7, 1e-4);

    // Every row of the entrance counts has its label.
    const pwr::test::CsvTable entries = pwr::test::findTable(report, "TypeC Subsystem C-State Entry Summary: Total");
    ASSERT_FALSE(entries.list.empty()) << report;
    for (const std::vector<std::string>& row : entries.list) {
        bool labelled = false;
        for (std::size_t i = 0; i + 1 < row.size(); ++i) {
            labelled = labelled || !row[i].empty();
        }
        EXPECT_TRUE(labelled) << pwr::test::reportTables(report);
    }
}

}  // namespace

namespace {

// The notes for the user an output carries, with their line numbers: the lines that are a
// note's whole text.
std::vector<std::pair<std::size_t, std::string>> reportFormatsNoteLines(const std::string& output) {
    std::vector<std::pair<std::size_t, std::string>> notes;
    std::istringstream lines(output);
    std::size_t number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        if (line.rfind("WARNING: ", 0) == 0 || line.rfind("NOTE: ", 0) == 0) {
            notes.emplace_back(number, line);
        }
    }
    return notes;
}

}  // namespace

// The notes a collection's set-up gave the user travel in its result: post-processed again, it
// writes them into the same outputs at the same places, each once and in the same order: that
// of the features on the command line.
TEST_F(ReportFormatsDemoTest, PostProcessingAgainWritesTheCollectionsNotes) {
    // Without root ports the PCIe features find no device; the demo has no EDRAM.
    const std::string machine = demoVariant([](nlohmann::json& model) {
        nlohmann::json kept = nlohmann::json::array();
        for (const nlohmann::json& device : model["pciDevices"]) {
            if (device.value("description", "") != "PCI Express Root Port") {
                kept.push_back(device);
            }
        }
        model["pciDevices"] = kept;
    });
    const std::string formats = " -r sum -r int -r raw -r qdx-csv";
    ASSERT_EQ(pavrit("-f pcie-lpm -f pcie-ltr -f edram-state -f pkg-pwr -t 1 -o out/run" + formats, machine), 0)
        << file("run.out") << file("run.err");
    ASSERT_EQ(pavrit("-i out/run.etl -o out/again" + formats, machine), 0) << file("run.out") << file("run.err");
    const std::vector<std::string> expected = {"WARNING: No pcie devices found on this system",
                                               "WARNING: EDRAM is not present on this system"};
    for (const char* output : {".csv", "_trace.csv", ".txt", "_meta_qdx.csv", "_pkg-pwr_qdx.csv"}) {
        SCOPED_TRACE(output);
        const auto collected = reportFormatsNoteLines(file(std::string("out/run") + output));
        const auto again = reportFormatsNoteLines(file(std::string("out/again") + output));
        EXPECT_EQ(again, collected);
        ASSERT_EQ(collected.size(), expected.size()) << file(std::string("out/run") + output);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(collected[i].second, expected[i]);
        }
    }
}
