// The Type-C features on the demo machine as whole-program runs: the configuration status,
// the TCx residency and entries, and the per-IP power-management telemetry with its
// IOM_TELEM_CONFIG write and write-back; the stored result gives the same tables again.
//
// The PM state steps through a one-second cycle while the polls come about every 100 ms: each
// poll gives the interval up to it to the state it reads, so its shares are held to those the
// model's steps give at the run's own sample times, which a loaded machine moves, within one
// poll's share of the run. The TCx
// counters give exact shares, and their entries what they advance between the first and last
// samples.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::findTable;

class TypeCDemoTest : public pwr::test::DemoMachineTest {
  protected:
    // What a counter MMIO word of the model advances between the run's first and last samples.
    double counterAdvanceOf(const char* key, const std::vector<uint64_t>& polls) const {
        const uint64_t rate = pwr::test::numberOf(modelRegister("mmio", key)["counter"]["ratePerSecond"]);
        return static_cast<double>(pwr::test::counterAdvance(rate, polls, bootTicks()));
    }
};


std::vector<std::string> telemConfigWrites(const std::string& log) {
    std::vector<std::string> writes;
    std::size_t at = 0;
    while ((at = log.find("write MMIO 0xFCC10100 cpu=0 value=", at)) != std::string::npos) {
        const std::size_t value = at + 34;
        writes.push_back(log.substr(value, log.find(' ', value) - value));
        at = value;
    }
    return writes;
}

TEST_F(TypeCDemoTest, ConfigurationStatusAndTCxStatesFollowTheRegisters) {
    ASSERT_EQ(pavrit("-f tcss -m -t 5 -o out/tc"), 0) << file("run.err");
    const std::string report = file("out/tc.csv");
    for (const char* line :
         {"CSME Load/Authentication of FW:\n  IOM FW Version (offset 0xfcc10020): 01.02a.3.07\n  IOM FW Error Code : 0\n"
          "  IOM FW Valid : Yes\n  IOM FW Download to IMR Done : Yes\n",
          "  FLK FW Version (offset 0xfcc10028): 0x15\n", "  MG FW Version (offset 0xfcc1002c): 0x7\n",
          "IP Status (offset 0xfcc10030):\n  PCIE0 IP Status Ready : Yes\n  PCIE1 IP Status Ready : Yes\n"
          "  FLK0 IP Status Ready : Yes\n  DMA0 IP Status Ready : Yes\n"}) {
        EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
    }
    EXPECT_LT(report.find("CSME Load/Authentication"), report.find("TypeC Subsystem Config Status Summary"));
    const CsvTable devices = findTable(report, "TypeC Subsystem Device Enable : Status");
    EXPECT_EQ(devices.cell("XHCI", "Enabled"), "Yes");
    EXPECT_EQ(devices.cell("XDCI", "Enabled"), "No");

    // Port 1: its first sample and its changes (0 for 2 s, 0x4823 for 2 s), as Disconnected
    // or DisplayPort; the other ports once, Disconnected.
    const CsvTable modes = findTable(report, "TypeC Subsystem Port Mode Type Summary - Sampled: Total Observed");
    const double disconnected = modes.value("Disconnected", "Port 1 (offset 0xfcc10064)");
    const double displayPort = modes.value("DisplayPort", "Port 1 (offset 0xfcc10064)");
    EXPECT_GE(disconnected + displayPort, 3);
    EXPECT_LE(disconnected + displayPort, 4);
    EXPECT_GE(displayPort, 1);
    EXPECT_EQ(modes.value("Disconnected", "Port 0 (offset 0xfcc10060)"), 1);

    const CsvTable pch = findTable(report, "TypeC Subsystem PCH Request FIFO Last Entry Summary: Top 10 Most-Frequent for TCSS (offset 0xfcc10080)");
    EXPECT_EQ(pch.list.at(0), (std::vector<std::string>{"0x53121", "Connect", "SetMode", "Port1", "DisplayPort", "HBR3",
                                                        "N/A", "N/A", "N/A", "1"}));
    const CsvTable pad = findTable(report, "TypeC Subsystem GPP_B11 / PMALERT Interrupt Summary: Top 10 Most-Frequent for TCSS (offset 0xfd6a0a60)");
    EXPECT_EQ(pad.list.at(0), (std::vector<std::string>{"0x40000002", "1", "GPIO", "Host deep reset", "1"}));

    const std::vector<uint64_t> polls = samplesOf("out/tc");
    const uint64_t boot = bootTicks();
    ASSERT_GT(polls.size(), 40u) << "about 50 polls in 5 s";
    ASSERT_GT(boot, 0u);
    std::map<uint64_t, double> pmShares =
        pwr::test::sampledStepShares(modelRegister("mmio", "0xfcc10090")["steps"], polls, boot);
    EXPECT_NEAR(pmShares[0] + pmShares[7] + pmShares[10], 100, 0.01);
    const double pollShare = 100.0 / static_cast<double>(polls.size() - 1);
    const CsvTable pm = findTable(report, "TypeC Subsystem PM Status Summary - Sampled: Approximated Residency (Percentage)");
    EXPECT_NEAR(pm.value("TC0", "TCSS"), pmShares[0], pollShare);
    EXPECT_NEAR(pm.value("TC7", "TCSS"), pmShares[7], pollShare);
    EXPECT_NEAR(pm.value("TC10", "TCSS"), pmShares[10], pollShare);

    const CsvTable states = findTable(report, "TypeC Subsystem C-State Summary: Residency (Percentage and Time)");
    EXPECT_EQ(states.order, (std::vector<std::string>{"TCCold", "TC0", "TC7", "TC10"}));
    EXPECT_NEAR(states.value("TCCold", "Residency (%)"), 0, 0.01);
    EXPECT_NEAR(states.value("TC0", "Residency (%)"), 25, 0.1);
    EXPECT_NEAR(states.value("TC7", "Residency (%)"), 50, 0.1);
    EXPECT_NEAR(states.value("TC10", "Residency (%)"), 25, 0.1);
    const CsvTable entries = findTable(report, "TypeC Subsystem C-State Entry Summary: Total");
    ASSERT_GE(entries.list.size(), 2u) << report;
    EXPECT_EQ(entries.list[0][1], "TC7");
    EXPECT_EQ(std::atof(entries.list[0][2].c_str()), counterAdvanceOf("0xfcc10114", polls));  // 10 a second
    EXPECT_EQ(entries.list[1][1], "TC10");
    EXPECT_EQ(std::atof(entries.list[1][2].c_str()), counterAdvanceOf("0xfcc1011c", polls));  // 4 a second

    // tcss-state clears the enable bit for the run and writes the old value back.
    EXPECT_EQ(telemConfigWrites(file("state/pavritdrv.requests.log")), (std::vector<std::string>{"0x0", "0x8"}));

    ASSERT_EQ(pavrit("-i out/tc.etl -o out/again"), 0) << file("run.err");
    EXPECT_EQ(pwr::test::reportTables(file("out/again.csv")), pwr::test::reportTables(report));
}

