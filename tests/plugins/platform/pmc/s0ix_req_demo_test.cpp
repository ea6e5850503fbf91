// Whole-program runs of the S0ix substate requirements on the demo machine: the requirement
// block of the machine model (sim/machines/demo.json, SSRAM +0x3FC to +0x43C) read once, its
// tables from the collection and again from the stored result, also without the configuration
// lines; and a block whose table sizes do not add up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

using pwr::test::findTable;
using Rows = std::vector<std::vector<std::string>>;

// Runs the tool on the demo machine and checks the tables it reports, the raw words it stores and
// the device writes in the machine's log. One collection produces the stored result that the later
// runs decode, so those runs need it to succeed first. A single helper holds the three reports to
// the same rows.
class S0ixReqDemoTest : public pwr::test::DemoMachineTest {
  protected:
    // Keeps log order and cuts each line before " mask="; a line without a mask stays whole, as
    // substr then runs to its end. Comparing the full list also catches an extra or reordered
    // write.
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
    void expectTables(const std::string& report) {
        EXPECT_NE(report.find("S0ix Substate Requirements per B/D/F (PCH)\n"), std::string::npos) << report;
        const auto lpm0 = findTable(report, "S0ix Substate LPM0 Requirements");
        EXPECT_EQ(lpm0.header, (std::vector<std::string>{"Component", "B/D/F(dec)", "s0i2.0", "s0i2.1", "s0i3.0"}));
        // Each Y is the component's bit in a substate's word: 0xB, 0x3 and 0x1 give SATA (bit 1)
        // Y, Y, N and GBE (bit 3) Y, N, N.
        EXPECT_EQ(lpm0.list, (Rows{{"XHCI", "M/13/0", "Y", "Y", "Y"},
                                   {"SATA", "M/23/0", "Y", "Y", "N"},
                                   {"GBE", "", "Y", "N", "N"}}))
            << report;
        EXPECT_EQ(findTable(report, "S0ix Substate LPM1 Requirements").list, (Rows{{"PMC", "", "Y", "Y", "N"}}));
    }
};

TEST_F(S0ixReqDemoTest, RequirementTablesFromTheCollectionAndTheStoredResult) {
    ASSERT_EQ(pavrit("-f s0ix-subs-req -t 1 -o out/req"), 0) << file("run.err");
    expectTables(file("out/req.csv"));
    EXPECT_EQ(writes(), (std::vector<std::string>{"write PCI 0:20:2+0x4 cpu=0 value=0x6",
                                                  "write PCI 0:20:2+0x4 cpu=0 value=0x0"}));

    ASSERT_EQ(pavrit("-i out/req.etl -o out/d --dump-orig-samples"), 0) << file("run.err");
    expectTables(file("out/d.csv"));
    const std::string dump = file("out/req.etl.org");
    // In address order from fe010400 to fe01043c, in decimal as the dump prints them; 385944833 is
    // 0x17010d01, whose bytes 0x0d and 0x17 are devices 13 and 23.
    const unsigned expected[] = {11, 1, 3, 0, 0, 32, 11, 1, 33, 3, 1, 48, 1, 0, 65537, 385944833};
    for (unsigned i = 0; i < 16; ++i) {
        char pair[96];
        std::snprintf(pair, sizeof(pair), "key = S0IX-SUBS-REQ_PCH:RAW-DATA:%x, value = %u\n", 0xfe010400u + 4 * i,
                      expected[i]);
        EXPECT_NE(dump.find(pair), std::string::npos) << pair;
    }

    // The stored result carries the layout: a configuration without the feature's lines gives
    // the same tables.
    const std::string config = m_dir + "/without-req.txt";
    {
        std::ifstream shipped(pwr::test::binDir() + "/configs/PavritConfig.txt");
        // The inner scope closes both files, so the copy is flushed before the next run opens it.
        std::ofstream out(config);
        for (std::string line; std::getline(shipped, line);) {
            if (line.find("_S0IX-SUBS-REQ_") == std::string::npos) {
                out << line << "\n";
            }
        }
    }
    ASSERT_EQ(pavrit("-c '" + config + "' -i out/req.etl -o out/bare"), 0) << file("run.err");
    expectTables(file("out/bare.csv"));
}

TEST_F(S0ixReqDemoTest, TableSizesThatDoNotAddUpRefuseTheFeature) {
    nlohmann::json model;
    std::ifstream(m_machine) >> model;
    // From the low byte up, the sizes are 1, 2, 10 and 2 dwords. Ten fits one leading dword and
    // three substates of a header plus two requirement dwords (1 + 3 * 3), but a live mask of 1
    // dword gives 1 + 3 * 2 = 7.
    model["mmio"]["0xfe0103fc"] = {{"value", "0x020a0201"}};
    const std::string machine = m_dir + "/short-header.json";
    std::ofstream(machine) << model.dump();
    EXPECT_NE(pavrit("-f s0ix-subs-req -t 1 -o out/bad", machine, "PW_DO_DEBUG_OUTPUT=y"), 0);
    const std::string logged = file("run.out") + file("run.err");
    const char* lines[] = {
        "WARNING: S0ixLPM::validateRawDataSizeInformation: Telemetry block size mismatch\n",
        "ERROR: Failed to parse s0ix LPM Requirements from raw data. Check that the SSRAM is populated correctly on "
        "your platform.\n",
        "Cannot collect feature: s0ix-subs-req\n"};
    for (const char* line : lines) {
        EXPECT_NE(logged.find(line), std::string::npos) << line;
    }
    // The refused run must make the same two writes as a good one, so the register ends at 0x0 on
    // failure too.
    EXPECT_EQ(writes(), (std::vector<std::string>{"write PCI 0:20:2+0x4 cpu=0 value=0x6",
                                                  "write PCI 0:20:2+0x4 cpu=0 value=0x0"}));
}

}  // namespace
