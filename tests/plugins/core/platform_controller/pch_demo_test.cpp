// Whole-program runs of the PCH activity and SLP-S0 features on the demo machine: the summary
// CSV against the PMC counters of the machine model (sim/machines/demo.json), and the
// simulated driver's log of register writes and interval requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::findTable;

using PchDemoTest = pwr::test::DemoMachineTest;

const char* kTsc = "PCH Active State Summary: Residency (Percentage and Time)";
const char* kPmc =
    "PCH Active State (as percentage of PMC Active plus SLP_S0 Time) Summary: Residency (Percentage and Time)";

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& start) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind(start, 0) == 0) {
            lines.push_back(line);
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return lines;
}

class PchDemoRun : public PchDemoTest {
  protected:
    std::string driverLog() const { return file("state/pavritdrv.requests.log"); }
    std::vector<std::string> writes() const { return linesStartingWith(driverLog(), "write "); }
    std::vector<std::string> intervals() const { return linesStartingWith(driverLog(), "interval "); }
};

// A counter word of all ones was not read: the block is left out of both tables (not 0 %
// active and 0 % not active), the others keep their residencies, and the loss is said once.
// With the PMC counter unread, the table measured against it is left out; the time-based
// table keeps every block.
TEST_F(PchDemoRun, ACounterReadingAllOnesIsLeftOut) {
    struct Case {
        const char* address;
        const char* register_;
        bool pmcTable;
    };
    for (const Case& c : {Case{"0xfe001950", "XHCI", true}, Case{"0xfe001944", "PMC", false}}) {
        const std::string machine =
            demoVariant([&](nlohmann::json& model) { model["mmio"][c.address] = {{"value", "0xffffffff"}}; });
        ASSERT_EQ(pavrit("-t 2 -f pch-ip-active -o out/pch", machine), 0) << file("run.err");
        const std::string report = file("out/pch.csv");
        const CsvTable tsc = findTable(report, kTsc);
        const CsvTable pmc = findTable(report, kPmc);
        ASSERT_FALSE(tsc.header.empty()) << report;
        EXPECT_EQ(!pmc.header.empty(), c.pmcTable) << c.register_ << report;
        const bool xhci = !c.pmcTable;  // read unless it is the damaged word
        EXPECT_EQ(tsc.cell("Active", "XHCI").rfind("<no column", 0) != 0, xhci) << c.register_ << report;
        if (xhci) {
            EXPECT_NEAR(tsc.value("Active", "XHCI Residency (%)"), 25.0, 0.1);
        }
        EXPECT_NEAR(tsc.value("Active", "SATA Residency (%)"), 5.0, 0.1) << c.register_;
        EXPECT_NEAR(tsc.value("Active", "8:USB2-AFE Residency (%)"), 160.0, 0.5) << c.register_;
        if (c.pmcTable) {
            EXPECT_EQ(pmc.cell("Active", "XHCI").rfind("<no column", 0), 0u) << report;
            EXPECT_NEAR(pmc.value("Active", "SATA Residency (%)"), 7.14, 0.1);
        }
        EXPECT_EQ(file("run.err"), std::string("ERROR: pch-ip-active: The register ") + c.register_ +
                                       " reads all ones (no reading); the samples that read so are left out of the "
                                       "report\n");
    }
}

TEST_F(PchDemoRun, SlpS0Residency) {
    ASSERT_EQ(pavrit("-t 2 -f pch-slps0 -o out/pch"), 0) << file("run.err");
    const std::string report = file("out/pch.csv");
    const CsvTable table = findTable(report, "PCH SLP-S0 State Summary: Residency (Percentage and Time)");
    ASSERT_FALSE(table.header.empty()) << report;
    EXPECT_EQ(table.header[0], "PCH SLP-S0 States");
    EXPECT_EQ(table.header[1], "PCH Residency (%)");
    EXPECT_NEAR(table.value("SLP-S0", "PCH Residency (%)"), 20.0, 0.1);
    EXPECT_NEAR(table.value("Not in SLP-S0", "PCH Residency (%)"), 80.0, 0.1);
    EXPECT_NE(report.find("The residency reported below could under-report the actual SLP-S0 time when PMC clock "
                          "throttling occurs."),
              std::string::npos);
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(intervals().empty());
}

