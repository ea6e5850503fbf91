// Module and package C-states, PCH and PMC power status on the demo machine, from collection
// to report, and again from the stored results by an installation whose configuration lacks
// the features' lines:
//   - module-cstate (with hw-cpu-cstate): module 0 is in C1 25 % and C6 50 % of the time,
//     module 1 in C1 5 % and C6 80 %; C0 takes the rest;
//   - pmc-ip-status: ISH is seen power gated, XHCI and AUDIO in D3, NVME never, I2C0 never
//     in D0i3;
//   - pch-ip-status: SATA, XHCI and the CSME are seen power gated, GBE never; the acknowledge
//     registers read 17, 34 and 1 or 3;
//   - cpu-pkgc-dbg (switched on by a configuration of the test's own): package C10 was blocked
//     by PCIe latency tolerance 50 times a second and by the DMI link 10 times;
//   - cpu-pkgc-cfg: the package C-state limit C10, C1 auto demotion on, energy-efficient turbo
//     not disabled; PC3's IRT is 67584 ns, PC6's 163840 ns or none, PC7 has none;
//   - pch-ip-lat-limit with lat-limit-ip=XHCI,SATA: the control register is written once with
//     the codes of XHCI, SATA and SPA and never put back; XHCI limits the latency tolerance
//     50 % of the time, SATA 20 %, SPA never;
//   - on the tablet, s0i3-sstate: PCS-S0i3 2 %, SOC-S0i3 18 %, S0i3-Total 16 %, 4 entries a
//     second; s0i3-sstate-dbg: the USB blocking and TIMER wake counts grow by one a read, the
//     PCIE blocking count by four.
// Timings vary from run to run, so the reports are checked by their properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::fileText;
using pwr::test::findTable;
using Rows = std::vector<std::vector<std::string>>;

class PmcStatusTest : public pwr::test::DemoMachineTest {
  protected:
    // An installation whose configuration lacks the lines holding the text.
    std::string installationWithout(const std::string& text) {
        const std::string base = m_dir + "/base";
        const std::string copy = "cp -al '" + pwr::test::binDir() + "' '" + base + "' 2>/dev/null || cp -a '" +
                                 pwr::test::binDir() + "' '" + base + "'";
        EXPECT_EQ(pwr::test::runProgram(copy).exitCode, 0);
        const std::string config = base + "/configs/PavritConfig.txt";
        std::stringstream shortened;
        std::istringstream lines(fileText(config));
        for (std::string line; std::getline(lines, line);) {
            if (line.find(text) == std::string::npos) {
                shortened << line << "\n";
            }
        }
        std::filesystem::remove(config);
        std::ofstream(config) << shortened.str();
        return base + "/";
    }
    std::string console() const { return file("run.out") + file("run.err"); }
};

TEST_F(PmcStatusTest, ModuleCStates) {
    ASSERT_EQ(pavrit("-f hw-cpu-cstate -t 2 -o out/module-cstate"), 0) << console();
    const std::string base = installationWithout("_MODULE-CSTATE_");
    ASSERT_EQ(pavrit("-i out/module-cstate.etl -o out/again", "", "PAVRIT_BASE_DIR='" + base + "'"), 0)
        << console();
    for (const char* name : {"out/module-cstate.csv", "out/again.csv"}) {
        SCOPED_TRACE(name);
        const std::string report = file(name);
        const CsvTable table = findTable(report, "Module C-State Summary: Residency (Percentage and Time)");
        ASSERT_FALSE(table.rows.empty()) << report;
        const struct {
            const char* state;
            const char* module;
            double percent;
        } expected[] = {
            {"C0", "CPU/Package_0/Module_0", 25}, {"C1", "CPU/Package_0/Module_0", 25},
            {"C6", "CPU/Package_0/Module_0", 50}, {"C0", "CPU/Package_0/Module_1", 15},
            {"C1", "CPU/Package_0/Module_1", 5},  {"C6", "CPU/Package_0/Module_1", 80},
        };
        for (const auto& e : expected) {
            EXPECT_NEAR(table.value(e.state, e.module), e.percent, 0.5) << e.state << " " << e.module << "\n" << report;
        }
    }
}

TEST_F(PmcStatusTest, PmcPowerStatus) {
    ASSERT_EQ(pavrit("-f pmc-ip-status -t 2 -o out/pmc-ip-status"), 0) << console();
    const std::string base = installationWithout("_PMC-POWER-STATUS_");
    ASSERT_EQ(pavrit("-i out/pmc-ip-status.etl -o out/again", "", "PAVRIT_BASE_DIR='" + base + "'"), 0)
        << console();
    for (const char* name : {"out/pmc-ip-status.csv", "out/again.csv"}) {
        SCOPED_TRACE(name);
        const std::string report = file(name);
        const CsvTable gated = findTable(report, "PMC Status (Power Gated) Summary - Sampled: Ever Observed");
        EXPECT_EQ(gated.header, (std::vector<std::string>{"Component Name", "Power Gated(Y/N)"})) << report;
        EXPECT_EQ(gated.list, (Rows{{"ISH", "Y"}})) << report;
        EXPECT_EQ(findTable(report, "PMC Status (D3) Summary - Sampled: Ever Observed").list,
                  (Rows{{"AUDIO", "Y"}, {"NVME", "N"}, {"XHCI", "Y"}}))
            << report;
        EXPECT_EQ(findTable(report, "PMC Status (D0i3) Summary - Sampled: Ever Observed").list, (Rows{{"I2C0", "N"}}))
            << report;
        EXPECT_EQ(report.find("Min/Max/Avg"), std::string::npos) << report;
    }
}

