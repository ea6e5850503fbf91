// Whole-program runs of the internal metrics: PS_ON, SLP_S0 configuration and IVR states on the
// demo machine (sim/machines/demo.json), the discrete graphics C-state status on dgfx.json, and
// the same tables again from the stored result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::findTable;

class InternalDemoTest : public pwr::test::DemoMachineTest {
  protected:
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        std::stringstream log(file("state/pavritdrv.requests.log"));
        for (std::string line; std::getline(log, line);) {
            if (line.rfind("write ", 0) == 0) {
                out.push_back(line.substr(0, line.find(" mask=")));
            }
        }
        return out;
    }
    static void expectColumn(const CsvTable& table, const std::vector<std::pair<std::string, double>>& rows,
                             const std::string& column, double tolerance, const std::string& context) {
        ASSERT_EQ(table.list.size(), rows.size()) << context;
        for (const auto& [row, percent] : rows) {
            EXPECT_NEAR(table.value(row, column), percent, tolerance) << row << "\n" << context;
        }
    }
};

TEST_F(InternalDemoTest, PsOnSlpS0ConfigurationAndIvrStates) {
    ASSERT_EQ(pavrit("-f pch-ps-on -f pch-slps0-cfg -f pch-ivr-state -t 5 -o out/pch"), 0) << file("run.err");
    // Every enable write of the SSRAM function is put back.
    const std::vector<std::string> written = writes();
    ASSERT_FALSE(written.empty());
    ASSERT_EQ(written.size() % 2, 0u);
    for (std::size_t i = 0; i < written.size(); i += 2) {
        EXPECT_EQ(written[i], "write PCI 0:20:2+0x4 cpu=0 value=0x6");
        EXPECT_EQ(written[i + 1], "write PCI 0:20:2+0x4 cpu=0 value=0x0");
    }
    ASSERT_EQ(pavrit("-i out/pch.etl -o out/again"), 0) << file("run.err");
    for (const std::string& text : {file("out/pch.csv"), file("out/again.csv")}) {
        const CsvTable psOn = findTable(text, "PCH-PS-ON Summary: Residency (Percentage and Time)");
        expectColumn(psOn, {{"PS-ON# (Power Supply OFF)", 10.0}, {"Not in PS-ON# (Power Supply ON)", 90.0}},
                     "PCH Residency (%)", 0.1, text);
        EXPECT_NE(text.find("PCH-PS-ON\n=========\n\nNote: Unable to check if PS_ON has been enabled"),
                  std::string::npos);
        const CsvTable enablers = findTable(
            text, "PCH SLP_S0 Control Configuration (Enablers) Summary - Sampled: Approximated Residency (Percentage)");
        EXPECT_NEAR(enablers.value("Enabled for SLP_S0", "USB2PHY"), 100.0, 0.1) << text;
        EXPECT_NEAR(enablers.value("Enabled for SLP_S0", "ISH"), 100.0, 0.1) << text;
        const CsvTable disqualifiers = findTable(
            text,
            "PCH SLP_S0 Control Configuration (Disqualifiers) Summary - Sampled: Approximated Residency (Percentage)");
        EXPECT_NEAR(disqualifiers.value("Required for SLP_S0", "GBE"), 100.0, 0.1) << text;
        const CsvTable ivr = findTable(text, "PCH Idle Voltage Reduction (IVR) Summary: Residency (Percentage and Time)");
        expectColumn(ivr, {{"No IVR", 25.0}, {"IVR1", 25.0}, {"IVR2", 50.0}}, "Residency (%)", 0.1, text);
        EXPECT_EQ(ivr.order, (std::vector<std::string>{"No IVR", "IVR1", "IVR2"}));
    }
}

TEST_F(InternalDemoTest, DiscreteGraphicsCStateStatus) {
    const std::string machine = pwr::test::sourceDir() + "/sim/machines/dgfx.json";
    ASSERT_EQ(pavrit("-f dgfx-pkg-cstate-status -f dgfx-cstate-status -n 20 -t 5 -o out/dg", machine), 0)
        << file("run.err");
    ASSERT_EQ(pavrit("-i out/dg.etl -o out/again", machine), 0) << file("run.err");
    const char* suffix = " Summary - Sampled: Approximated Residency (Percentage)";
    // A sampled state is credited back to the previous sample, up to one sampling interval at
    // every step of the model (three a second): polled every 20 ms, a quiet run lands within one
    // point, and a loaded one (the sanitizer build among other suites, polls late by tens of
    // milliseconds) within five. At the default poll, a late poll alone moved a share by six.
    const double points = 5.0;
    for (const std::string& text : {file("out/dg.csv"), file("out/again.csv")}) {
        const CsvTable pkg = findTable(text, std::string("Discrete Graphics Pkg C-State Status") + suffix);
        expectColumn(pkg, {{"C0", 30.0}, {"C2", 20.0}, {"Not-C0", 0.0}, {"C6", 50.0}}, "Pkg", points, text);
        const CsvTable gt = findTable(text, std::string("Discrete Graphics Gt C-State Status") + suffix);
        expectColumn(gt,
                     {{"RC0", 40.0}, {"RC1", 0.0}, {"RC2", 0.0}, {"RC3", 0.0}, {"RC4", 0.0}, {"RC5", 0.0}, {"RC6", 60.0}},
                     "Gt", points, text);
        const CsvTable rc = findTable(text, std::string("Discrete Graphics C-State Status") + suffix);
        expectColumn(rc, {{"RC0", 40.0}, {"RC6", 60.0}}, "Graphics", points, text);
        // Both tables read bits 11:8 of the same samples, so they agree to the sample.
        EXPECT_NEAR(gt.value("RC0", "Gt"), rc.value("RC0", "Graphics"), 0.01) << text;
        EXPECT_NEAR(gt.value("RC6", "Gt"), rc.value("RC6", "Graphics"), 0.01) << text;
    }
}

}  // namespace
