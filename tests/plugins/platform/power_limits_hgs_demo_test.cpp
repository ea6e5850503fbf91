// The package power limits on the demo machine and the hardware feedback for hybrid scheduling
// on the hybrid machine, as whole-program runs: the tables follow the registers, and the
// stored result gives the same tables again.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::findTable;

using PowerLimitsDemoTest = pwr::test::DemoMachineTest;

const char* const kValueTitle = "Power Limits Value Summary - Sampled: Min/Max/Avg";
const char* const kTauTitle = "Power Limits Tau Summary - Sampled: Min/Max/Avg";
const char* const kOffsetTitle = "Power Limits Temperature Offset Summary - Sampled: Min/Max/Avg";
const char* const kEnableTitle = "Power Limits Enable Status";

void expectLimitTables(const std::string& report) {
    const CsvTable value = findTable(report, kValueTitle);
    ASSERT_FALSE(value.header.empty()) << report;
    EXPECT_EQ(value.header[0], "Power Limit");
    EXPECT_EQ(value.order, (std::vector<std::string>{"PL1:MMIO", "PL1:MSR", "PL2:MMIO", "PL2:MSR"}));
    const struct {
        const char* entity;
        double milliwatts;
    } values[] = {{"PL1:MMIO", 28000}, {"PL1:MSR", 28000}, {"PL2:MMIO", 64000}, {"PL2:MSR", 64000}};
    for (const auto& v : values) {
        for (const char* column : {"Min", "Max", "Avg"}) {
            EXPECT_EQ(value.value(v.entity, column), v.milliwatts) << v.entity << " " << column << "\n"
                                                                   << report;
        }
    }
    const CsvTable tau = findTable(report, kTauTitle);
    EXPECT_EQ(tau.notes,
              (std::vector<std::string>{
                  "Note: Tau indicates time allowed in PLx mode before dropping back to PLx-1 mode."}));
    EXPECT_EQ(tau.order, (std::vector<std::string>{"PL1:MMIO", "PL1:MSR"}));
    EXPECT_EQ(tau.value("PL1:MMIO", "Avg"), 28000);
    EXPECT_EQ(tau.value("PL1:MSR", "Avg"), 28000);
    const CsvTable offset = findTable(report, kOffsetTitle);
    ASSERT_FALSE(offset.header.empty()) << report;
    EXPECT_EQ(offset.header[0], "Offset");
    EXPECT_EQ(offset.notes,
              (std::vector<std::string>{"Note: Temperature offset is degrees below max temperature at "
                                        "which throttling will begin."}));
    EXPECT_EQ(offset.value("TCC:MSR", "Max"), 5);
    const CsvTable enable = findTable(report, kEnableTitle);
    EXPECT_EQ(enable.header, (std::vector<std::string>{"Power Limit", "Enabled"}));
    EXPECT_EQ(enable.list,
              (std::vector<std::vector<std::string>>{
                  {"PL1:MMIO", "Yes"}, {"PL1:MSR", "Yes"}, {"PL2:MMIO", "No"}, {"PL2:MSR", "Yes"}}));
}

TEST_F(PowerLimitsDemoTest, LimitsFromTheRegistersAndAgainFromTheStoredResult) {
    ASSERT_EQ(pavrit("-f pwr-limits -t 2 -o out/pl"), 0) << file("run.err");
    EXPECT_EQ(file("run.err"), "");
    expectLimitTables(file("out/pl.csv"));
    ASSERT_EQ(pavrit("-i out/pl.etl -o out/again"), 0) << file("run.err");
    expectLimitTables(file("out/again.csv"));
}

TEST_F(PowerLimitsDemoTest, TheModelDumpEndsWithTheEnableStatuses) {
    ASSERT_EQ(pavrit("-f pwr-limits -t 1 -o out/pl", "", "PW_DO_DEBUG_OUTPUT=y"), 0) << file("run.err");
    const std::string log = file("run.out") + file("run.err");
    const std::string expected =
        "INFO: Enable Status (read at INIT):\nINFO:     PL1:MMIO Yes\nINFO:     PL1:MSR Yes\n"
        "INFO:     PL2:MMIO No\nINFO:     PL2:MSR Yes\nINFO: \n";
    EXPECT_NE(log.find(expected), std::string::npos) << log;
}

