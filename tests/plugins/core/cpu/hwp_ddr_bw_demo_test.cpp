// Whole-program runs of the hardware P-state and DDR bandwidth features on the demo machine:
// the summary CSV against the machine model's HWP registers and memory-controller counters
// (sim/machines/demo.json).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::fileText;
using pwr::test::findTable;

using HwpDdrBwDemoTest = pwr::test::DemoMachineTest;

// The tests search for these two texts exactly as written, so a change of wording in the program
// has to be followed here.
const char* kNote = "Note: Hardware Controlled Performance (HWP) States is enabled in OS Guided mode.";
const char* kNotEnabled = "WARNING: Hardware Controlled Performance(HWP) is not enabled on this system";

// Two threads share a core and a core has a module to itself, so integer division by two gives
// both numbers: CPU 5 becomes CPU/Package_0/Module_2/Core_2/Thread_5.
std::string threadName(int cpu) {
    return "CPU/Package_0/Module_" + std::to_string(cpu / 2) + "/Core_" + std::to_string(cpu / 2) +
           "/Thread_" + std::to_string(cpu);
}

// The search resumes one character after the last hit, so overlapping matches count too. The tests
// use the count to tell a warning given once from a repeated one.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(HwpDdrBwDemoTest, HwpCapabilitiesAndDesiredPerformanceOfEveryThread) {
    ASSERT_EQ(pavrit("-f hw-cpu-hwp -t 2 -o out/hwp -r sum"), 0) << file("run.err");
    const std::string report = file("out/hwp.csv");
    // The note, then the capability fields in name order, then the desired performance.
    std::vector<std::size_t> positions = {report.find(kNote)};
    for (const char* field : {"Guaranteed-Performance", "Highest-Performance", "Lowest-Performance",
                              "Most-Efficient-Performance", "Desired-Performance"}) {
        // The newlines on both sides make the title match as a whole line; without them the longer
        // summary title, which goes on after the field name, could stand in for it.
        positions.push_back(report.find(std::string("\nHWP Capabilities - ") + field + "\n"));
    }
    for (std::size_t i = 0; i < positions.size(); ++i) {
        // npos is the largest size_t, so a missing title would pass the order check as a very late
        // position. Its presence has to be asserted first.
        ASSERT_NE(positions[i], std::string::npos) << i << "\n" << report;
        if (i > 0) {
            EXPECT_LT(positions[i - 1], positions[i]) << i;
        }
    }
    const auto table = [&report](const char* field) {
        return findTable(report,
                         std::string("HWP Capabilities - ") + field + " Summary - Sampled: Min/Max/Avg");
    };
    const CsvTable guaranteed = table("Guaranteed-Performance");
    const CsvTable highest = table("Highest-Performance");
    const CsvTable lowest = table("Lowest-Performance");
    const CsvTable efficient = table("Most-Efficient-Performance");
    const CsvTable desired = table("Desired-Performance");
    ASSERT_EQ(highest.order.size(), 8u) << report;
    // Both start outside the expected range of 2000 to 3600, so the first thread's values replace
    // them.
    double lowestDesired = 1e9;
    double highestDesired = 0;
    for (int cpu = 0; cpu < 8; ++cpu) {
        const std::string thread = threadName(cpu);
        SCOPED_TRACE(thread);
        // The two halves of the machine differ here, which shows that the register is decoded per
        // thread and not once for the whole package.
        EXPECT_EQ(highest.cell(thread, "Max"), cpu < 4 ? "4000" : "3800");
        EXPECT_EQ(highest.cell(thread, "Min"), cpu < 4 ? "4000" : "3800");
        EXPECT_EQ(guaranteed.cell(thread, "Max"), "2800");
        EXPECT_EQ(lowest.cell(thread, "Max"), "400");
        EXPECT_EQ(efficient.cell(thread, "Max"), "1200");
        // The request replays desired 20, 28 and 36 on every thread.
        EXPECT_GE(desired.value(thread, "Min"), 2000.0);
        EXPECT_LE(desired.value(thread, "Max"), 3600.0);
        lowestDesired = std::min(lowestDesired, desired.value(thread, "Min"));
        highestDesired = std::max(highestDesired, desired.value(thread, "Max"));
    }
    // A single thread is only held to the range, so a run in which it misses one of the replayed
    // values still passes. The exact ends, 20 * 100 and 36 * 100, are required of the eight
    // threads together.
    EXPECT_EQ(lowestDesired, 2000.0);
    EXPECT_EQ(highestDesired, 3600.0);
}

