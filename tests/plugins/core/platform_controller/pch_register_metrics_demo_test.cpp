// Whole-program runs of the platform-controller register metrics on the demo machine: SLP_S0
// debug, maximum temperatures, voltage-regulator states, north-complex D-states and PMC IP D3
// residency and entries, against the registers of the machine model (sim/machines/demo.json),
// and the same tables again from the stored result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::findTable;

const char* kBlocking = "PCH SLP_S0 Debug (Blocking Reasons) Summary - Sampled: Ever Observed";
const char* kWakeup = "PCH SLP_S0 Debug (Wakeup Reasons) Summary - Sampled: Ever Observed";

class RegisterMetricsDemoTest : public pwr::test::DemoMachineTest {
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
    // Collects the feature, then reports the stored result again: both reports' tables.
    std::pair<std::string, std::string> collectAndReport(const std::string& feature) {
        std::filesystem::remove_all(m_dir + "/state");
        EXPECT_EQ(pavrit("-f " + feature + " -t 2 -o out/" + feature), 0) << file("run.err");
        EXPECT_EQ(pavrit("-i out/" + feature + ".etl -o out/again-" + feature), 0) << file("run.err");
        return {file("out/" + feature + ".csv"), file("out/again-" + feature + ".csv")};
    }
    static double duration(const std::string& report) {
        const std::string key = "Collection duration (sec): ";
        const std::size_t at = report.find(key);
        return at == std::string::npos ? 0.0 : std::atof(report.c_str() + at + key.size());
    }
};

TEST_F(RegisterMetricsDemoTest, SlpS0DebugBlockingAndWakeupReasons) {
    const auto [report, again] = collectAndReport("pch-slps0-dbg");
    for (const std::string& text : {report, again}) {
        const CsvTable blocking = findTable(text, kBlocking);
        EXPECT_EQ(blocking.header, (std::vector<std::string>{"IP State", "Ever Observed(Yes/No)"})) << text;
        EXPECT_EQ(blocking.list, (std::vector<std::vector<std::string>>{{"USB 2", "N"}, {"XHCI", "Y"}, {"AUDIO", "N"}}));
        EXPECT_EQ(findTable(text, kWakeup).list, (std::vector<std::vector<std::string>>{{"LAN", "Y"}, {"TIMER", "N"}}));
    }
    EXPECT_EQ(report.find("Min/Max/Avg"), std::string::npos) << report;
    // Memory space and bus master of 0:20.2 switched on for the run and put back; a second
    // pair from the help check of the feature's resolution.
    std::filesystem::remove_all(m_dir + "/state");
    ASSERT_EQ(pavrit("-f pch-slps0-dbg -t 1 -o out/w"), 0) << file("run.err");
    const std::vector<std::string> written = writes();
    ASSERT_FALSE(written.empty());
    ASSERT_EQ(written.size() % 2, 0u);
    for (std::size_t i = 0; i < written.size(); i += 2) {
        EXPECT_EQ(written[i], "write PCI 0:20:2+0x4 cpu=0 value=0x6");
        EXPECT_EQ(written[i + 1], "write PCI 0:20:2+0x4 cpu=0 value=0x0");
    }
    std::filesystem::remove_all(m_dir + "/state");
    ASSERT_EQ(pavrit("-h"), 0) << file("run.err");
    EXPECT_NE(file("run.out").find("pch-slps0-dbg"), std::string::npos);
    // Every register the help checks write is put back: SSRAM reads, and the S0ix debug
    // feature's blocker enable.
    std::vector<std::string> ssram;
    std::vector<std::string> blocker;
    for (const std::string& write : writes()) {
        (write.rfind("write MMIO 0xFE012050 ", 0) == 0 ? blocker : ssram).push_back(write);
    }
    ASSERT_EQ(ssram.size() % 2, 0u);
    for (std::size_t i = 0; i < ssram.size(); i += 2) {
        EXPECT_EQ(ssram[i], "write PCI 0:20:2+0x4 cpu=0 value=0x6");
        EXPECT_EQ(ssram[i + 1], "write PCI 0:20:2+0x4 cpu=0 value=0x0");
    }
    ASSERT_EQ(blocker.size() % 2, 0u);
    for (std::size_t i = 0; i < blocker.size(); i += 2) {
        EXPECT_EQ(blocker[i], "write MMIO 0xFE012050 cpu=0 value=0x19");
        EXPECT_EQ(blocker[i + 1], "write MMIO 0xFE012050 cpu=0 value=0x1");
    }
}

TEST_F(RegisterMetricsDemoTest, MaximumTemperatures) {
    const auto [report, again] = collectAndReport("comp-max-temp");
    for (const std::string& text : {report, again}) {
        const CsvTable table = findTable(text, "Max Temperature Summary - Sampled: Min/Max/Avg");
        EXPECT_EQ(table.cell("CPU", "Min"), "65") << text;
        EXPECT_EQ(table.cell("CPU", "Max"), "65");
        EXPECT_EQ(table.cell("PCH", "Min"), "38");
        EXPECT_EQ(table.cell("PCH", "Max"), "38");
        EXPECT_EQ(table.notes, (std::vector<std::string>{"Note: PCH temperature will not be available (always report "
                                                         "0) if PCH reporting is not enabled or PCH is discrete."}));
    }
}

