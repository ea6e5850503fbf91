// Whole-program runs of the OS-traced features on derived demo machines that sleep
// (tests/fixtures/machines): a core that makes no transition before the sleep, and a sleep
// at the very start of the recorded OS activity. Apart from the sleep, which is Unknown,
// the reports must say what they say on the demo itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::findTable;

class OsTracedSleepDemoTest : public pwr::test::DemoMachineTest {
  protected:
    static std::string model(const std::string& name) {
        return pwr::test::sourceDir() + "/tests/fixtures/machines/" + name + ".json";
    }
    static std::string coreColumn(int core) {
        return "CPU/Package_0/Module_" + std::to_string(core) + "/Core_" + std::to_string(core) + " Residency (%)";
    }
    static std::string threadColumn(int thread) {
        const int core = thread / 2;
        return "CPU/Package_0/Module_" + std::to_string(core) + "/Core_" + std::to_string(core) + "/Thread_" +
               std::to_string(thread) + " Residency (%)";
    }
    std::string log() const { return file("run.out") + file("run.err"); }
};

// The demo's cores are active 25/20/10/5 % of the time in turn, so that exactly k of them
// are active 70/10/10/10/0 % of it. Core 3 starts its cycles after a sleep of 200 ms that
// begins 4 ms into the activity: its first record is the sleep's Unknown.
TEST_F(OsTracedSleepDemoTest, CoreWithoutTransitionBeforeTheSleepKeepsTheConcurrencyTable) {
    ASSERT_EQ(pavrit("-f os-cpu-cstate -f os-cpu-pstate -t 2 -d 2 -o out/os", model("demo_parked_core_sleep")), 0)
        << file("run.err");
    const std::string report = file("out/os.csv");
    EXPECT_EQ(log().find("invalid event type"), std::string::npos);
    EXPECT_EQ(log().find("couldn't finalize"), std::string::npos);

    const CsvTable concurrency = findTable(report, "CPU Core Concurrency (OS)");
    ASSERT_EQ(concurrency.order, (std::vector<std::string>{"0", "1", "2", "3", "4", "Unknown"})) << report;
    // The sleep, from the last transition before it (2.5 ms) to the resume (204 ms).
    const double unknown = concurrency.value("Unknown", "Time Active (%)");
    EXPECT_NEAR(concurrency.value("Unknown", "Time Active (ms)"), 201.5, 1);
    const double active[] = {70, 10, 10, 10, 0};
    for (int k = 0; k <= 4; ++k) {
        EXPECT_NEAR(concurrency.value(std::to_string(k), "Time Active (%)") * 100 / (100 - unknown), active[k], 0.5)
            << k;
    }
    // Core 3 keeps its share of the known time.
    const CsvTable cores = findTable(report, "Core C-State (OS) Summary: Residency (Percentage and Time)");
    const double c0[] = {25, 20, 10, 5};
    for (int c = 0; c < 4; ++c) {
        const double known = 100 - cores.value("Unknown", coreColumn(c));
        EXPECT_NEAR(cores.value("ACPI C0", coreColumn(c)) * 100 / known, c0[c], 0.5) << c;
    }
}

}  // namespace
