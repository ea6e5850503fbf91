// Whole-program runs of the CPU C-state and P-state features on the demo machine: the
// residencies of the summary CSV against the rates of the machine model's registers
// (sim/machines/demo.json), whose counters advance in TSC ticks at 2,800 MHz.
#include <gtest/gtest.h>

#include <algorithm>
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

// Each test runs the whole program through pavrit() and then judges it from what the run leaves
// behind: the CSV report, the printed output and the driver's log of register writes. The fixture
// adds one way to alter the machine and two table checks shared by the C-state tests, so that runs
// with different options are held to the same residencies. Tests that need other settings pass an
// edited configuration or another machine file instead.
class CpuCPStateDemoTest : public pwr::test::DemoMachineTest {
  protected:
    // A copy of the demo machine with one MSR denied.
    std::string machineDenying(const std::string& msr) {
        // The msr text has to be spelled as the key in the machine file, lower case included
        // ("0x38f"): operator[] adds a key that is not there, so another spelling would make a new
        // entry and leave the real register readable.
        nlohmann::json model = nlohmann::json::parse(fileText(m_machine));
        model["msrs"][msr]["denied"] = true;
        const std::string path = m_dir + "/denied.json";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the path is handed to a run.
        std::ofstream(path) << model.dump();
        return path;
    }

    // The row order is compared with a list of its own because the map below sorts by text, which
    // puts PC10 before PC2. A failed ASSERT leaves this helper only; the calling test goes on.
    static void expectPackageTable(const CsvTable& package) {
        ASSERT_EQ(package.order, (std::vector<std::string>{"PC0", "PC2", "PC6", "PC10"}));
        const std::map<std::string, double> expected = {
            {"PC0", 40.0}, {"PC2", 10.0}, {"PC6", 20.0}, {"PC10", 30.0}};
        for (const auto& [state, percent] : expected) {
            EXPECT_NEAR(package.value(state, "CPU/Package_0 Residency (%)"), percent, 0.1) << state;
        }
    }
    // Core rows by state: the percentages of Core_0 to Core_3; every column adds up to 100.
    static void expectCoreTable(const CsvTable& core,
                                const std::map<std::string, std::vector<double>>& expected) {
        // Map keys come out sorted, so the report's rows are sorted too before the comparison.
        // This checks that exactly these states are present, whatever order the report lists them
        // in.
        std::vector<std::string> states;
        for (const auto& [state, values] : expected) {
            states.push_back(state);
        }
        std::vector<std::string> order = core.order;
        std::sort(order.begin(), order.end());
        ASSERT_EQ(order, states);
        // Each module of the machine holds one core, so the same number names both. Every list in
        // expected needs four values, since values[c] is not range checked.
        for (int c = 0; c < 4; ++c) {
            const std::string column =
                "CPU/Package_0/Module_" + std::to_string(c) + "/Core_" + std::to_string(c);
            double sum = 0.0;
            double msecSum = 0.0;
            for (const auto& [state, values] : expected) {
                EXPECT_NEAR(core.value(state, column + " Residency (%)"), values[c], 0.1)
                    << state << " " << column;
                // The sum is taken over the reported values, not the expected ones, and its
                // tolerance is tighter than that of one row: a CC0 of 25.08 beside otherwise exact
                // rows passes its own check but fails the total of 100.
                sum += core.value(state, column + " Residency (%)");
                msecSum += core.value(state, column + " Residency (msec)");
            }
            EXPECT_NEAR(sum, 100.0, 0.05) << column;
            // Only a lower limit is set, as the time covered depends on how long the run really
            // lasted. The limit suits runs with -t 2, which all callers use; a shorter collection
            // would need another one.
            EXPECT_GT(msecSum, 1500.0) << column;
        }
    }
};

// The demo machine's core residencies in percent, Core_0 to Core_3.
const std::map<std::string, std::vector<double>> kDemoCoreShares = {{"CC0", {25, 20, 10, 5}},
                                                                   {"CC1", {25, 10, 5, 5}},
                                                                   {"CC6", {50, 50, 60, 45}},
                                                                   {"CC7", {0, 20, 25, 45}}};

