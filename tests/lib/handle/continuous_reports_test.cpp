// What a client's continuous collection gives each feature it asked for: a feature reported when
// its points reached onData; one that gave none says why in one onLog line, and a run in which no
// feature gave points fails when it is stopped. The PCH features are read at the collection's
// begin and end only: on demo-sleep their one interval holds the sleep and measures no time; on
// the demo they give points.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/handle/library_fixture.h"
#include "support/feature_tags.h"

namespace pwr::test {
namespace {

// Counts the points of each feature (as the descriptions name it, upper case).
class FeatureCountingCallback : public RecordingCallback {
  public:
    void onData(const pwr::lib::DataBundle* bundle) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (const pwr::lib::MetricData* point : bundle->getMetricData()) {
            if (const pwr::lib::DataDescription* description = bundle->getDataDescription(point)) {
                featureOf[point->getId()] = description->getFeatureName();
            }
            ++pointsOf[featureOf[point->getId()]];
            stamps.emplace_back(featureOf[point->getId()], point->getTimestamp());
            first = std::min(first, point->getTimestamp());
            last = std::max(last, point->getTimestamp());
        }
    }
    int linesNaming(const std::string& feature) {
        std::lock_guard<std::mutex> lock(mutex);
        int count = 0;
        for (const auto& [level, line] : lines) {
            count += line.find("Feature " + feature + " gave no report") != std::string::npos ? 1 : 0;
        }
        return count;
    }
    std::string log() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string text;
        for (const auto& [level, line] : lines) {
            text += line;
        }
        return text;
    }

    // The features that delivered points: a feature switch tag is the feature's own or shared.
    int pointsOfFeature(const std::string& feature) {
        std::lock_guard<std::mutex> lock(mutex);
        int points = 0;
        for (const auto& [tag, count] : pointsOf) {
            points += tagOf(feature, tag) ? count : 0;
        }
        return points;
    }
    // Those after the collection's begin readings (the run's first hundredth), which tell only
    // the values in force at the begin: the others measured time of the run.
    int measuredPointsOfFeature(const std::string& feature) {
        std::lock_guard<std::mutex> lock(mutex);
        const uint64_t beginReadings = last > first ? first + (last - first) / 100 : first;
        int points = 0;
        for (const auto& [tag, stamp] : stamps) {
            points += tagOf(feature, tag) && stamp > beginReadings ? 1 : 0;
        }
        return points;
    }
    int linesSaying(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        int count = 0;
        for (const auto& [level, line] : lines) {
            count += line.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    std::map<int, std::string> featureOf;
    std::map<std::string, int> pointsOf;
    std::vector<std::pair<std::string, uint64_t>> stamps;  // each point's tag and stamp
    uint64_t first = UINT64_MAX;
    uint64_t last = 0;
};

struct Row {
    const char* model;  // under sim/machines, without ".json"
    std::vector<const char*> features;
    std::set<std::string> delivering;
    const char* patch = nullptr;   // a patch of the model (a derived model), or none
    const char* reason = nullptr;  // the reason the line of a feature without points gives, or any
};

// ddr-bw's five memory controller counters (MCHBAR 0xfedc0000) read all ones every second
// sample: each sample is left out or the baseline after one, and none measures an interval.
constexpr const char* kBandwidthCountersEverySecondSample =
    R"([{"op": "add", "path": "/allOnesEvery", "value":
    {"mmio": {"0xfedc5040": 2, "0xfedc5044": 2, "0xfedc5048": 2, "0xfedc5050": 2, "0xfedc5054": 2}}}])";

TEST_F(LibraryTest, AContinuousRunGivesEachFeaturePointsOrOneLineAndFailsWithoutPoints) {
    const Row rows[] = {
        {"demo-sleep", {"pch-ip-active"}, {}},
        {"demo-sleep", {"pch-slps0", "hw-igfx-pstate"}, {"hw-igfx-pstate"}},
        {"demo", {"pch-ip-active"}, {"pch-ip-active"}},
        {"demo",
         {"ddr-bw"},
         {},
         kBandwidthCountersEverySecondSample,
         "every sample collected for it fell in time not measured (a sleep, or samples left out)"},
    };
    // Each run's own callback, kept until the library is shut down.
    FeatureCountingCallback callbacks[std::size(rows)];
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        FeatureCountingCallback& counting = callbacks[i];
        SCOPED_TRACE(std::string(row.model) + " " + row.features.front());
        std::string machine = sourceDir() + "/sim/machines/" + row.model + ".json";
        if (row.patch != nullptr) {
            const std::string derived = here->path() + "/derived" + std::to_string(i) + ".json";
            std::ofstream(derived) << "{\"base\": \"" << machine << "\", \"patch\": " << row.patch << "}";
            machine = derived;
        }
        ::setenv("PAVRIT_MACHINE", machine.c_str(), 1);
        ASSERT_TRUE(pwr::os::reloadMachineModel()) << pwr::os::machineModelError();
        if (!initialized) {
            initialize();
        }
        ASSERT_EQ(handle->setClientCallback(&counting), 0);
        ASSERT_EQ(configure(row.features, "lib", true, 3), 0);
        ASSERT_EQ(handle->startCollection(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(3700));
        ASSERT_EQ(handle->getCollectionState(), 2);
        const long long stopped = handle->stopCollection();
        for (const char* feature : row.features) {
            SCOPED_TRACE(feature);
            std::string name(feature);
            for (char& c : name) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            if (row.delivering.count(feature) != 0) {
                EXPECT_GT(counting.pointsOf[name], 0) << counting.log();
                EXPECT_EQ(counting.linesNaming(feature), 0) << counting.log();
            } else {
                EXPECT_EQ(counting.pointsOf[name], 0);
                EXPECT_EQ(counting.linesNaming(feature), 1) << counting.log();
                if (row.reason != nullptr) {
                    EXPECT_EQ(counting.linesSaying("Feature " + std::string(feature) +
                                                   " gave no report: " + row.reason),
                              1)
                        << counting.log();
                }
            }
        }
        EXPECT_EQ(stopped, row.delivering.empty() ? -1 : 0) << counting.log();
        ASSERT_EQ(handle->resetCollection(), 0);
    }
}

