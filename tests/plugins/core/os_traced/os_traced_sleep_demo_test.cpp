// Whole-program runs of the OS-traced features on derived demo machines that sleep
// (tests/fixtures/machines): a core that makes no transition before the sleep, and a sleep
// at the very start of the recorded OS activity. Apart from the sleep, which is Unknown,
// the reports must say what they say on the demo itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::findTable;

// The rows of a table of the wakeup-analysis file: the lines after the title line up to the
// first empty line, split at the commas.
std::vector<std::vector<std::string>> analysisTable(const std::string& text, const std::string& title) {
    std::stringstream stream(text);
    std::vector<std::vector<std::string>> rows;
    bool inside = false;
    for (std::string line; std::getline(stream, line);) {
        if (!inside) {
            inside = line == title + ",";
            continue;
        }
        if (line.empty()) {
            break;
        }
        rows.push_back(pwr::test::cells(line));
    }
    return rows;
}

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
    static std::string threadMsColumn(int thread) {
        const std::string column = threadColumn(thread);
        return column.substr(0, column.size() - 3) + "(msec)";
    }
    // The collection's duration as its report says it.
    static double collectionMs(const std::string& report) {
        const std::string key = "Collection duration (sec): ";
        const std::size_t at = report.find(key);
        return at == std::string::npos ? 0 : std::atof(report.c_str() + at + key.size()) * 1000;
    }
    std::string log() const { return file("run.out") + file("run.err"); }
    // Time not measured that holds the sleep and ends with a first record after it: that
    // record comes up to a few milliseconds later on a loaded machine, never earlier.
    static void expectSleepMs(double ms, double sleep, const std::string& context) {
        EXPECT_GE(ms, sleep - 1) << context;
        EXPECT_LE(ms, sleep + 10) << context;
    }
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
    expectSleepMs(concurrency.value("Unknown", "Time Active (ms)"), 201.5, "concurrency");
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