TEST_F(RegisterMetricsDemoTest, VoltageRegulatorPowerStates) {
    const auto [report, again] = collectAndReport("vr-pwr-state");
    for (const std::string& text : {report, again}) {
        const CsvTable table = findTable(text, "Voltage Regulator Power State Summary: Residency (Percentage and Time)");
        const std::pair<const char*, double> states[] = {
            {"PS0", 30.0}, {"PS1", 20.0}, {"PS2", 20.0}, {"PS3", 10.0}, {"PS Unknown", 20.0}};
        for (const auto& [state, percent] : states) {
            EXPECT_NEAR(table.value(state, "Voltage Regulator Residency (%)"), percent, 0.05) << state << "\n" << text;
        }
        ASSERT_EQ(table.notes.size(), 3u) << text;
        EXPECT_EQ(table.notes[2].rfind("Note: Unknown state occurs", 0), 0u);  // read from the title up
    }
}

TEST_F(RegisterMetricsDemoTest, FeaturesThatCannotRunTogetherOrHere) {
    ASSERT_NE(pavrit("-f comp-max-temp -f vr-pwr-state -t 1 -o out/both"), 0);
    const std::string errors = file("run.err");
    const std::string conflict =
        "Unable to collect vr-pwr-state, edram-state, comp-max-temp, or cpu-pkgc-dbg together due to HW limitation.";
    // The conflict is said once on its own line, and each feature it refuses gives it as its reason.
    const std::string ownLine = "\n" + conflict + "\n";
    EXPECT_NE(("\n" + errors).find(ownLine), std::string::npos) << errors;
    EXPECT_EQ(("\n" + errors).find(ownLine), ("\n" + errors).rfind(ownLine)) << errors;
    EXPECT_NE(errors.find("Cannot collect feature: comp-max-temp: " + conflict), std::string::npos) << errors;
    EXPECT_NE(errors.find("Cannot collect feature: vr-pwr-state: " + conflict), std::string::npos) << errors;

    ASSERT_NE(pavrit("-f edram-state -t 1 -o out/edram"), 0);
    EXPECT_NE((file("run.out") + file("run.err")).find("WARNING: EDRAM is not present on this system"),
              std::string::npos);

    ASSERT_NE(pavrit("-f sc-dstate -t 1 -o out/sc", "", "PW_DO_DEBUG_OUTPUT=y"), 0);
    const std::string debug = file("run.out") + file("run.err");
    EXPECT_NE(debug.find("WARNING: couldn't retrieve a valid SC-Dstate address for SCU version 0x0\n"),
              std::string::npos);
    // The program has the feature: its set-up's refusal names it.
    EXPECT_NE(debug.find("Cannot collect feature: sc-dstate"), std::string::npos);
    EXPECT_EQ(debug.find("Unknown feature name"), std::string::npos);
}

TEST_F(RegisterMetricsDemoTest, NorthComplexStates) {
    const auto [report, again] = collectAndReport("nc-dstate");
    for (const std::string& text : {report, again}) {
        const CsvTable table =
            findTable(text, "North Complex D0ix State Summary - Sampled: Approximated Residency (Percentage)");
        const std::pair<const char*, const char*> states[] = {
            {"North Complex/GFX", "D0i0"}, {"North Complex/DISPLAY", "D0i1"}, {"North Complex/VED", "D0i3"},
            {"North Complex/ISP", "D0i2"}};
        for (const auto& [device, state] : states) {
            EXPECT_NEAR(table.value(state, device), 100.0, 0.01) << device << "\n" << text;
        }
    }
}

TEST_F(RegisterMetricsDemoTest, PmcIpD3ResidencyAndEntries) {
    const auto [residency, again] = collectAndReport("pmc-ip-d3-res");
    for (const std::string& text : {residency, again}) {
        const CsvTable table = findTable(text, "PMC D3 State Summary: Residency (Percentage and Time)");
        // The counters are read with the collection's begin and end readings and at the polls:
        // the whole run is measured, in the model's shares, with no Unknown.
        EXPECT_EQ(table.rows.count("Unknown"), 0u) << text;
        for (const auto& [device, share] : {std::pair<const char*, double>{"XHCI", 50.0}, {"NVME", 0.0}, {"AUDIO", 25.0}}) {
            const std::string column = std::string(device) + " Residency (%)";
            EXPECT_NEAR(table.value("D3", column), share, 0.1) << device << "\n" << text;
        }
        ASSERT_FALSE(table.notes.empty());
        EXPECT_EQ(table.notes.back().rfind("NOTE: This counts new state entries during collection.", 0), 0u);
    }
    const auto [entries, entriesAgain] = collectAndReport("pmc-ip-d3-occ");
    const double seconds = duration(entries);
    ASSERT_GT(seconds, 1.5) << entries;
    // Whole entries are counted between the first and the last read, so either end of the span
    // may hold one entry more or less than the rate gives.
    for (const std::string& text : {entries, entriesAgain}) {
        const CsvTable table = findTable(text, "PMC D3 State Entry Summary: Total");
        EXPECT_NEAR(table.value("XHCI", "Total"), 5 * seconds, 2.0) << text;
        EXPECT_NEAR(table.value("NVME", "Total"), 0.0, 0.01);
        EXPECT_NEAR(table.value("AUDIO", "Total"), 2 * seconds, 2.0);
    }
    // The first is collected, the second refused; the message names the two asked for, not
    // the plug-in's features this platform does not offer.
    ASSERT_EQ(pavrit("-f pmc-ip-d3-res -f pmc-ip-d3-occ -t 1 -o out/two"), 0);
    EXPECT_NE(file("run.err").find("ERROR: Only one of the following metrics can be collected at a time due to "
                                   "hardware limitations: pmc-ip-d3-res, pmc-ip-d3-occ.\n"),
              std::string::npos)
        << file("run.err");
}

}  // namespace