TEST_F(PowerLimitsDemoTest, ThePowerGroupShowsTheLimitsBesideThePackageTables) {
    ASSERT_EQ(pavrit("-f power -t 2 -o out/p"), 0) << file("run.err");
    const std::string report = file("out/p.csv");
    expectLimitTables(report);
    EXPECT_NE(report.find("Package Limits Summary"), std::string::npos) << report;
    EXPECT_FALSE(findTable(report, "Package Power Summary: Average Rate and Total").header.empty()) << report;
}

// The demo with an even power unit (1/16 W) and without the memory-mapped unit and limit
// registers: the limits read from the model-specific registers keep their units, the offset
// counts whole degrees, and the memory-mapped limits are left out with a warning.
TEST_F(PowerLimitsDemoTest, LimitsWithoutTheMemoryUnitRegisterKeepTheirOwnUnits) {
    const std::string model = m_dir + "/no-mmio-units.json";
    std::ofstream(model) << "{\"base\": \"" << m_machine
                         << "\", \"patch\": [{\"op\": \"replace\", \"path\": \"/msrs/0x606/value\", \"value\": "
                            "\"0xa0e04\"}, {\"op\": \"remove\", \"path\": \"/mmio/0xfedc5938\"}, {\"op\": "
                            "\"remove\", \"path\": \"/mmio/0xfedc59a0\"}]}";
    ASSERT_EQ(pavrit("-f pwr-limits -t 1 -o out/pl", model), 0) << file("run.err");
    const std::string report = file("out/pl.csv");
    const CsvTable value = findTable(report, kValueTitle);
    EXPECT_EQ(value.order, (std::vector<std::string>{"PL1:MSR", "PL2:MSR"})) << report;
    EXPECT_EQ(value.value("PL1:MSR", "Avg"), 14000) << report;
    EXPECT_EQ(value.value("PL2:MSR", "Avg"), 32000) << report;
    EXPECT_EQ(findTable(report, kTauTitle).value("PL1:MSR", "Avg"), 28000) << report;
    EXPECT_EQ(findTable(report, kOffsetTitle).value("TCC:MSR", "Max"), 5) << report;
    EXPECT_EQ(findTable(report, kEnableTitle).list,
              (std::vector<std::vector<std::string>>{{"PL1:MSR", "Yes"}, {"PL2:MSR", "Yes"}}))
        << report;
    const std::string console = file("run.out") + file("run.err");
    EXPECT_NE(console.find("ERROR: pwr-limits: the MMIO power unit register (MMIO 0xfedc5938) cannot be read, so the "
                           "MMIO limits have "
                           "no unit; PL1:MMIO value, PL2:MMIO value, PL1:MMIO time window are left out of the power "
                           "limit reports\n"),
              std::string::npos)
        << console;
}

// The demo without either unit register: every limit that needs a unit is left out, said
// once per unit register, rather than read as 0 mW and 0 ms; the offset, whose multiplier is
// a constant, keeps its degrees, and the enable table, which needs no unit, is published.
TEST_F(PowerLimitsDemoTest, WithoutEitherUnitRegisterTheLimitsAreLeftOutAndTheOffsetStays) {
    const std::string model = m_dir + "/no-units.json";
    std::ofstream(model) << "{\"base\": \"" << m_machine
                         << "\", \"patch\": [{\"op\": \"remove\", \"path\": \"/msrs/0x606\"}, {\"op\": "
                            "\"remove\", \"path\": \"/mmio/0xfedc5938\"}]}";
    ASSERT_EQ(pavrit("-f pwr-limits -t 1 -o out/pl", model), 0) << file("run.err");
    const std::string report = file("out/pl.csv");
    EXPECT_TRUE(findTable(report, kValueTitle).order.empty()) << report;
    EXPECT_TRUE(findTable(report, kTauTitle).order.empty()) << report;
    const CsvTable offset = findTable(report, kOffsetTitle);
    EXPECT_EQ(offset.order, (std::vector<std::string>{"TCC:MSR"})) << report;
    EXPECT_EQ(offset.value("TCC:MSR", "Min"), 5) << report;
    EXPECT_EQ(offset.value("TCC:MSR", "Max"), 5) << report;
    const std::string console = file("run.out") + file("run.err");
    for (const auto& [source, address] : {std::pair{"MSR", "MSR 0x606"}, std::pair{"MMIO", "MMIO 0xfedc5938"}}) {
        const std::string s = source;
        const std::string said = "ERROR: pwr-limits: the " + s + " power unit register (" + address +
                                 ") cannot be read, so the " + s +
                                 " limits have no unit; PL1:" + s + " value, PL2:" + s + " value, PL1:" + s +
                                 " time window are left out of the power limit reports\n";
        const std::size_t at = console.find(said);
        ASSERT_NE(at, std::string::npos) << said << "\n" << console;
        EXPECT_EQ(console.find(said, at + 1), std::string::npos) << "said once: " << said << "\n" << console;
    }
    EXPECT_EQ(console.find("TCC:MSR"), std::string::npos) << console;
    EXPECT_EQ(findTable(report, kEnableTitle).list,
              (std::vector<std::vector<std::string>>{
                  {"PL1:MMIO", "Yes"}, {"PL1:MSR", "Yes"}, {"PL2:MMIO", "No"}, {"PL2:MSR", "Yes"}}))
        << report;
}

