// Whole-program runs of the OS C-state and P-state features on the demo machine's OS
// activity (sim/machines/demo.json): the summary tables, the wakeup-analysis CSV file, a
// re-processing of the recorded result, an installation without ppmchk.dll, and the
// P-state feature alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"
#include "support/test_support.h"

namespace {

using pwr::test::binDir;
using pwr::test::cells;
using pwr::test::CsvTable;
using pwr::test::fileText;
using pwr::test::findTable;

// The rows of a table of the wakeup-analysis file: the lines after the title line up to
// the first empty line, split at the commas (every line ends with one).
std::vector<std::vector<std::string>> analysisTable(const std::string& text, const std::string& title) {
    std::stringstream stream(text);
    std::vector<std::vector<std::string>> rows;
    bool inside = false;
    for (std::string line; std::getline(stream, line);) {
        if (!inside) {
            // The whole line is compared, comma included, so a longer title with the same
            // beginning is not taken for this one. The title line itself is skipped, which makes
            // the header the first row returned.
            inside = line == title + ",";
            continue;
        }
        if (line.empty()) {
            break;
        }
        rows.push_back(cells(line));
    }
    // A title that does not occur gives an empty result, as does a table without rows, so callers
    // have to check before they index.
    return rows;
}

const std::vector<std::string>* rowStarting(const std::vector<std::vector<std::string>>& rows, std::size_t column,
                                            const std::string& first) {
    // The result points into the caller's rows, which must outlive it. Rows too short to have the
    // column are passed over, the first match wins, and no match gives null.
    for (const auto& row : rows) {
        if (row.size() > column && row[column] == first) {
            return &row;
        }
    }
    return nullptr;
}

double number(const std::string& cell) {
    // atof stops at the first character that does not belong to a number, so 1.25% reads as 1.25,
    // and text without a leading number reads as 0.
    return std::atof(cell.c_str());
}

class OsCpuCPStateDemoTest : public pwr::test::DemoMachineTest {
  protected:
    static std::string threadColumn(int thread) {
        // Two threads share a core and a module holds one core, so thread 5 is on core 2 and its
        // column is CPU/Package_0/Module_2/Core_2/Thread_5 Residency (%).
        const int core = thread / 2;
        return "CPU/Package_0/Module_" + std::to_string(core) + "/Core_" + std::to_string(core) + "/Thread_" +
               std::to_string(thread) + " Residency (%)";
    }
    static std::string coreColumn(int core) {
        return "CPU/Package_0/Module_" + std::to_string(core) + "/Core_" + std::to_string(core) + " Residency (%)";
    }
};

TEST_F(OsCpuCPStateDemoTest, CStatePStateTablesAndWakeupAnalysisFollowTheModel) {
    ASSERT_EQ(pavrit("-f os-cpu-cstate -f os-cpu-pstate -t 2 -o out/os"), 0) << file("run.err");
    const std::string report = file("out/os.csv");
    // Busy share in per cent by core; both threads of a core have it, hence the index t / 2 for
    // threads and c for cores and modules.
    const double c0[] = {25, 20, 10, 5};
    // 100 wakeups per second of the collection, whatever its length on a busy machine.
    const std::string durationLine = "Collection duration (sec): ";
    const std::size_t durationAt = report.find(durationLine);
    ASSERT_NE(durationAt, std::string::npos);
    // A measured duration of 2.05 seconds gives 205 expected wakeups, where the requested two
    // seconds would give 200 and miss the tolerance of 3.
    const double perEntity = 100 * std::atof(report.c_str() + durationAt + durationLine.size());

    const CsvTable threads = findTable(report, "Thread C-State (OS) Summary: Residency (Percentage and Time)");
    for (int t = 0; t < 8; ++t) {
        // Even threads idle in ACPI C3 and odd ones in ACPI C1. The other state has to stay near
        // 0, which shows that idle time is not mixed between the two.
        const std::string idle = t % 2 == 0 ? "ACPI C3" : "ACPI C1";
        const std::string other = t % 2 == 0 ? "ACPI C1" : "ACPI C3";
        EXPECT_NEAR(threads.value("ACPI C0", threadColumn(t)), c0[t / 2], 0.5) << t;
        EXPECT_NEAR(threads.value(idle, threadColumn(t)), 100 - c0[t / 2], 0.5) << t;
        EXPECT_NEAR(threads.value(other, threadColumn(t)), 0, 0.01) << t;
    }
    const CsvTable cores = findTable(report, "Core C-State (OS) Summary: Residency (Percentage and Time)");
    const CsvTable modules = findTable(report, "Module C-State (OS) Summary: Residency (Percentage and Time)");
    for (int c = 0; c < 4; ++c) {
        EXPECT_NEAR(cores.value("ACPI C0", coreColumn(c)), c0[c], 0.5) << c;
        // A core is no deeper than its shallowest thread: the even thread is in ACPI C3 but the
        // odd one is in ACPI C1, so the core and its module report ACPI C1.
        EXPECT_NEAR(cores.value("ACPI C1", coreColumn(c)), 100 - c0[c], 0.5) << c;
        const std::string module = "CPU/Package_0/Module_" + std::to_string(c) + " Residency (%)";
        EXPECT_NEAR(modules.value("ACPI C0", module), c0[c], 0.5) << c;
        EXPECT_NEAR(modules.value("ACPI C1", module), 100 - c0[c], 0.5) << c;
    }
    const CsvTable package = findTable(report, "Package C-State (OS) Summary: Residency (Percentage and Time)");
    // The cores' busy times overlap, so the package is busy for 30 per cent and not for the sum of
    // 60.
    EXPECT_NEAR(package.value("ACPI C0", "CPU/Package_0 Residency (%)"), 30, 0.5);
    EXPECT_NEAR(package.value("ACPI C1", "CPU/Package_0 Residency (%)"), 70, 0.5);
    EXPECT_NEAR(package.value("ACPI C2", "CPU/Package_0 Residency (%)"), 0, 0.01);

    const CsvTable concurrency = findTable(report, "CPU Core Concurrency (OS)");
    // Share of time with 0 to 4 cores active. It agrees with the cores' own shares: 1 x 10 + 2 x
    // 10 + 3 x 10 = 60 = 25 + 20 + 10 + 5, and the 70 with none active is the package's idle time.
    const double active[] = {70, 10, 10, 10, 0};
    for (int k = 0; k <= 4; ++k) {
        EXPECT_NEAR(concurrency.value(std::to_string(k), "Time Active (%)"), active[k], 0.5) << k;
    }

    const CsvTable frequencies = findTable(report, "Thread P-State/Frequency (OS) Summary: Residency (Percentage and Time)");
    const char* const mhz[] = {"3500", "2800", "2000", "800"};
    for (int t = 0; t < 8; ++t) {
        EXPECT_NEAR(frequencies.value(mhz[t / 2], threadColumn(t)), c0[t / 2], 0.5) << t;
        // Idle time is booked under frequency 0, so for thread 0 the rows 3500 and 0 hold 25 and
        // 75 per cent.
        EXPECT_NEAR(frequencies.value("0", threadColumn(t)), 100 - c0[t / 2], 0.5) << t;
    }
    const CsvTable packageMhz =
        findTable(report, "Package P-State/Frequency (OS) Summary: Residency (Percentage and Time)");
    // The package counts as 3500 MHz for all of its 30 per cent busy time, although the threads at
    // 3500 are busy for 25 per cent.
    EXPECT_NEAR(packageMhz.value("3500", "CPU/Package_0 Residency (%)"), 30, 0.5);
    EXPECT_NEAR(packageMhz.value("0", "CPU/Package_0 Residency (%)"), 70, 0.5);
    EXPECT_EQ(report.find("Frequency is reported as -1"), std::string::npos);

    const CsvTable acpi = findTable(report, "ACPI C-States available to OS");
    // The complete list is compared, so an additional state or another order fails too.
    EXPECT_EQ(acpi.list, (std::vector<std::vector<std::string>>{{"ACPI C1", "C1", "0x0", "1", "1000"},
                                                                {"ACPI C2", "C6", "0x21", "100", "500"},
                                                                {"ACPI C3", "C10", "0x60", "400", "100"}}));
    // On the Package container only: before the Module container's header.
    EXPECT_LT(report.find("ACPI C-States available to OS"), report.find("Module C-State (OS)\n"));
    // Searching again from the Module header shows that the table is not repeated further down.
    // The line break in the search text keeps the Summary titles from matching.
    EXPECT_EQ(report.find("ACPI C-States available to OS", report.find("Module C-State (OS)\n")), std::string::npos);

    // Wakeups, 100 per second per entity.
    const CsvTable threadWakeups = findTable(report, "Thread Wakeups (OS) Summary: Type Count");
    // The index is the thread: threads 0 to 3 have a cause of their own, and threads 4 to 7 share
    // RDY.
    const char* const causes[] = {"CLK", "INT", "DPC", "IPI", "RDY", "RDY", "RDY", "RDY"};
    for (int t = 0; t < 8; ++t) {
        const std::string column =
            "CPU/Package_0/Module_" + std::to_string(t / 2) + "/Core_" + std::to_string(t / 2) + "/Thread_" +
            std::to_string(t) + " Count";
        EXPECT_NEAR(threadWakeups.value(causes[t], column), perEntity, 3) << t;
    }
    const CsvTable isr = findTable(report, "Thread Wakeups (OS) Summary: Top 10 Most-Frequent for Thread_1");
    EXPECT_EQ(isr.cell("INT", "Vector"), "81");
    EXPECT_EQ(isr.cell("INT", "Image/ISR/DPC Routine"), "netdrv.sys!NetIsr");
    const CsvTable dpc = findTable(report, "Thread Wakeups (OS) Summary: Top 10 Most-Frequent for Thread_2");
    EXPECT_EQ(dpc.cell("DPC", "Image/ISR/DPC Routine"), "netdrv.sys!NetDpc");
    for (int t = 4; t < 8; ++t) {
        const CsvTable rdy = findTable(report, "Thread Wakeups (OS) Summary: Top 10 Most-Frequent for Thread_" +
                                                   std::to_string(t));
        EXPECT_EQ(rdy.cell("RDY", "Process ID"), "4") << t;
        // Processor 4 is woken for thread ID 40 and processor 7 for 43, the same IDs that the
        // kernel module table lists further down.
        EXPECT_EQ(rdy.cell("RDY", "Thread ID"), std::to_string(36 + t)) << t;
    }
    const CsvTable coreWakeups = findTable(report, "Core Wakeups (OS) Summary: Type Count");
    // A core wakes once per cycle, under one cause, although both of its threads wake: core 0 has
    // the CLK of Thread_0 and core 1 the IPI of Thread_3. The count is therefore that of one
    // thread, not of two.
    const char* const coreCauses[] = {"CLK", "IPI", "RDY", "RDY"};
    for (int c = 0; c < 4; ++c) {
        const std::string column =
            "CPU/Package_0/Module_" + std::to_string(c) + "/Core_" + std::to_string(c) + " Count";
        EXPECT_NEAR(coreWakeups.value(coreCauses[c], column), perEntity, 3) << c;
    }
    const CsvTable packageWakeups = findTable(report, "Package Wakeups (OS) Summary: Type Count");
    EXPECT_EQ(packageWakeups.order, (std::vector<std::string>{"CLK"}));

    // The wakeup-analysis file.
    const std::string analysis = file("out/os_WakeupAnalysis.csv");
    EXPECT_NE(analysis.find("Total # of logical processors"), std::string::npos);
    EXPECT_NE(analysis.find("=============,\nIdle Analysis,\n=============,\n"), std::string::npos);
    EXPECT_NE(analysis.find("===============,\nWakeup Analysis,\n===============,\n"), std::string::npos);
    const auto idle = analysisTable(analysis, "Histogram of Idle Duration per Thread: Idle Hit Count");
    ASSERT_FALSE(idle.empty());
    const auto& header = idle.front();
    for (int t = 0; t < 8; ++t) {
        const auto* total = rowStarting(idle, 0, "Thread_" + std::to_string(t));
        ASSERT_NE(total, nullptr) << t;
        // The columns are addressed by position below, so the row must be as long as the header.
        ASSERT_EQ(total->size(), header.size()) << t;
        // Every full cycle idles between 5 and 15 ms; the partial first interval is short.
        EXPECT_NEAR(number((*total)[5]), perEntity, 3) << t;
        double buckets = 0;
        // Cells 0 to 2 are the name, the row's label and its total; buckets start at 3. Their sum
        // must equal the total exactly, and an empty cell at the end of the line would add 0.
        for (std::size_t i = 3; i < total->size(); ++i) {
            buckets += number((*total)[i]);
        }
        EXPECT_EQ(number((*total)[2]), buckets) << t;
    }
    const auto busy = analysisTable(analysis,
                                    "Histogram of Busy Duration per Thread (intervals between idles): Busy Hit Count");
    for (int t = 0; t < 8; ++t) {
        // The busy table has no column for a state, so its total is cell 1 and its buckets start
        // at cell 2. Cycles last 10 ms: 25 and 20 per cent are 2.5 and 2 ms, in <=5ms, while 10
        // and 5 per cent are 1 and 0.5 ms, in <=1ms.
        const auto* row = rowStarting(busy, 0, "Thread_" + std::to_string(t));
        ASSERT_NE(row, nullptr) << t;
        // Every full cycle's busy interval in <=5ms (threads 0-3) or <=1ms (4-7); the first and
        // the last interval may be partial.
        const double inBucket = number((*row)[t < 4 ? 3 : 2]);
        EXPECT_NEAR(inBucket, perEntity, 3) << t;
        EXPECT_LE(number((*row)[1]) - inBucket, 2) << t;
    }
    const auto ipi = analysisTable(analysis, "IPI Statistics");
    ASSERT_EQ(ipi.size(), 2u);
    EXPECT_EQ(ipi[1][0], "Thread_3");
    // The count before the bracket depends on the run's length, so the percentage alone is
    // compared. A cell without a bracket makes substr throw, which fails the test.
    EXPECT_EQ(ipi[1][2].substr(ipi[1][2].find('(')), "(100.00%)");
    EXPECT_EQ(ipi[1][3].substr(ipi[1][3].find('(')), "(100.00%)");
    EXPECT_EQ(ipi[1][4].substr(ipi[1][4].find('(')), "(100.00%)");
    EXPECT_EQ(ipi[1][5], "0(  0.00%)");
    const auto clock = analysisTable(analysis, "Clock Interrupt Statistics");
    ASSERT_EQ(clock.size(), 2u);
    EXPECT_EQ(clock[1][0], "1 timers");
    // The columns after the first count must repeat it, whatever that count is in this run.
    for (std::size_t i = 2; i < clock[1].size(); ++i) {
        EXPECT_EQ(clock[1][i], clock[1][1]) << i;
    }
    const auto switches = analysisTable(analysis, "Context Switch (in) Statistics");
    const auto* system = rowStarting(switches, 0, "System(4)");
    ASSERT_NE(system, nullptr);
    EXPECT_EQ((*system)[2].substr((*system)[2].find('(')), "(100.00%)");
    EXPECT_EQ((*system)[3].substr((*system)[3].find('(')), "( 50.00%)");
    EXPECT_EQ((*system)[4].substr((*system)[4].find('(')), "( 50.00%)");

    const auto platform = analysisTable(analysis, "Processes by Platform Busy Duration");
    ASSERT_EQ(platform.size(), 5u);
    // platformPercent is the share of time with at least one processor busy, logicalPercent the
    // average over all eight, and switches a rate per second.
    struct Expected {
        const char* rank;
        const char* name;
        double platformPercent;
        double logicalPercent;
        double switches;
    };
    // Processors 0 to 3 give the workload (25 + 25 + 20 + 20) / 8 = 11.25 and processors 4 to 7
    // give System (10 + 10 + 5 + 5) / 8 = 3.75, together 15. The platform shares 25 and 15 add up
    // to more than 30 because both processes run at the same time for part of it. Four processors
    // at 100 switches per second make 400.
    const Expected expected[] = {{"", "Overall Platform Activity", 30, 15, 800},
                                 {"1", "demo_workload.exe (1200)", 25, 11.25, 400},
                                 {"2", "System (4)", 15, 3.75, 400}};
    // Each share is one of the run's length, which a loaded machine stretches against the sim's
    // activity by a few per cent (15.56 for 15 seen at a load of four times the cores); each
    // process's share of the platform's activity is the model's whatever the length.
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& row = platform[i + 1];
        EXPECT_EQ(row[0], expected[i].rank);
        EXPECT_EQ(row[1], expected[i].name);
        EXPECT_NEAR(number(row[2]), expected[i].platformPercent, expected[i].platformPercent * 0.1) << row[1];
        EXPECT_NEAR(number(row[4]), expected[i].logicalPercent, expected[i].logicalPercent * 0.1) << row[1];
        EXPECT_NEAR(number(row[6]), expected[i].switches, expected[i].switches * 0.02) << row[1];
        const auto& overall = platform[1];
        // For the workload 25 / 30 = 0.833 is expected within 0.017, a tighter check than the 10
        // per cent allowed above, since the run's length cancels out.
        EXPECT_NEAR(number(row[2]) / number(overall[2]), expected[i].platformPercent / expected[0].platformPercent,
                    0.02 * expected[i].platformPercent / expected[0].platformPercent)
            << row[1];
        EXPECT_NEAR(number(row[4]) / number(overall[4]), expected[i].logicalPercent / expected[0].logicalPercent,
                    0.02 * expected[i].logicalPercent / expected[0].logicalPercent)
            << row[1];
    }
    EXPECT_EQ(platform[4][0], "3");
    EXPECT_EQ(platform[4][1], "Overall ISR/DPC Activity");
    // The ISR/DPC row takes the next rank, but has N/A in place of a platform share and a switch
    // rate.
    EXPECT_EQ(platform[4][2], "N/A");
    EXPECT_EQ(platform[4][6], "N/A");

