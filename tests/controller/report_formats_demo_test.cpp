// One collection on the demo machine written in several formats, read back as a program
// reads them: the formats agree with each other, and each is well formed.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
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
