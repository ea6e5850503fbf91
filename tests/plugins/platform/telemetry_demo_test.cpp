// The platform library's telemetry features on the demo machine as a whole-program run: the
// residency, value and memory-controller state tables follow the aggregator's samples, and
// the stored result gives the same tables again.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::findTable;

using TelemetryDemoTest = pwr::test::DemoMachineTest;


TEST_F(TelemetryDemoTest, FeaturesFollowTheAggregatorsSamplesAndAgainFromTheStoredResult) {
    // The list serves twice, for the command line of the run and for the lookup in the help text
    // at the end, so a feature added here is checked in both.
    const std::vector<std::string> features = {"cpu-pkg-cstate-res", "soc-core-cstate-res", "core-util",
                                               "memss-pstate",       "memss-volt",          "mem-state"};
    std::string arguments;
    for (const std::string& feature : features) {
        // The trailing space separates the last feature from the "-t" appended below.
        arguments += "-f " + feature + " ";
    }
    ASSERT_EQ(pavrit(arguments + "-t 2 -o out/x"), 0) << file("run.err");
    EXPECT_EQ(file("run.err"), "");
    const std::string report = file("out/x.csv");

    const CsvTable package = findTable(report,
                                       "Platform Monitoring Technology CPU Package C-States Residency "
                                       "Summary: Residency (Percentage and Time)");
    // Fatal, because the next line reads header[0], which doesn't exist in an empty header.
    ASSERT_FALSE(package.header.empty()) << report;
    EXPECT_EQ(package.header[0], "Package C-State");
    // The order is compared in full, so a state with no place in the model, such as "Unknown",
    // would fail here. The three shares below, 60, 10 and 30, fill the run completely.
    EXPECT_EQ(package.order, (std::vector<std::string>{"PC0", "PC2", "PC10"}));
    EXPECT_EQ(package.cell("PC0", "Package Residency (%)"), "60.00");
    EXPECT_EQ(package.cell("PC2", "Package Residency (%)"), "10.00");
    EXPECT_EQ(package.cell("PC10", "Package Residency (%)"), "30.00");

    // Core 3's C6 field wraps about four times in the run.
    const CsvTable cores =
        findTable(report, "SoC Core C-State Residency Summary: Residency (Percentage and Time)");
    EXPECT_EQ(cores.order, (std::vector<std::string>{"C0", "C1", "C6"}));
    // Rows are cores 0 to 3 and columns are C0, C1 and C6, each row adding up to 100. Core 3's
    // 90.00 is the value that depends on wraps being counted: with a wrap lost, its C6 time would
    // come out too small.
    const char* percents[4][3] = {{"25.00", "25.00", "50.00"},
                                  {"20.00", "10.00", "70.00"},
                                  {"10.00", "5.00", "85.00"},
                                  {"5.00", "5.00", "90.00"}};
    for (int core = 0; core < 4; ++core) {
        const std::string column = "SoC/CORE" + std::to_string(core) + " Residency (%)";
        // Steps through the columns of percents together with the state names, so the names in the
        // loop must stay in the order of the columns.
        int i = 0;
        for (const char* state : {"C0", "C1", "C6"}) {
            EXPECT_EQ(cores.cell(state, column), percents[core][i++]) << column << " " << state << "\n"
                                                                      << report;
        }
    }

    const CsvTable util = findTable(report, "Core Utilization Summary - Sampled: Min/Max/Avg");
    EXPECT_EQ(util.notes, (std::vector<std::string>{"Note: Utilization of 100% is 0x80"}));
    // On the note's scale 0x80, or 128, is 100 %, so 50 % stands for a reading of 64 and 12.5 %
    // for 16. Core 3 moves between 32 and 96, which gives 25 % and 75 %, and is the one checked by
    // its extremes.
    EXPECT_EQ(util.value("SoC/CORE0", "Avg"), 50.0);
    EXPECT_EQ(util.value("SoC/CORE1", "Avg"), 100.0);
    EXPECT_EQ(util.value("SoC/CORE2", "Avg"), 12.5);
    EXPECT_EQ(util.value("SoC/CORE3", "Min"), 25.0);
    EXPECT_EQ(util.value("SoC/CORE3", "Max"), 75.0);
    const CsvTable memss =
        findTable(report, "Memory Subsystem (MEMSS) P-State Summary - Sampled: Min/Max/Avg");
    EXPECT_EQ(memss.cell("SoC/MEMSS", "Min (MHz)"), "2400.0");
    EXPECT_EQ(memss.cell("SoC/MEMSS", "Max (MHz)"), "3200.0");
    const CsvTable volt =
        findTable(report, "Memory Subsystem (MEMSS) Voltage Summary - Sampled: Min/Max/Avg");
    EXPECT_EQ(volt.cell("SoC/MEMSS", "Min (mV)"), "750.0");
    EXPECT_EQ(volt.cell("SoC/MEMSS", "Max (mV)"), "1000.0");

    // DCLK cycles per 10 MHz tick of the run: 160 in all, 48 active, 16 CKE, 96 SR.
    const CsvTable memState =
        findTable(report, "Memory Controller State Summary: Residency (Percentage and Cycles)");
    EXPECT_EQ(memState.header, (std::vector<std::string>{"State", "Residency (%)", "DCLK Cycles"}));
    EXPECT_EQ(memState.order,
              (std::vector<std::string>{"Active", "CKE (Clock Enable) Power Down", "SR (Self Refresh)"}));
    // The shares follow from the cycles per tick: 48 / 160 is 30 %, 16 / 160 is 10 % and 96 / 160
    // is 60 %.
    EXPECT_EQ(memState.cell("Active", "Residency"), "30.00");
    EXPECT_EQ(memState.cell("CKE (Clock Enable) Power Down", "Residency"), "10.00");
    EXPECT_EQ(memState.cell("SR (Self Refresh)", "Residency"), "60.00");
    // The run's length isn't known exactly, so it is worked out from one state and used to check
    // the other two. Two seconds at 10 MHz are 2e7 ticks; the bound of 1.5e7 accepts a shorter
    // span but rejects a cycle count that lost a large part of the run.
    const double ticks = memState.value("SR (Self Refresh)", "DCLK") / 96.0;
    EXPECT_GT(ticks, 1.5e7);
    EXPECT_NEAR(memState.value("Active", "DCLK") / ticks, 48.0, 0.01);
    EXPECT_NEAR(memState.value("CKE (Clock Enable) Power Down", "DCLK") / ticks, 16.0, 0.01);

    // Reads the stored result without naming a feature; the tables must match those of the live
    // run.
    ASSERT_EQ(pavrit("-i out/x.etl -o out/y"), 0) << file("run.err");
    EXPECT_EQ(pwr::test::reportTables(file("out/y.csv")), pwr::test::reportTables(report));

    ASSERT_EQ(pavrit("-h"), 0);
    const std::string help = file("run.out");
    for (const std::string& feature : features) {
        // The two tabs and the space after the name make this match a whole entry, so a longer
        // feature name that merely begins the same way doesn't satisfy it.
        EXPECT_NE(help.find("\t\t" + feature + " "), std::string::npos) << feature << "\n" << help;
    }
}

