// A continuous collection on the demo machine that sleeps (demo-sleep: S3 for 500 ms, 800 ms
// after its sessions start) learns of the sleep as a timed run of the same model does: the
// points it delivers leave the sleep out (no interval holds it), and the time they leave out
// around it is what the timed run's report calls Unknown, within a poll at either end.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::findTable;

class ContinuousSleepDemoTest : public pwr::test::DemoMachineTest {
  protected:
    static constexpr double kSleepMs = 500;
    static constexpr double kPollMs = 100;  // the sampling interval of both runs
    // Time not measured around a sleep runs from the last sample before it to the first after
    // the resume: at least the sleep, at most a poll more at either end, and on a loaded
    // machine a late sample a few milliseconds more.
    static void expectAroundTheSleep(double ms, const std::string& context) {
        EXPECT_GE(ms, kSleepMs - 1) << context;
        EXPECT_LE(ms, kSleepMs + 2 * kPollMs + 30) << context;
    }

    // The intervals of each entity's points in the numbered files of a continuous run: end
    // (ticks of the run's clock) -> length (us); the points of one entity at one instant
    // share their interval.
    std::map<std::string, std::map<uint64_t, double>> intervals(const std::string& prefix) {
        std::map<std::string, std::map<uint64_t, double>> out;
        for (int index = 0; std::filesystem::exists(m_dir + "/" + prefix + "_" + std::to_string(index) + ".pvjson");
             ++index) {
            const nlohmann::json document =
                nlohmann::json::parse(file(prefix + "_" + std::to_string(index) + ".pvjson"));
            for (const nlohmann::json& point : document.at("Data")) {
                out[point.at("Entity").get<std::string>()][point.at("Timestamp").get<uint64_t>()] =
                    point.at("Duration").get<double>();
            }
        }
        return out;
    }
};

TEST_F(ContinuousSleepDemoTest, PointsLeaveTheSleepOutAsATimedRunsUnknown) {
    const std::string model = pwr::test::sourceDir() + "/sim/machines/demo-sleep.json";
    ASSERT_EQ(pavrit("-f core-cstates -t 3 -o out/cont --continuous-collection -r json", model), 0)
        << file("run.err");
    const auto points = intervals("out/cont");
    ASSERT_FALSE(points.empty()) << file("run.err");
    constexpr double kTicksPerUs = 10;  // the performance counter's 10 MHz
    double continuousMs = 0;
    for (const auto& [entity, ends] : points) {
        ASSERT_GE(ends.size(), 10u) << entity;
        // The widest hole between one interval's end and the next one's beginning.
        double widest = 0;
        for (auto it = std::next(ends.begin()); it != ends.end(); ++it) {
            const double begin = static_cast<double>(it->first) - it->second * kTicksPerUs;
            widest = std::max(widest, (begin - static_cast<double>(std::prev(it)->first)) / kTicksPerUs / 1000);
            EXPECT_LE(it->second, 2 * kPollMs * 1000) << entity << ": an interval holds more than its polls";
        }
        expectAroundTheSleep(widest, "continuous " + entity);
        continuousMs = widest;
    }

    ASSERT_EQ(pavrit("-f core-cstates -t 3 -o out/timed", model), 0) << file("run.err");
    const CsvTable timed =
        findTable(file("out/timed.csv"), "Core C-State Residency Summary: Residency (Percentage and Time)");
    // The timed run's Unknown also holds the time before core0's first reading and after its
    // last, which its line gives: the sleep's part is the rest.
    const std::string report = file("out/timed.csv");
    double outsideReadingsMs = 0;
    const std::regex outside(R"(Time not measured outside its readings[^\n]*core0 ([^;.\n]*))");
    std::smatch line;
    if (std::regex_search(report, line, outside)) {
        const std::string parts = line[1];
        const std::regex part(R"((?:before its first|after its last) reading ([0-9.]+) ms)");
        for (std::sregex_iterator it(parts.begin(), parts.end(), part), end; it != end; ++it) {
            outsideReadingsMs += std::stod((*it)[1]);
        }
    }
    const double timedMs = timed.value("Unknown", "core0 Residency (msec)") - outsideReadingsMs;
    expectAroundTheSleep(timedMs, "timed");
    EXPECT_NEAR(continuousMs, timedMs, 2 * kPollMs + 30);
}

}  // namespace
