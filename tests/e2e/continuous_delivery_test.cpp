// What a continuous collection gives each feature it was asked for: a continuous run's writers
// take data points alone, so a feature reported when points of it reached them. One that gave
// none says why in one line, and a run in which no feature gave points fails. The PCH features
// are read at the collection's begin and end only: on demo-sleep their one interval holds the
// sleep and measures no time, as the timed run's tables (all Unknown) say; on the demo they give
// points.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace pwr::test {
namespace {

struct Row {
    const char* name;
    const char* model;  // under sim/machines, without ".json"
    std::vector<std::string> features;
    std::set<std::string> delivering;  // the features whose points the run gives
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// The run's .pvjson files, in name order.
std::vector<std::string> pvjsonFiles(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".pvjson") {
            files.push_back(entry.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The points of every .pvjson file of the run, by the feature of their container (upper case).
std::map<std::string, int> pointsByFeature(const std::string& dir) {
    std::map<std::string, int> points;
    std::map<long long, std::string> featureOf;  // a container is described in the first file it is in
    for (const std::string& path : pvjsonFiles(dir)) {
        const nlohmann::json document = nlohmann::json::parse(fileText(path), nullptr, false);
        if (document.is_discarded()) {
            ADD_FAILURE() << path << " is no JSON document";
            continue;
        }
        for (const auto& description : document.value("Metadata", nlohmann::json::array())) {
            featureOf[description.value("ID", -1LL)] = description.value("FeatureName", std::string());
        }
        for (const auto& point : document.value("Data", nlohmann::json::array())) {
            ++points[featureOf[point.value("ID", -1LL)]];
        }
    }
    return points;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

int linesNaming(const std::string& console, const std::string& feature) {
    int count = 0;
    std::istringstream stream(console);
    for (std::string line; std::getline(stream, line);) {
        count += line.find("Feature " + feature + " gave no report") != std::string::npos ? 1 : 0;
    }
    return count;
}

class ContinuousDeliveryTest : public DemoMachineTest, public ::testing::WithParamInterface<Row> {};

TEST_P(ContinuousDeliveryTest, EachFeatureGivesPointsOrOneLineAndARunWithoutPointsFails) {
    const Row& row = GetParam();
    std::string arguments;
    for (const std::string& feature : row.features) {
        arguments += " -f " + feature;
    }
    const int status = pavrit(arguments + " --continuous-collection -t 3 -r json -o points",
                              sourceDir() + "/sim/machines/" + row.model + ".json");
    const std::string console = file("run.out") + file("run.err");
    const std::map<std::string, int> points = pointsByFeature(m_dir);
    for (const std::string& feature : row.features) {
        SCOPED_TRACE(feature);
        const auto found = points.find(upper(feature));
        const int count = found != points.end() ? found->second : 0;
        const int lines = linesNaming(console, feature);
        if (row.delivering.count(feature) != 0) {
            EXPECT_GT(count, 0) << console;
            EXPECT_EQ(lines, 0) << console;
        } else {
            EXPECT_EQ(count, 0);
            EXPECT_EQ(lines, 1) << console;
            EXPECT_NE(console.find("Feature " + feature + " gave no report: every sample collected for it fell in "
                                   "time not measured"),
                      std::string::npos)
                << console;
        }
    }
    if (row.delivering.empty()) {
        EXPECT_NE(status, 0) << console;
        EXPECT_NE(console.find("None of the requested features gave a report"), std::string::npos) << console;
    } else {
        EXPECT_EQ(status, 0) << console;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ContinuousDeliveryTest,
    ::testing::Values(Row{"demo_sleep_pch_only", "demo-sleep", {"pch-ip-active", "pch-slps0"}, {}},
                      Row{"demo_sleep_pch_and_sampled",
                          "demo-sleep",
                          {"pch-ip-active-all", "pch-slps0", "hw-igfx-pstate"},
                          {"hw-igfx-pstate"}},
                      Row{"demo_pch", "demo", {"pch-ip-active", "pch-slps0"}, {"pch-ip-active", "pch-slps0"}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A container's description lists the entity-descriptor combinations of its points: every
// point a container that lists them delivers is of a listed combination (the graphics C-state
// container gives Render's points and Media's).
TEST_F(DemoMachineTest, AContainersDescriptionListsEveryCombinationItDelivers) {
    ASSERT_EQ(pavrit("-f hw-igfx-cstate --continuous-collection -t 2 -r json -o points"), 0)
        << file("run.out") << file("run.err");
    std::map<long long, std::set<std::pair<std::string, std::string>>> listed;
    std::set<std::string> entities;
    int checked = 0;
    for (const std::string& path : pvjsonFiles(m_dir)) {
        const nlohmann::json document = nlohmann::json::parse(fileText(path));
        for (const auto& description : document.value("Metadata", nlohmann::json::array())) {
            for (const auto& combination :
                 description.value("Entity-Descriptor-Combinations", nlohmann::json::array())) {
                listed[description.value("ID", -1LL)].emplace(combination.value("Entity", std::string()),
                                                             combination.at("Descriptor").value("Name", std::string()));
            }
        }
        for (const auto& point : document.value("Data", nlohmann::json::array())) {
            const auto combinations = listed.find(point.value("ID", -1LL));
            if (combinations == listed.end()) {
                continue;
            }
            const std::pair<std::string, std::string> combination(point.value("Entity", std::string()),
                                                                   point.value("Descriptor", std::string()));
            EXPECT_EQ(combinations->second.count(combination), 1u)
                << path << ": a point of " << combination.first << " / " << combination.second
                << " whose combination the description does not list";
            entities.insert(combination.first);
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
    EXPECT_EQ(entities, (std::set<std::string>{"Media", "Render"}));
}

}  // namespace
}  // namespace pwr::test