// The SLP-S0 counter reads all ones one sample in three: the time up to such a sample and the
// interval up to the next reading, only a new baseline, are Unknown; what was measured keeps the
// machine's share (20 % in SLP-S0), and a counter that reads less after the word than before it
// is no wrap.
TEST_F(PchDemoRun, AnSlpS0CounterReadingAllOnesNowAndThenLeavesItsIntervalsUnknown) {
    const std::string machine =
        demoVariant([](nlohmann::json& model) { model["allOnesEvery"] = {{"mmio", {{"0xfe00193c", 3}}}}; });
    ASSERT_EQ(pavrit("-t 3 -m -f pch-slps0 -o out/pch", machine), 0) << file("run.err");
    const std::string report = file("out/pch.csv");
    const CsvTable table = findTable(report, "PCH SLP-S0 State Summary: Residency (Percentage and Time)");
    ASSERT_FALSE(table.header.empty()) << report;
    const double in = table.value("SLP-S0", "PCH Residency (msec)");
    const double out = table.value("Not in SLP-S0", "PCH Residency (msec)");
    EXPECT_NEAR(in / (in + out), 0.2, 0.005) << report;
    EXPECT_NEAR(table.value("Unknown", "PCH Residency (%)"), 66.7, 8.0) << report;
    EXPECT_NEAR(table.value("SLP-S0", "PCH Residency (%)") + table.value("Not in SLP-S0", "PCH Residency (%)") +
                    table.value("Unknown", "PCH Residency (%)"),
                100.0, 0.1)
        << report;
}

TEST_F(PchDemoRun, LevelOneActivityAgainstTimeAndAgainstThePmc) {
    ASSERT_EQ(pavrit("-t 2 -f pch-ip-active -o out/pch"), 0) << file("run.err");
    const std::string report = file("out/pch.csv");
    const CsvTable tsc = findTable(report, kTsc);
    const CsvTable pmc = findTable(report, kPmc);
    ASSERT_FALSE(tsc.header.empty()) << report;
    ASSERT_FALSE(pmc.header.empty()) << report;
    EXPECT_EQ(tsc.header[0], "IP Blocks State");
    EXPECT_NEAR(tsc.value("Active", "XHCI Residency (%)"), 25.0, 0.1);
    EXPECT_NEAR(tsc.value("Not Active", "XHCI Residency (%)"), 75.0, 0.1);
    EXPECT_NEAR(tsc.value("Active", "SATA Residency (%)"), 5.0, 0.1);
    // Eight devices counted together: up to 800 % in all, 16,000 counts per second against
    // the 10,000 of one device's whole time.
    EXPECT_NEAR(tsc.value("Active", "8:USB2-AFE Residency (%)"), 160.0, 0.5);
    EXPECT_NEAR(tsc.value("Not Active", "8:USB2-AFE Residency (%)"), 640.0, 0.5);
    EXPECT_NEAR(pmc.value("Active", "8:USB2-AFE Residency (%)"), 228.57, 0.5);
    EXPECT_EQ(tsc.cell("Active", "AUDIO").rfind("<no column", 0), 0u);
    EXPECT_NEAR(pmc.value("Active", "XHCI Residency (%)"), 35.71, 0.1);
    EXPECT_NEAR(pmc.value("Active", "SATA Residency (%)"), 7.14, 0.1);
    for (const char* note :
         {"For example: 8:USB2-AFE aggregates 8 devices and may show up to 800% activity.",
          "NOTE: This reports Residency (Percentage) using collection time (delta of first and last sample "
          "timestamps) as the denominator.",
          "NOTE: This reports Residency (Percentage) as a percentage of time in PC10.  The PMC Active counter "
          "incremented while in PC10 but not in SLP_S0.",
          "NOTE: The PCH Activity counters have been configured to increment only if the IP is active while the "
          "package is in PC10 (the default counting policy).",
          "NOTE: Not Active does not imply Idle when configured to increment only in PC10."}) {
        EXPECT_NE(report.find(note), std::string::npos) << note;
    }
    const CsvTable lanes = findTable(report, "Physical Mode Lane Assignment");
    ASSERT_EQ(lanes.order, std::vector<std::string>{"LANE0"}) << report;
    EXPECT_EQ(lanes.list[0], (std::vector<std::string>{"LANE0", "USB3", "USB3 Gen2"}));
    // The interval request, and no register write without pch-count-always.
    EXPECT_EQ(intervals(), std::vector<std::string>{"interval 0x9C402434 plugin=15 metric=0 message=20 ms=10"});
    EXPECT_TRUE(writes().empty()) << driverLog();
}

