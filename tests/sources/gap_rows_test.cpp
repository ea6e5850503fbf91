// Rows of the table of sources that read all ones one sample in three kept in every test run:
// one per family of plug-ins, each a source whose left-out samples once gave their time to a
// neighbouring state, kept it in the time base, made the next delta a wrap, or cost every
// interval after them. The whole table
// is gaps_table_test.cpp (make test-gaps).
#include <cctype>
#include <string>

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
    // The render block's RC6 counter beside its C0 counter: once taken as the block in RC6, with
    // the next interval's time not measured given to C0.
    {"GraphicsCStateCounters", {"demo.json", "-f hw-igfx-cstate", "MMIO 0xFEDC5904", ""}},
    // One field of a telemetry record that was read (the record's other fields kept): CORE0's
    // C6 residency beside its C1 in one record, tile 1's frequency beside tile 0's, the audio
    // LTR beside two others, and the package field of a status word beside the graphics one.
    {"TelemetryFieldOfAResidency",
     {"demo.json", "-f soc-core-cstate-res", "PMT guid=0x1A067102 endpoint=0 sample=8", "63:32"}},
    {"TelemetryFieldOfATile", {"dgfx.json", "-f hw-dgfx-pstate", "PMT guid=0xFDC76194 endpoint=4 sample=1", "15:0"}},
    {"TelemetryFieldOfAStatus",
     {"dgfx.json", "-f dgfx-pkg-cstate-status -f dgfx-cstate-status", "PMT guid=0xFDC76193 endpoint=2 sample=1",
      "6:4"}},
};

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

}  // namespace gap_rows