// The demo without the package temperature register, which the limits' message also reads:
// the MSR limits and their time window are reported as on the whole machine, the offset is
// left out with one line naming the register, and nothing says the feature cannot be
// collected.
TEST_F(PowerLimitsDemoTest, AnUnreadableRegisterOfTheLimitsMessageLeavesOutItsOwnEntitiesAlone) {
    const std::string model = m_dir + "/no-temperature.json";
    std::ofstream(model) << "{\"base\": \"" << m_machine
                         << "\", \"patch\": [{\"op\": \"remove\", \"path\": \"/msrs/0x1a2\"}]}";
    ASSERT_EQ(pavrit("-f pwr-limits -t 1 -o out/pl", model), 0) << file("run.err");
    const std::string report = file("out/pl.csv");
    const CsvTable value = findTable(report, kValueTitle);
    EXPECT_EQ(value.order, (std::vector<std::string>{"PL1:MMIO", "PL1:MSR", "PL2:MMIO", "PL2:MSR"})) << report;
    EXPECT_EQ(value.value("PL1:MSR", "Avg"), 28000) << report;
    EXPECT_EQ(value.value("PL2:MSR", "Avg"), 64000) << report;
    EXPECT_EQ(findTable(report, kTauTitle).value("PL1:MSR", "Avg"), 28000) << report;
    EXPECT_TRUE(findTable(report, kOffsetTitle).order.empty()) << report;
    const std::string console = file("run.out") + file("run.err");
    // The register the machine lacks reads all ones in the samples: the plug-in says so.
    const std::string said = "ERROR: pwr-limits: The register TEMP reads all ones";
    const std::size_t at = console.find(said);
    ASSERT_NE(at, std::string::npos) << console;
    EXPECT_EQ(console.find(said, at + 1), std::string::npos) << console;
    EXPECT_EQ(console.find("Cannot collect feature"), std::string::npos) << console;
}

class HybridMachineTest : public pwr::test::DemoMachineTest {
  protected:
    void SetUp() override {
        DemoMachineTest::SetUp();
        m_machine = pwr::test::sourceDir() + "/sim/machines/hybrid.json";
    }
};

TEST_F(HybridMachineTest, EachLogicalProcessorsFeedbackPerClass) {
    ASSERT_EQ(pavrit("-f hgs-feedback -t 2 -o out/hgs"), 0) << file("run.err");
    const std::string report = file("out/hgs.csv");
    const CsvTable table =
        findTable(report, "Hardware Guided Scheduling (HGS) Feedback  Summary - Sampled: Min/Max/Avg");
    ASSERT_FALSE(table.header.empty()) << report;
    EXPECT_EQ(table.header[0], "Logical Processor Hybrid Count HCNT");
    ASSERT_EQ(table.notes.size(), 3u) << report;
    EXPECT_EQ(
        table.notes.back(),
        "Note: Hybrid Count (HCNT) is a weight based value derived from logical core specific telemetry.");
    // The cells of one processor and descriptor: Min, Max.
    const auto minMax = [&table](const std::string& thread, const std::string& descriptor) {
        for (const std::vector<std::string>& row : table.list) {
            const std::string suffix = "/" + thread;
            if (row.size() > 3 && row[0].size() >= suffix.size() &&
                row[0].compare(row[0].size() - suffix.size(), suffix.size(), suffix) == 0 &&
                row[1] == descriptor) {
                return row[2] + " " + row[3];
            }
        }
        return std::string("<none>");
    };
    for (const char* thread : {"Thread_0", "Thread_1"}) {
        EXPECT_EQ(minMax(thread, "CLASS 0 PERF"), "200 255") << thread << "\n" << report;
        EXPECT_EQ(minMax(thread, "CLASS 0 EE"), "128 128") << thread;
        EXPECT_EQ(minMax(thread, "CLASS 3 PERF"), "255 255") << thread;
    }
    for (const char* thread : {"Thread_4", "Thread_5", "Thread_6", "Thread_7"}) {
        EXPECT_EQ(minMax(thread, "CLASS 0 PERF"), "100 100") << thread << "\n" << report;
        EXPECT_EQ(minMax(thread, "CLASS 0 EE"), "255 255") << thread;
        EXPECT_EQ(minMax(thread, "CLASS 3 EE"), "255 255") << thread;
    }
    EXPECT_EQ(table.list.size(), 8u * 4 * 2);
    // The stored result gives the same table, the class count coming from its metadata.
    ASSERT_EQ(pavrit("-i out/hgs.etl -o out/again"), 0) << file("run.err");
    EXPECT_EQ(findTable(file("out/again.csv"),
                        "Hardware Guided Scheduling (HGS) Feedback  Summary - Sampled: Min/Max/Avg")
                  .list,
              table.list);
}