const char* kPackageTitle = "Package C-State Summary: Residency (Percentage and Time)";
const char* kCoreTitle = "Core C-State Summary: Residency (Percentage and Time)";

TEST_F(CpuCPStateDemoTest, CStatesOfThePackageAndCoresFollowTheRegisterRates) {
    ASSERT_EQ(pavrit("-f hw-cpu-cstate -t 2 -o out/cpu-cstate -r sum"), 0) << file("run.err");
    const std::string report = file("out/cpu-cstate.csv");
    const CsvTable package = findTable(report, kPackageTitle);
    expectPackageTable(package);
    ASSERT_FALSE(package.notes.empty());
    // rfind with position 0 can match at the start only, so this is a "begins with" test and the
    // rest of the note may vary.
    EXPECT_EQ(package.notes.front().rfind("Note: PC2 is non-architectural state", 0), 0u);
    const CsvTable core = findTable(report, kCoreTitle);
    expectCoreTable(core, kDemoCoreShares);
    // The percentages and times of a column keep the same ratios.
    const std::string column = "CPU/Package_0/Module_1/Core_1";
    // Core_1 has 50% in CC6 and 20% in CC0, so the ratio of the times must be 50 / 20 = 2.5
    // however long the collection took.
    EXPECT_NEAR(
        core.value("CC6", column + " Residency (msec)") / core.value("CC0", column + " Residency (msec)"),
        2.5, 0.02);

    // The fixed counters are enabled on CPUs 0 to 6 (CPU 7 has the bits) and put back at the end.
    const std::string log = file("state/pavritdrv.requests.log");
    for (int cpu = 0; cpu < 7; ++cpu) {
        const std::string on = "cpu=" + std::to_string(cpu) + " value=";
        // The space after the value ends the number, so a longer value that merely starts with the
        // same digits does not match.
        EXPECT_NE(log.find("write MSR 0x38D " + on + "0x700 "), std::string::npos) << cpu;
        EXPECT_NE(log.find("write MSR 0x38F " + on + "0x400000000 "), std::string::npos) << cpu;
        // The previous value in the log entry shows the order: the register held 0x700 when 0x0
        // was written over all 64 bits, so this write came after the one that enabled the counter.
        EXPECT_NE(log.find("write MSR 0x38D " + on + "0x0 mask=0xFFFFFFFFFFFFFFFF previous=0x700"),
                  std::string::npos)
            << cpu;
        EXPECT_NE(log.find("write MSR 0x38F " + on + "0x0 mask=0xFFFFFFFFFFFFFFFF previous=0x400000000"),
                  std::string::npos)
            << cpu;
    }
    EXPECT_EQ(log.find("write MSR 0x38D cpu=7"), std::string::npos);
    EXPECT_EQ(log.find("write MSR 0x38F cpu=7"), std::string::npos);

    // Post-processing the stored result again gives the same tables.
    ASSERT_EQ(pavrit("-i out/cpu-cstate.etl -o out/again -r sum"), 0) << file("run.err");
    const std::string again = file("out/again.csv");
    // The cells are compared as text, without a tolerance: the stored result must reproduce the
    // same digits, not just similar shares.
    EXPECT_EQ(findTable(again, kPackageTitle).rows, package.rows);
    EXPECT_EQ(findTable(again, kCoreTitle).rows, core.rows);
}