TEST_F(PchDemoRun, LevelsAndTheAllLevelsFeature) {
    ASSERT_EQ(pavrit("-t 1 -f pch-ip-active-all -o out/all"), 0) << file("run.err");
    const std::string all = file("out/all.csv");
    EXPECT_NEAR(findTable(all, kTsc).value("Active", "AUDIO Residency (%)"), 10.0, 0.1) << all;
    EXPECT_NEAR(findTable(all, kPmc).value("Active", "AUDIO Residency (%)"), 14.29, 0.1) << all;
    EXPECT_NEAR(findTable(all, kTsc).value("Active", "XHCI Residency (%)"), 25.0, 0.1) << all;

    ASSERT_EQ(pavrit("-t 1 -f pch-ip-active --option pch-lvl=2 -o out/two"), 0) << file("run.err");
    const CsvTable two = findTable(file("out/two.csv"), kTsc);
    EXPECT_EQ(two.header, (std::vector<std::string>{"IP Blocks State", "AUDIO Residency (%)",
                                                    "AUDIO Residency (msec)"}));
    EXPECT_NEAR(two.value("Active", "AUDIO Residency (%)"), 10.0, 0.1);

    std::filesystem::remove_all(m_dir + "/state");
    ASSERT_EQ(pavrit("-t 1 -f pch-ip-active -f pch-ip-active-all -o out/both", "", "PW_DO_DEBUG_OUTPUT=Y"), 0)
        << file("run.err");
    EXPECT_NE((file("run.out") + file("run.err"))
                  .find("DEBUG: Skipping -f pch-ip-active, because found command -f pch-ip-active-all.\n"),
              std::string::npos);
    EXPECT_EQ(intervals(), std::vector<std::string>{"interval 0x9C402434 plugin=15 metric=1 message=20 ms=10"});
}

TEST_F(PchDemoRun, OptionsOfIntervalAndCountingPolicy) {
    ASSERT_EQ(pavrit("-t 1 -f pch-ip-active --option pch-int=5 -o out/int", "", "PW_DO_DEBUG_OUTPUT=Y"), 0)
        << file("run.err");
    EXPECT_NE((file("run.out") + file("run.err"))
                  .find("WARNING: Requested interval 5 ms for PCH data collection is less than the recommended "
                        "interval 10 ms, which may prevent entry to deep sleep.\n"),
              std::string::npos);
    EXPECT_EQ(intervals(), std::vector<std::string>{"interval 0x9C402434 plugin=15 metric=0 message=20 ms=5"});

    std::filesystem::remove_all(m_dir + "/state");
    ASSERT_EQ(pavrit("-t 1 -f pch-ip-active --option pch-count-always -o out/always"), 0) << file("run.err");
    const std::vector<std::string> written = writes();
    ASSERT_EQ(written.size(), 2u) << driverLog();
    EXPECT_EQ(written[0].rfind("write MMIO 0xFE001FE0 cpu=0 value=0x1 ", 0), 0u) << written[0];
    EXPECT_EQ(written[1].rfind("write MMIO 0xFE001FE0 cpu=0 value=0x0 ", 0), 0u) << written[1];
    // The write is read back at once: a read of the register follows it.
    const std::string log = driverLog();
    const std::size_t write = log.find("write MMIO 0xFE001FE0");
    const std::size_t readBack = log.find("request 0x9C402424", write);
    ASSERT_NE(readBack, std::string::npos);
    EXPECT_LT(readBack, log.find("interval 0x9C402434"));
    const std::string report = file("out/always.csv");
    EXPECT_NE(report.find("NOTE: The PCH Activity counters have been configured to increment if the IP is active "
                          "regardless of PCx state."),
              std::string::npos);
    EXPECT_NE(report.find("NOTE: This reports Residency (Percentage) using a more precise measure of active time "
                          "(i.e. counters SLP_S0 NOT + SLP_S0) as the denominator."),
              std::string::npos);
}

