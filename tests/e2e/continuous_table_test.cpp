// Every feature of a shipped model in one continuous collection, held to a timed collection of
// the same features on the same model: what the timed run gives points for, the continuous run
// delivers, and nothing else; a feature that delivered no points says why in one line, none says
// it twice, and a feature that delivered is not called silent. demo-sleep's sleep falls inside
// both runs, so every feature is crossed by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/feature_tags.h"
#include "support/test_support.h"

namespace pwr::test {
namespace {

constexpr int kRunSeconds = 3;

std::string machineOf(const std::string& model) {
    return sourceDir() + "/sim/machines/" + model + ".json";
}

std::string commandIn(const std::string& dir, const std::string& model, const std::string& arguments) {
    return "cd '" + dir + "' && PAVRIT_STATE_DIR='" + dir + "/state' PAVRIT_MACHINE='" + machineOf(model) + "' '" +
           binDir() + "/pavrit' " + arguments;
}

// What a continuous run's .pvjson files hold: the points of each container (by its name) and of
// each feature switch tag (upper case, as the metadata gives it), and of each tag those after the
// collection's begin readings (within the run's first hundredth), which tell only the values in
// force at the begin: the others measured time of the run.
struct Delivered {
    std::map<std::string, int> byContainer;
    std::map<std::string, int> byTag;
    std::map<std::string, int> measuredByTag;
};

Delivered continuousPoints(const std::string& dir) {
    Delivered delivered;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".pvjson") {
            files.push_back(entry.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    std::map<long long, std::pair<std::string, std::string>> described;  // id: tag, name
    std::vector<nlohmann::json> documents;
    uint64_t start = 0;
    uint64_t stop = 0;
    for (const std::string& path : files) {
        nlohmann::json document = nlohmann::json::parse(fileText(path), nullptr, false);
        if (document.is_discarded()) {
            ADD_FAILURE() << path << " is no JSON document";
            continue;
        }
        for (const auto& description : document.value("Metadata", nlohmann::json::array())) {
            described[description.value("ID", -1LL)] = {description.value("FeatureName", std::string()),
                                                        description.value("Name", std::string())};
            if (description.contains("Pavrit") && description["Pavrit"].is_object()) {
                // The stamps are texts of numbers.
                const nlohmann::json& run = description["Pavrit"];
                const auto stamp = [&run](const char* key) {
                    const std::string text = run.contains(key) && run[key].is_string() ? run[key].get<std::string>()
                                                                                      : std::string();
                    return text.empty() ? uint64_t{0} : static_cast<uint64_t>(std::stoull(text));
                };
                start = stamp("Collection Start Timestamp");
                stop = std::max(stop, stamp("Collection Stop Timestamp"));
            }
        }
        documents.push_back(std::move(document));
    }
    const uint64_t beginReadings = start + (stop > start ? (stop - start) / 100 : 0);
    for (const nlohmann::json& document : documents) {
        for (const auto& point : document.value("Data", nlohmann::json::array())) {
            const auto& [tag, name] = described[point.value("ID", -1LL)];
            ++delivered.byTag[tag];
            ++delivered.byContainer[name];
            if (point.value("Timestamp", uint64_t{0}) > beginReadings) {
                ++delivered.measuredByTag[tag];
            }
        }
    }
    return delivered;
}

// The containers a timed run's JSON report gives points for.
std::set<std::string> timedContainers(const std::string& path) {
    std::set<std::string> names;
    const nlohmann::json document = nlohmann::json::parse(fileText(path), nullptr, false);
    if (document.is_discarded() || !document.contains("data") || !document["data"].is_object()) {
        ADD_FAILURE() << path << " holds no report";
        return names;
    }
    for (const auto& [name, container] : document["data"].items()) {
        if (!container.is_object() || !container.contains("data") || !container["data"].is_object()) {
            continue;
        }
        for (const auto& [entity, series] : container["data"].items()) {
            if (series.is_object() && series.contains("points") && series["points"].is_array() &&
                !series["points"].empty()) {
                names.insert(name);
            }
        }
    }
    return names;
}

// How many lines of a console name each feature after `key` (a feature name ends at a blank,
// comma or colon), counting only the lines that also hold `also`.
std::map<std::string, int> linesNaming(const std::string& console, const std::string& key, const std::string& also) {
    std::map<std::string, int> count;
    std::istringstream stream(console);
    for (std::string line; std::getline(stream, line);) {
        const std::size_t at = line.find(key);
        if (at != std::string::npos && line.find(also) != std::string::npos) {
            const std::string rest = line.substr(at + key.size());
            ++count[rest.substr(0, rest.find_first_of(" ,:"))];
        }
    }
    return count;
}

struct Row {
    const char* model;  // under sim/machines, without ".json"
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.model;
}

std::string underscored(std::string text) {
    std::replace(text.begin(), text.end(), '-', '_');
    return text;
}

class ContinuousTable : public ::testing::TestWithParam<Row> {};

TEST_P(ContinuousTable, DeliversWhatTheTimedRunGivesOrSaysWhyOnce) {
    const std::string model = GetParam().model;
    const std::string dir = makeTempDir("continuous-table-" + model);
    const std::string help = runProgram(commandIn(dir, model, "-h 2>&1")).output;
    std::set<std::string> offered = helpFeatures(help);
    offered.erase("connected-standby");  // a -z run of its own
    ASSERT_FALSE(offered.empty()) << help;

    std::string all;
    for (const std::string& feature : offered) {
        all += " -f " + feature;
    }
    std::filesystem::create_directories(dir + "/continuous");
    const int continuousStatus =
        runProgram(commandIn(dir + "/continuous", model,
                             all + " --continuous-collection -t " + std::to_string(kRunSeconds) +
                                 " -r json -o points > run.out 2> run.err"))
            .exitCode;
    const std::string console = fileText(dir + "/continuous/run.out") + fileText(dir + "/continuous/run.err");

    // The features the continuous run could not take are left out of the control too.
    std::set<std::string> refused = featuresNamed(console, "Feature ", " is not collected");
    refused.merge(featuresNamed(console, "Cannot collect feature: ", ""));
    std::string kept;
    for (const std::string& feature : offered) {
        if (refused.count(feature) == 0) {
            kept += " -f " + feature;
        }
    }
    ASSERT_FALSE(kept.empty()) << console;
    std::filesystem::create_directories(dir + "/timed");
    const int timedStatus = runProgram(commandIn(dir + "/timed", model,
                                                 kept + " -t " + std::to_string(kRunSeconds) +
                                                     " -r json -o control > run.out 2> run.err"))
                                .exitCode;
    const std::string timedConsole = fileText(dir + "/timed/run.out") + fileText(dir + "/timed/run.err");
    ASSERT_EQ(timedStatus, 0) << timedConsole;

    const Delivered delivered = continuousPoints(dir + "/continuous");
    const std::set<std::string> control = timedContainers(dir + "/timed/control.pvjson");
    for (const std::string& name : control) {
        EXPECT_GT(delivered.byContainer.count(name), 0u)
            << "the timed run gives points of \"" << name << "\"; the continuous run delivered none\n"
            << console;
    }
    for (const auto& [name, points] : delivered.byContainer) {
        EXPECT_GT(control.count(name), 0u) << "the continuous run delivered points of \"" << name
                                           << "\"; the timed run gives none";
    }

    const std::map<std::string, int> silent = linesNaming(console, "Feature ", " gave no report");
    bool anyDelivered = false;
    for (const std::string& feature : offered) {
        if (refused.count(feature) != 0) {
            continue;
        }
        SCOPED_TRACE(feature);
        // Points at the begin readings only (the values in force there) measured nothing, but of
        // a feature whose report stands on its set-up values.
        int points = 0;
        for (const auto& [tag, count] : reportsOnItsSetUp(feature) ? delivered.byTag : delivered.measuredByTag) {
            points += tagOf(feature, tag) ? count : 0;
        }
        const auto said = silent.find(feature);
        const int lines = said != silent.end() ? said->second : 0;
        anyDelivered = anyDelivered || points > 0;
        EXPECT_LE(lines, 1) << console;
        if (reportsInLog(feature)) {
            EXPECT_EQ(lines, 0) << console;
        } else if (points > 0) {
            EXPECT_EQ(lines, 0) << "delivered " << points << " points, yet called silent\n" << console;
        } else {
            EXPECT_EQ(lines, 1) << "delivered no points that measured time and said nothing\n" << console;
        }
    }
    EXPECT_EQ(continuousStatus, anyDelivered ? 0 : 255) << console;
}

INSTANTIATE_TEST_SUITE_P(Models, ContinuousTable,
                         ::testing::Values(Row{"demo"}, Row{"demo-sleep"}, Row{"dgfx"}, Row{"hybrid"},
                                           Row{"tablet"}),
                         [](const ::testing::TestParamInfo<Row>& info) { return underscored(info.param.model); });

}  // namespace
}  // namespace pwr::test
