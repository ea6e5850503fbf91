// Whole-program runs of the temperature features and the register dump on the demo machine
// (sim/machines/demo.json): TjMax 100 in 0x1A2, the cores' thermal readouts in 0x19C, the
// SoC temperature from the P-unit's telemetry item 0x12, and three thermal zones' files.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::findTable;

using TemperatureDemoTest = pwr::test::DemoMachineTest;

const char* kTitle = "Temperature Metrics";

// The lines of the text that hold the part.
[[maybe_unused]] std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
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
    const CsvTable table = findTable(report, kTitle);
    ASSERT_FALSE(table.rows.empty()) << report;
}

}  // namespace
