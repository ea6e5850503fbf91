// Whole-program runs of the S0ix substate residency and status on the demo machine, against
// the PMC registers of the machine model (sim/machines/demo.json), and the same tables again
// from the stored result, also without the configuration lines.
#include <gtest/gtest.h>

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
using pwr::test::findTable;

const char* kResidency = "S0ix Substate Summary: Residency (Percentage and Time)";
const char* kStatus = "S0ix Substate Status Summary - Sampled: Ever Observed";

class S0ixDemoTest : public pwr::test::DemoMachineTest {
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
};

TEST_F(S0ixDemoTest, SubstateResidencyAndStatus) {
    std::filesystem::remove_all(m_dir + "/state");
    ASSERT_EQ(pavrit("-f s0ix-subs-res -f s0ix-subs-status -t 2 -o out/s0ix"), 0) << file("run.err");
    // Every write of the SSRAM enable is followed by its restore.
    const std::vector<std::string> written = writes();
    ASSERT_FALSE(written.empty());
    ASSERT_EQ(written.size() % 2, 0u);
    for (std::size_t i = 0; i < written.size(); i += 2) {
        EXPECT_EQ(written[i], "write PCI 0:20:2+0x4 cpu=0 value=0x6");
        EXPECT_EQ(written[i + 1], "write PCI 0:20:2+0x4 cpu=0 value=0x0");
    }
    ASSERT_EQ(pavrit("-i out/s0ix.etl -o out/again"), 0) << file("run.err");
    // The stored result carries what post-processing needs: a configuration without the S0ix
    // lines gives the same tables.
    const std::string config = m_dir + "/without-s0ix.txt";
    {
        std::ifstream shipped(pwr::test::binDir() + "/configs/PavritConfig.txt");
        std::ofstream out(config);
        for (std::string line; std::getline(shipped, line);) {
            if (line.find("_S0IX-SUBS-") == std::string::npos) {
                out << line << "\n";
            }
        }
    }
    ASSERT_EQ(pavrit("-c '" + config + "' -i out/s0ix.etl -o out/bare"), 0) << file("run.err");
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

}  // namespace