TEST_F(PmcStatusTest, PchIpStatus) {
    ASSERT_EQ(pavrit("-f pch-ip-status -t 2 -o out/pch-ip-status"), 0) << console();
    const std::string base = installationWithout("_PCH-IP-STATUS_");
    ASSERT_EQ(pavrit("-i out/pch-ip-status.etl -o out/again", "", "PAVRIT_BASE_DIR='" + base + "'"), 0)
        << console();
    for (const char* name : {"out/pch-ip-status.csv", "out/again.csv"}) {
        SCOPED_TRACE(name);
        const std::string report = file(name);
        EXPECT_EQ(findTable(report, "PCH IP Status (Power Gated) Summary - Sampled: Ever Observed").list,
                  (Rows{{"SATA", "Y"}, {"XHCI", "Y"}, {"GBE", "N"}, {"CSME", "Y"}}))
            << report;
        const CsvTable acks = findTable(report, "PPASR Summary - Sampled: Min/Max");
        EXPECT_EQ(acks.list, (Rows{{"PPASR0", "17", "17"}, {"PPASR1", "34", "34"}, {"PPASR2", "1", "3"}})) << report;
    }
}

TEST_F(PmcStatusTest, PackageCStateBlockers) {
    const std::string config = m_dir + "/enabled.txt";
    std::ofstream(config) << fileText(pwr::test::binDir() + "/configs/PavritConfig.txt")
                          << "VESSAMOR_CPU-PKGC-DBG_METRIC-ENABLED_MSG_READ-WHEN=REQUIREMENTS\n"
                             "VESSAMOR_CPU-PKGC-DBG_METRIC-ENABLED_CONSTANT_VALUE=TRUE\n";
    ASSERT_EQ(pavrit("-c '" + config + "' -f cpu-pkgc-dbg -t 2 -o out/cpu-pkgc-dbg"), 0) << console();
    const std::string base = installationWithout("_CPU-PKGC-DBG_");
    ASSERT_EQ(pavrit("-i out/cpu-pkgc-dbg.etl -o out/again", "", "PAVRIT_BASE_DIR='" + base + "'"), 0) << console();
    for (const char* name : {"out/cpu-pkgc-dbg.csv", "out/again.csv"}) {
        SCOPED_TRACE(name);
        const std::string report = file(name);
        const CsvTable table = findTable(report, "CPU PkgC Dbg (PkgC10-Blockers) Summary: Average Rate and Total");
        ASSERT_FALSE(table.list.empty()) << report;
        const struct {
            const char* reason;
            double rate;
        } expected[] = {{"PCIE-LTR", 50}, {"DMI", 10}};
        std::size_t totalColumn = 0;
        for (std::size_t c = 0; c < table.header.size(); ++c) {
            totalColumn = table.header[c].rfind("Total", 0) == 0 ? c : totalColumn;
        }
        ASSERT_GT(totalColumn, 0u) << report;
        for (const auto& e : expected) {
            double rate = 0;
            double total = 0;
            for (const auto& row : table.list) {
                if (row.size() > std::max<std::size_t>(4, totalColumn) && row[1] == e.reason) {
                    rate = std::atof(row[4].c_str());
                    total = std::atof(row[totalColumn].c_str());
                }
            }
            // The counters count whole blocks: over the time the table measured (its total over
            // its rate), the count may be one more or less than the model's rate gives, whatever
            // the moments of the polls.
            ASSERT_GT(rate, 0) << e.reason << "\n" << report;
            const double measuredSec = total / rate;
            EXPECT_NEAR(rate, e.rate, e.rate * 0.02 + 1 / measuredSec) << e.reason << "\n" << report;
            EXPECT_GT(measuredSec, 1.5) << e.reason << "\n" << report;
        }
    }
}

TEST_F(PmcStatusTest, PackageCStateConfiguration) {
    ASSERT_EQ(pavrit("-f cpu-pkgc-cfg -t 2 -o out/cpu-pkgc-cfg"), 0) << console();
    const std::string base = installationWithout("_CPU-PKGC-CFG_");
    ASSERT_EQ(pavrit("-i out/cpu-pkgc-cfg.etl -o out/again", "", "PAVRIT_BASE_DIR='" + base + "'"), 0) << console();
    for (const char* name : {"out/cpu-pkgc-cfg.csv", "out/again.csv"}) {
        SCOPED_TRACE(name);
        const std::string report = file(name);
        EXPECT_NE(report.find("\nPkgC State Limit: C10\nC1 Auto Demotion: Yes\nEnergy Efficient Turbo Disable: No\n"),
                  std::string::npos)
            << report;
        const CsvTable table =
            findTable(report, "CPU Package C-State Latency (Interrupt Response Time) Summary - Sampled: Min/Max");
        EXPECT_EQ(table.list, (Rows{{"PC3", "67584", "67584"}, {"PC6", "163840", "No IRT"}, {"PC7", "No IRT", "No IRT"}}))
            << report;
        EXPECT_EQ(report.find("CPU Package C-State Configuration Summary"), std::string::npos) << report;
    }
}

