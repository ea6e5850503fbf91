// Rows of the table of sources that read all ones one sample in three kept in every test run:
// one per family of plug-ins, each a source whose left-out samples once gave their time to a
// neighbouring state, kept it in the time base, made the next delta a wrap, or cost every
// interval after them. The whole table
// is gaps_table_test.cpp (make test-gaps).
//
// The same rows along the paths their result takes (GapPaths): -i of the result and -i of its
// --convert-to-pv2 file give the live run's tables cell for cell, and a slice of the middle half
// of the run keeps each entity's share of the samples left out (they fall alike all along) and
// shares out its measured time as the live run does (e2e/sleep_table_oracle.h). A row of a
// counter two features read runs with every test, the family rows with the gaps table (label
// gaps).
#include <cctype>
#include <string>

#include "e2e/sleep_table_oracle.h"
#include "sources/gap_table.h"

namespace gap_rows {

struct FamilyRow {
    const char* family;
    pwr::test::GapRow row;
};

const FamilyRow kRows[] = {
    // A core's C6 residency counter.
    {"CpuCounters", {"demo.json", "-f hw-cpu-cstate", "MSR 0x3FD", ""}},
    // A RESIDENCY group of the configuration's rules, fed by the C1 and C6 counters.
    {"RuleDrivenFeatures", {"demo.json", "-f core-cstates", "MSR 0x6A0", ""}},
    // The SATA port's status word (PxSSTS).
    {"PcieAndSataLinks", {"demo.json", "-f sata-lpm", "MMIO 0xFE050128", ""}},
    // A USB root port's status word (PORTSC).
    {"UsbAndTypeC", {"demo.json", "-f xhci-lpm", "MMIO 0x6001000480", ""}},
    // The I2C controller's LTR word.
    {"LpssCnvAndPlatformLtr", {"demo.json", "-f lpss-ltr", "MMIO 0xFE030308", ""}},
    // The panel's vertical total, which gives the refresh rate.
    {"Display", {"demo.json", "-f display-rr", "MMIO 0x600007000C", ""}},
    // The S0ix substate residency counter of s0i2.0.
    {"PmcS0ixAndPchResidency", {"demo.json", "-f s0ix-subs-res", "MMIO 0xFE001C10", ""}},
    // The tablet's S0i3 residency counter of the PCS, read beside the other S0i3 counters.
    {"PmcTelemetryCounters", {"tablet.json", "-f s0i3-sstate", "TELEM 0x10070", ""}},
    // The north complex's power gating register (GFX and DISPLAY), read beside the registers
    // of the other devices.
    {"NorthComplexRegisters", {"tablet.json", "-f nc-dstate", "CONFIGDB 0x1000", ""}},
    // The package C-state residency sample of the SoC telemetry.
    {"SocTelemetry", {"demo.json", "-f cpu-pkg-cstate-res", "PMT guid=0x1A067102 endpoint=0 sample=0", ""}},
    // Tile 0's RC6 residency sample of the discrete card.
    {"DiscreteGraphics", {"dgfx.json", "-f dgfx-cstate", "PMT guid=0xFDC76194 endpoint=3 sample=4", ""}},
    // The package C-state block causes' record (GT and DISPLAY counts): the first reading
    // after one read as all ones has nothing to count from, and once made every later
    // interval a baseline.
    {"TelemetryCounts", {"demo.json", "-f cpu-pkgc-dbg", "PMT guid=0x1A067102 endpoint=0 sample=15", ""}},
    // The IO bandwidth's read counter: the first reading after one read as all ones once had
    // nothing said of the time it was not measured, which a table of totals has no state for.
    {"TelemetryDeltas", {"demo.json", "-f io-bw", "PMT guid=0x1A067102 endpoint=0 sample=6", ""}},
    // The DDR bandwidth's counter of the cores' requests beside the other counters: its time not
    // measured was once dropped from its totals without a line.
    {"DdrBandwidthCounters", {"demo.json", "-f ddr-bw", "MMIO 0xFEDC5048", ""}},
    // The render block's RC6 counter beside its C0 counter: once taken as the block in RC6, with
    // the next interval's time not measured given to C0.
    {"GraphicsCStateCounters", {"demo.json", "-f hw-igfx-cstate", "MMIO 0xFEDC5904", ""}},
    // One field of a telemetry record that was read (the record's other fields kept): CORE0's
    // C6 residency beside its C1 in one record, and tile 1's frequency beside tile 0's. (A
    // field of a status word holds a code, all ones among them: the status rows of
    // tests/sources/bases_and_codes_table_test.cpp.)
    {"TelemetryFieldOfAResidency",
     {"demo.json", "-f soc-core-cstate-res", "PMT guid=0x1A067102 endpoint=0 sample=8", "63:32"}},
    {"TelemetryFieldOfATile", {"dgfx.json", "-f hw-dgfx-pstate", "PMT guid=0xFDC76194 endpoint=4 sample=1", "15:0"}},
    // The discrete card's status record (package and graphics codes) that was not read.
    {"TelemetryRecordOfAStatus",
     {"dgfx.json", "-f dgfx-pkg-cstate-status -f dgfx-cstate-status", "PMT guid=0xFDC76193 endpoint=2 sample=1",
      ""}},
};

void PrintTo(const FamilyRow& row, std::ostream* out) {
    *out << row.family;
}

class GapRows : public pwr::test::GapTest, public ::testing::WithParamInterface<FamilyRow> {};

TEST_P(GapRows, TheGapIsUnknownOrLeftOutAndSaidOnce) {
    std::vector<std::string> failures;
    ASSERT_TRUE(checkGapRow(GetParam().row, failures)) << "the source is sampled fewer than three times";
    std::string text;
    for (const std::string& failure : failures) {
        text += failure + "\n";
    }
    EXPECT_TRUE(failures.empty()) << text;
}

std::string familyName(const ::testing::TestParamInfo<FamilyRow>& info) {
    return info.param.family;
}

INSTANTIATE_TEST_SUITE_P(Families, GapRows, ::testing::ValuesIn(kRows), familyName);

namespace oracle = pwr::test::sleep_table;

class GapPaths : public pwr::test::DemoMachineTest, public ::testing::WithParamInterface<FamilyRow> {
  protected:
    // The row's model: the source reads all ones one sample in three.
    std::string damagedModel(const pwr::test::GapRow& row) {
        const std::string path = pwr::test::sourceDir() + "/sim/machines/" + row.machine;
        const nlohmann::json patch = pwr::test::damagePatch(
            pwr::test::resolvedModel(path), pwr::test::parseSource(row.source), pwr::test::Damage::AllOnesOneInThree);
        const std::string variant = m_dir + "/damaged.json";
        std::ofstream(variant) << nlohmann::json{{"base", path}, {"patch", nlohmann::json::array({patch})}}.dump();
        return variant;
    }
    std::string console() const { return file("run.out") + file("run.err"); }
};

double headerValue(const std::string& report, const std::string& key) {
    const std::size_t at = report.find(key + ": ");
    return at == std::string::npos ? 0.0 : std::atof(report.c_str() + at + key.size() + 2);
}

TEST_P(GapPaths, EveryPathKeepsTheGaps) {
    const pwr::test::GapRow& row = GetParam().row;
    const std::string model = damagedModel(row);
    const std::string what = row.machine + " " + row.features + ": " + row.source;
    ASSERT_EQ(pavrit(row.features + " -t 2 -o out/live", model), 0) << what << "\n" << console();
    const std::string live = file("out/live.csv");
    const double liveMs = oracle::collectionMsOf(live);
    ASSERT_GT(liveMs, 0) << what << "\n" << live;

    EXPECT_EQ(pavrit("-i out/live -o out/input", model), 0) << what << "\n" << console();
    const oracle::Comparison input = oracle::compareSameData(live, file("out/input.csv"));
    EXPECT_TRUE(input.faults.empty()) << what << ", -i:\n" << oracle::faultsText(input, 40);

    ASSERT_EQ(pavrit("-i out/live --convert-to-pv2 -o out/converted", model), 0) << what << "\n" << console();
    EXPECT_EQ(pavrit("-i out/converted.pv2 -o out/again", model), 0) << what << "\n" << console();
    const oracle::Comparison converted = oracle::compareSameData(live, file("out/again.csv"));
    EXPECT_TRUE(converted.faults.empty())
        << what << ", -i of the converted file:\n" << oracle::faultsText(converted, 40);

    const double begin = headerValue(live, "Collection begin timestamp");
    const double ticksPerMs = 1000 * headerValue(live, "QPC Clock Frequency (MHz)");
    ASSERT_GT(begin * ticksPerMs, 0) << live;
    const std::string range = std::to_string(static_cast<uint64_t>(begin + liveMs / 4 * ticksPerMs)) + "," +
                              std::to_string(static_cast<uint64_t>(begin + 3 * liveMs / 4 * ticksPerMs));
    pavrit("-i out/live --result-slice-range " + range + " -o out/slice", model);
    const std::string slice = file("out/slice.csv");
    oracle::Window window;
    window.intervalMs = pwr::test::kPollMs;
    window.liveRunMs = liveMs;
    window.windowMs = oracle::collectionMsOf(slice);
    window.evenGaps = true;
    window.console = console();
    ASSERT_GT(window.windowMs, 0) << what << ", slice " << range << "\n" << window.console;
    const oracle::Comparison sliced = oracle::compareWindow(live, slice, window);
    EXPECT_TRUE(sliced.faults.empty())
        << what << ", the slice of the middle half:\n" << oracle::faultsText(sliced, 40);
}

// With every test run: a core's C6 residency counter read by two features (a slice once took
// the counter for lost, merged C1 and C6 and dropped the time not measured).
const FamilyRow kSharedCounter = {"SharedCounter", {"demo.json", "-f hw-cpu-cstate -f core-cstates", "MSR 0x3FD", ""}};

// The family rows of whole sources (a field's row is a part of a telemetry record).
std::vector<FamilyRow> wholeSourceRows() {
    std::vector<FamilyRow> rows;
    for (const FamilyRow& row : kRows) {
        if (row.row.field.empty()) {
            rows.push_back(row);
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Quick, GapPaths, ::testing::Values(kSharedCounter), familyName);
INSTANTIATE_TEST_SUITE_P(Families, GapPaths, ::testing::ValuesIn(wholeSourceRows()), familyName);

}  // namespace gap_rows