TEST_F(CpuCPStateDemoTest, WithoutTheGlobalControlCoreC0IsInferredWithC1) {
    ASSERT_EQ(
        pavrit("-f hw-cpu-cstate -t 2 -o out/denied -r sum", machineDenying("0x38f"), "PW_DO_DEBUG_OUTPUT=y"),
        0)
        << file("run.err");
    // Both streams are searched together, so the test does not depend on which of them a message
    // goes to.
    const std::string printed = file("run.out") + file("run.err");
    EXPECT_NE(printed.find("WARNING: cpu-cstate metric plugin couldn't enable fixed-ctr!"),
              std::string::npos);
    EXPECT_NE(printed.find("INFERRED-STATES_VALUE => CC1,PC0"), std::string::npos);
    // 0x38D was written on CPU 0 only, and put back at once.
    const std::string log = file("state/pavritdrv.requests.log");
    EXPECT_NE(log.find("write MSR 0x38D cpu=0 value=0x700 "), std::string::npos);
    // The first register accepts its write before the denied one is reached, so it has to be
    // undone: the previous value 0x700 shows that the write had taken effect.
    EXPECT_NE(log.find("write MSR 0x38D cpu=0 value=0x0 mask=0xFFFFFFFFFFFFFFFF previous=0x700"),
              std::string::npos);
    EXPECT_EQ(log.find("write MSR 0x38D cpu=1"), std::string::npos);
    const std::string report = file("out/denied.csv");
    expectPackageTable(findTable(report, kPackageTitle));
    const CsvTable core = findTable(report, kCoreTitle);
    // The note says why C0 and C1 are summed: the counters not enabled, not the hardware
    // limitation of machines with simultaneous multithreading; so does the stored result.
    ASSERT_EQ(pavrit("-i out/denied.etl -o out/again -r sum"), 0) << file("run.err");
    // The first report comes from the collection and the second from its stored file, so the
    // reason for the sum has to be kept in the stored result to appear in both.
    for (const char* name : {"out/denied.csv", "out/again.csv"}) {
        const CsvTable summed = findTable(file(name), kCoreTitle);
        ASSERT_FALSE(summed.notes.empty()) << name;
        EXPECT_EQ(summed.notes.back(),
                  "Note: Core C0 and C1 residency is reported as a sum: the fixed counters that tell them apart could "
                  "not be enabled for this collection.")
            << name;
    }
    // CC0+CC1 is the sum of the two rows in kDemoCoreShares: 25+25, 20+10, 10+5 and 5+5. CC6 and
    // CC7 do not depend on the denied register and keep their values.
    expectCoreTable(core,
                    {{"CC0+CC1", {50, 30, 15, 10}}, {"CC6", {50, 50, 60, 45}}, {"CC7", {0, 20, 25, 45}}});
}

TEST_F(CpuCPStateDemoTest, SnapshotOfTheFirstAndLastSampleGivesTheSameShares) {
    const std::string config = configEdited("snapshot.txt", [](std::string& line) {
        // The comparison is with the whole line, so this text must follow the shipped
        // configuration exactly for the edit to take effect.
        if (line == "VESSAMOR_HW-CPU-CSTATE_CC0_MSG_READ-WHEN=BEGIN,POLL,END") {
            line = "VESSAMOR_HW-CPU-CSTATE_CC0_MSG_READ-WHEN=BEGIN,END";
        }
        // The return value decides whether a line stays in the edited copy; here all lines stay
        // and one is changed in place.
        return true;
    });
    ASSERT_EQ(pavrit("-c '" + config + "' -f hw-cpu-cstate -t 2 -o out/snapshot -r sum"), 0)
        << file("run.err");
    const std::string report = file("out/snapshot.csv");
    // The counters accumulate, so the difference between the first and last sample covers the same
    // span as the sum of the polled steps, and the usual shares apply.
    expectPackageTable(findTable(report, kPackageTitle));
    expectCoreTable(findTable(report, kCoreTitle), kDemoCoreShares);
}

// At maximum detail the shipped configuration reads every feature as it does without.
TEST_F(CpuCPStateDemoTest, AtMaximumDetailTheCStatesAreCollectedAsWithout) {
    ASSERT_EQ(pavrit("-m -f hw-cpu-cstate -t 2 -o out/max -r sum"), 0) << file("run.err");
    // An empty error stream matters as much as the exit code: a feature left out at maximum detail
    // is reported by a warning while the run still ends with 0.
    EXPECT_EQ(file("run.err"), "");
    const std::string report = file("out/max.csv");
    expectPackageTable(findTable(report, kPackageTitle));
    expectCoreTable(findTable(report, kCoreTitle), kDemoCoreShares);
    ASSERT_EQ(pavrit("-m -f sys -t 1 -o out/sys -r sum"), 0) << file("run.err");
    EXPECT_EQ(file("run.err"), "");
}

