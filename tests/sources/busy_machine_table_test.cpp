// A busy machine: every group of every shipped model, with connected standby (-f connected-standby
// -z) beside it,
// collected by a dozen runs at once on one core. Records stamped by different clocks and at
// different moments (the trace driver's events at their planned instant, a poll's batch when it
// was sampled) then reach the result late and interleaved; each is in order within its own stream,
// so no run reports a damaged timestamp, and each ends as a lone, quiet control run of the group
// ends. The whole table is labelled "long" (make test-long).
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sources/model_groups.h"
#include "support/test_support.h"

namespace {

using Group = pwr::test::ModelGroup;

constexpr int kRunsAtOnce = 12;

// The first core this process may run on.
int oneCore() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                return cpu;
            }
        }
    }
    return 0;
}

// The command that runs the group in `dir` as run `name`, on `core` when it is 0 or more: polled
// every 10 ms, so that many batches meet the trace driver's events.
std::string runCommand(const Group& group, const std::string& features, const std::string& dir,
                       const std::string& name, int core) {
    const std::string pin = core >= 0 ? "taskset -c " + std::to_string(core) + " " : "";
    return "(cd '" + dir + "' && PAVRIT_STATE_DIR='" + dir + "/state-" + name + "' PAVRIT_MACHINE='" +
           pwr::test::sourceDir() + "/sim/machines/" + group.machine + "' " + pin + "'" + pwr::test::binDir() +
           "/pavrit' " + features + " -n 10 -t 4 -o " + name + " > " + name + ".txt 2>&1; echo $? > " + name +
           ".status)";
}

struct Ending {
    int status = -1;
    std::string console;
};

Ending endingOf(const std::string& dir, const std::string& name) {
    Ending ending;
    const std::string status = pwr::test::fileText(dir + "/" + name + ".status");
    ending.status = status.empty() ? -1 : std::atoi(status.c_str());
    ending.console = pwr::test::fileText(dir + "/" + name + ".txt");
    return ending;
}

class BusyMachineTable : public ::testing::TestWithParam<Group> {};

TEST_P(BusyMachineTable, NoRunReportsADamagedTimestamp) {
    const Group& group = GetParam();
    // The trace driver's events come with the connected-standby feature, in a -z run.
    std::string features = group.features;
    if (features.find("connected-standby") == std::string::npos) {
        features += " -f connected-standby";
    }
    if (features.find(" -z") == std::string::npos) {
        features += " -z";
    }
    const std::string dir = pwr::test::makeTempDir("busy-machine");
    ASSERT_EQ(std::system(runCommand(group, features, dir, "control", -1).c_str()), 0);
    const Ending control = endingOf(dir, "control");
    std::string busy;
    const int core = oneCore();
    for (int i = 0; i < kRunsAtOnce; ++i) {
        busy += runCommand(group, features, dir, "busy" + std::to_string(i), core) + " & ";
    }
    ASSERT_EQ(std::system((busy + "wait").c_str()), 0);
    for (int i = 0; i < kRunsAtOnce; ++i) {
        const Ending run = endingOf(dir, "busy" + std::to_string(i));
        EXPECT_EQ(run.console.find("(a damaged timestamp)"), std::string::npos) << features << ":\n" << run.console;
        EXPECT_EQ(run.status, control.status) << features << ":\n" << run.console;
    }
    std::filesystem::remove_all(dir);
}

std::string busyGroupName(const ::testing::TestParamInfo<Group>& info) {
    return pwr::test::groupTestName(info.param.machine, info.param.features);
}

INSTANTIATE_TEST_SUITE_P(Groups, BusyMachineTable, ::testing::ValuesIn(pwr::test::allGroups()), busyGroupName);

}  // namespace
