// The configuration dump tool, run as a platform engineer runs it.
#include <gtest/gtest.h>

#include <string>

#include "config_test_support.h"
#include "support/test_support.h"

namespace {

pwr::test::ProgramRun runDump(const std::string& arguments) {
    return pwr::test::runProgram(pwr::test::binDir() + "/pvconfig-dump " + arguments + " 2>&1");
}

TEST(PvconfigDumpTest, PrintsTheModelOfTheZetaFixture) {
    const pwr::test::ProgramRun run = runDump(pwr::test::configFixture("zeta.cfg"));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, pwr::test::fileText(pwr::test::configFixture("zeta.dump")));
}

TEST(PvconfigDumpTest, ReportsTheFailingStatementAndFails) {
    const std::string stop = pwr::test::configFixture("zeta_stop.cfg");
    const pwr::test::ProgramRun run = runDump(pwr::test::configFixture("zeta.cfg") + " " + stop);
    EXPECT_EQ(run.exitCode, 1);
    for (const std::string& line :
         {std::string("WARNING: ERROR calling function \"hwCatRule\"\n"),
          std::string("WARNING: ERROR calling function \"platformSub\"\n"),
          std::string("1ERROR: ERROR parsing line ZETA_FOO_RESIDENCY_COUNTER_INDEX = 4\n"),
          "ERROR parsing config file " + stop + "\n"}) {
        EXPECT_NE(run.output.find(line), std::string::npos) << line << run.output;
    }
    EXPECT_EQ(run.output.find("platform "), std::string::npos);
    EXPECT_EQ(runDump("").exitCode, 2);
}

}  // namespace