TEST_F(PmcStatusTest, PchIpLatencyLimit) {
    ASSERT_EQ(pavrit("-f pch-ip-lat-limit -t 2 --option lat-limit-ip=XHCI,SATA -o out/pch-ip-lat-limit"), 0)
        << console();
    const std::string requests = file("state/pavritdrv.requests.log");
    std::size_t writes = 0;
    for (std::size_t at = requests.find("write MMIO 0xFE001D00 "); at != std::string::npos;
         at = requests.find("write MMIO 0xFE001D00 ", at + 1)) {
        ++writes;
    }
    EXPECT_EQ(writes, 1u) << requests;
    EXPECT_NE(requests.find("write MMIO 0xFE001D00 cpu=0 value=0x616564 "), std::string::npos) << requests;
    const std::string base = installationWithout("_LAT-LIM-RES_");
    ASSERT_EQ(pavrit("-i out/pch-ip-lat-limit.etl -o out/again", "", "PAVRIT_BASE_DIR='" + base + "'"), 0)
        << console();
    for (const char* name : {"out/pch-ip-lat-limit.csv", "out/again.csv"}) {
        SCOPED_TRACE(name);
        const std::string report = file(name);
        const CsvTable table = findTable(report, "PCH IP Latency Limit Summary: Residency (Percentage and Time)");
        ASSERT_FALSE(table.rows.empty()) << report;
        const struct {
            const char* ip;
            double percent;
        } expected[] = {{"XHCI", 50}, {"SATA", 20}, {"SPA", 0}};
        for (const auto& e : expected) {
            EXPECT_NEAR(table.value("Limiting LTR", std::string(e.ip) + " Residency (%)"), e.percent, 0.5)
                << e.ip << "\n" << report;
        }
    }
}

TEST_F(PmcStatusTest, S0i3OnTheTablet) {
    const std::string tablet = pwr::test::sourceDir() + "/sim/machines/tablet.json";
    ASSERT_EQ(pavrit("-f s0i3-sstate -f s0i3-sstate-dbg -t 2 -o out/s0i3", tablet), 0) << console();
    const std::string base = installationWithout("_S0I3-SSTATE");
    ASSERT_EQ(pavrit("-i out/s0i3.etl -o out/again", tablet, "PAVRIT_BASE_DIR='" + base + "'"), 0) << console();
    for (const char* name : {"out/s0i3.csv", "out/again.csv"}) {
        SCOPED_TRACE(name);
        const std::string report = file(name);
        const CsvTable residency = findTable(report, "System S0i3 State Summary: Residency (Percentage and Time)");
        ASSERT_EQ(residency.list.size(), 3u) << report;
        const struct {
            const char* state;
            const char* description;
            double percent;
        } states[] = {{"PCS-S0i3", "PCS ready to enter s0i3 while IOSS not ready to enter s0i3", 2},
                      {"SOC-S0i3", "SOC in s0i3 from PUNIT view (includes entry and exit latency)", 18},
                      {"S0i3-Total", "SOC in s0i3 (does not include entry and exit latency)", 16}};
        for (std::size_t i = 0; i < std::size(states); ++i) {
            const std::vector<std::string>& row = residency.list[i];
            ASSERT_GE(row.size(), 3u) << report;
            EXPECT_EQ(row[0], states[i].state) << report;
            EXPECT_EQ(row[1], states[i].description) << report;
            EXPECT_NEAR(std::atof(row[2].c_str()), states[i].percent, 0.1) << report;
        }
        const CsvTable entries = findTable(report, "System S0i3 State Entry Summary: Average Rate and Total");
        ASSERT_FALSE(entries.list.empty()) << report;
        ASSERT_GE(entries.list[0].size(), 5u) << report;
        EXPECT_EQ(entries.list[0][1], "S0i3-Total") << report;
        EXPECT_NEAR(std::atof(entries.list[0][3].c_str()), 4, 0.08) << report;

        const auto total = [&report](const char* group, const char* reason) {
            const CsvTable table = findTable(report, std::string("S0i3 Dbg (") + group + ") Summary: Total");
            for (const auto& row : table.list) {
                if (row.size() > 2 && row[1] == reason) {
                    return std::atof(row[2].c_str());
                }
            }
            ADD_FAILURE() << group << " " << reason << "\n" << report;
            return 0.0;
        };
        const double reads = total("BLK", "USB");
        EXPECT_GE(reads, 15) << report;  // about 23 in 2 s
        EXPECT_EQ(total("WAK", "TIMER"), reads) << report;
        EXPECT_EQ(total("BLK", "PCIE"), 4 * reads) << report;
    }
}

}  // namespace