    const auto modules2 = analysisTable(analysis, "Kernel Modules by CPU Busy Duration");
    ASSERT_EQ(modules2.size(), 5u);
    // A processor's busy share divided by eight: 10 / 8 = 1.25 for threads 40 and 41, 5 / 8 =
    // 0.625 for 42 and 43. Equal shares are expected in ascending thread order.
    const double shares[] = {1.25, 1.25, 0.625, 0.625};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(modules2[i + 1][1], "netdrv.sys!NetWorkerThread (" + std::to_string(40 + i) + ")");
        EXPECT_EQ(modules2[i + 1][2].back(), '%') << i;
        // A share of the run's length: a loaded machine stretches the length the sim's threads
        // are measured against (0.70 for 0.625 seen at a load of four times the cores), never
        // the order, nor one module's share against another's.
        EXPECT_NEAR(number(modules2[i + 1][2]), shares[i], shares[i] * 0.15 + 0.005) << i;
        EXPECT_NEAR(number(modules2[i + 1][2]) / number(modules2[1][2]), shares[i] / shares[0],
                    0.05 * shares[i] / shares[0])
            << i;
    }
    const auto pstates = analysisTable(analysis, "Processes by P-state Residency");
    ASSERT_FALSE(pstates.empty());
    // The first four cells are not frequencies; from the fifth on the columns ascend by frequency.
    EXPECT_EQ(std::vector<std::string>(pstates[0].begin() + 4, pstates[0].end()),
              (std::vector<std::string>{"800 MHz", "2000 MHz", "2800 MHz", "3500 MHz"}));

    // The recorded result, processed again on the same model, gives the same tables.
    ASSERT_EQ(pavrit("-i out/os.etl -o out/again"), 0) << file("run.err");
    // Drops the lines that belong to the run and not to its data. rfind with position 0 tests for
    // a line's beginning, so the same words further along a line do not remove it.
    auto withoutRunLines = [](const std::string& text) {
        std::stringstream in(text);
        std::string out;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("Post Processed", 0) != 0 && line.rfind("Command line", 0) != 0) {
                out += line + "\n";
            }
        }
        return out;
    };
    EXPECT_EQ(withoutRunLines(file("out/again.csv")), withoutRunLines(report));
    EXPECT_EQ(withoutRunLines(file("out/again_WakeupAnalysis.csv")), withoutRunLines(analysis));
}