// A timed collection into the summary report, and its result processed alone: pch-slps0 on
// demo-sleep is read at the begin and end only, so its one interval holds the sleep and measures
// no time. Each time the feature says so in one line, and stopping fails, as the program does.
TEST_F(LibraryTest, ATimedRunThatMeasuredNoTimeSaysSoAndFails) {
    const std::string machine = sourceDir() + "/sim/machines/demo-sleep.json";
    ::setenv("PAVRIT_MACHINE", machine.c_str(), 1);
    ASSERT_TRUE(pwr::os::reloadMachineModel()) << pwr::os::machineModelError();
    initialize();
    FeatureCountingCallback collected;
    ASSERT_EQ(handle->setClientCallback(&collected), 0);
    ASSERT_EQ(configure({"pch-slps0"}, "sum", false, 2), 0);
    ASSERT_EQ(handle->startCollection(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2700));
    EXPECT_NE(handle->stopCollection(), 0) << collected.log();
    const std::string line =
        "Feature pch-slps0 gave no report of measured time: every sample collected for it fell in time not measured";
    EXPECT_EQ(collected.linesSaying(line), 1) << collected.log();
    ASSERT_EQ(handle->resetCollection(), 0);

    FeatureCountingCallback again;
    ASSERT_EQ(handle->setClientCallback(&again), 0);
    CollectionInfo* input = handle->createCollectionInfo();
    input->setInputFile("PavritOutput.etl");
    const Info* formats[] = {format("sum"), nullptr};
    input->setOutputFormats(formats);
    ASSERT_EQ(handle->configureCollection(input), 0);
    ASSERT_EQ(handle->startCollection(), 0);
    EXPECT_NE(handle->stopCollection(), 0) << again.log();
    EXPECT_EQ(again.linesSaying(line), 1) << again.log();
}

// Every feature demo-sleep offers a continuous client, its sleep inside the run: each delivers
// points that measured time of the run (beyond the begin readings' values) or says why in one
// line, never both; the program's continuous run is held to its timed run feature by feature
// (e2e continuous_table_test.cpp).
TEST_F(LibraryTest, EveryFeatureAcrossASleepGivesPointsOrOneLine) {
    const std::string machine = sourceDir() + "/sim/machines/demo-sleep.json";
    const std::string help =
        runProgram("PAVRIT_MACHINE='" + machine + "' '" + binDir() + "/pavrit' -h 2>&1").output;
    std::set<std::string> offered = helpFeatures(help);
    offered.erase("connected-standby");
    ASSERT_FALSE(offered.empty()) << help;
    ::setenv("PAVRIT_MACHINE", machine.c_str(), 1);
    ASSERT_TRUE(pwr::os::reloadMachineModel()) << pwr::os::machineModelError();
    initialize();
    FeatureCountingCallback counting;
    ASSERT_EQ(handle->setClientCallback(&counting), 0);
    // What a continuous client can ask for: the features the library offers it.
    std::vector<const char*> features;
    for (const std::string& name : offered) {
        const char* names[] = {name.c_str(), nullptr};
        const FeatureInfo** records = nullptr;
        if (handle->getFeatureOptions(names, &records, true) == 0 && records != nullptr && records[0] != nullptr) {
            features.push_back(records[0]->getName());
        }
    }
    ASSERT_GT(features.size(), 10u);
    ASSERT_EQ(configure(features, "lib", true, 3), 0) << counting.log();
    ASSERT_EQ(handle->startCollection(), 0) << counting.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(3700));
    ASSERT_EQ(handle->getCollectionState(), 2);
    const long long stopped = handle->stopCollection();
    bool anyDelivered = false;
    for (const char* name : features) {
        const std::string feature(name);
        SCOPED_TRACE(feature);
        if (counting.linesSaying("Cannot collect feature: " + feature) != 0) {
            continue;
        }
        const int points = reportsOnItsSetUp(feature) ? counting.pointsOfFeature(feature)
                                                      : counting.measuredPointsOfFeature(feature);
        const int lines = counting.linesNaming(feature);
        anyDelivered = anyDelivered || points > 0;
        if (reportsInLog(feature)) {
            EXPECT_EQ(lines, 0) << counting.log();
        } else if (points > 0) {
            EXPECT_EQ(lines, 0) << "delivered " << points << " points, yet called silent\n" << counting.log();
        } else {
            EXPECT_EQ(lines, 1) << "delivered no points and said nothing\n" << counting.log();
        }
    }
    EXPECT_TRUE(anyDelivered) << counting.log();
    EXPECT_EQ(stopped, 0) << counting.log();
    ASSERT_EQ(handle->resetCollection(), 0);
}

}  // namespace
}  // namespace pwr::test
