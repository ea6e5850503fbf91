// Whole-program runs of the temperature features and the register dump on the demo machine
// (sim/machines/demo.json): TjMax 100 in 0x1A2, the cores' thermal readouts in 0x19C, the
// SoC temperature from the P-unit's telemetry item 0x12, and three thermal zones' files.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::findTable;

using TemperatureDemoTest = pwr::test::DemoMachineTest;

// Under the container header "Temperature Metrics".
const char* kTitle = "Temperature Summary - Sampled: Min/Max/Avg";

// The lines of the text that hold the part.
std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (line.find(part) != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

TEST_F(TemperatureDemoTest, CoresSocSkinAndPmicReportInOneTable) {
    ASSERT_EQ(pavrit("-f temp -t 2 -o out/temp -r sum"), 0) << file("run.err");
    const std::string report = file("out/temp.csv");
    ASSERT_NE(report.find("Temperature Metrics"), std::string::npos) << report;
    const CsvTable table = findTable(report, kTitle);
    // TjMax 100 less the readouts: core 0 replays 45, 40, 35; cores 1-3 read 42, 46, 48.
    const std::vector<std::string> rows = {"CPU/Package_0/Module_0/Core_0",
                                           "CPU/Package_0/Module_1/Core_1",
                                           "CPU/Package_0/Module_2/Core_2",
                                           "CPU/Package_0/Module_3/Core_3",
                                           "msicdie",
                                           "FrontSkin",
                                           "BackSkin",
                                           "SOC"};
    // Three plug-ins fill the table; its rows come in the order their first samples arrive,
    // which the timing of the run decides: every row is there once, the cores in their order.
    std::vector<std::string> order = table.order;
    std::vector<std::string> cores;
    for (const std::string& row : order) {
        if (row.rfind("CPU/", 0) == 0) {
            cores.push_back(row);
        }
    }
    EXPECT_EQ(cores, std::vector<std::string>(rows.begin(), rows.begin() + 4)) << report;
    std::vector<std::string> expected = rows;
    std::sort(order.begin(), order.end());
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(order, expected) << report;
    struct Range {
        const char* row;
        double min;
        double max;
    };
    const Range ranges[] = {{"CPU/Package_0/Module_0/Core_0", 55, 65},
                            {"CPU/Package_0/Module_1/Core_1", 58, 58},
                            {"CPU/Package_0/Module_2/Core_2", 54, 54},
                            {"CPU/Package_0/Module_3/Core_3", 52, 52},
                            {"SOC", 48, 56},
                            // Thousandths are cut off: 38500, 41000, 52500.
                            {"FrontSkin", 38, 38},
                            {"BackSkin", 41, 41},
                            {"msicdie", 52, 52}};
    for (const Range& range : ranges) {
        EXPECT_DOUBLE_EQ(table.value(range.row, "Min"), range.min) << range.row;
        EXPECT_DOUBLE_EQ(table.value(range.row, "Max"), range.max) << range.row;
    }
}

// The core message is read once per core, so every sampling sets every core once, so no sweep is left incomplete.
TEST_F(TemperatureDemoTest, CoreTemperaturesAloneCompleteEverySweep) {
    ASSERT_EQ(pavrit("-d 2 -f core-temp -t 2 -o out/core -r sum"), 0) << file("run.err");
    const std::string printed = file("run.out") + file("run.err");
    EXPECT_EQ(printed.find("Temperature values were not set for all the entities"), std::string::npos)
        << printed;
    const CsvTable table = findTable(file("out/core.csv"), kTitle);
    EXPECT_EQ(table.order.size(), 4u);
    EXPECT_DOUBLE_EQ(table.value("CPU/Package_0/Module_0/Core_0", "Min"), 55);
    EXPECT_DOUBLE_EQ(table.value("CPU/Package_0/Module_0/Core_0", "Max"), 65);
}

// With SMT off the cores' only threads are CPUs 0 to 3: each core's temperature is still
// read on that core and reported under it, once per sampling, and no message is left out.
TEST_F(TemperatureDemoTest, CoreTemperaturesFollowTheCoresWithSmtOff) {
    const std::string machine = demoVariant([](nlohmann::json& model) {
        model.merge_patch(nlohmann::json::parse(
            pwr::test::fileText(pwr::test::sourceDir() + "/tests/fixtures/machines/demo_no_smt.patch.json")));
    });
    ASSERT_EQ(pavrit("-d 2 -f core-temp -t 2 -o out/core -r sum", machine), 0) << file("run.err");
    const std::string printed = file("run.out") + file("run.err");
    EXPECT_EQ(printed.find("which this machine does not have"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Temperature values were not set for all the entities"), std::string::npos)
        << printed;
    const CsvTable table = findTable(file("out/core.csv"), kTitle);
    struct Range {
        const char* row;
        double min;
        double max;
    };
    const Range ranges[] = {{"CPU/Package_0/Module_0/Core_0", 55, 65},
                            {"CPU/Package_0/Module_1/Core_1", 58, 58},
                            {"CPU/Package_0/Module_2/Core_2", 54, 54},
                            {"CPU/Package_0/Module_3/Core_3", 52, 52}};
    ASSERT_EQ(table.order.size(), std::size(ranges)) << file("out/core.csv");
    for (const Range& range : ranges) {
        EXPECT_DOUBLE_EQ(table.value(range.row, "Min"), range.min) << range.row;
        EXPECT_DOUBLE_EQ(table.value(range.row, "Max"), range.max) << range.row;
    }
}

// The dump prints at the default verbosity: 0xCE (ratios 28 and 8) and core 0's thermal
// status. Before the collection begins the kernel collector reads every configured MSR once,
// to learn whether it may, which takes the first value (0x802D0000) of core 0's replayed
// sequence; the collection's begin and end then read 0x80280000 and 0x80230000.
TEST_F(TemperatureDemoTest, TheRegisterDumpPrintsTheValuesAtBeginAndEnd) {
    ASSERT_EQ(pavrit("-f dump-msr -t 1 -o out/dump -r sum"), 0) << file("run.err");
    const std::string printed = file("run.out") + file("run.err");
    EXPECT_EQ(linesWith(printed, "ERROR: "),
              (std::vector<std::string>{"ERROR: DUMP-MSR_PLATFORM-INFO_MSR = 8796093029376",
                                        "ERROR: DUMP-MSR_THERM-STATUS_MSR = 2150105088",
                                        "ERROR: DUMP-MSR_PLATFORM-INFO_MSR = 8796093029376",
                                        "ERROR: DUMP-MSR_THERM-STATUS_MSR = 2149777408"}))
        << printed;
    EXPECT_EQ(printed.find("Plugin could not be initialized"), std::string::npos);
}

}  // namespace
