// A continuous collection on the demo machine that sleeps (demo-sleep: S3 for 500 ms, 800 ms
// after its sessions start) learns of the sleep as a timed run of the same model does: the
// points it delivers leave the sleep out (no interval holds it), and the time they leave out
// around it is what the timed run's report calls Unknown, within a poll at either end. The timed
// run's Unknown of the sleep is the time between its polls around the sleep it recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "plugins/demo_machine_run.h"
#include "support/outside_readings.h"
#include "support/sample_times.h"
#include "support/test_support.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::findTable;

class ContinuousSleepDemoTest : public pwr::test::DemoMachineTest {
  protected:
    static constexpr double kSleepMs = 500;
    static constexpr double kPollMs = 100;  // the sampling interval of both runs
    // Time not measured around a sleep runs from the last poll before it to the first after the
    // resume: at least the sleep, at most a poll more at either end. A loaded machine polls late:
    // a poll is as long as the run's longest, and the one that holds the sleep's start, which no
    // interval shows, a few milliseconds more.
    static void expectAroundTheSleep(double ms, double longestPollMs, const std::string& context) {
        EXPECT_GE(ms, kSleepMs - 1) << context;
        EXPECT_LE(ms, kSleepMs + 2 * std::max(kPollMs, longestPollMs) + 30)
            << context << ": polls at most " << longestPollMs << " ms apart";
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
    // The longest interval of a point: the longest time between two polls the run shows.
    double continuousPollMs = 0;
    for (const auto& [entity, ends] : points) {
        for (const auto& [end, us] : ends) {
            continuousPollMs = std::max(continuousPollMs, us / 1000);
        }
    }
    double continuousMs = 0;
    for (const auto& [entity, ends] : points) {
        ASSERT_GE(ends.size(), 10u) << entity;
        // The widest hole between one interval's end and the next one's beginning.
        double widest = 0;
        for (auto it = std::next(ends.begin()); it != ends.end(); ++it) {
            const double begin = static_cast<double>(it->first) - it->second * kTicksPerUs;
            widest = std::max(widest, (begin - static_cast<double>(std::prev(it)->first)) / kTicksPerUs / 1000);
            // A late poll makes an interval longer; one as long as the sleep holds it.
            EXPECT_LT(it->second, kSleepMs * 1000) << entity << ": an interval holds the sleep";
        }
        expectAroundTheSleep(widest, continuousPollMs, "continuous " + entity);
        continuousMs = widest;
    }

    ASSERT_EQ(pavrit("-f core-cstates -t 3 -o out/timed", model), 0) << file("run.err");
    const std::string report = file("out/timed.csv");
    const std::string title = "Core C-State Residency Summary: Residency (Percentage and Time)";
    const CsvTable timed = findTable(report, title);
    // The timed run's Unknown also holds the time before core0's first reading and after its
    // last, which its line gives: the sleep's part is the rest.
    double outsideReadingsMs = 0;
    for (const pwr::test::OutsideReading& reading : pwr::test::outsideReadingsIn(report)) {
        if (reading.title == title && reading.entity == "core0") {
            outsideReadingsMs += reading.ms();
        }
    }
    const double timedMs = timed.value("Unknown", "core0 Residency (msec)") - outsideReadingsMs;
    // The polls the timed run made, and those around the sleep it recorded.
    const std::vector<uint64_t> polls = samplesOf("out/timed");
    const auto sleeps = pwr::test::recordedSleeps(m_dir + "/out/timed_extraSession.etl");
    ASSERT_EQ(sleeps.size(), 1u) << "the timed run recorded no sleep, or more than one";
    ASSERT_GE(polls.size(), 10u) << "the timed run's polls are not known";
    double timedPollMs = 0;
    for (std::size_t i = 1; i < polls.size(); ++i) {
        timedPollMs = std::max(timedPollMs, static_cast<double>(polls[i] - polls[i - 1]) / kTicksPerUs / 1000);
    }
    const auto after = std::lower_bound(polls.begin(), polls.end(), sleeps.front().second);
    const auto before = std::upper_bound(polls.begin(), polls.end(), sleeps.front().first);
    ASSERT_TRUE(before != polls.begin() && after != polls.end()) << "no poll before the sleep or after the resume";
    const double pollsAroundMs = static_cast<double>(*after - *std::prev(before)) / kTicksPerUs / 1000;
    expectAroundTheSleep(timedMs, timedPollMs, "timed");
    // Its table's figures are rounded to hundredths.
    EXPECT_NEAR(timedMs, pollsAroundMs, 0.05) << "timed: the sleep is not the time between the polls around it";
    EXPECT_NEAR(continuousMs, timedMs, 2 * std::max({kPollMs, continuousPollMs, timedPollMs}) + 30);
}

}  // namespace