TEST_F(HwpDdrBwDemoTest, WithHwpDisabledTheFeatureWarnsAtOnceAndAgainAtTheEnd) {
    nlohmann::json model = nlohmann::json::parse(fileText(m_machine));
    // Clearing 0x770 in a copy of the model leaves the other registers readable, so the missing
    // HWP tables can come only from the enable value.
    model["msrs"]["0x770"]["value"] = "0x0";
    const std::string machine = m_dir + "/hwp-off.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a run opens it.
    std::ofstream(machine) << model.dump();

    // Alone, the feature is not offered on this machine: the run has nothing to collect.
    EXPECT_NE(pavrit("-f hw-cpu-hwp -t 1 -o out/alone -r sum", machine), 0);
    // The two output files are joined because the check asks how often the warning appears, not in
    // which of them.
    std::string printed = file("run.out") + file("run.err");
    EXPECT_EQ(occurrences(printed, kNotEnabled), 1u) << printed;
    EXPECT_EQ(printed.find("HWP Capabilities"), std::string::npos);

    // Beside another feature, the warning comes again with the report at the end.
    ASSERT_EQ(pavrit("-f hw-cpu-hwp -f ddr-bw -t 1 -o out/both -r sum", machine), 0) << file("run.err");
    printed = file("run.out") + file("run.err");
    // The count is one again because the files hold the latest run's output; the repetition is
    // looked for in the report.
    EXPECT_EQ(occurrences(printed, kNotEnabled), 1u) << printed;
    const std::string report = file("out/both.csv");
    EXPECT_EQ(occurrences(report, kNotEnabled), 1u) << report;
    EXPECT_EQ(report.find("HWP Capabilities"), std::string::npos);
    EXPECT_NE(report.find("DDR Bandwidth by Access Type"), std::string::npos);
}

TEST_F(HwpDdrBwDemoTest, DdrBandwidthPerComponentAndAccessTypeFollowsTheCounterRates) {
    ASSERT_EQ(pavrit("-f ddr-bw -t 2 -o out/ddr -r sum"), 0) << file("run.err");
    const std::string report = file("out/ddr.csv");
    // 64 bytes a count; the cores' request counter starts 16 below its wrap.
    const CsvTable requests =
        findTable(report, "DDR Bandwidth Requests by Component Summary: Average Rate and Total");
    // The rows are addressed by position below, so their number is fixed first. The fourth row is
    // not compared with a rate.
    ASSERT_EQ(requests.list.size(), 4u) << report;
    const struct {
        std::size_t row;
        const char* event;
        double rate;
    } requestRows[] = {{0, "IA-REQUESTS", 3200.0}, {1, "GT-REQUESTS", 640.0}, {2, "IO-REQUESTS", 320.0}};
    std::vector<double> measured;
    std::vector<double> model;
    for (const auto& expected : requestRows) {
        const std::vector<std::string>& row = requests.list[expected.row];
        ASSERT_GE(row.size(), 3u);
        EXPECT_EQ(row[1], expected.event);
        // atof gives 0 for text that is not a number, so a malformed cell enters the comparison as
        // a zero rate.
        measured.push_back(std::atof(row[2].c_str()));
        model.push_back(expected.rate);
    }
    const CsvTable access = findTable(report, "DDR Bandwidth by Access Type Summary: Average Rate and Total");
    ASSERT_EQ(access.list.size(), 3u) << report;
    EXPECT_EQ(access.list[0][1], "Read64");
    EXPECT_EQ(access.list[1][1], "Write64");
    measured.push_back(std::atof(access.list[0][2].c_str()));
    measured.push_back(std::atof(access.list[1][2].c_str()));
    model.push_back(2880.0);
    model.push_back(960.0);
    // The two vectors run in parallel: three request rates, then reads, then writes. A rate added
    // to one needs its partner at the same place in the other.
    pwr::test::expectModelRates(measured, model, report);
    // The requests come first, with their note.
    EXPECT_LT(report.find("DDR Bandwidth Requests by Component"),
              report.find("DDR Bandwidth by Access Type"));
    EXPECT_NE(report.find("Note: A partial request increments the request count."), std::string::npos);
}

}  // namespace
