// Latency tolerance, package C-state debug and virus current on the demo machine, and the
// discrete graphics card's P-states, power limits, latency tolerance, current and GT C-states
// on the machine with the card, as whole-program runs: the tables follow the models'
// samples, and the stored results give the same tables again.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "plugins/demo_machine_run.h"

namespace {

using pwr::test::CsvTable;
using pwr::test::findTable;

using TelemetryDebugDemoTest = pwr::test::DemoMachineTest;


// Returns 0.0 when the label is absent, which the caller's lower bound on the run length then
// rejects before it divides by the result. std::stod stops at the first character that can't
// belong to a number, so the rest of the report behind the figure does no harm.
double collectionSeconds(const std::string& report) {
    const std::string label = "Collection duration (sec): ";
    const std::size_t at = report.find(label);
    return at == std::string::npos ? 0.0 : std::stod(report.substr(at + label.size()));
}

// Reason, description and total of each row of a package C-state debug table.
std::vector<std::vector<std::string>> reasonRows(const CsvTable& table) {
    std::vector<std::vector<std::string>> rows;
    // The first column is dropped, so callers index the result from the second: [0] is the reason,
    // [1] the description and [2] the total, still as text. Rows with another number of cells, or
    // with an empty second cell, are skipped and don't count towards the sizes the tests assert.
    for (const std::vector<std::string>& row : table.list) {
        if (row.size() == 4 && !row[1].empty()) {
            rows.push_back({row[1], row[2], row[3]});
        }
    }
    return rows;
}

TEST_F(TelemetryDebugDemoTest, LatencyToleranceDebugReasonsAndCurrentOfTheSoc) {
    // A fatal check, because the steps below read the report this run writes; without it a failed
    // run would show up as a string of misleading table mismatches.
    ASSERT_EQ(pavrit("-f soc-ltr -f cpu-pkgc-dbg -f pmt-current -t 2 -o out/x"), 0) << file("run.err");
    EXPECT_EQ(file("run.err"), "");
    const std::string report = file("out/x.csv");

    const CsvTable thresholds = findTable(report, "SOC LTR Thresholds");
    EXPECT_EQ(thresholds.header, (std::vector<std::string>{"State", "Threshold (us)"}));
    EXPECT_EQ(thresholds.list, (std::vector<std::vector<std::string>>{{"PC10", "3000"}, {"PC8", "500"}})) << report;
    const CsvTable extremes = findTable(report, "SOC LTR Values Summary - Sampled: Min/Max");
    EXPECT_EQ(extremes.header, (std::vector<std::string>{"Component Name", "Min LTR(ns)", "Max LTR(ns)"}));
    // Comparing the whole list also proves that there are no further rows. XHCI shows how a mix is
    // ordered: a sample without a requirement ranks above any number, so its minimum is 60000
    // while its maximum is "No LTR". NVME has no requirement at either end.
    EXPECT_EQ(extremes.list, (std::vector<std::vector<std::string>>{{"AUDIO", "2500", "2500"},
                                                                    {"NVME", "No LTR", "No LTR"},
                                                                    {"XHCI", "60000", "No LTR"}}));
    const CsvTable histogram = findTable(report, "SOC LTR Values Summary - Sampled: Histogram");
    // The histogram has to agree with the extremes above: NVME never has a requirement, so its
    // whole share is under "No Req", and AUDIO's constant 2500 ns is 2.5 us, which falls within
    // the 60 us bucket.
    EXPECT_EQ(histogram.cell("NVME", "No Req(%)"), "100.00");
    EXPECT_EQ(histogram.cell("AUDIO", "<=60us(%)"), "100.00");
    EXPECT_EQ(report.find("SOC LTR Values Summary - Sampled: Counts"), std::string::npos) << "built-in tables off";

    // Counts per second of the samples' span (a little shorter than the run): GT 200 and
    // display 50 blocks, timer 100 and device 10 wakes, 5 IPU depth limits, each within 2 %
    // of the run's rate and, taken in the same samples, in the model's proportions within a
    // count of each; no table of the other 16 categories.
    const double seconds = collectionSeconds(report);
    // Guards the division below: a missing duration reads as 0, and a very short run would make a
    // difference of one count too large for the 2 % tolerance.
    ASSERT_GT(seconds, 1.5);
    const CsvTable block = findTable(report, "CPU Package C-State Debug (Package Block Cause) Summary: Total");
    EXPECT_EQ(block.notes.size(), 2u);
    const auto blockRows = reasonRows(block);
    // The size is asserted before rows are indexed; a missing reason would otherwise be an
    // out-of-range access instead of a test failure.
    ASSERT_EQ(blockRows.size(), 2u) << report;
    EXPECT_EQ(blockRows[0][0], "GT");
    EXPECT_EQ(blockRows[0][1], "Graphics engine busy");
    EXPECT_EQ(blockRows[1][0], "DISPLAY");
    const double gt = std::stod(blockRows[0][2]);
    EXPECT_NEAR(gt / seconds, 200.0, 4.0);
    // Scaling to the GT count removes the run length from the comparison. In two seconds GT counts
    // about 400 and display about 100, and 100 * 4 = 400; display being one count off moves the
    // product by 4, hence the tolerance. The wake and depth checks follow the same pattern, with
    // factor and tolerance equal: 2, 20 and 40.
    EXPECT_NEAR(std::stod(blockRows[1][2]) * 4, gt, 4.0);
    const auto wakeRows = reasonRows(findTable(report, "CPU Package C-State Debug (Package Wake Cause) Summary: Total"));
    ASSERT_EQ(wakeRows.size(), 2u);
    EXPECT_EQ(wakeRows[0][0], "TIMER");
    EXPECT_NEAR(std::stod(wakeRows[0][2]) * 2, gt, 2.0);
    EXPECT_NEAR(std::stod(wakeRows[1][2]) * 20, gt, 20.0);
    const auto depthRows =
        reasonRows(findTable(report, "CPU Package C-State Debug (Cannot go deeper than PC6) Summary: Total"));
    ASSERT_EQ(depthRows.size(), 1u);
    EXPECT_EQ(depthRows[0][0], "IPU");
    EXPECT_NEAR(std::stod(depthRows[0][2]) * 40, gt, 40.0);
    std::size_t debugContainers = 0;
    // The leading newline limits the matches to lines that begin with this text, so a mention
    // inside a line isn't counted. Searching on from at + 1 steps past the match just found, which
    // lets the loop end.
    for (std::size_t at = report.find("\nCPU Package C-State Debug ("); at != std::string::npos;
         at = report.find("\nCPU Package C-State Debug (", at + 1)) {
        ++debugContainers;
    }
    EXPECT_EQ(debugContainers, 3u * 2u) << "a heading and a table for each of the three categories";

    const CsvTable current =
        findTable(report, "Platform Monitoring Technology Maximal Virus Current Summary - Sampled: Min/Max/Avg");
    EXPECT_EQ(current.cell("SOC", "Min (mA)"), "2500.0");
    EXPECT_EQ(current.cell("SOC", "Max (mA)"), "3000.0");

    // The second run gets the stored trace as input and no feature options, so what to report has
    // to come from the trace itself. The tables are compared, not the whole files.
    ASSERT_EQ(pavrit("-i out/x.etl -o out/y"), 0) << file("run.err");
    EXPECT_EQ(pwr::test::reportTables(file("out/y.csv")), pwr::test::reportTables(report));
}

TEST_F(TelemetryDebugDemoTest, DiscreteGraphicsCardTelemetry) {
    // Swaps the file name at the end of the fixture's machine path for the card's model in the
    // same directory. The path must contain a slash, or the whole of it would be kept as the
    // directory.
    const std::string machine = m_machine.substr(0, m_machine.rfind('/')) + "/dgfx.json";
    ASSERT_EQ(pavrit("-f hw-dgfx-pstate -f dgfx-pwr-limit -f dgfx-soc-ltr -f dgfx-current -f dgfx-cstate -t 2 -o out/x",
                     machine),
              0)
        << file("run.err");
    EXPECT_EQ(file("run.err"), "");
    const std::string report = file("out/x.csv");
    // Row names are a tile prefix plus a component. Tile 1's components carry the suffix _1 as
    // well, so the prefix and the suffix must be changed together when a name is edited.
    const std::string tile0 = "dGPU/QRL_3:0:0/Tile_0/";
    const std::string tile1 = "dGPU/QRL_3:0:0/Tile_1/";

    const CsvTable pstates = findTable(report, "Discrete Graphics P-State Status Summary - Sampled: Min/Max/Avg");
    EXPECT_EQ(pstates.cell(tile0 + "GT-FREQ", "Min (MHz)"), "1000.0") << report;
    EXPECT_EQ(pstates.cell(tile0 + "GT-FREQ", "Max (MHz)"), "1500.0");
    EXPECT_EQ(pstates.cell(tile1 + "GT-FREQ_1", "Min (MHz)"), "1200.0");
    EXPECT_EQ(pstates.cell(tile1 + "GT-FREQ_1", "Max (MHz)"), "1200.0");

    const CsvTable limits = findTable(report, "Package Limits Summary");
    EXPECT_EQ(limits.header, (std::vector<std::string>{"Package Power Limits", "Power (Watts)"}));
    EXPECT_EQ(limits.list, (std::vector<std::vector<std::string>>{{"PL1", "250"}, {"PL2", "300"}}));

    const CsvTable ltr = findTable(report, "Discrete Graphics SOC LTR Values Summary - Sampled: Min/Max");
    EXPECT_EQ(ltr.list, (std::vector<std::vector<std::string>>{{tile0 + "GT", "100000", "100000"},
                                                               {tile1 + "GT_1", "200000", "200000"}}));
    const CsvTable current = findTable(report, "Discrete Graphics Maximal Virus Current Summary - Sampled: Min/Max/Avg");
    EXPECT_EQ(current.cell(tile0 + "GT", "Max (mA)"), "2000.0");
    EXPECT_EQ(current.cell(tile1 + "GT_1", "Max (mA)"), "3000.0");

    const CsvTable cstates =
        findTable(report, "Discrete Graphics GT C-States Summary: Residency (Percentage and Time)");
    // Two states make up the whole time of a tile: 30 + 70 on tile 0 and 60 + 40 on tile 1. The
    // different splits would reveal tiles that were swapped.
    EXPECT_EQ(cstates.order, (std::vector<std::string>{"RC0", "RC6"}));
    EXPECT_EQ(cstates.cell("RC0", "dGPU/QRL_3:0:0/Tile_0 Residency (%)"), "30.00");
    EXPECT_EQ(cstates.cell("RC6", "dGPU/QRL_3:0:0/Tile_0 Residency (%)"), "70.00");
    EXPECT_EQ(cstates.cell("RC0", "dGPU/QRL_3:0:0/Tile_1 Residency (%)"), "60.00");
    EXPECT_EQ(cstates.cell("RC6", "dGPU/QRL_3:0:0/Tile_1 Residency (%)"), "40.00");

    // The stored result is read back with the same card model as the recording run.
    ASSERT_EQ(pavrit("-i out/x.etl -o out/y", machine), 0) << file("run.err");
    EXPECT_EQ(pwr::test::reportTables(file("out/y.csv")), pwr::test::reportTables(report));
}

// The card without tile 0's frequency, latency, current and RC6 records: tile 1's numbers are
// reported as on the whole card, under the tile number it now takes (tiles are numbered as
// first read), and each feature says once which endpoint it could not read and which tile
// took which endpoint. Nothing of tile 0 reads as 0.
TEST_F(TelemetryDebugDemoTest, ACardTileWithoutItsRecordsIsLeftOutAndTheOtherKeepsItsNumbers) {
    const std::string model = m_dir + "/no-tile0.json";
    std::string patch;
    // JSON Patch operations apply in order, and a removal moves the later elements down by one.
    // Removing 1, 2, 3 and 4 in turn therefore takes out the elements that stood at 1, 3, 5 and 7,
    // and the array needs at least eight. Changing the order or the bounds removes different
    // samples.
    for (int sample = 1; sample <= 4; ++sample) {
        patch += std::string(patch.empty() ? "" : ", ") + "{\"op\": \"remove\", \"path\": "
                 "\"/telemetry/aggregators/3/samples/" + std::to_string(sample) + "\"}";
    }
    // The "test" operation comes first so that the patch fails if aggregator 3 is no longer
    // endpoint 3, rather than removing another endpoint's samples. The stream is a temporary,
    // closed at the end of the statement, so the model is fully written before the program opens
    // it.
    std::ofstream(model) << "{\"base\": \"" << m_machine.substr(0, m_machine.rfind('/')) + "/dgfx.json"
                         << "\", \"patch\": [{\"op\": \"test\", \"path\": \"/telemetry/aggregators/3/endpointId\", "
                            "\"value\": 3}, " << patch << "]}";
    // Unreadable records are reported, yet the run still has to exit with 0. Unlike in the other
    // tests, the error output isn't expected to be empty.
    ASSERT_EQ(pavrit("-f hw-dgfx-pstate -f dgfx-soc-ltr -f dgfx-current -f dgfx-cstate -t 2 -o out/x", model), 0)
        << file("run.err");
    const std::string report = file("out/x.csv");
    // The prefix says Tile_0, but the component names below keep the suffix _1: the tile is
    // renumbered, its components are not.
    const std::string survivor = "dGPU/QRL_3:0:0/Tile_0/";
    const CsvTable pstates = findTable(report, "Discrete Graphics P-State Status Summary - Sampled: Min/Max/Avg");
    EXPECT_EQ(pstates.order, (std::vector<std::string>{survivor + "GT-FREQ_1"})) << report;
    EXPECT_EQ(pstates.cell(survivor + "GT-FREQ_1", "Min (MHz)"), "1200.0") << report;
    const CsvTable ltr = findTable(report, "Discrete Graphics SOC LTR Values Summary - Sampled: Min/Max");
    EXPECT_EQ(ltr.list, (std::vector<std::vector<std::string>>{{survivor + "GT_1", "200000", "200000"}})) << report;
    const CsvTable current = findTable(report, "Discrete Graphics Maximal Virus Current Summary - Sampled: Min/Max/Avg");
    EXPECT_EQ(current.order, (std::vector<std::string>{survivor + "GT_1"})) << report;
    EXPECT_EQ(current.cell(survivor + "GT_1", "Max (mA)"), "3000.0") << report;
    const CsvTable cstates =
        findTable(report, "Discrete Graphics GT C-States Summary: Residency (Percentage and Time)");
    // 40.00 is what Tile_1 had on the whole card; 70.00 here would mean that the other tile's
    // residency was shown.
    EXPECT_EQ(cstates.cell("RC6", "dGPU/QRL_3:0:0/Tile_0 Residency (%)"), "40.00") << report;
    // The lookup answers an unknown column with this text, so the comparison proves that no second
    // tile column exists.
    EXPECT_EQ(cstates.cell("RC6", "dGPU/QRL_3:0:0/Tile_1 Residency (%)"), "<no column dGPU/QRL_3:0:0/Tile_1 Residency (%)>")
        << report;
    // Both streams are joined, so the test doesn't depend on which of them carries the message.
    const std::string console = file("run.out") + file("run.err");
    for (const char* feature : {"hw-dgfx-pstate", "dgfx-soc-ltr", "dgfx-current", "dgfx-cstate"}) {
        const std::string line = std::string("ERROR: ") + feature +
                                 ": The telemetry record of counter COUNTER0 of endpoint 3 cannot be read; endpoint 3 "
                                 "is left out of the report; the tiles read are numbered in order: Tile_0 is "
                                 "endpoint 4\n";
        const std::size_t at = console.find(line);
        // Must be fatal: with at equal to npos, at + 1 wraps to 0, the next search finds nothing
        // either, and the "said once" check would pass for a message never printed.
        ASSERT_NE(at, std::string::npos) << line << console;
        EXPECT_EQ(console.find(line, at + 1), std::string::npos) << "said once: " << line << console;
    }
    // The message has to name the card's own endpoint number, 3, and not a position counted from
    // 0.
    EXPECT_EQ(console.find("endpoint 0"), std::string::npos) << console;
}

}  // namespace