// The rundowns and the first frequency changes carry the instant of the sleep, which comes
// first: the processes keep their names, the kernel's threads their module, the threads the
// model's frequencies, and acpi-dstate, which gets no device rundown while the machine
// sleeps, says so instead of blaming the sleep.
TEST_F(OsTracedSleepDemoTest, SleepAtTheStartLosesNothingButTheSleep) {
    ASSERT_EQ(pavrit("-f os-cpu-cstate -f os-cpu-pstate -f acpi-dstate -f timer-resolution -t 2 -o out/os",
                     model("demo_sleep_at_start")),
              0)
        << file("run.err");
    const std::string report = file("out/os.csv");
    const std::string analysis = file("out/os_WakeupAnalysis.csv");

    const auto processes = analysisTable(analysis, "Processes by Platform Busy Duration");
    std::vector<std::string> names;
    for (std::size_t i = 1; i < processes.size(); ++i) {
        names.push_back(processes[i].at(1));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Overall Platform Activity", "demo_workload.exe (1200)", "System (4)",
                                               "Overall ISR/DPC Activity"}));
    // The time measured is the collection's without the sleep, up to the OS session's stop (the
    // trace's last record), which a loaded machine takes late before the collection's end.
    ASSERT_GE(processes.size(), 2u);
    const double busyShare = std::atof(processes[1].at(2).c_str());
    ASSERT_GT(busyShare, 0) << analysis;
    const double busyMs = std::atof(processes[1].at(3).c_str());
    const double measuredMs = busyMs * 100 / busyShare;
    const double tailMs = pwr::test::msAfterLastRecord(m_dir + "/out/os_osSession.etl", report);
    ASSERT_GE(tailMs, 0) << report;
    EXPECT_NEAR(measuredMs, collectionMs(report) - 200 - tailMs, 0.01 * collectionMs(report)) << analysis;
    // Each cycle of 10 ms after the resume switches from idle once on every processor (eight)
    // and keeps the platform busy 3 ms (the cores' spans overlap from 0 to 2.5 ms, processors 6
    // and 7 run 0.5 ms from 6 ms on): 800 switches a second and 30 % busy while the activity
    // runs. A cycle the stop of the OS session cuts has its switches and part of its busy time;
    // nothing after that stop is busy. So the busy time beyond the switches' cycles lies within
    // a cut cycle's lack, with the part of a cut cycle that its processors ran beyond their
    // share of it (a quarter of a millisecond) and the rounding of the rate and the shares it is
    // computed from.
    const double switches = std::atof(processes[1].at(6).c_str()) * measuredMs / 1000;
    const double beyondCycles = busyMs - switches * 3 / 8;
    EXPECT_GE(beyondCycles, -3.05) << analysis;
    EXPECT_LE(beyondCycles, 0.5) << analysis << "\n" << tailMs << " ms from the stop to the end";
    // The package's idle time of an unknown state is the sleep's, up to its first record.
    const auto idle = analysisTable(analysis, "Histogram of Idle Duration per Package: Idle Time");
    ASSERT_GE(idle.size(), 4u) << analysis;
    EXPECT_EQ(idle[3].at(1), "Unknown");
    expectSleepMs(std::atof(idle[3].at(2).c_str()), 200, analysis);
    const auto modules = analysisTable(analysis, "Kernel Modules by CPU Busy Duration");
    ASSERT_EQ(modules.size(), 5u) << analysis;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(modules[i + 1][1], "netdrv.sys!NetWorkerThread (" + std::to_string(40 + i) + ")");
    }
    const auto pstates = analysisTable(analysis, "Processes by P-state Residency");
    ASSERT_FALSE(pstates.empty());
    EXPECT_EQ(std::vector<std::string>(pstates[0].begin() + 4, pstates[0].end()),
              (std::vector<std::string>{"800 MHz", "2000 MHz", "2800 MHz", "3500 MHz"}));

    // Busy at the model's frequency of its core for its share of the known time.
    const CsvTable threads =
        findTable(report, "Thread P-State/Frequency (OS) Summary: Residency (Percentage and Time)");
    const char* const mhz[] = {"3500", "2800", "2000", "800"};
    const double c0[] = {25, 20, 10, 5};
    for (int t = 0; t < 8; ++t) {
        expectSleepMs(threads.value("Unknown", threadMsColumn(t)), 200,
                      std::to_string(t) + ": the sleep of 200 ms, up to the thread's first record after it");
        const double known = 100 - threads.value("Unknown", threadColumn(t));
        EXPECT_NEAR(threads.value(mhz[t / 2], threadColumn(t)) * 100 / known, c0[t / 2], 0.5) << t;
    }

    // Every core's first record is the sleep's Unknown.
    const CsvTable concurrency = findTable(report, "CPU Core Concurrency (OS)");
    ASSERT_EQ(concurrency.order, (std::vector<std::string>{"0", "1", "2", "3", "4", "Unknown"})) << report;
    // The sleep, and the moment until each core's first record after it.
    expectSleepMs(concurrency.value("Unknown", "Time Active (ms)"), 200, "concurrency");
    const double unknown = concurrency.value("Unknown", "Time Active (%)");
    const double active[] = {70, 10, 10, 10, 0};
    for (int k = 0; k <= 4; ++k) {
        EXPECT_NEAR(concurrency.value(std::to_string(k), "Time Active (%)") * 100 / (100 - unknown), active[k], 0.5)
            << k;
    }

    // The resolution granted before the first change is not known without the initial one,
    // which the sleep kept from the recording: Unknown, and the rows still add up.
    const CsvTable granted = findTable(report, "Timer Resolution (OS) Summary: Residency (Percentage and Time)");
    double total = 0;
    for (const auto& row : granted.list) {
        total += std::atof(row.at(1).c_str());
    }
    EXPECT_NEAR(total, 100, 0.05) << report;
    EXPECT_NEAR(granted.value("Unknown", "Residency (msec)"), 500, 5);
    EXPECT_NEAR(granted.value("1.0ms", "Residency (msec)"), 800, 0.1);
    EXPECT_NEAR(granted.value("0.5ms", "Residency (msec)"), 200, 0.1);

    EXPECT_EQ(log().find("discarded around a reset"), std::string::npos) << log();
    EXPECT_NE(report.find("Note: No device rundown was recorded, so no device's power state is known"),
              std::string::npos);
}

}  // namespace