// The OS session stops before the collection ends (its rundown, the trace's last record): the
// wakeup analysis measures up to there, in the run and in a slice that reaches the end. Its
// time base is the time measured, and its busy time the model's: each cycle of 10 ms switches
// from idle once on each of the eight processors and keeps the platform busy 3 ms.
TEST_F(OsCpuCPStateDemoTest, WakeupAnalysisMeasuresUpToTheOsSessionsStop) {
    ASSERT_EQ(pavrit("-f os-cpu-cstate -t 1 -o out/os"), 0) << file("run.err");
    const std::string report = file("out/os.csv");
    const double tailMs = pwr::test::msAfterLastRecord(m_dir + "/out/os_osSession.etl", report);
    ASSERT_GE(tailMs, 0) << report;
    auto stamp = [&report](const std::string& label) {
        const std::size_t at = report.find(label);
        return at == std::string::npos ? 0 : std::strtoull(report.c_str() + at + label.size(), nullptr, 10);
    };
    const uint64_t begin = stamp("Collection begin timestamp: ");
    const uint64_t end = stamp("Collection end timestamp: ");
    // Timestamps count 100 ns: 5,000,000 is half a second, cut from the start of the slice, so the
    // run has to be longer than that.
    ASSERT_LT(begin + 5'000'000, end) << report;
    ASSERT_EQ(pavrit("-i out/os.etl --result-slice-range " + std::to_string(begin + 5'000'000) + "," +
                     std::to_string(end) + " -o out/slice"),
              0)
        << file("run.err");
    // The whole run may lose part of one cycle, the slice part of two, one at either edge.
    const struct {
        const char* name;
        uint64_t from;
        double cutCycles;  // the cycles its edges may cut
    } cases[] = {{"os", begin, 1}, {"slice", begin + 5'000'000, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string analysis = file("out/" + std::string(c.name) + "_WakeupAnalysis.csv");
        const auto busyTime =
            analysisTable(analysis, "Histogram of Overall Busy Duration per Process: Busy Time");
        ASSERT_FALSE(busyTime.empty()) << analysis;
        ASSERT_EQ(busyTime.back().at(0), "Total (ms)");
        const double measuredMs = number(busyTime.back().at(1));
        // Dividing by 1e4 turns units of 100 ns into milliseconds: a second is 10,000,000 / 1e4 =
        // 1000 ms, less the tail after the OS session's last record.
        EXPECT_NEAR(measuredMs, static_cast<double>(end - c.from) / 1e4 - tailMs, 0.02)
            << analysis << "\n"
            << tailMs << " ms from the OS session's stop to the end";
        const auto platform = analysisTable(analysis, "Processes by Platform Busy Duration");
        const auto* overall = rowStarting(platform, 1, "Overall Platform Activity");
        ASSERT_NE(overall, nullptr) << analysis;
        const double busyMs = number(overall->at(3));
        EXPECT_NEAR(number(overall->at(2)), 100 * busyMs / measuredMs, 0.01) << analysis;
        // A cut cycle holds part of its busy time, its switch when it holds its start; its
        // processors run a quarter of a millisecond beyond their share of it; and the rate is
        // rounded.
        const double cycles = number(overall->at(6)) * measuredMs / 1000 / 8;
        // The rate is for all eight processors: 800 per second over 1000 ms is 100 cycles, for
        // which 300 ms busy are expected. The run may be 3.05 ms below that or 0.3 above, the
        // slice 6.1 below or 3.3 above.
        EXPECT_GE(busyMs - cycles * 3, -3.05 * c.cutCycles) << analysis;
        EXPECT_LE(busyMs - cycles * 3, 0.3 + 3 * (c.cutCycles - 1)) << analysis;
    }
}

TEST_F(OsCpuCPStateDemoTest, WithoutTheCheckerLibraryOnlyAcpiC1IsMapped) {
    const std::string installation = m_dir + "/bin";
    std::filesystem::copy(binDir(), installation, std::filesystem::copy_options::recursive);
    // The library is removed from a copy, so the installation that the other tests run stays
    // whole.
    std::filesystem::remove(installation + "/ppmchk.dll");
    // After the cd the relative paths, run.out and run.err among them, lie in the test's
    // directory, where file() finds them.
    const std::string command = "cd '" + m_dir + "' && PW_DO_DEBUG_OUTPUT=y PAVRIT_STATE_DIR='" + m_dir +
                                "/state' PAVRIT_MACHINE='" + m_machine + "' '" + installation +
                                "/pavrit' -f os-cpu-cstate -t 1 -o out/os > run.out 2> run.err";
    ASSERT_EQ(pwr::test::runProgram(command).exitCode, 0) << file("run.err");
    const std::string output = file("run.out") + file("run.err");
    EXPECT_NE(output.find("WARNING: Unable to get ACPI C-state mapping info because LoadLibrary() failed. (The "
                          "system cannot find the file specified.)"),
              std::string::npos)
        << output;
    const CsvTable acpi = findTable(file("out/os.csv"), "ACPI C-States available to OS");
    // ACPI C1 remains without the mapping, with 0 in the last two cells where the full table has 1
    // and 1000.
    EXPECT_EQ(acpi.list, (std::vector<std::vector<std::string>>{{"ACPI C1", "C1", "0x0", "0", "0"}}));
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search goes on one character further, so overlapping matches count too.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Derived demo machines whose OS activity the reports must not lose: processor 0 idling
// deeper than ACPI C3, processor 7 without any activity, and a sleep in a run whose
// processors never change frequency.
TEST_F(OsCpuCPStateDemoTest, UnusualOsActivityKeepsEveryReport) {
    const std::string fixtures = pwr::test::sourceDir() + "/tests/fixtures/machines/";

    ASSERT_EQ(pavrit("-f os-cpu-cstate -t 2 -o out/deep", fixtures + "demo_deep_idle.json"), 0) << file("run.err");
    std::string report = file("out/deep.csv");
    const CsvTable threads = findTable(report, "Thread C-State (OS) Summary: Residency (Percentage and Time)");
    // Idle in the deepest state the demo's ACPI table maps, not busy; its clock wakeups stay.
    EXPECT_NEAR(threads.value("ACPI C0", threadColumn(0)), 25, 0.5);
    EXPECT_NEAR(threads.value("ACPI C3", threadColumn(0)), 75, 0.5);
    const CsvTable wakeups = findTable(report, "Thread Wakeups (OS) Summary: Type Count");
    // Two seconds at 100 per second give about 200; 150 is a floor that fails when the clock
    // wakeups get lost.
    EXPECT_GT(wakeups.value("CLK", "CPU/Package_0/Module_0/Core_0/Thread_0 Count"), 150);
    // The note is expected once for the run, however many of these idle intervals there are.
    EXPECT_EQ(occurrences(file("run.out") + file("run.err"),
                          "NOTE: OsCpuCPState: Thread_0 entered idle states deeper than ACPI C3 (C4); such idle "
                          "time is reported as ACPI C3."),
              1u)
        << file("run.err");

    ASSERT_EQ(pavrit("-f os-cpu-cstate -f os-cpu-pstate -t 2 -o out/silent", fixtures + "demo_silent_cpu7.json"), 0)
        << file("run.err");
    report = file("out/silent.csv");
    const CsvTable package = findTable(report, "Package C-State (OS) Summary: Residency (Percentage and Time)");
    EXPECT_NEAR(package.value("ACPI C0", "CPU/Package_0 Residency (%)"), 30, 0.5);
    EXPECT_FALSE(findTable(report, "Package Wakeups (OS) Summary: Type Count").header.empty());
    EXPECT_FALSE(findTable(report, "Package P-State/Frequency (OS) Summary: Residency (Percentage and Time)")
                     .header.empty());
    const CsvTable core3 = findTable(report, "Core C-State (OS) Summary: Residency (Percentage and Time)");
    EXPECT_NEAR(core3.value("ACPI C0", coreColumn(3)), 5, 0.5) << "from thread 6 alone";
    // A missing column comes back from cell() as this text, so Thread_7 is left out and not shown
    // with zeros.
    EXPECT_EQ(findTable(report, "Thread C-State (OS) Summary: Residency (Percentage and Time)")
                  .cell("ACPI C0", threadColumn(7)),
              "<no column " + threadColumn(7) + ">");
    EXPECT_EQ(occurrences(file("run.out") + file("run.err"), "has no idle state of Thread_7: left out"), 1u)
        << file("run.err");

    ASSERT_EQ(pavrit("-f os-cpu-cstate -f os-cpu-pstate -t 2 -d 2 -o out/steady",
                     fixtures + "demo_sleep_steady_frequency.json"),
              0)
        << file("run.err");
    report = file("out/steady.csv");
    const CsvTable frequencies =
        findTable(report, "Thread P-State/Frequency (OS) Summary: Residency (Percentage and Time)");
    ASSERT_FALSE(frequencies.header.empty());
    // Time whose frequency is not known is booked under -1; 15 per cent is a floor, not the
    // expected share.
    EXPECT_GT(frequencies.value("-1", threadColumn(0)), 15);
    EXPECT_EQ(occurrences(report, "Frequency is reported as -1 when this occurs."), 1u);
    // Each sleep and resume once, though both features' routes deliver them.
    const std::string log = file("run.out") + file("run.err");
    EXPECT_EQ(log.find("couldn't set"), std::string::npos) << log;
}

TEST_F(OsCpuCPStateDemoTest, TheHybridAndTabletProcessorsAreReported) {
    struct Case {
        const char* model;
        const char* counts;  // the header's lines of the topology
        const char* edram;
    };
    // The hybrid has 8 logical processors on 6 cores, so not every core has the same number of
    // threads; the tablet has 8 on 4.
    const Case cases[] = {
        {"hybrid", "Total # of packages: 1 \nTotal # of modules: 6 \nTotal # of cores: 6 \nTotal # of logical "
                   "processors: 8\n",
         "EDRAM Present: No"},
        {"tablet", "Total # of packages: 1 \nTotal # of modules: 4 \nTotal # of cores: 4 \nTotal # of logical "
                   "processors: 8\n",
         "EDRAM Present: Unsupported"},
    };
    for (const Case& c : cases) {
        const std::string machine = pwr::test::sourceDir() + "/sim/machines/" + c.model + ".json";
        ASSERT_EQ(pavrit("-f os-cpu-cstate -t 1 -o out/" + std::string(c.model), machine), 0) << file("run.err");
        const std::string report = file("out/" + std::string(c.model) + ".csv");
        EXPECT_NE(report.find(c.counts), std::string::npos) << c.model << "\n" << report.substr(0, 2000);
        EXPECT_NE(report.find(c.edram), std::string::npos) << c.model;
        // The TSC's frequency, which the processor states, not the performance counter's.
        const std::string base = "CPU Base Operating Frequency (MHz): ";
        const std::size_t at = report.find(base);
        ASSERT_NE(at, std::string::npos);
        EXPECT_GT(std::atof(report.c_str() + at + base.size()), 2000) << c.model;
        const CsvTable package = findTable(report, "Package C-State (OS) Summary: Residency (Percentage and Time)");
        EXPECT_NEAR(package.value("ACPI C0", "CPU/Package_0 Residency (%)"), 30, 1) << c.model;
        EXPECT_FALSE(findTable(report, "Thread Wakeups (OS) Summary: Type Count").header.empty()) << c.model;
        EXPECT_TRUE(std::filesystem::exists(m_dir + "/out/" + c.model + "_WakeupAnalysis.csv")) << c.model;
    }
    // Nothing gives the bus and ratio frequencies of a processor the configuration does not
    // describe (the tablet's with model 0x4D): unknown, not 0.
    const std::string unknown = m_dir + "/unknown.json";
    // The new machine is the tablet's description with one value replaced. The temporary stream is
    // closed at the end of the statement, so the file is complete when pavrit reads it.
    std::ofstream(unknown) << R"({"base": ")" << pwr::test::sourceDir()
                           << R"(/sim/machines/tablet.json", "patch": [{"op": "replace", "path": "/cpu/model", "value": "0x4d"}]})";
    ASSERT_EQ(pavrit("--system-info", unknown), 0) << file("run.err");
    const std::string info = file("run.out");
    for (const char* line : {"Bus freq (MHz): Unknown", "LFM freq (MHz): Unknown", "HFM freq (MHz): Unknown"}) {
        EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
    }
}

TEST_F(OsCpuCPStateDemoTest, PStateFeatureAloneWritesOnlyItsTables) {
    ASSERT_EQ(pavrit("-f os-cpu-pstate -t 1 -o out/p"), 0) << file("run.err");
    const std::string report = file("out/p.csv");
    EXPECT_NE(report.find("Thread P-State/Frequency (OS)"), std::string::npos);
    EXPECT_EQ(report.find("C-State (OS)"), std::string::npos);
    EXPECT_EQ(report.find("Wakeups (OS)"), std::string::npos);
    // The wakeup analysis comes with the C-state feature, so the P-state feature by itself must
    // not leave such a file.
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/out/p_WakeupAnalysis.csv"));
}

}  // namespace
