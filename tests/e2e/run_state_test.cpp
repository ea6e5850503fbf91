// Several runs in one process, as an embedding program makes them: one controller, set up
// once, collects the demo machine's features twice and post-processes a stored result twice,
// and each of these runs reports what a lone run of pavrit reports. Every feature the demo
// platform offers is collected, in a few groups so that each run stays short.
//
// A collection's figures follow the time it ran, so its report is compared table by table:
// the same tables, rows and columns, the same texts, and numbers within a tolerance far
// below what a doubled or leaked run gives. A post-processing of the same stored result
// gives the same report, byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/application.h"
#include "controller/build_info.h"
#include "controller/controller.h"
#include "os/file_version.h"
#include "lone_run_report.h"
#include "plugins/demo_machine_run.h"

// The collection records the program's version, which the reports of some features follow:
// this program has pavrit's.
PAVRIT_FILE_VERSION(buildinfo::kVersionMajor, buildinfo::kVersionMinor, buildinfo::kVersionPatch, 0);

namespace {

constexpr int kGroups = 3;
using pwr::test::lone_run::differences;
using pwr::test::lone_run::tablesOf;

using pwr::test::DemoMachineTest;

// The individual features of the demo platform, as pavrit's help lists them.
std::vector<std::string> featuresOf(const std::string& help) {
    std::vector<std::string> features;
    for (const std::string& name : pwr::test::helpFeatures(help)) {
        // The demo machine's system, device and timer events fall at single times around the
        // end of a one-second run, so their figures follow the run's length, not its rates.
        if (name != "acpi-sstate" && name != "acpi-dstate" && name != "timer-resolution") {
            features.push_back(name);
        }
    }
    return features;
}

class RunStateTest : public DemoMachineTest, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        DemoMachineTest::SetUp();
        setenv("PAVRIT_STATE_DIR", (m_dir + "/state").c_str(), 1);
        setenv("PAVRIT_BASE_DIR", pwr::test::binDir().c_str(), 1);
        // The driver files lie beside the program's libraries, in build/bin.
        g_pluginEnvironment->setPavritDirectory();
        ASSERT_EQ(chdir(m_dir.c_str()), 0);
    }

    // The features of this test's group.
    std::vector<std::string> group() {
        EXPECT_EQ(pavrit("-h"), 0) << file("run.err");
        const std::vector<std::string> all = featuresOf(file("run.out"));
        EXPECT_GT(all.size(), 10u) << file("run.out");
        std::vector<std::string> mine;
        for (std::size_t i = GetParam(); i < all.size(); i += kGroups) {
            mine.push_back(all[i]);
        }
        return mine;
    }

    // One invocation in this process, by the controller set up once for all of them.
    static int runHere(const std::string& arguments) {
        std::vector<std::string> words = {"pavrit"};
        std::stringstream stream(arguments);
        for (std::string word; stream >> word;) {
            words.push_back(word);
        }
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        return Application::instance().run(static_cast<int>(words.size()), argv.data());
    }
};

TEST_P(RunStateTest, SecondRunsInOneProcessReportWhatALoneRunReports) {
    std::string features;
    for (const std::string& feature : group()) {
        features += " -f " + feature;
    }
    SCOPED_TRACE(features);
    const std::string collect = features + " -t 1 -r sum -o ";
    ASSERT_EQ(pavrit(collect + "lone/r"), 0) << file("run.err");
    ASSERT_EQ(pavrit("-i lone/r.etl -r sum -o lone/again"), 0) << file("run.err");
    const std::string lone = file("lone/r.csv");
    const std::string loneAgain = file("lone/again.csv");
    ASSERT_FALSE(tablesOf(lone).empty()) << lone;

    Controller& controller = *Controller::instance();
    ASSERT_EQ(controller.init(), 0);
    EXPECT_EQ(runHere(collect + "first/r"), 0);
    EXPECT_EQ(runHere(collect + "second/r"), 0);
    EXPECT_EQ(runHere("-i lone/r.etl -r sum -o first/again"), 0);
    EXPECT_EQ(runHere("-i lone/r.etl -r sum -o second/again"), 0);
    EXPECT_EQ(controller.destroy(), 0);
    Controller::releaseInstance();

    EXPECT_EQ(differences(lone, file("first/r.csv")), "");
    EXPECT_EQ(differences(lone, file("second/r.csv")), "");
    EXPECT_EQ(file("first/again.csv"), loneAgain);
    EXPECT_EQ(file("second/again.csv"), loneAgain);
}

INSTANTIATE_TEST_SUITE_P(FeatureGroups, RunStateTest, ::testing::Range(0, kGroups));

}  // namespace
