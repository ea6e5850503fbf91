// Whole-program runs of the S0ix substate residency, status and debug and of the platform
// LTR on the demo machine, against
// the PMC registers of the machine model (sim/machines/demo.json), and the same tables again
// from the stored result, also without the configuration lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::findTable;

const char* kResidency = "S0ix Substate Summary: Residency (Percentage and Time)";
const char* kStatus = "S0ix Substate Status Summary - Sampled: Ever Observed";
const char* kBlocking = "S0ix Substate Debug (Blocking Reasons) Summary: Residency (Percentage and Time)";
const char* kBreaking = "S0ix Substate Debug (Breaking Reasons) Summary: Residency (Percentage and Time)";
const char* kSnoop = "Platform LTR Snoop Summary - Sampled: Ignore/Min/Max";
const char* kNoSnoop = "Platform LTR No-Snoop Summary - Sampled: Ignore/Min/Max";
const char* kSnoopHistogram = "Platform LTR Snoop Summary - Sampled: Histogram";

class S0ixDemoTest : public pwr::test::DemoMachineTest {
  protected:
    // The driver's writes: "write <register> cpu=<n> value=<v> previous=<p>".
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        std::stringstream log(file("state/pavritdrv.requests.log"));
        for (std::string line; std::getline(log, line);) {
            if (line.rfind("write ", 0) == 0) {
                const std::size_t previous = line.find(" previous=");
                out.push_back(line.substr(0, line.find(" mask=")) +
                              line.substr(previous, line.find(" status=") - previous));
            }
        }
        return out;
    }
    // The shipped configuration with every text `from` replaced by `to`.
    std::string configReplacing(const std::string& from, const std::string& to) const {
        const std::string config = m_dir + "/replaced.txt";
        std::ifstream shipped(pwr::test::binDir() + "/configs/PavritConfig.txt");
        std::ofstream out(config);
        for (std::string line; std::getline(shipped, line);) {
            for (std::size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size())) {
                line.replace(at, from.size(), to);
            }
            out << line << "\n";
        }
        return config;
    }
    // The shipped configuration without the lines that contain any of the texts.
    std::string configWithout(const std::vector<std::string>& texts) const {
        const std::string config = m_dir + "/without.txt";
        std::ifstream shipped(pwr::test::binDir() + "/configs/PavritConfig.txt");
        std::ofstream out(config);
        for (std::string line; std::getline(shipped, line);) {
            bool kept = true;
            for (const std::string& text : texts) {
                kept = kept && line.find(text) == std::string::npos;
            }
            if (kept) {
                out << line << "\n";
            }
        }
        return config;
    }
};

TEST_F(S0ixDemoTest, SubstateResidencyAndStatus) {
    std::filesystem::remove_all(m_dir + "/state");
    ASSERT_EQ(pavrit("-f s0ix-subs-res -f s0ix-subs-status -t 2 -o out/s0ix"), 0) << file("run.err");
    // Every write of the SSRAM enable is followed by its restore.
    const std::vector<std::string> written = writes();
    ASSERT_FALSE(written.empty());
    ASSERT_EQ(written.size() % 2, 0u);
    for (std::size_t i = 0; i < written.size(); i += 2) {
        EXPECT_EQ(written[i], "write PCI 0:20:2+0x4 cpu=0 value=0x6 previous=0x0");
        EXPECT_EQ(written[i + 1], "write PCI 0:20:2+0x4 cpu=0 value=0x0 previous=0x6");
    }
    ASSERT_EQ(pavrit("-i out/s0ix.etl -o out/again"), 0) << file("run.err");
    // The stored result carries what post-processing needs: a configuration without the S0ix
    // lines gives the same tables.
    ASSERT_EQ(pavrit("-c '" + configWithout({"_S0IX-SUBS-"}) + "' -i out/s0ix.etl -o out/bare"), 0) << file("run.err");
    for (const std::string& text : {file("out/s0ix.csv"), file("out/again.csv"), file("out/bare.csv")}) {
        const CsvTable residency = findTable(text, kResidency);
        ASSERT_EQ(residency.list.size(), 3u) << text;
        const char* states[] = {"s0i2.0", "s0i2.1", "s0i2.2"};
        const double percent[] = {12.0, 5.0, 3.0};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(residency.list[i][0], states[i]);
            EXPECT_NEAR(std::atof(residency.list[i][1].c_str()), percent[i], 0.1) << text;
        }
        EXPECT_EQ(findTable(text, kStatus).list,
                  (std::vector<std::vector<std::string>>{{"SATA: STS0", "Y"}, {"XHCI: STS0", "Y"}, {"GBE: STS1", "N"}}))
            << text;
    }
}

