// What a client of the embedding library gets from its runs: misuse before initialize, the
// outcome of a run that only post-processes, and the deliveries of a continuous run (the
// span each bundle describes, the states of sampled values, the units of residencies).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "lib/handle/library_fixture.h"

namespace pwr::test {
namespace {

namespace fs = std::filesystem;

// Every operation that needs the library set up refuses before initialize as it does after
// shutdown: a line on standard error and -1, with nothing started.
TEST_F(LibraryTest, CollectionCallsBeforeInitializeAreRefused) {
    CollectionInfo* fresh = handle->createCollectionInfo();
    struct Row {
        const char* operation;
        std::function<long long()> call;
    };
    const Row rows[] = {
        {"configureCollection", [&] { return handle->configureCollection(fresh); }},
        {"startCollection", [&] { return handle->startCollection(); }},
        {"stopCollection", [&] { return handle->stopCollection(); }},
        {"resetCollection", [&] { return handle->resetCollection(); }},
        {"setClientCallback", [&] { return handle->setClientCallback(&callback); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.operation);
        const auto [result, printed] = withStderr(row.call);
        EXPECT_EQ(result, -1);
        EXPECT_NE(printed.find("ERROR: "), std::string::npos);
        EXPECT_NE(printed.find("not initialized"), std::string::npos) << printed;
        EXPECT_EQ(handle->getCollectionState(), 0);
    }
    // The handle is not harmed: set up, it runs a collection.
    initialize();
    collectContinuously(1);
    EXPECT_GE(callback.bundles, 1);
}

// A run that only post-processes reads a result file named with its ".etl", on the first run
// after initialize as after a continuous run; a run that fails says so when it is stopped.
TEST_F(LibraryTest, PostProcessingOnlyRunsReadTheNamedResultFileAndReportFailure) {
    const std::string program = binDir() + "/pavrit -f hw-igfx-pstate -t 1 -o x > program.out 2>&1";
    ASSERT_EQ(std::system(program.c_str()), 0) << fileText("program.out");
    ASSERT_TRUE(fs::exists("x_infoSession.etl"));  // the result "x.etl" is its session files
    initialize();
    CollectionInfo* input = handle->createCollectionInfo();
    const Info* formats[] = {format("sum"), nullptr};
    input->setOutputFormats(formats);
    const auto postProcess = [&](const char* path) {
        input->setInputFile(path);
        EXPECT_EQ(handle->resetCollection(), 0);
        EXPECT_EQ(handle->configureCollection(input), 0);
        EXPECT_EQ(handle->startCollection(), 0);
        return withStderr([&] { return handle->stopCollection(); });
    };
    const char* const title = "Integrated Graphics P-State/Frequency Summary - Sampled: Counts";
    for (const char* before : {"initialize", "a continuous run"}) {
        SCOPED_TRACE(before);
        if (std::string(before) != "initialize") {
            ASSERT_EQ(handle->resetCollection(), 0);
            collectContinuously(1);
        }
        fs::remove("x.csv");
        const auto [stopped, printed] = postProcess("x.etl");
        EXPECT_EQ(stopped, 0) << printed;
        EXPECT_NE(fileText("x.csv").find(title), std::string::npos);
        EXPECT_FALSE(callback.logged("Cannot open"));
        EXPECT_FALSE(callback.logged("x.etl.etl"));
    }
    const auto [stopped, printed] = postProcess("missing.etl");
    EXPECT_EQ(stopped, -1);
    EXPECT_EQ(printed, "ERROR: the collection or its post-processing failed; its log lines tell why\n");
    EXPECT_EQ(handle->getCollectionState(), 3);
    EXPECT_FALSE(fs::exists("missing.csv"));
}

// Everything a continuous run delivered, copied during onData.
class DeliveryRecorder : public ClientCallback {
  public:
    struct Point {
        std::string feature;
        std::string units;
        std::string entity;
        std::string descriptor;
        uint64_t timestamp;
        double duration;
        double value;
    };
    struct Bundle {
        uint64_t start;
        uint64_t stop;
        double seconds;
        double clockMHz;
        std::vector<Point> points;
    };
    void onLog(int, const char*) override {}
    void onData(const pwr::lib::DataBundle* bundle) override {
        Bundle copy{bundle->getStartTSC(), bundle->getStopTSC(), bundle->getDurationSec(),
                    bundle->getMetadata()->getClockFrequency(), {}};
        for (const pwr::lib::MetricData* point : bundle->getMetricData()) {
            const pwr::lib::DataDescription* description = bundle->getDataDescription(point);
            copy.points.push_back({description != nullptr ? description->getFeatureName() : "",
                                   description != nullptr ? description->getUnits() : "", point->getEntity(),
                                   point->getDescriptor(), point->getTimestamp(), point->getDuration(),
                                   point->getValue()});
        }
        bundles.push_back(std::move(copy));
    }
    std::vector<Bundle> bundles;
};

TEST_F(LibraryTest, ContinuousDeliveriesNameTheirStatesUnitsAndSpan) {
    initialize();
    DeliveryRecorder recorder;
    ASSERT_EQ(handle->setClientCallback(&recorder), 0);
    ASSERT_EQ(configure({"pch-slps0-cfg", "pch-ps-on", "pch-ivr-state"}, "lib", true, 3, 100, 500), 0);
    ASSERT_EQ(handle->startCollection(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(3700));
    ASSERT_EQ(handle->stopCollection(), 0);
    ASSERT_GE(recorder.bundles.size(), 5u);

    // Every bundle describes the run up to its delivery: the same start, a stop that grows,
    // a duration that is their distance, and its points within.
    const uint64_t start = recorder.bundles.front().start;
    uint64_t lastStop = start;
    for (std::size_t i = 0; i < recorder.bundles.size(); ++i) {
        SCOPED_TRACE("bundle " + std::to_string(i));
        const DeliveryRecorder::Bundle& b = recorder.bundles[i];
        EXPECT_EQ(b.start, start);
        EXPECT_GE(b.stop, lastStop);
        lastStop = b.stop;
        ASSERT_GT(b.clockMHz, 0.0);
        EXPECT_NEAR(b.seconds, static_cast<double>(b.stop - b.start) / (b.clockMHz * 1e6), 0.02);
        for (const DeliveryRecorder::Point& p : b.points) {
            EXPECT_GE(p.timestamp, b.start) << p.feature;
            EXPECT_LE(p.timestamp, b.stop) << p.feature;
        }
    }
    EXPECT_NEAR(recorder.bundles.back().seconds, 3.0, 0.6);

    // SLP_S0 configuration bits: the state of each bit is the point's descriptor, and its
    // value the time in that state. Residencies are microseconds, as their units say, and
    // the states of an interval add up to its duration.
    std::map<std::pair<std::string, std::string>, int> slpS0;  // (bit, state) -> points
    std::map<std::pair<std::string, uint64_t>, std::pair<double, double>> intervals;  // sum, duration
    for (const DeliveryRecorder::Bundle& b : recorder.bundles) {
        for (const DeliveryRecorder::Point& p : b.points) {
            if (p.feature == "SLPS0-CONFIG") {
                ++slpS0[{p.entity, p.descriptor}];
                EXPECT_EQ(p.value, p.duration) << p.entity;
            } else if (p.feature == "PCH-PS-ON" || p.feature == "PCH-IVR-STATE") {
                EXPECT_EQ(p.units, "usec") << p.feature;
                auto& interval = intervals[{p.feature, p.timestamp}];
                interval.first += p.value;
                interval.second = p.duration;
            }
        }
    }
    EXPECT_GT(slpS0[std::make_pair("ISH", "Enabled for SLP_S0")], 0);
    EXPECT_GT(slpS0[std::make_pair("GBE", "Required for SLP_S0")], 0);
    for (const auto& [key, descriptor] : slpS0) {
        EXPECT_TRUE(key.second == "Enabled for SLP_S0" || key.second == "Not Enabled for SLP_S0" ||
                    key.second == "Required for SLP_S0" || key.second == "Not Required for SLP_S0")
            << key.first << ": " << key.second;
    }
    std::set<std::string> summed;
    for (const auto& [key, interval] : intervals) {
        summed.insert(key.first);
        EXPECT_NEAR(interval.first, interval.second, interval.second * 0.01 + 1.0) << key.first << " at " << key.second;
    }
    EXPECT_EQ(summed, (std::set<std::string>{"PCH-IVR-STATE", "PCH-PS-ON"}));
}

// A continuous run stopped before its first delivery is due delivers what it collected, over
// the span from its start: the stop's records do not take the run's start for their own.
TEST_F(LibraryTest, AContinuousRunStoppedBeforeItsFirstDeliveryKeepsItsStart) {
    initialize();
    DeliveryRecorder recorder;
    ASSERT_EQ(handle->setClientCallback(&recorder), 0);
    ASSERT_EQ(configure({"pch-ps-on"}, "lib", true, 10, 100, 5000), 0);
    ASSERT_EQ(handle->startCollection(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(handle->stopCollection(), 0);
    ASSERT_FALSE(recorder.bundles.empty());
    const DeliveryRecorder::Bundle& last = recorder.bundles.back();
    EXPECT_NEAR(last.seconds, 1.5, 0.5);
    std::size_t points = 0;
    for (const DeliveryRecorder::Bundle& b : recorder.bundles) {
        for (const DeliveryRecorder::Point& p : b.points) {
            points += p.feature == "PCH-PS-ON" ? 1 : 0;
            EXPECT_GE(p.timestamp, last.start);
        }
    }
    EXPECT_GE(points, 5u);
}

// A continuous run on a machine that sleeps (demo-sleep: S3 for 500 ms, 800 ms after its
// sessions start) learns of the sleep as a timed run does: no delivered interval holds the
// sleep, which the residencies leave out between the last sample before it and the first
// after the resume, where they used to carry it as ordinary time in the state the hardware
// showed.
TEST_F(LibraryTest, ContinuousDeliveriesLeaveTheMachinesSleepOut) {
    ::setenv("PAVRIT_MACHINE", (sourceDir() + "/sim/machines/demo-sleep.json").c_str(), 1);
    ASSERT_TRUE(pwr::os::reloadMachineModel()) << pwr::os::machineModelError();
    initialize();
    DeliveryRecorder recorder;
    ASSERT_EQ(handle->setClientCallback(&recorder), 0);
    ASSERT_EQ(configure({"pch-ps-on"}, "lib", true, 3, 100, 500), 0);
    ASSERT_EQ(handle->startCollection(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(3700));
    ASSERT_EQ(handle->stopCollection(), 0);
    ASSERT_FALSE(recorder.bundles.empty());
    const double ticksPerUs = recorder.bundles.back().clockMHz;
    ASSERT_GT(ticksPerUs, 0.0);
    // Each entity's intervals: end -> length (us); its states at one instant share one.
    std::map<std::string, std::map<uint64_t, double>> intervals;
    for (const DeliveryRecorder::Bundle& b : recorder.bundles) {
        for (const DeliveryRecorder::Point& p : b.points) {
            if (p.feature == "PCH-PS-ON") {
                intervals[p.entity][p.timestamp] = p.duration;
            }
        }
    }
    ASSERT_FALSE(intervals.empty());
    for (const auto& [entity, ends] : intervals) {
        ASSERT_GE(ends.size(), 10u) << entity;
        double widestMs = 0;
        for (auto it = std::next(ends.begin()); it != ends.end(); ++it) {
            EXPECT_LE(it->second, 230e3) << entity << ": an interval holds more than its polls";
            const double begin = static_cast<double>(it->first) - it->second * ticksPerUs;
            widestMs = std::max(widestMs, (begin - static_cast<double>(std::prev(it)->first)) / ticksPerUs / 1e3);
        }
        // The sleep, and at most a poll (100 ms) at either end, a little more on a busy machine.
        EXPECT_GE(widestMs, 499) << entity;
        EXPECT_LE(widestMs, 730) << entity;
    }
}

}  // namespace
}  // namespace pwr::test