// A feature whose messages all run at finalisation collects nothing: it is named, and the
// registers its set-up changed are still put back.
TEST_F(CpuCPStateDemoTest, AFeatureWithNothingToReadAtMaximumDetailIsNamed) {
    // Lines that begin with this key are dropped, whatever value they carry; the others are kept.
    const std::string config = configEdited("no-max-detail.txt", [](const std::string& line) {
        return line.rfind("VESSAMOR_HW-CPU-CSTATE_CC0_MSG_READ-WHEN-MAX-DETAIL=", 0) != 0;
    });
    // A second feature is requested as well, and the run must still succeed when the first one has
    // nothing to read.
    ASSERT_EQ(pavrit("-c '" + config + "' -m -f hw-cpu-cstate -f hw-cpu-pstate -t 1 -o out/max -r sum"), 0)
        << file("run.err");
    EXPECT_NE(file("run.err").find("WARNING: feature hw-cpu-cstate CANNOT be collected with \"-m, "
                                   "--max-detail\" switch!"),
              std::string::npos)
        << file("run.err");
    EXPECT_EQ(findTable(file("out/max.csv"), kCoreTitle).rows.size(), 0u);
    const std::string log = file("state/pavritdrv.requests.log");
    // The previous value 0x700 shows that the set-up had run on each of these CPUs, although no
    // sample of the feature followed.
    for (int cpu = 0; cpu < 7; ++cpu) {
        const std::string on = "cpu=" + std::to_string(cpu) + " value=";
        EXPECT_NE(log.find("write MSR 0x38D " + on + "0x0 mask=0xFFFFFFFFFFFFFFFF previous=0x700"),
                  std::string::npos)
            << cpu;
    }
}

// Without simultaneous multithreading every core is reported: the core temperature is read on
// each core's only thread, and every other feature of the group is collected.
TEST_F(CpuCPStateDemoTest, OnAMachineWithoutSmtEveryCoreIsReported) {
    ASSERT_EQ(pavrit("-f cpu -t 2 -o out/smt-off -r sum", sourceDir() + "/tests/fixtures/machines/demo_smt_off.json"),
              0)
        << file("run.err");
    EXPECT_EQ(file("run.err"), "");
    const std::string report = file("out/smt-off.csv");
    expectPackageTable(findTable(report, kPackageTitle));
    expectCoreTable(findTable(report, kCoreTitle), kDemoCoreShares);
    const CsvTable temperatures = findTable(report, "Temperature Summary - Sampled: Min/Max/Avg");
    std::vector<std::string> rows = temperatures.order;
    std::sort(rows.begin(), rows.end());
    // The whole list is compared after sorting, so a missing core fails the test and so does an
    // extra or repeated row.
    EXPECT_EQ(rows, (std::vector<std::string>{"CPU/Package_0/Module_0/Core_0", "CPU/Package_0/Module_1/Core_1",
                                              "CPU/Package_0/Module_2/Core_2", "CPU/Package_0/Module_3/Core_3",
                                              "SOC"}))
        << report;
}