// A collection runs each feature's set-up once: SSRAM is switched on (and the blocker enable
// written) and put back at the end, in that order and nothing more; the help's probe, which
// would run the set-up again, is not asked.
TEST_F(S0ixDemoTest, EachCollectionRunsTheSetUpOnce) {
    const std::string enable = "write PCI 0:20:2+0x4 cpu=0 value=0x6 previous=0x0";
    const std::string disable = "write PCI 0:20:2+0x4 cpu=0 value=0x0 previous=0x6";
    const struct {
        const char* feature;
        std::vector<std::string> writes;
    } cases[] = {
        {"s0ix-subs-dbg",
         {enable, "write MMIO 0xFE012050 cpu=0 value=0x19 previous=0x1",
          "write MMIO 0xFE012050 cpu=0 value=0x1 previous=0x19", disable}},
        {"s0ix-subs-res", {enable, disable}},
        {"s0ix-subs-req", {enable, disable}},
        {"s0ix-subs-status", {enable, disable}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(m_dir + "/state");
        ASSERT_EQ(pavrit(std::string("-f ") + c.feature + " -t 1 -o out/once"), 0) << file("run.err");
        EXPECT_EQ(writes(), c.writes) << c.feature << "\n" << file("state/pavritdrv.requests.log");
        EXPECT_EQ(file("run.err"), "") << c.feature;
    }
}

// METRIC-ENABLED=FALSE in the configuration leaves the residency, status and requirement
// features out; the debug feature, which has no such switch, is collected.
TEST_F(S0ixDemoTest, MetricEnabledFalseLeavesTheFeaturesOut) {
    const std::string config = configReplacing("S0IX-SUBS-RES_ON_CONSTANT_METRIC-ENABLED=TRUE",
                                               "S0IX-SUBS-RES_ON_CONSTANT_METRIC-ENABLED=FALSE");
    std::ifstream in(config);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    for (const char* feature : {"S0IX-SUBS-STATUS", "S0IX-SUBS-REQ"}) {
        const std::string on = std::string(feature) + "_ON_CONSTANT_METRIC-ENABLED=";
        for (std::size_t at = all.find(on + "TRUE"); at != std::string::npos; at = all.find(on + "TRUE", at)) {
            all.replace(at + on.size(), 4, "FALSE");
        }
    }
    std::ofstream(config) << all;
    ASSERT_EQ(pavrit("-c '" + config + "' -f s0ix-subs-res -f s0ix-subs-status -f s0ix-subs-req -f s0ix-subs-dbg "
                     "-t 1 -o out/off"),
              0)
        << file("run.err");
    const std::string report = file("out/off.csv");
    EXPECT_TRUE(findTable(report, kResidency).list.empty()) << report;
    EXPECT_TRUE(findTable(report, kStatus).list.empty()) << report;
    EXPECT_EQ(report.find("S0ix Substate Requirements"), std::string::npos) << report;
    EXPECT_FALSE(findTable(report, kBlocking).list.empty()) << report;
    for (const char* feature : {"s0ix-subs-res", "s0ix-subs-status", "s0ix-subs-req"}) {
        // Features the program has are refused by name, never called unknown.
        EXPECT_NE(file("run.err").find(std::string("Cannot collect feature: ") + feature + "\n"), std::string::npos)
            << feature << "\n" << file("run.err");
    }
}

// With Enhanced Sign-in Security on (a hypervisor and an SDEV table), the debug and
// requirement features are not offered: the blocker enable is never written. The residency
// feature has no such requirement.
TEST_F(S0ixDemoTest, EnhancedSignInSecurityLeavesTheDebugAndRequirementsOut) {
    const std::string machine = demoVariant([](nlohmann::json& model) {
        model["cpu"]["leaves"]["0x1"][2] = "0xfffafbbf";  // the hypervisor bit, 31, is set
        model["firmwareTables"].push_back(
            {{"provider", "ACPI"},
             {"table", "SDEV"},
             {"bytes", {"53 44 45 56 24 00 00 00 01 00 50 56 53 49 4d 20 50 56 44 45 4d 4f 20 20 01 00 00 00 "
                        "50 56 53 4d 01 00 00 00"}}});
    });
    std::filesystem::remove_all(m_dir + "/state");
    ASSERT_EQ(pavrit("-f s0ix-subs-dbg -f s0ix-subs-req -f s0ix-subs-res -t 1 -o out/ess", machine), 0)
        << file("run.err");
    for (const std::string& line : writes()) {
        EXPECT_EQ(line.find("0xFE012050"), std::string::npos) << line;
    }
    const std::string report = file("out/ess.csv");
    EXPECT_TRUE(findTable(report, kBlocking).list.empty()) << report;
    EXPECT_EQ(report.find("S0ix Substate Requirements"), std::string::npos) << report;
    EXPECT_FALSE(findTable(report, kResidency).list.empty()) << report;
    for (const char* feature : {"s0ix-subs-dbg", "s0ix-subs-req"}) {
        EXPECT_NE(file("run.out").find(std::string("NOTE: ") + feature +
                                        " has been disabled due to Enhanced Sign-in Security being enabled."),
                  std::string::npos)
            << feature << "\n" << file("run.out") << file("run.err");
    }
}

// A set-up that fails is refused by name, after its own message, as other features are: not
// as a feature that does not exist.
TEST_F(S0ixDemoTest, AFailedSetUpIsRefusedByName) {
    const std::string machine = demoVariant([](nlohmann::json& model) {
        model["mmio"]["0xfe010000"] = {{"value", "0xffffffffffffffff"}};
    });
    for (const std::string feature : {"s0ix-subs-res", "s0ix-subs-status"}) {
        ASSERT_NE(pavrit("-f " + feature + " -t 1 -o out/failed", machine), 0) << feature;
        const std::string said = file("run.err");
        EXPECT_NE(said.find("ERROR: " + feature + ": The SSRAM version word at 0xfe010000 reads all ones (no reading)"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("Cannot collect feature: " + feature), std::string::npos) << said;
        EXPECT_EQ(said.find("Unknown feature name"), std::string::npos) << said;
    }
}

// The blocker enable is written for the run and put back before SSRAM is switched off; the
// tables come again from the stored result, also without the configuration lines.
TEST_F(S0ixDemoTest, SubstateDebugAndPlatformLtr) {
    std::filesystem::remove_all(m_dir + "/state");
    ASSERT_EQ(pavrit("-f s0ix-subs-dbg -f pch-platform-ltr -t 2 -o out/dbg"), 0) << file("run.err");
    // Every set-up (the platform LTR's probe too) writes and puts back: the writes alternate per
    // register, and the run ends with the blocker enable put back before SSRAM is switched off.
    const std::vector<std::string> written = writes();
    const std::string blocker = "write MMIO 0xFE012050 cpu=0 ";
    const std::string ssram = "write PCI 0:20:2+0x4 cpu=0 ";
    std::size_t blockerWrites = 0;
    std::size_t ssramWrites = 0;
    for (const std::string& line : written) {
        if (line.rfind(blocker, 0) == 0) {
            EXPECT_EQ(line.substr(blocker.size()), blockerWrites++ % 2 == 0 ? "value=0x19 previous=0x1"
                                                                             : "value=0x1 previous=0x19");
        } else {
            ASSERT_EQ(line.rfind(ssram, 0), 0u) << line;
            EXPECT_EQ(line.substr(ssram.size()), ssramWrites++ % 2 == 0 ? "value=0x6 previous=0x0"
                                                                         : "value=0x0 previous=0x6");
        }
    }
    EXPECT_GE(blockerWrites, 2u);
    EXPECT_EQ(blockerWrites % 2, 0u);
    EXPECT_EQ(ssramWrites % 2, 0u);
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written[written.size() - 2], blocker + "value=0x1 previous=0x19");
    ASSERT_EQ(pavrit("-i out/dbg.etl -o out/again"), 0) << file("run.err");
    const std::string bare = configWithout({"_S0IX-SUBS-DBG_", "_PCH-PLATFORM-LTR_"});
    ASSERT_EQ(pavrit("-c '" + bare + "' -i out/dbg.etl -o out/bare"), 0) << file("run.err");
    using Rows = std::vector<std::vector<std::string>>;
    for (const std::string& text : {file("out/dbg.csv"), file("out/again.csv"), file("out/bare.csv")}) {
        const CsvTable blocking = findTable(text, kBlocking);
        const std::pair<const char*, double> reasons[] = {
            {"PMC:IP Not Ready", 25.0}, {"USB:LTR Not Met", 10.0}, {"CPU:Active", 10.0}};
        for (const auto& [reason, percent] : reasons) {
            EXPECT_NEAR(std::atof(blocking.cell("Blocking", std::string(reason) + " Residency (%)").c_str()), percent,
                        0.1)
                << reason << "\n" << text;
        }
        const CsvTable breaking = findTable(text, kBreaking);
        EXPECT_NEAR(std::atof(breaking.cell("Breaking", "PCIE:Wake Residency (%)").c_str()), 2.0, 0.1);
        EXPECT_EQ(findTable(text, kSnoop).list, (Rows{{"AGGREGATE-SUBSYSTEM Fast Snp", "", "1018000", "1018000"},
                                                      {"AGGREGATE-SUBSYSTEM Slow Snp", "", "1018000", "1018000"},
                                                      {"CUR-PLT Fast Snp", "", "1000", "1000"},
                                                      {"CUR-PLT Slow Snp", "", "1018000", "1018000"},
                                                      {"SATA", "Yes", "2048", "1048576"},
                                                      {"XHCI", "No", "2048", "2048"}}))
            << text;
        EXPECT_EQ(findTable(text, kNoSnoop).list, (Rows{{"AGGREGATE-SUBSYSTEM", "", "1018000", "1018000"},
                                                        {"CUR-PLT", "", "4000", "4000"},
                                                        {"SATA", "Yes", "2048", "1048576"},
                                                        {"XHCI", "No", "No LTR", "No LTR"}}))
            << text;
        const CsvTable histogram = findTable(text, kSnoopHistogram);
        EXPECT_EQ(histogram.cell("XHCI", "<=60us(%)"), "100.00");
        EXPECT_NEAR(std::atof(histogram.cell("SATA", "<=60us(%)").c_str()), 50.0, 5.0);
        EXPECT_NEAR(std::atof(histogram.cell("SATA", "<=3ms(%)").c_str()), 50.0, 5.0);
    }
}

}  // namespace