// A negative interval is refused like any other text that is no interval: the configured
// interval is asked for, not the number's 16-bit complement.
TEST_F(PchDemoRun, ANegativeIntervalLeavesTheConfiguredOne) {
    ASSERT_EQ(pavrit("-t 1 -f pch-ip-active --option pch-int=-5 -o out/negative"), 0) << file("run.err");
    EXPECT_EQ(intervals(), std::vector<std::string>{"interval 0x9C402434 plugin=15 metric=0 message=20 ms=10"});
}

// A result collected without pch-count-always keeps its counting policy when it is processed
// again with the option: the recorded value wins.
TEST_F(PchDemoRun, ReprocessingWithTheOptionKeepsTheRecordedPolicy) {
    ASSERT_EQ(pavrit("-t 1 -f pch-ip-active -o out/default"), 0) << file("run.err");
    ASSERT_EQ(pavrit("-i out/default.etl --option pch-count-always -o out/again"), 0) << file("run.err");
    for (const char* name : {"out/default.csv", "out/again.csv"}) {
        const std::string report = file(name);
        EXPECT_NE(report.find("NOTE: The PCH Activity counters have been configured to increment only if the IP is "
                              "active while the package is in PC10 (the default counting policy)."),
                  std::string::npos)
            << name << "\n" << report;
        EXPECT_EQ(report.find("regardless of PCx state"), std::string::npos) << name << "\n" << report;
    }
}

// A lane number past what the lane registers can describe refuses the feature before it is set
// up, naming the key, as the configuration dump does (the plug-in's own refusal of such a value
// in a stored result is pch_active_test's).
TEST_F(PchDemoRun, ALaneNumberPastTheLaneRegistersRefusesTheFeature) {
    const std::string config = m_dir + "/lanes.txt";
    {
        std::ifstream shipped(pwr::test::binDir() + "/configs/PavritConfig.txt");
        std::ofstream out(config);
        const std::string key = "_MODPHY_CONSTANT_MAX-LANE-NUMBER=";
        for (std::string line; std::getline(shipped, line);) {
            const std::size_t at = line.find(key);
            out << (at == std::string::npos ? line : line.substr(0, at + key.size()) + "4294967295") << "\n";
        }
    }
    const std::string refused = "ERROR: pch-ip-active: QRFLP_PCH-IP-ACTIVE_MODPHY_CONSTANT_MAX-LANE-NUMBER=4294967295 "
                                "is out of range (at most 65535)";
    EXPECT_EQ(pavrit("-c '" + config + "' -t 1 -f pch-ip-active -o out/lanes"), 255) << file("run.err");
    EXPECT_NE(file("run.err").find(refused), std::string::npos) << file("run.err");
    EXPECT_NE(file("run.err").find("Cannot collect feature: pch-ip-active"), std::string::npos) << file("run.err");
    const pwr::test::ProgramRun dump =
        pwr::test::runProgram("PAVRIT_STATE_DIR='" + m_dir + "/dump-state' '" + pwr::test::binDir() +
                              "/pvconfig-dump' '" + config + "' 2>&1");
    EXPECT_EQ(dump.exitCode, 1);
    EXPECT_NE(dump.output.find(refused), std::string::npos) << dump.output.substr(0, 4000);
}

