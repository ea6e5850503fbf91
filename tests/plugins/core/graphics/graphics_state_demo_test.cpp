// Whole-program runs of the integrated graphics features on the demo machine: the
// residencies and frequencies of the summary CSV against the machine model's GPU registers
// (sim/machines/demo.json), 1.28 us steps on a 10 MHz timestamp clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

using pwr::test::binDir;
using pwr::test::CsvTable;
using pwr::test::fileText;
using pwr::test::findTable;
using pwr::test::sourceDir;

using GraphicsStateDemoTest = pwr::test::DemoMachineTest;

const char* kCStateTitle = "Integrated Graphics C-State  Summary: Residency (Percentage and Time)";
const char* kSliceTitle = "Integrated Graphics Slice Concurrency  Summary: Residency (Percentage and Time)";

TEST_F(GraphicsStateDemoTest, RenderAndMediaResidenciesAndSlicesFollowTheCounterRates) {
    ASSERT_EQ(pavrit("-f gfx-hw -t 2 -o out/gfx -r sum"), 0) << file("run.err");
    const std::string report = file("out/gfx.csv");
    const CsvTable cstates = findTable(report, kCStateTitle);
    ASSERT_EQ(cstates.order, (std::vector<std::string>{"C0", "RC6"})) << report;
    EXPECT_NEAR(cstates.value("C0", "iGPU/Render Residency (%)"), 30.0, 0.1);
    EXPECT_NEAR(cstates.value("RC6", "iGPU/Render Residency (%)"), 70.0, 0.1);
    EXPECT_NEAR(cstates.value("C0", "iGPU/Media Residency (%)"), 10.0, 0.1);
    EXPECT_NEAR(cstates.value("RC6", "iGPU/Media Residency (%)"), 90.0, 0.1);
    EXPECT_GT(cstates.value("RC6", "iGPU/Render Residency (msec)"), 1000.0);

    // The slice word 0x3 is entry 2 of "0,1,3,7"; every block gets the media block's C0.
    const CsvTable slices = findTable(report, kSliceTitle);
    ASSERT_FALSE(slices.notes.empty());
    EXPECT_EQ(slices.notes.front().rfind("Note: 0 slice active time includes both time", 0), 0u);
    for (const char* block : {"iGPU/Render", "iGPU/Media"}) {
        EXPECT_NEAR(slices.value("2", std::string(block) + " Residency (%)"), 10.0, 0.1) << block;
        EXPECT_NEAR(slices.value("0", std::string(block) + " Residency (%)"), 90.0, 0.1) << block;
    }

    // The frequency register replays ratios 6, 12, 26, 12 in 50 MHz steps.
    const CsvTable frequency =
        findTable(report, "Integrated Graphics P-State/Frequency Summary - Sampled: Min/Max/Avg");
    EXPECT_DOUBLE_EQ(frequency.value("iGPU", "Min (MHz)"), 300.0) << report;
    EXPECT_DOUBLE_EQ(frequency.value("iGPU", "Max (MHz)"), 1300.0);

    // Package counters in TSC ticks: any core 30 %, the GPU 30 %, both 20 %.
    const CsvTable concurrency =
        findTable(report, "CPU-iGPU Concurrency Summary: Residency (Percentage and Time)");
    const std::map<std::string, double> shares = {
        {"Both", 20.0}, {"CPU Only", 10.0}, {"iGPU Only", 10.0}, {"Neither", 60.0}};
    for (const auto& [row, percent] : shares) {
        EXPECT_NEAR(concurrency.value(row, "CPU/Package_0 Residency (%)"), percent, 0.1) << row;
    }
}

