// A rule-driven COUNTER feature of a user's own on the demo machine: its average rate is the
// rate the machine model gives the register, because the first reading of a counter only
// sets the baseline.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "plugins/demo_machine_run.h"

namespace pwr::test {
namespace {

// The core energy counter (0x639, 147,456 counts a second in units of 1/16384 J) as a
// counter in millijoules: 9,000 mW.
constexpr const char* kFeature = R"(
VESSAMOR_RTPP_CAPABILITY_COMMAND-LINE_VALUE=rt-pp0
VESSAMOR_RTPP_CAPABILITY_HELP-STRING_VALUE=Core energy counted by a rule
VESSAMOR_RTPP_CAPABILITY_GROUP_VALUE=rtpp
VESSAMOR_RTPP_PE_MSR_ADDRESS=0x639
VESSAMOR_RTPP_PE_MSR_TYPE=PACKAGE
VESSAMOR_RTPP_E_MSG_GROUP=PE
VESSAMOR_RTPP_E_MSG_READ-WHEN=POLL
VESSAMOR_RTPP_E_MSG_READ-WHICH-CPU=0
VESSAMOR_RTPP_energy_CONSTANT_CALC-SCALE=@PE * 1000 / 16384
VESSAMOR_RTPP_energy_CONSTANT_CALC-DESCRIPTION=core energy
VESSAMOR_RTPP_pp0_CONSTANT_REPORT-GROUP=energy
VESSAMOR_RTPP_pp0_CONSTANT_REPORT-SEMANTIC=COUNTER
VESSAMOR_RTPP_pp0_CONSTANT_REPORT-TABLE-NAME=Core Energy
VESSAMOR_RTPP_pp0_CONSTANT_REPORT-QUANTITY-TYPE=ENERGY
)";

class CounterRateDemoTest : public DemoMachineTest {
  protected:
    // An installation of the built program whose configuration also has the feature.
    void install() {
        namespace fs = std::filesystem;
        const fs::path base = m_dir + "/base";
        fs::copy(binDir(), base, fs::copy_options::recursive | fs::copy_options::create_hard_links);
        const fs::path config = base / "configs" / "PavritConfig.txt";
        const std::string shipped = fileText(config.string());
        fs::remove(config);
        std::ofstream(config) << shipped << kFeature;
        m_environment = "PAVRIT_BASE_DIR='" + base.string() + "/'";
    }
    std::string m_environment;
};

TEST_F(CounterRateDemoTest, TheAverageRateOfAnEnergyCounterIsTheModelsPower) {
    install();
    ASSERT_EQ(pavrit("-f rt-pp0 -t 3 -o out", "", m_environment), 0) << file("run.out") << file("run.err");
    const std::string report = file("out.csv");
    const CsvTable table = findTable(report, "Core Energy Summary: Average Rate and Total");
    const double rate = table.value("energy", "Average Rate");
    EXPECT_NEAR(rate, 9000.0, 9.0) << report;
}

}  // namespace
}  // namespace pwr::test