// The demo without the aggregator's CORE1 C-state sample: the cores whose counters read are
// measured as ever, CORE1 is left out, and the console says so once.
TEST_F(TelemetryDemoTest, AMissingCounterLeavesOutItsCoreAlone) {
    const std::string model = m_dir + "/no-core1.json";
    // The temporary stream is closed at the end of this statement, which puts the model on disk
    // before the run below reads it.
    std::ofstream(model) << "{\"base\": \"" << m_machine
                         << "\", \"patch\": [{\"op\": \"remove\", \"path\": \"/telemetry/aggregators/0/samples/9\"}]}";
    ASSERT_EQ(pavrit("-f soc-core-cstate-res -t 2 -o out/x", model), 0) << file("run.err");
    const std::string report = file("out/x.csv");
    const CsvTable cores =
        findTable(report, "SoC Core C-State Residency Summary: Residency (Percentage and Time)");
    ASSERT_EQ(cores.header.size(), 7u) << report;  // the state, then percent and time of three cores
    // Searches the whole report and not just this table, so the core may not appear anywhere in
    // it, not even with zeros.
    EXPECT_EQ(report.find("SoC/CORE1"), std::string::npos) << report;
    const char* percents[3][3] = {{"25.00", "25.00", "50.00"}, {"10.00", "5.00", "85.00"}, {"5.00", "5.00", "90.00"}};
    // Maps a row of percents to its core number. The remaining cores keep their own numbers in the
    // column names, so row 1 is looked up as CORE2 and must show that core's 10, 5 and 85.
    const int coreIds[3] = {0, 2, 3};
    for (int i = 0; i < 3; ++i) {
        const std::string column = "SoC/CORE" + std::to_string(coreIds[i]) + " Residency (%)";
        int j = 0;
        for (const char* state : {"C0", "C1", "C6"}) {
            EXPECT_EQ(cores.cell(state, column), percents[i][j++]) << column << " " << state << "\n" << report;
        }
    }
    const std::string console = file("run.out") + file("run.err");
    const std::string said = "CORE1 is left out of the report";
    // Fatal, so that the search below starts behind a real match; a second match there would mean
    // that the message was repeated.
    ASSERT_NE(console.find(said), std::string::npos) << console;
    EXPECT_EQ(console.find(said, console.find(said) + 1), std::string::npos) << console;
}

// On the demo machine that sleeps 500 ms, the interval that spans the sleep is in "Unknown":
// the package's states add up to the run.
TEST_F(TelemetryDemoTest, TheIntervalAcrossASleepIsUnknown) {
    // Runs for three seconds, so that enough time is left around the sleep for the ordinary states
    // to show their shares.
    ASSERT_EQ(pavrit("-f cpu-pkg-cstate-res -t 3 -o out/x", pwr::test::sourceDir() + "/sim/machines/demo-sleep.json"),
              0)
        << file("run.err");
    const std::string report = file("out/x.csv");
    const CsvTable package = findTable(report,
                                       "Platform Monitoring Technology CPU Package C-States Residency "
                                       "Summary: Residency (Percentage and Time)");
    // "Unknown" is a fourth row after the known states; the loop below relies on all four being
    // there.
    ASSERT_EQ(package.order, (std::vector<std::string>{"PC0", "PC2", "PC10", "Unknown"})) << report;
    double total = 0;
    for (const char* state : {"PC0", "PC2", "PC10", "Unknown"}) {
        total += package.value(state, "Package Residency (%)");
    }
    // Four values rounded to two decimals can be off by 0.02 together, which the tolerance of 0.05
    // covers.
    EXPECT_NEAR(total, 100.0, 0.05) << report;
    // A sleep of 500 ms is roughly a sixth of a three-second run, so a share above 10 % shows that
    // the time was really put here and not spread over the other states.
    EXPECT_GT(package.value("Unknown", "Package Residency (%)"), 10.0) << report;
    // Outside the sleep the states keep their shares: PC2 is a sixth of PC0.
    EXPECT_NEAR(package.value("PC2", "Package Residency (%)") * 6, package.value("PC0", "Package Residency (%)"), 0.5)
        << report;
}

}  // namespace
