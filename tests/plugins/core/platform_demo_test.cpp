// The platform collection of `make demo` as a whole-program run: the argument list of
// scripts/demo-platform.args on the demo machine gives every hardware feature's tables
// together, at the machine model's rates, and its stored result gives the same tables again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::findTable;

using PlatformDemoTest = pwr::test::DemoMachineTest;

std::string platformArguments() {
    std::string arguments = pwr::test::fileText(pwr::test::sourceDir() + "/scripts/demo-platform.args");
    while (!arguments.empty() && (arguments.back() == '\n' || arguments.back() == '\r')) {
        arguments.pop_back();
    }
    return arguments;
}


TEST_F(PlatformDemoTest, EveryHardwareFeatureReportsTogetherAndAgainFromTheStoredResult) {
    ASSERT_EQ(pavrit(platformArguments()), 0) << file("run.err");
    EXPECT_EQ(file("run.err"), "");
    const std::string report = file("out/platform.csv");

    // One value of each feature, each following its registers in the machine model.
    struct Expected {
        const char* table;
        const char* row;
        const char* column;
        double value;
        double tolerance;
    };
    const std::vector<Expected> expected = {
        {"Core C-State Summary: Residency (Percentage and Time)", "CC6",
         "CPU/Package_0/Module_2/Core_2 Residency (%)", 60.0, 0.1},
        {"Integrated Graphics C-State  Summary: Residency (Percentage and Time)", "RC6",
         "iGPU/Render Residency (%)", 70.0, 0.1},
        {"CPU-iGPU Concurrency Summary: Residency (Percentage and Time)", "Both",
         "CPU/Package_0 Residency (%)", 20.0, 0.1},
        {"S0ix Substate Summary: Residency (Percentage and Time)", "s0i2.0", "Residency (%)", 12.0, 0.1},
        {"S0ix Substate Debug (Blocking Reasons) Summary: Residency (Percentage and Time)", "Blocking",
         "PMC:IP Not Ready Residency (%)", 25.0, 0.1},
        {"Module C-State Summary: Residency (Percentage and Time)", "C6", "CPU/Package_0/Module_0 Residency (%)", 50.0,
         0.5},
    };
    for (const Expected& e : expected) {
        const CsvTable table = findTable(report, e.table);
        EXPECT_NEAR(table.value(e.row, e.column), e.value, e.tolerance)
            << e.table << ": " << table.cell(e.row, e.column) << "\n"
            << report;
    }
    // Both rows of the bandwidth table have the device in their first cell; the event follows.
    const CsvTable bandwidth =
        findTable(report, "DDR Bandwidth by Access Type Summary: Average Rate and Total");
    std::vector<std::string> reads;
    for (const std::vector<std::string>& row : bandwidth.list) {
        if (row.size() > 2 && row[1] == "Read64") {
            reads = row;
        }
    }
    ASSERT_EQ(reads.size(), bandwidth.header.size()) << report;
    pwr::test::expectModelRates({std::atof(reads[2].c_str())}, {2880.0}, report);
    // With every feature set up, the first readings come well after the collection's start.
    pwr::test::expectModelRates({findTable(report, "Package Power Summary: Average Rate and Total")
                                     .value("CPU/Package_0", "Average Rate (mW)"),
                                 findTable(report, "DRAM Power Summary: Average Rate and Total")
                                     .value("DRAM/DRAM_0", "Average Rate (mW)")},
                                {15000.0, 2000.0}, report);
    for (const char* title : {"Temperature Summary - Sampled: Min/Max/Avg", "Package Limits Summary",
                              "CPU Throttling Reasons Summary - Sampled: Counts",
                              "HWP Capabilities - Highest-Performance Summary - Sampled: Min/Max/Avg",
                              "CPU P-State/Frequency Summary: Residency (Percentage and Time)",
                              "DDR Bandwidth Requests by Component Summary: Average Rate and Total",
                              "Platform LTR Snoop Summary - Sampled: Ignore/Min/Max"}) {
        EXPECT_FALSE(findTable(report, title).header.empty()) << title;
    }

    ASSERT_EQ(pavrit("-i out/platform.etl -o out/again -r sum"), 0) << file("run.err");
    EXPECT_EQ(pwr::test::reportTables(file("out/again.csv")), pwr::test::reportTables(report));
}

}  // namespace