// A register that reads all ones one sample in three is no reading: the value read after it is
// the value it had before, not a new observation or event. Every count stays as on the demo
// (each of these words keeps one value the whole run), the port's other fields included.
TEST_F(TypeCDemoTest, AValueReadAgainAfterAnUnreadSampleIsNoNewObservation) {
    const std::string machine = demoVariant([](nlohmann::json& model) {
        model["allOnesEvery"] = {{"mmio", {{"0xfcc10060", 3}, {"0xfcc10080", 3}, {"0xfd6a0a60", 3}}}};
    });
    ASSERT_EQ(pavrit("-f tcss-cfg-status -m -t 2 -o out/tc", machine), 0) << file("run.err");
    const std::string report = file("out/tc.csv");
    const std::string port0 = "Port 0 (offset 0xfcc10060)";
    for (const auto& [title, row] : std::vector<std::pair<std::string, std::string>>{
             {"Port Mode Type", "Disconnected"},
             {"Port Upstream Facing Status", "DFP"},
             {"Port Command", "Idle"},
             {"Firmware Activity Type", "None"}}) {
        const CsvTable observed = findTable(report, "TypeC Subsystem " + title + " Summary - Sampled: Total Observed");
        EXPECT_EQ(observed.value(row, port0), 1) << title << "\n" << report;
    }
    const CsvTable pch = findTable(
        report, "TypeC Subsystem PCH Request FIFO Last Entry Summary: Top 10 Most-Frequent for TCSS (offset 0xfcc10080)");
    ASSERT_FALSE(pch.list.empty()) << report;
    EXPECT_EQ(pch.list.at(0).back(), "1") << report;
    const CsvTable pad = findTable(
        report, "TypeC Subsystem GPP_B11 / PMALERT Interrupt Summary: Top 10 Most-Frequent for TCSS (offset 0xfd6a0a60)");
    ASSERT_FALSE(pad.list.empty()) << report;
    EXPECT_EQ(pad.list.at(0).back(), "1") << report;
    const std::string log = file("run.out") + file("run.err");
    for (const char* word : {"The pad register", "The status register of port 0", "The command register 0"}) {
        const std::string line = std::string("tcss-cfg-status: ") + word + " reads all ones (no reading)";
        const std::size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "said twice: " << line;
    }
}

TEST_F(TypeCDemoTest, PmDebugWatchesTheChosenIpsAndRestoresTheConfiguration) {
    ASSERT_EQ(pavrit("-f tcss-pm-dbg --option tcss-ip=pcie1,flk0 -t 3 -o out/pm"), 0) << file("run.err");
    const std::string report = file("out/pm.csv");
    const CsvTable requests = findTable(report, "TypeC Subsystem Power Management Requests Summary: Total");
    EXPECT_EQ(requests.order, (std::vector<std::string>{"PCIE1", "FLK0", "PCIE0", "Total"})) << report;
    // Every IP's request counter counts 40 a second: what it advances between the first and last
    // samples (about 120 in 3 s).
    const std::vector<uint64_t> polls = samplesOf("out/pm");
    ASSERT_GE(polls.size(), 2u) << "the start and the stop";
    for (const char* ip : {"PCIE1", "FLK0", "PCIE0"}) {
        EXPECT_EQ(requests.value(ip, "Total"), counterAdvanceOf("0xfcc10140", polls)) << ip;
    }
    // 2,500 ns a request lies in the first latency bucket for every IP.
    const CsvTable latency = findTable(report, "TypeC Subsystem Average LTR Summary - Sampled: Histogram");
    for (const char* ip : {"PCIE1", "FLK0", "PCIE0"}) {
        EXPECT_NEAR(latency.value(ip, "<=60us"), 100, 0.01) << ip;
    }
    EXPECT_NE(report.find("TypeC Subsystem LTR Limit Summary - Sampled: Histogram"), std::string::npos);
    EXPECT_EQ(telemConfigWrites(file("state/pavritdrv.requests.log")), (std::vector<std::string>{"0x13208", "0x8"}));
}

}  // namespace
