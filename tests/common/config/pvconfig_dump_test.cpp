// The configuration dump tool, run as a platform engineer runs it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "config_test_support.h"
#include "support/test_support.h"

namespace {

pwr::test::ProgramRun runDump(const std::string& arguments) {
    return pwr::test::runProgram(pwr::test::binDir() + "/pvconfig-dump " + arguments + " 2>&1");
}

TEST(PvconfigDumpTest, PrintsTheModelOfItsFixture) {
    const pwr::test::ProgramRun run = runDump(pwr::test::configFixture("msr_model.cfg"));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, pwr::test::fileText(pwr::test::configFixture("msr_model.dump")));
}

TEST(PvconfigDumpTest, ReportsTheFailingStatementAndFails) {
    const std::string stop = pwr::test::configFixture("msr_model_stop.cfg");
    const pwr::test::ProgramRun run = runDump(pwr::test::configFixture("msr_model.cfg") + " " + stop);
    EXPECT_EQ(run.exitCode, 1);
    for (const std::string& line :
         {std::string("WARNING: ERROR calling function \"hwCatRule\"\n"),
          std::string("WARNING: ERROR calling function \"platformSub\"\n"),
          std::string("1ERROR: ERROR parsing line ZETA_FOO_RESIDENCY_MSR_ADRESS=0x6A0\n"),
          "ERROR parsing config file " + stop + "\n"}) {
        EXPECT_NE(run.output.find(line), std::string::npos) << line << run.output;
    }
    EXPECT_EQ(run.output.find("platform "), std::string::npos);
    EXPECT_EQ(runDump("").exitCode, 2);
}

// The tool refuses what a run refuses, with the run's reason: it checks the statements with
// the operations of the program's own collectors.
TEST(PvconfigDumpTest, RefusesWhatARunRefuses) {
    struct Case {
        const char* statement;
        const char* said;
    };
    const Case cases[] = {
        {"ZETA_FOO_RESIDENCY_MSR_ADRESS=0x6A0", "ERROR: unknown hardware category ADRESS for operation MSR"},
        {"ZETA_FOO_RESIDENCY_NOSUCHOP_INDEX=1", "ERROR: unknown collector type NOSUCHOP"},
        {"ZETA_FOO_RESIDENCY_MSR_ADDRESS=0x6A0Z", "ERROR: the value 0x6A0Z of ADDRESS of FOO_RESIDENCY_MSR is no number"},
        {"ZETA_FOO_RESIDENCY_MSG_ID=265", "must be a number from 0 to 255"},
    };
    const std::string dir = pwr::test::makeTempDir("pvconfig_dump_refusals");
    for (const Case& c : cases) {
        const std::string file = dir + "/statement.cfg";
        std::ofstream(file) << c.statement << "\n";
        const pwr::test::ProgramRun run = runDump(pwr::test::configFixture("msr_model.cfg") + " " + file);
        EXPECT_EQ(run.exitCode, 1) << c.statement << "\n" << run.output;
        EXPECT_NE(run.output.find(c.said), std::string::npos) << c.statement << "\n" << run.output;
        EXPECT_EQ(run.output.find("platform "), std::string::npos) << c.statement;
    }
}

// The shipped configuration passes every check a run makes of it: what its values name
// exists, and every number fits what decodes it.
TEST(PvconfigDumpTest, TheShippedConfigurationPassesEveryCheck) {
    const pwr::test::ProgramRun run = runDump(pwr::test::sourceDir() + "/data/configs/PavritConfig.txt");
    EXPECT_EQ(run.exitCode, 0) << run.output.substr(run.output.size() > 4000 ? run.output.size() - 4000 : 0);
    EXPECT_EQ(run.output.find("ERROR: "), std::string::npos) << run.output.substr(0, 4000);
}

}  // namespace