// The render RC6 counter of the fixture counts 115 % of the time: every render sample is
// refused, so the render block's time is not measured (Unknown), and the media block keeps its
// healthy 10 % C0 and 90 % RC6. The GPU was not inactive: the run has valid samples.
TEST_F(GraphicsStateDemoTest, ABlockCountingOverTheIntervalLosesOnlyItsOwnSamples) {
    ASSERT_EQ(pavrit("-f hw-igfx-cstate -t 2 -o out/gfx -r sum",
                     sourceDir() + "/tests/fixtures/machines/demo_render_rc6_over.json"),
              0)
        << file("run.err");
    const std::string report = file("out/gfx.csv");
    const CsvTable cstates = findTable(report, kCStateTitle);
    ASSERT_EQ(cstates.order, (std::vector<std::string>{"C0", "RC6", "Unknown"})) << report;
    EXPECT_GT(cstates.value("Unknown", "iGPU/Render Residency (%)"), 90.0) << report;
    EXPECT_NEAR(cstates.value("Unknown", "iGPU/Media Residency (%)"), 0.0, 0.1) << report;
    EXPECT_NEAR(cstates.value("C0", "iGPU/Media Residency (%)"), 10.0, 0.1) << report;
    EXPECT_NEAR(cstates.value("RC6", "iGPU/Media Residency (%)"), 90.0, 0.1);
    EXPECT_GT(cstates.value("RC6", "iGPU/Media Residency (msec)"), 1000.0);
    // Render loses its samples; a short interval at either end, whose reads the time of the
    // read itself blurs, may still pass the check.
    EXPECT_LT(cstates.value("RC6", "iGPU/Render Residency (msec)"),
              cstates.value("RC6", "iGPU/Media Residency (msec)") / 20)
        << report;
    EXPECT_EQ(report.find("Integrated GPU was inactive"), std::string::npos) << report;
    EXPECT_NE(report.find("Total residency read from counters is greater than total collection"),
              std::string::npos);
}

// The media block's counters read all ones throughout: the render block keeps its 30 % C0 and
// 70 % RC6, the media block is left out (no column of zeros, no RC6 of 100 %), said once, and
// the GPU is not called inactive.
TEST_F(GraphicsStateDemoTest, ABlockWhoseCountersReadAllOnesIsLeftOutAndTheOtherKeepsItsResidencies) {
    const std::string machine = demoVariant([](nlohmann::json& model) {
        model["mmio"]["0xfedc5908"] = {{"value", "0xffffffff"}};
        model["mmio"]["0xfedc590c"] = {{"value", "0xffffffff"}};
    });
    ASSERT_EQ(pavrit("-f hw-igfx-cstate -t 2 -o out/gfx", machine), 0) << file("run.err");
    const std::string report = file("out/gfx.csv");
    const CsvTable cstates = findTable(report, kCStateTitle);
    ASSERT_EQ(cstates.order, (std::vector<std::string>{"C0", "RC6"})) << report;
    EXPECT_EQ(cstates.cell("C0", "iGPU/Render Residency (%)"), "30.00") << report;
    EXPECT_EQ(cstates.cell("RC6", "iGPU/Render Residency (%)"), "70.00") << report;
    EXPECT_EQ(report.find("iGPU/Media"), std::string::npos) << report;
    EXPECT_EQ(report.find("Integrated GPU was inactive"), std::string::npos) << report;
    const std::string console = file("run.out") + file("run.err");
    const std::string said = "ERROR: hw-igfx-cstate: The C-state counters of Media cannot be read; Media is left out "
                             "of the report\n";
    const std::size_t at = console.find(said);
    ASSERT_NE(at, std::string::npos) << console;
    EXPECT_EQ(console.find(said, at + 1), std::string::npos) << console;
}

TEST_F(GraphicsStateDemoTest, WithoutAGraphicsDeviceTheFeatureIsNotOffered) {
    nlohmann::json model = nlohmann::json::parse(fileText(m_machine));
    for (auto& device : model["pciDevices"]) {
        if (device["bus"] == 0 && device["device"] == 2 && device["function"] == 0) {
            device["configSpace"] = "00 00 00 00";
        }
    }
    const std::string machine = m_dir + "/no-gt.json";
    std::ofstream(machine) << model.dump();
    pavrit("-f gfx-hw -t 1 -o out/none -r sum", machine);
    const std::string printed = file("run.out") + file("run.err");
    EXPECT_NE(
        printed.find("An integrated graphics device is not detected. Integrated graphics related metrics "
                     "are disabled."),
        std::string::npos)
        << printed;
    EXPECT_EQ(file("out/none.csv").find("Integrated Graphics"), std::string::npos);
    EXPECT_EQ(file("out/none.csv").find("CPU-iGPU Concurrency"), std::string::npos);
}

}  // namespace