// On a machine that sleeps during the run, the default mode's two samples are a reset apart:
// every component's interval is Unknown, the counter that aggregates 8 devices too (up to
// 800 %), instead of being refused by the table. Nothing was measured, so the run fails.
TEST_F(PchDemoRun, AResetInTheDefaultModeKeepsTheAggregatedComponent) {
    ASSERT_EQ(pavrit("-t 3 -f pch-ip-active -f pch-slps0 -o out/sleep",
                     pwr::test::sourceDir() + "/sim/machines/demo-sleep.json"),
              255)
        << file("run.err");
    const std::string report = file("out/sleep.csv");
    const CsvTable table = findTable(report, kTsc);
    EXPECT_NEAR(table.value("Unknown", "XHCI Residency (%)"), 100.0, 0.1) << report;
    EXPECT_NEAR(table.value("Unknown", "SATA Residency (%)"), 100.0, 0.1) << report;
    EXPECT_NEAR(table.value("Unknown", "8:USB2-AFE Residency (%)"), 800.0, 0.8) << report;
    EXPECT_NEAR(table.value("Unknown", "8:USB2-AFE Residency (msec)"),
                8 * table.value("Unknown", "XHCI Residency (msec)"), 1.0)
        << report;
}

// A register read as it is (METHOD-METADATA=INSTANCE): the demo's lane rate word, 2.
TEST_F(PchDemoRun, ARegisterReadAsACount) {
    const std::string config = m_dir + "/instance.txt";
    {
        std::ifstream shipped(pwr::test::binDir() + "/configs/PavritConfig.txt");
        std::ofstream out(config);
        for (std::string line; std::getline(shipped, line);) {
            if (line == "QRFLP_PCH-IP-ACTIVE_LEVEL1_CONSTANT_LEVEL-MSGS=XHCI,SATA,USB2-AFE") {
                line += ",NOT-GATED";
            }
            out << line << "\n";
        }
        out << "QRFLP_PCH-IP-ACTIVE_NOT-GATED_CONSTANT_PWRM-MMIO_OFFSET=0x1974\n"
            << "QRFLP_PCH-IP-ACTIVE_NOT-GATED_CONSTANT_METHOD-METADATA=INSTANCE\n";
    }
    ASSERT_EQ(pavrit("-c '" + config + "' -t 1 -f pch-ip-active -o out/count"), 0) << file("run.err");
    const std::string report = file("out/count.csv");
    const CsvTable counts =
        findTable(report, "PCH Active State Not Power Gated Counts Summary - Sampled: Min/Max/Avg");
    ASSERT_EQ(counts.order, std::vector<std::string>{"NOT-GATED"}) << report;
    EXPECT_EQ(counts.cell("NOT-GATED", "Min (Count)"), "2");
    EXPECT_EQ(counts.cell("NOT-GATED", "Max (Count)"), "2");
    // The count is not an activity counter: it has no residency column.
    EXPECT_EQ(findTable(report, kTsc).cell("Active", "NOT-GATED").rfind("<no column", 0), 0u);
}

TEST_F(PchDemoRun, MaximumDetailAndHelp) {
    ASSERT_EQ(pavrit("-t 1 -m -f pch-ip-active -f pch-slps0 -o out/m"), 0) << file("run.err");
    const std::string report = file("out/m.csv");
    EXPECT_NEAR(findTable(report, kTsc).value("Active", "XHCI Residency (%)"), 25.0, 0.1) << report;
    EXPECT_NEAR(findTable(report, kPmc).value("Active", "SATA Residency (%)"), 7.14, 0.1) << report;
    EXPECT_NEAR(findTable(report, "PCH SLP-S0 State Summary: Residency (Percentage and Time)")
                    .value("SLP-S0", "PCH Residency (%)"),
                20.0, 0.1);

    std::filesystem::remove_all(m_dir + "/state");
    ASSERT_EQ(pavrit("-h"), 0) << file("run.err");
    EXPECT_NE(file("run.out").find("pch-ip-active-all"), std::string::npos);
    // The PCH activity features write nothing; the only writes are the SSRAM features' checks:
    // SSRAM reads switched on and back off, and the S0ix debug blocker enable set and put back.
    for (const std::string& write : writes()) {
        EXPECT_TRUE(write.rfind("write PCI 0:20:2+0x4 ", 0) == 0 || write.rfind("write MMIO 0xFE012050 ", 0) == 0)
            << driverLog();
    }
    EXPECT_TRUE(intervals().empty()) << driverLog();
}

}  // namespace