TEST_F(CpuCPStateDemoTest, PStatesOfEachThreadFollowAperfAndMperf) {
    ASSERT_EQ(pavrit("-f hw-cpu-pstate -t 2 -o out/cpu-pstate -r sum"), 0) << file("run.err");
    const std::string report = file("out/cpu-pstate.csv");

    const CsvTable supported = findTable(report, "Supported CPU Frequencies (P/T-states)");
    // From 4000 down to 800 MHz in steps of 100 there are (4000 - 800) / 100 + 1 = 33 rows.
    ASSERT_EQ(supported.order.size(), 33u);
    for (int f = 4000, i = 0; f >= 800; f -= 100, ++i) {
        const std::string key = std::to_string(f);
        EXPECT_EQ(supported.order[i], key);
        // 2800 MHz itself counts as Normal, so the turbo rows run from 4000 to 2900: twelve of the
        // 33.
        EXPECT_EQ(supported.cell(key, "Type"), f > 2800 ? "Turbo" : "Normal") << f;
        EXPECT_EQ(supported.cell(key, "Power (mW)"), "N/A") << f;
    }

    const CsvTable average = findTable(report, "CPU P-State Average Frequency (excluding CPU idle time)");
    // The two threads of a core share its frequency, so the values come in pairs.
    const int averages[8] = {3500, 3500, 2800, 2800, 2000, 2000, 800, 800};
    ASSERT_EQ(average.order.size(), 8u);
    for (int cpu = 0; cpu < 8; ++cpu) {
        // Rows are taken by position, and the check below confirms that row number cpu belongs to
        // that thread. Text that is not a number converts to 0, which is far from every expected
        // average.
        EXPECT_NEAR(std::atof(average.rows.at(average.order[cpu])[1].c_str()), averages[cpu], 1.0) << cpu;
        EXPECT_NE(average.order[cpu].find("Thread_" + std::to_string(cpu)), std::string::npos);
    }

    // Rows are per state; the P0 rows are one per turbo frequency, so the P0 of 3401-3500
    // MHz is the sixth row.
    const CsvTable residency =
        findTable(report, "CPU P-State/Frequency Summary: Residency (Percentage and Time)");
    // These are the CC0 shares of the four cores, given once for each thread. The rest of a
    // thread's time must be idle: CPU 2 is active for 20%, so its idle row shows 80%.
    const double active[8] = {25, 25, 20, 20, 10, 10, 5, 5};
    // P1 is 2800 MHz and each further state is 100 MHz lower: 2000 MHz is (2800 - 2000) / 100 + 1
    // = P9, and 800 MHz is P21. The 3500 MHz of CPUs 0 and 1 is above 2800 and so falls under P0.
    const char* state[8] = {"P0", "P0", "P1", "P1", "P9", "P9", "P21", "P21"};
    for (int cpu = 0; cpu < 8; ++cpu) {
        const int core = cpu / 2;
        const std::string column = "CPU/Package_0/Module_" + std::to_string(core) + "/Core_" +
                                   std::to_string(core) + "/Thread_" + std::to_string(cpu) + " Residency (%)";
        EXPECT_NEAR(residency.value("CPU Idle", column), 100.0 - active[cpu], 0.1) << cpu;
        // Other states have one row each and can be looked up by name; P0 names several rows, so
        // its row has to be picked by position.
        if (std::string(state[cpu]) != "P0") {
            EXPECT_NEAR(residency.value(state[cpu], column), active[cpu], 0.1) << cpu;
            continue;
        }
        ASSERT_GE(residency.list.size(), 6u);
        // Counting down from 4000 in steps of 100, index 5 is 3500 MHz. The size check before it
        // keeps the index in range.
        const std::vector<std::string>& p0 = residency.list[5];
        EXPECT_EQ(p0.front(), "P0");
        // The row is a plain list of cells, so the column's position in the header gives the cell
        // to read. The position must be checked against end() before it is used as an index.
        const auto at = std::find(residency.header.begin(), residency.header.end(), column);
        ASSERT_NE(at, residency.header.end());
        EXPECT_NEAR(std::atof(p0[at - residency.header.begin()].c_str()), active[cpu], 0.1) << cpu;
    }
}

TEST_F(CpuCPStateDemoTest, WithoutFrequenciesThePStateFeatureIsNotOffered) {
    // Every line that mentions the architecture details is removed, which leaves the low, high and
    // bus frequencies at the 0.00 quoted in the message.
    const std::string config = configEdited(
        "no-details.txt", [](std::string& line) { return line.find("_ARCH-DETAILS_") == std::string::npos; });
    // The exit code is not compared; the outcome is judged by the printed error and by the absence
    // of the P-state table.
    pavrit("-c '" + config + "' -f hw-cpu-pstate -t 1 -o out/none -r sum");
    const std::string printed = file("run.out") + file("run.err");
    EXPECT_NE(
        printed.find("ERROR: CANNOT collect hw-cpu-pstate metric because invalid low, high and bus frequency "
                     "values (0.00, 0.00, 0.00) were read from system."),
        std::string::npos)
        << printed;
    EXPECT_EQ(file("out/none.csv").find("CPU P-State/Frequency"), std::string::npos);
}

}  // namespace
