// A collection that ran to its end is complete, at the shortest poll as at any: its timestamps
// and its wall-clock times span the same collection, however late a busy machine started the
// collectors' threads, and neither the run nor a post-processing of its result calls it
// incomplete.
#include <gtest/gtest.h>

#include <string>

#include "plugins/demo_machine_run.h"

namespace pwr::test {
namespace {

class CompleteRunsTest : public DemoMachineTest {};

TEST_F(CompleteRunsTest, EveryRunAtOneMillisecondPollsIsComplete) {
    constexpr int kRuns = 5;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string name = "out/run" + std::to_string(run);
        const int status = pavrit("-f pch-ps-on -t 1 -n 1 -o " + name);
        const std::string console = file("run.out") + file("run.err");
        EXPECT_EQ(status, 0) << console;
        EXPECT_EQ(console.find("incomplete"), std::string::npos) << console;
        EXPECT_EQ(pavrit("-i " + name + ".etl -o out/again" + std::to_string(run)), 0)
            << file("run.out") << file("run.err");
    }
}

}  // namespace
}  // namespace pwr::test
