// Whole-program runs of package and DRAM power and of the throttling reasons on the demo
// machine: the summary CSV against the machine model's registers (sim/machines/demo.json).
// The package counter runs at 245,760 steps a second from 0xFFFF0000, so it wraps within
// the first second; 2^14 steps are a joule. The reason registers replay their sequences one
// value per poll.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::findTable;

using PowerThrotDemoTest = pwr::test::DemoMachineTest;

TEST_F(PowerThrotDemoTest, PackageAndDramPowerFollowTheCounterRatesAcrossAWrap) {
    ASSERT_EQ(pavrit("-f power -t 2 -o out/power -r sum"), 0) << file("run.err");
    const std::string report = file("out/power.csv");
    const CsvTable package = findTable(report, "Package Power Summary: Average Rate and Total");
    ASSERT_FALSE(package.notes.empty());
    EXPECT_EQ(package.notes.back().rfind("Note: Die-level power is included in package power", 0), 0u);
    const CsvTable dram = findTable(report, "DRAM Power Summary: Average Rate and Total");
    pwr::test::expectModelRates(
        {package.value("CPU/Package_0", "Average Rate (mW)"), dram.value("DRAM/DRAM_0", "Average Rate (mW)")},
        {15000.0, 2000.0}, report);
    // The totals are the rates over the run, about two seconds.
    EXPECT_NEAR(
        package.value("CPU/Package_0", "Total (mJ)") / package.value("CPU/Package_0", "Average Rate (mW)"),
        2.0, 0.2);

    const CsvTable limits = findTable(report, "Package Limits Summary");
    EXPECT_EQ(limits.order, (std::vector<std::string>{"Package Limit 1", "Package Limit 2"})) << report;
    EXPECT_EQ(limits.cell("Package Limit 1", "Power (Watts)"), "28");
    EXPECT_EQ(limits.cell("Package Limit 2", "Power (Watts)"), "64");
    EXPECT_EQ(file("run.err"), "");
}

// A DRAM energy counter that reads 0 throughout is a counter that counts nothing: its table
// says 0 mW, as a counter stuck at any other value does.
TEST_F(PowerThrotDemoTest, ADramCounterReadingZeroThroughoutReportsNoPower) {
    ASSERT_EQ(pavrit("-f power -t 1 -o out/power -r sum",
                     pwr::test::sourceDir() + "/tests/fixtures/machines/demo_dram_energy_zero.json"),
              0)
        << file("run.err");
    const std::string report = file("out/power.csv");
    const CsvTable dram = findTable(report, "DRAM Power Summary: Average Rate and Total");
    EXPECT_EQ(dram.cell("DRAM/DRAM_0", "Average Rate (mW)"), "0.00") << report;
    EXPECT_EQ(dram.cell("DRAM/DRAM_0", "Total (mJ)"), "0.00");
    const CsvTable package = findTable(report, "Package Power Summary: Average Rate and Total");
    EXPECT_NEAR(package.value("CPU/Package_0", "Average Rate (mW)"), 15000.0, 150.0) << report;
}

TEST_F(PowerThrotDemoTest, ThrottlingReasonsCountTheSamplesOfEachReason) {
    ASSERT_EQ(pavrit("-f throt -t 2 -o out/throt -r sum"), 0) << file("run.err");
    const std::string report = file("out/throt.csv");
    const CsvTable cpu = findTable(report, "CPU Throttling Reasons Summary - Sampled: Counts");
    ASSERT_EQ(cpu.order, (std::vector<std::string>{"Not Reason", "Reason"})) << report;
    const int samples = static_cast<int>(cpu.value("Reason", "PL1"));
    ASSERT_GT(samples, 10);
    EXPECT_EQ(cpu.value("Not Reason", "PL1"), 0.0);
    // PL2 in the third of every five samples; PROCHOT and THERMAL never.
    EXPECT_EQ(cpu.value("Reason", "PL2"), (samples + 2) / 5);
    EXPECT_EQ(cpu.value("Not Reason", "PL2"), samples - (samples + 2) / 5);
    for (const char* reason : {"PROCHOT", "THERMAL"}) {
        EXPECT_EQ(cpu.value("Reason", reason), 0.0) << reason;
        EXPECT_EQ(cpu.value("Not Reason", reason), samples) << reason;
    }
    const CsvTable filtered = findTable(report, "Filtered CPU Throttling Reasons Summary - Sampled: Counts");
    EXPECT_EQ(filtered.header, (std::vector<std::string>{"", "PL1", "PL2"})) << report;
    EXPECT_EQ(filtered.value("Reason", "PL1"), samples);
    EXPECT_EQ(filtered.value("Reason", "PL2"), (samples + 2) / 5);

    // The graphics register has PL1 in every second read. Which half of an odd count it gets
    // depends on where its sequence stands at the first sample, which moves with any read the
    // machine took before (a slow start under load may take one more).
    const CsvTable gpu = findTable(report, "Integrated GPU Throttling Reasons Summary - Sampled: Counts");
    EXPECT_GE(gpu.value("Reason", "PL1"), samples / 2) << report;
    EXPECT_LE(gpu.value("Reason", "PL1"), (samples + 1) / 2) << report;
    const CsvTable gpuFiltered =
        findTable(report, "Filtered Integrated GPU Throttling Reasons Summary - Sampled: Counts");
    EXPECT_EQ(gpuFiltered.header, (std::vector<std::string>{"", "PL1"}));

    // The ring is never throttled: its filtered container has no table.
    const CsvTable ring = findTable(report, "Ring Throttling Reasons Summary - Sampled: Counts");
    for (const char* reason : {"PROCHOT", "THERMAL", "PL1", "PL2"}) {
        EXPECT_EQ(ring.value("Not Reason", reason), samples) << reason;
    }
    EXPECT_EQ(report.find("Filtered Ring Throttling Reasons"), std::string::npos);
    EXPECT_EQ(file("run.err"), "");
}

}  // namespace