// The note is given on the console at once, and again in the report at the end of the run,
// which collects the other feature.
TEST_F(HybridMachineTest, WithoutSupportTheFeatureIsNotCollectedAndTheNoteRepeatsInTheReport) {
    const std::string model = m_dir + "/no-hgs.json";
    std::ofstream(model) << "{\"base\": \"" << m_machine
                         << "\", \"patch\": [{\"op\": \"replace\", \"path\": \"/cpu/leaves/0x6\", "
                            "\"value\": [\"0x005fcff7\", \"0x2\", \"0x409\", \"0x3\"]}]}";
    ASSERT_EQ(pavrit("-f hgs-feedback -f os-cpu-cstate -t 1 -o out/hgs", model), 0) << file("run.err");
    const std::string console = file("run.out") + file("run.err");
    const std::string note = "NOTE: Hardware Guided Scheduling Plus (HGS+) is not supported.";
    const std::size_t first = console.find(note);
    ASSERT_NE(first, std::string::npos) << console;
    EXPECT_EQ(console.find(note, first + 1), std::string::npos) << console;
    const std::string report = file("out/hgs.csv");
    EXPECT_NE(report.find(note), std::string::npos) << report;
    EXPECT_EQ(report.find("Hardware Guided Scheduling (HGS) Feedback"), std::string::npos);
}

// One class: the rows of 2 bytes are read in words from the class header on, and every
// processor gets its class 0 values.
TEST_F(HybridMachineTest, OneClassIsReadInWords) {
    const std::string model = m_dir + "/one-class.json";
    std::ofstream(model) << "{\"base\": \"" << m_machine
                         << "\", \"patch\": [{\"op\": \"replace\", \"path\": \"/cpu/leaves/0x6/2\", "
                            "\"value\": \"0x109\"}]}";
    ASSERT_EQ(pavrit("-f hgs-feedback -t 2 -o out/hgs", model), 0) << file("run.err");
    const std::string console = file("run.out") + file("run.err");
    EXPECT_EQ(console.find("Invalid MMIO read size"), std::string::npos) << console;
    const CsvTable table = findTable(file("out/hgs.csv"),
                                     "Hardware Guided Scheduling (HGS) Feedback  Summary - Sampled: Min/Max/Avg");
    EXPECT_EQ(table.list.size(), 8u * 1 * 2) << file("out/hgs.csv");
}

// A feedback row past the table (one 4 KB page on this machine) refuses this feature alone,
// with a message; the run goes on with the other feature.
TEST_F(HybridMachineTest, ARowPastTheTableRefusesTheFeatureAlone) {
    const std::string model = m_dir + "/far-row.json";
    std::ofstream(model) << "{\"base\": \"" << m_machine
                         << "\", \"patch\": [{\"op\": \"replace\", \"path\": \"/cpu/processors/7/hfiIndex\", "
                            "\"value\": 5000}]}";
    ASSERT_EQ(pavrit("-f hgs-feedback -f os-cpu-cstate -t 1 -o out/hgs", model), 0) << file("run.err");
    const std::string console = file("run.out") + file("run.err");
    EXPECT_NE(console.find("ERROR: hgs-feedback: feedback row 5000 is past the 510 rows of 8 bytes that the "
                           "table holds; the feature is not collected"),
              std::string::npos)
        << console;
    const std::string report = file("out/hgs.csv");
    EXPECT_EQ(report.find("Hardware Guided Scheduling (HGS) Feedback"), std::string::npos) << report;
    EXPECT_EQ(console.find("ERROR running collection"), std::string::npos) << console;
    EXPECT_NE(console.find("*** Data written to:"), std::string::npos) << console;
}

}  // namespace
