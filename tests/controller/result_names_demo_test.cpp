// The name a collection prints as "Data written to" reads its result back with -i, as does the
// name given with -o, with or without a result extension and in nested folders; a result written
// under the whole name by an earlier program still reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "plugins/demo_machine_run.h"

namespace {

using ResultNamesDemoTest = pwr::test::DemoMachineTest;

TEST_F(ResultNamesDemoTest, ThePrintedNameAndTheGivenNameReadTheResultBack) {
    const struct {
        const char* output;
        const char* prefix;
    } cases[] = {{"on/x.etl", "on/x"}, {"on/deeper/y.pv2", "on/deeper/y"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        ASSERT_EQ(pavrit(std::string("-f pkg-pwr -t 1 -o ") + c.output), 0) << file("run.err");
        const std::string said = "*** Data written to: " + m_dir + "/" + c.prefix + "\n";
        ASSERT_NE(file("run.out").find(said), std::string::npos) << file("run.out");
        EXPECT_NE(file(std::string(c.prefix) + ".csv").find("Package Power"), std::string::npos);
        for (const std::string& input : {m_dir + "/" + c.prefix, std::string(c.output)}) {
            ASSERT_EQ(pavrit("-i " + input + " -o again"), 0) << input << "\n" << file("run.err");
            EXPECT_NE(file("again.csv").find("Package Power"), std::string::npos) << input;
        }
    }
    // Written as "-o old/x.etl" when prefixes kept their extension: old/x.etl_*.etl.
    std::filesystem::create_directories(m_dir + "/old");
    for (const char* log : {"_infoSession.etl", "_extraSession.etl", "_hwSession.etl"}) {
        if (std::filesystem::exists(m_dir + "/on/x" + log)) {
            std::filesystem::copy_file(m_dir + "/on/x" + log, m_dir + "/old/x.etl" + log);
        }
    }
    ASSERT_EQ(pavrit("-i old/x.etl"), 0) << file("run.err");
    EXPECT_NE(file("run.out").find("*** Data written to: " + m_dir + "/old/x.etl\n"), std::string::npos)
        << file("run.out");
    EXPECT_NE(file("old/x.etl.csv").find("Package Power"), std::string::npos);
}

}  // namespace
