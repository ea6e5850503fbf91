// Rows of the removed-sources table kept in every test run: those that found a feature
// reading a lost source as 0, 100 % or another entity's value, or losing what it could
// read, and one row for each plug-in that reads telemetry records, power-limit registers,
// graphics counters or LTR words. The whole table is tests/sources (make test-sources).
#include "plugins/removed_sources.h"

namespace {

using pwr::test::Damage;
using pwr::test::SourceRow;

using RemovedSourcesRows = pwr::test::RemovedSourcesTest;

TEST_F(RemovedSourcesRows, TheOtherEntitiesKeepTheirNumbersAndTheLossIsSaidOnce) {
    const SourceRow rows[] = {
        // The wake and "cannot go deeper" counters of a package without its block counter.
        {"demo.json", "-f cpu-pkgc-dbg", "PMT guid=0x1A067102 endpoint=0 sample=15", Damage::Removed},
        // Self-refresh and clock-enable cycles without MC_SR_CKE: no state, not 100 % SR.
        {"demo.json", "-f mem-state", "PMT guid=0x1A067102 endpoint=0 sample=13", Damage::Removed},
        // The residency of a core without its counter.
        {"demo.json", "-f soc-core-cstate-res", "PMT guid=0x1A067102 endpoint=0 sample=9", Damage::Removed},
        // Tile 0 without its frequency, current or RC6 counter: tile 1 keeps its numbers, under
        // the tile number it takes when it is read first.
        {"dgfx.json", "-f hw-dgfx-pstate", "PMT guid=0xFDC76194 endpoint=3 sample=1", Damage::Removed},
        {"dgfx.json", "-f dgfx-current", "PMT guid=0xFDC76194 endpoint=3 sample=3", Damage::Removed},
        {"dgfx.json", "-f dgfx-cstate", "PMT guid=0xFDC76194 endpoint=3 sample=4", Damage::Removed},
        // The card's power limits without their record: no 0 W.
        {"dgfx.json", "-f dgfx-pwr-limit", "PMT guid=0xFDC76193 endpoint=2 sample=3", Damage::Removed},
        // The package temperature register: the MSR limits and their time window stay.
        {"demo.json", "-f pwr-limits", "MSR 0x1A2", Damage::Removed},
        // The limits register reads all ones: no limits of 4,095,875 mW.
        {"demo.json", "-f pwr-limits", "MSR 0x610", Damage::AllOnes},
        // The media block's counter reads all ones: the render block keeps its residencies.
        {"demo.json", "-f hw-igfx-cstate", "MMIO 0xFEDC5908", Damage::AllOnes},
        // A counter word the machine lacks reads all ones, not 0: no Render C0 of 100 %.
        {"demo.json", "-f hw-igfx-cstate", "MMIO 0xFEDC5900", Damage::Removed},
        // The slice word reads all ones: no "3 slices active", the slice table is said lost.
        {"demo.json", "-f hw-igfx-cstate", "MMIO 0xFEDC5914", Damage::Removed},
        // The platform information register at start-up: the graphics device and the
        // telemetry areas are still found, so the graphics and LTR tables stay.
        {"demo.json", "-f hw-igfx-cstate", "MSR 0xCE", Damage::Removed},
        {"demo.json", "-f pcie-ltr", "MSR 0x17", Damage::AllOnes},
        // The memory-mapped limits word the machine lacks: no limits of 0 mW.
        {"demo.json", "-f pwr-limits", "MMIO 0xFEDC59A0", Damage::Removed},
        // The limits register, read for the enable bits too: no "N/A" in the enable table.
        {"demo.json", "-f pwr-limits", "MSR 0x610", Damage::Removed},
        // A root port whose capability list reads all ones is said left out, not dropped in
        // silence; the other ports keep their numbers.
        {"demo.json", "-f pcie-ltr -f pcie-lpm", "MMIO 0xC00E0034", Damage::AllOnes},
        // A platform LTR word reading all ones is no latency of 0 ns, in its extremes or its
        // histogram; the PWRMBASE pointer reading all ones is said, not read as a base.
        {"demo.json", "-f pch-platform-ltr", "MMIO 0xFE001B20", Damage::AllOnes},
        {"demo.json", "-f pch-platform-ltr", "MMIO 0xFE010018", Damage::AllOnes},
        // The CNV latency word reading all ones.
        {"demo.json", "-f cnv-ltr", "MMIO 0xFE040200", Damage::AllOnes},
        // The energy unit, the limits and the DRAM energy counter reading all ones: no limits
        // of 4,095 W or 0 W, no power of 0 mW.
        {"demo.json", "-f pkg-pwr -f dram-pwr", "MSR 0x606", Damage::AllOnes},
        {"demo.json", "-f pkg-pwr -f dram-pwr", "MSR 0x610", Damage::AllOnes},
        {"demo.json", "-f pkg-pwr -f dram-pwr", "MSR 0x619", Damage::AllOnes},
        // The SATA controller's list of ports and a port's command register reading all ones:
        // no 32 ports, no port capable of everything.
        {"demo.json", "-f sata-lpm", "MMIO 0xFE05000C", Damage::AllOnes},
        {"demo.json", "-f sata-lpm", "MMIO 0xFE050118", Damage::AllOnes},
        // The HWP capabilities reading all ones: no guaranteed performance of 25,500 MHz.
        {"demo.json", "-f hw-cpu-hwp", "MSR 0x771", Damage::AllOnes},
        // A bandwidth counter word the machine lacks: no 0 MB/s, and no event takes the row
        // of another.
        {"demo.json", "-f ddr-bw", "MMIO 0xFEDC5040", Damage::Removed},
        // The graphics frequency word reads all ones: no 0 MHz.
        {"demo.json", "-f hw-igfx-pstate", "MMIO 0xFEDC5918", Damage::AllOnes},
        // Platform controller words the machine lacks: no 0 % PS_ON#, no SLP_S0 requirement
        // read from all ones, no block "gated" or "in D3" because every bit is set. (The IVR
        // states' times depend on the run's sample times, too closely for this comparison:
        // their unread counter is shown by the unit test of the IVR samples.)
        {"demo.json", "-f pch-ps-on", "MMIO 0xFE001B80", Damage::Removed},
        {"demo.json", "-f pch-slps0-cfg", "MMIO 0xFE001B1C", Damage::Removed},
        {"demo.json", "-f pch-ip-status", "MMIO 0xFE001D24", Damage::Removed},
        {"demo.json", "-f pmc-ip-status", "MMIO 0xFE001D48", Damage::AllOnes},
        // The backlight duty word the machine lacks: no duty cycle of 100 %.
        {"demo.json", "-f dpst", "MMIO 0x60000C8258", Damage::Removed},
        // Platform controller words reading all ones whose loss leaves the other numbers
        // unmoved by the run's timing: no IP required for every substate from a requirement
        // word, no blocker "observed" from a debug register, no reads at a PWRMBASE of all
        // ones, no refresh rate or self-refresh state from a timing or status word. (The
        // activity and substate debug residencies move by 0.01 % between runs; their unit and
        // demo tests show those words.)
        {"demo.json", "-f s0ix-subs-req", "MMIO 0xFE010414", Damage::AllOnes},
        {"demo.json", "-f pch-slps0-dbg", "MMIO 0xFE0010B0", Damage::AllOnes},
        {"demo.json", "-f pch-slps0-dbg", "MMIO 0xFE010018", Damage::AllOnes},
        {"demo.json", "-f display-rr", "MMIO 0x600007000C", Damage::AllOnes},
        {"demo.json", "-f panel-srr", "MMIO 0x6000060940", Damage::AllOnes},
        // Residency counters reading all ones: the package or the cores they count are left
        // out, not given 0 % of the state; the fixed counter of each thread likewise.
        {"demo.json", "-f hw-cpu-cstate", "MSR 0x3F9", Damage::AllOnes},
        {"demo.json", "-f hw-cpu-cstate", "MSR 0x3FD", Damage::AllOnes},
        {"demo.json", "-f hw-cpu-cstate", "MSR 0x30B", Damage::AllOnes},
        // The fixed counters' control register the machine lacks: core C0 and C1 become their
        // sum, and that is said.
        {"demo.json", "-f hw-cpu-cstate", "MSR 0x38D", Damage::Removed},
        // APERF reading all ones: no frequency of the bounded maximum.
        {"demo.json", "-f hw-cpu-pstate", "MSR 0xE8", Damage::AllOnes},
        // A package latency register reading all ones: no "No IRT".
        {"demo.json", "-f cpu-pkgc-cfg", "MSR 0x60A", Damage::AllOnes},
        // A concurrency counter reading all ones: no shares from it.
        {"demo.json", "-f cpu-igpu-concurrency", "MSR 0x659", Damage::AllOnes},
        // The HWP request reading all ones at the start: no autonomous mode from it, and no
        // desired performance table dropped in silence.
        {"demo.json", "-f hw-cpu-hwp", "MSR 0x774", Damage::AllOnes},
        // Counters reading all ones: no voltage regulator state, D3 residency, S0ix substate
        // residency or Type-C state of 100 % (or 0 %) from them, no status bit of a block set
        // because every bit reads set.
        {"demo.json", "-f vr-pwr-state", "MMIO 0xFE001E18", Damage::AllOnes},
        {"demo.json", "-f pmc-ip-d3-res", "TELEM 0x10010", Damage::AllOnes},
        {"demo.json", "-f s0ix-subs-res", "MMIO 0xFE001C10", Damage::Removed},
        {"demo.json", "-f s0ix-subs-status", "MMIO 0xFE001C74", Damage::AllOnes},
        {"demo.json", "-f tcss-state", "MMIO 0xFCC10110", Damage::Removed},
        // Type-C port status and device enable words and a USB port status word reading all
        // ones: no port connected, device enabled or link in "Resume" decoded from them.
        {"demo.json", "-f tcss-cfg-status", "MMIO 0xFCC10064", Damage::AllOnes},
        {"demo.json", "-f tcss-cfg-status", "MMIO 0xFCC10034", Damage::AllOnes},
        {"demo.json", "-f xhci-lpm", "MMIO 0x60010004A0", Damage::Removed},
        // LPSS and platform LTR: a base address reading all ones leaves its device out, said,
        // instead of reading its registers at all ones' address as "No LTR"; a missing hardware
        // LTR register does not hand over to the software one the device does not use; an LTR
        // ignore register the machine lacks shows Unknown, said, not a blank or "Yes" for
        // every block.
        {"demo.json", "-f lpss-ltr", "PCI 0:21:0+0x10", Damage::AllOnes},
        {"demo.json", "-f lpss-ltr", "MMIO 0xFE030308", Damage::Removed},
        {"demo.json", "-f pch-platform-ltr", "MMIO 0xFE001B0C", Damage::Removed},
        // An MSR the machine lacks reads all ones in the samples, as one reading so does: a
        // core residency counter no core can read is left out, its time counted with the
        // inferred C1 under both names (never given to C1 in silence), and APERF gives no
        // frequency of the base ratio. Without the platform
        // information register the TSC keeps the processor's base frequency, so the other
        // residencies keep their numbers; a module counter reading all ones leaves its module
        // out instead of giving its time to the inferred C0.
        {"demo.json", "-f hw-cpu-cstate", "MSR 0x3FD", Damage::Removed},
        {"demo.json", "-f hw-cpu-pstate", "MSR 0xE8", Damage::Removed},
        {"demo.json", "-f hw-cpu-cstate", "MSR 0xCE", Damage::Removed},
        {"demo.json", "-f hw-cpu-cstate", "MMIO 0xFEDC5A08", Damage::AllOnes},
        // USB controller words read at set-up reading all ones: a controller without its
        // register base or capability word is left out with its ports (no link in U3 for the
        // whole run, no "Disabled" timeouts or exit latencies of 0); exit latencies and port
        // timeouts are "Unknown", not 255, 65535 or "Infinite".
        {"demo.json", "-f xhci-lpm", "MMIO 0x6001000000", Damage::AllOnes},
        {"demo.json", "-f xhci-lpm", "PCI 0:13:0+0x14", Damage::AllOnes},
        {"demo.json", "-f xhci-lpm", "MMIO 0x600100000C", Damage::AllOnes},
        {"demo.json", "-f xhci-lpm", "MMIO 0x6001000484", Damage::AllOnes},
        // Connected standby: a package C-state counter reading all ones gives no PC10 share or
        // total of 0 and leaves its name out of the moments' data; a root port whose capability
        // list reads all ones leaves only its own issues out of the moments' issue lists; the
        // PCH's id reading all ones is said, and its devices' issues leave those lists.
        {"demo.json", "-f connected-standby -z", "MSR 0x632", Damage::AllOnes},
        {"demo.json", "-f connected-standby -z", "MMIO 0xC00E0034", Damage::AllOnes},
        {"demo.json", "-f connected-standby -z", "PCI 0:31:0+0x0", Damage::AllOnes},
        // PCIe and SATA link words: a root port's link state word reading all ones is no
        // "Other" state, a SATA port's status word the machine lacks no "Uninitialized" one; the
        // CLKREQ mapping register the machine lacks is said, not dropped in silence. (The
        // capability words read at discovery are shown by the discovery unit test: their rows
        // compare the other port's residencies, which move with a loaded machine's timing.)
        {"demo.json", "-f pcie-ltr -f pcie-lpm", "MMIO 0xC00E0328", Damage::AllOnes},
        {"demo.json", "-f sata-lpm", "MMIO 0xFE050128", Damage::Removed},
        {"demo.json", "-f pcie-ltr -f pcie-lpm", "MMIO 0xFE070010", Damage::Removed},
        // A lane's function or rate word reading all ones gives the lane no assignment: the
        // lane is left out of the lane table, not shown with function or rate "Unknown(0)".
        {"demo.json", "-f pch-ip-active", "MMIO 0xFE001970", Damage::AllOnes},
        {"demo.json", "-f pch-ip-active", "MMIO 0xFE001974", Damage::AllOnes},
        // Set-up reads and the writes made from them: the GPU frequency fuse read all ones at
        // set-up is no reading (no clock index 3: the feature is refused, said); a register read
        // all ones is never written, nor written back at the end (the counting policy, the
        // blocker enables); a BAR read all ones locates nothing (no write at 4 GiB + 0x33).
        {"tablet.json", "-f hw-igfx-cstate", "CONFIGDB 0x2000", Damage::AllOnes},
        {"demo.json", "-f pch-ip-active", "MMIO 0xFE001FE0", Damage::AllOnes},
        {"demo.json", "-f s0ix-subs-dbg", "MMIO 0xFE012050", Damage::AllOnes},
        {"demo.json", "-f pcie-ltr -f pcie-lpm", "PCI 0:31:6+0x10", Damage::AllOnes},
        // Words of several entities read in one sample, each checked alone: an S0i3 counter the
        // tablet lacks leaves the other S0i3 states and the entries measured; a north-complex
        // register reading all ones leaves out only the devices it holds; a Type-C request
        // counter or latency limit reading all ones leaves out that IP alone, no 0 requests and
        // no limit of "<=60us".
        {"tablet.json", "-f s0i3-sstate", "TELEM 0x10070", Damage::Removed},
        {"tablet.json", "-f nc-dstate", "CONFIGDB 0x1000", Damage::AllOnes},
        {"demo.json", "-f tcss-pm-dbg", "MMIO 0xFCC10140", Damage::AllOnes},
        {"demo.json", "-f tcss-pm-dbg", "MMIO 0xFCC10158", Damage::AllOnes},
    };
    std::vector<std::string> failures;
    for (const SourceRow& row : rows) {
        checkRow(row, failures);
    }
    std::string text;
    for (const std::string& failure : failures) {
        text += failure + "\n";
    }
    EXPECT_TRUE(failures.empty()) << text;
}

// The oracle's cell comparison: a share of the collection's duration in the connected-standby
// analysis follows the run's length (a loaded machine makes one 3-second run last 3.09 s and
// another 3.03 s); any other number, and a share whose time moved, must agree as ever.
TEST(SameCellTest, AShareOfTheRunsDurationIsComparedAsTheTimeItStandsFor) {
    const std::string was = "PCH-SLPS0 = 0.26sec (  8.63% of total duration,  20.00% of Idle Resiliency duration)";
    const struct {
        const char* now;
        double nowSeconds;
        double wasSeconds;
        bool same;
    } cases[] = {
        {"PCH-SLPS0 = 0.26sec (  8.46% of total duration,  20.00% of Idle Resiliency duration)", 3.09, 3.03, true},
        // Without the durations the shares are numbers as any: 2 % apart.
        {"PCH-SLPS0 = 0.26sec (  8.46% of total duration,  20.00% of Idle Resiliency duration)", 0.0, 0.0, false},
        // Runs alike, the time moved.
        {"PCH-SLPS0 = 0.26sec (  8.46% of total duration,  20.00% of Idle Resiliency duration)", 3.03, 3.03, false},
        // A share of another duration is no share of the run's.
        {"PCH-SLPS0 = 0.26sec (  8.46% of total duration,  19.60% of Idle Resiliency duration)", 3.09, 3.03, false},
        {"PCH-SLPS0 = 0.26sec (  8.63% of total duration,  20.00% of Idle Resiliency duration)", 3.09, 3.09, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pwr::test::sameCell(c.now, was, c.nowSeconds, c.wasSeconds), c.same)
            << c.now << " " << c.nowSeconds << " s against " << c.wasSeconds << " s";
    }
}

// In a run with a sleep the table's Unknown follows where the polls fall around the sleep (by up
// to two polls): a state's share is compared as its share of the measured time. Figures of a
// Type-C C-state table on demo-sleep (5 s), whose counter wrapped once in the damaged run.
TEST(SameShareOfMeasuredTimeTest, AStatesShareFollowsTheSleepsUnknownOnly) {
    using Rows = std::map<std::string, std::map<std::string, std::string>>;
    const std::string column = "Residency (%)";
    const Rows control = {{"TC0", {{column, "17.95"}}}, {"Unknown", {{column, "28.19"}}}};
    const struct {
        const char* share;
        const char* unknown;
        const char* columnName;
        bool same;
    } cases[] = {
        {"17.60", "29.59", "Residency (%)", true},
        // The state lost time of its own.
        {"17.00", "29.59", "Residency (%)", false},
        // More Unknown than where the polls fall around a sleep explains.
        {"14.07", "43.70", "Residency (%)", false},
        // A time is no share.
        {"17.60", "29.59", "Residency (msec)", false},
    };
    for (const auto& c : cases) {
        const Rows damaged = {{"TC0", {{c.columnName, c.share}}}, {"Unknown", {{c.columnName, c.unknown}}}};
        const Rows controlRows = std::string(c.columnName) == column
                                     ? control
                                     : Rows{{"TC0", {{c.columnName, "17.95"}}}, {"Unknown", {{c.columnName, "28.19"}}}};
        EXPECT_EQ(pwr::test::sameShareOfMeasuredTime(damaged, controlRows, c.columnName, c.share,
                                                     controlRows.at("TC0").at(c.columnName), 5.0),
                  c.same)
            << c.share << " with Unknown " << c.unknown << " in " << c.columnName;
    }
}

}  // namespace

// A residency read at the polls only has the time before the run's first poll and after its last
// Unknown, which the load moves (a first poll 200 ms late on a busy machine): the Unknown is held
// to the control's beyond that time, so that an interval lost on the way still counts as Unknown
// time the control does not have. Figures of core-cstates on demo, a 1 s run.
TEST(SameUnknownBeyondReadingsTest, OnlyTheTimeOfTheFirstAndLastPollsMayMove) {
    const std::string title = "Core C-State Residency Summary: Residency (Percentage and Time)";
    const std::string controlReport =
        title +
        "\nC-State, core0 Residency (%), core0 Residency (msec)\n-------, -------------------, "
        "----------------------\nC1     , 21.99              , 223.58\nUnknown, 12.06              , 122.62\n\n"
        "Time not measured outside its readings (Unknown in the table): core0 before its first reading 120.34 ms, "
        "after its last reading 2.29 ms.\n";
    pwr::test::SourceRun control;
    control.seconds = 1.01696;
    control.outsidePollsMs = 122.64;
    control.outsideReadings = pwr::test::outsideReadingsOf(controlReport);
    ASSERT_EQ(control.outsideReadings.count("Core C-State Residency"), 1U) << controlReport;
    EXPECT_NEAR(control.outsideReadings.at("Core C-State Residency").at("core0"), 122.63, 1e-9);
    const struct {
        const char* what;
        const char* column;
        const char* unknown;
        const char* was;
        double outsidePollsMs;
        bool same;
    } cases[] = {
        {"the first poll 100 ms later", "core0 Residency (%)", "21.90", "12.06", 222.60, true},
        {"the first poll 100 ms later", "core0 Residency (msec)", "222.71", "122.62", 222.60, true},
        // One interval of 100 ms lost mid-run: Unknown the control does not have.
        {"an interval lost", "core0 Residency (%)", "21.90", "12.06", 122.60, false},
        {"an interval lost", "core0 Residency (msec)", "222.71", "122.62", 122.60, false},
        // An entity the control's line does not name is read at the begin: none of its Unknown
        // is the polls'.
        {"an entity read at the begin, its first reading lost", "core1 Residency (%)", "21.89", "0.00", 222.60, false},
        {"one entity, named in no column", "Residency (%)", "21.90", "12.06", 222.60, true},
    };
    for (const auto& c : cases) {
        pwr::test::SourceRun damaged;
        damaged.seconds = 1.01696;
        damaged.outsidePollsMs = c.outsidePollsMs;
        EXPECT_EQ(pwr::test::sameUnknownBeyondReadings(damaged, control, title, c.column, c.unknown, c.was), c.same)
            << c.what << ": " << c.column << " " << c.unknown << " against " << c.was;
    }
}

// Where the control's Unknown holds time of its own (a sleep), the damaged run's may move by where
// the polls fell around it, two polls, and no more.
TEST(SameUnknownBeyondReadingsTest, ASleepsUnknownMovesByTwoPollsAtMost) {
    const std::string title = "Core C-State Residency Summary: Residency (Percentage)";
    pwr::test::SourceRun control;
    control.seconds = 5.0;
    control.outsidePollsMs = 100.0;
    control.outsideReadings["Core C-State Residency"]["core0"] = 100.0;
    pwr::test::SourceRun damaged = control;
    // 2 % of the run is the first poll's; 20 % the sleep's.
    EXPECT_TRUE(pwr::test::sameUnknownBeyondReadings(damaged, control, title, "core0 Residency (%)", "25.90", "22.00"));
    EXPECT_FALSE(pwr::test::sameUnknownBeyondReadings(damaged, control, title, "core0 Residency (%)", "26.50", "22.00"));
}

// A total of a message read at the polls only covers the time from the run's first poll to its
// last; the begin and end readings of the run's other messages lie outside it, the first by as much
// more as a loaded machine polls late. Each run's total is held to the control's over that time
// of both, a total of a message read at the begin and end over their whole span. Figures of
// pmc-ip-d3-occ beside ddr-bw on demo, a 1 s run, at 1,000 entries a second.
TEST(SameRunTotalTest, AMessageReadAtThePollsOnlyIsTakenOverTheRunsPolls) {
    const std::string title = "PMC D3 State Entry Summary: Total";
    pwr::test::SourceRun control;
    control.seconds = 1.0229;
    control.sampledSeconds = 1.0186;
    control.beforePollsSeconds = 0.1041;
    control.afterPollsSeconds = 0.0146;
    control.notMeasuredLines = {
        "Time not measured: XHCI 122.94 ms (12.02 % of 1022.90 ms): before its first reading 104.12 ms, after its "
        "last reading 18.82 ms. Totals and rates, where the table gives them, cover the measured time only."};
    const struct {
        const char* what;
        const char* row;
        const char* now;
        const char* was;
        double beforePollsSeconds;
        bool same;
    } cases[] = {
        // Polled from 0.1 s to 1.0 s in the control: 900 entries.
        {"the same polls", "XHCI | D3", "900.00", "900.00", 0.1041, true},
        {"the first poll 200 ms late", "XHCI | D3", "700.00", "900.00", 0.3041, true},
        // An interval of 90 ms lost on the way, and not said.
        {"the first poll late, an interval lost", "XHCI | D3", "610.00", "900.00", 0.3041, false},
        {"an interval lost", "XHCI | D3", "810.00", "900.00", 0.1041, false},
        // A message the line does not name is read at the begin and the end: its total covers
        // the run's samples whole, however late its first poll.
        {"read at the begin, the first poll late", "AUDIO | D3", "1018.60", "1018.60", 0.3041, true},
        {"read at the begin, the total cut to the polls", "AUDIO | D3", "700.00", "1018.60", 0.3041, false},
    };
    for (const auto& c : cases) {
        pwr::test::SourceRun run = control;
        run.beforePollsSeconds = c.beforePollsSeconds;
        run.notMeasuredLines.clear();
        EXPECT_EQ(pwr::test::sameRunTotal(c.now, c.was, pwr::test::measuredSeconds(run, control, title, c.row),
                                          pwr::test::measuredSeconds(control, control, title, c.row)),
                  c.same)
            << c.what << ": " << c.row << " " << c.now << " against " << c.was;
    }
}

// A temperature read from a sequence of readings (55, 60, 65 °C in turn) averages over the
// intervals up to its readings, which the load moves: by up to one poll's share of the run of
// its span. Figures of core 0 on dgfx, a 1 s run whose HWP register was removed.
TEST(SameTimeWeightedAverageTest, MovesByOnePollsWeightOfTheSpanAtMost) {
    const std::string title = "Temperature Summary - Sampled: Min/Max/Avg";
    const std::string column = "Time-weighted Avg (oC)";
    const std::map<std::string, std::string> control = {
        {"Min (oC)", "55"}, {"Max (oC)", "65"}, {"Avg (oC)", "60.00"}, {column, "60.52"}};
    ASSERT_TRUE(pwr::test::isTimeWeightedAverage(title, column));
    ASSERT_FALSE(pwr::test::isTimeWeightedAverage(title, "Avg (oC)"));
    const struct {
        const char* now;
        double runSeconds;
        bool same;
    } cases[] = {
        {"59.75", 1.02, true},
        {"61.26", 1.02, true},
        // One reading of a tenth of the run read as 0 °C or as 127 °C.
        {"54.47", 1.02, false},
        {"67.17", 1.02, false},
        // In a run three times as long, one poll weighs a third as much.
        {"59.75", 3.02, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pwr::test::sameTimeWeightedAverage(control, column, c.now, control.at(column), c.runSeconds), c.same)
            << c.now << " in a run of " << c.runSeconds << " s";
    }
}

// A Type-C PM status read at the run's begin and end only: the stop's reading holds the whole run,
// so a register the model steps through values reads the step the stop falls in, which the load
// decides; a register that holds its value must read the same state in every run.
TEST(SteppedRegisterTest, AOneIntervalShareOfASteppedRegisterFollowsTheStop) {
    const nlohmann::json model = nlohmann::json::parse(R"({"mmio": {
        "0xfcc10090": {"steps": [{"value": 0, "ms": 250}, {"value": 7, "ms": 500}, {"value": 10, "ms": 250}]},
        "0xfcc10094": {"value": "0x7"}}})");
    using Rows = std::map<std::string, std::map<std::string, std::string>>;
    const std::string stepped = "TCSS (offset 0xfcc10090) (%)";
    const std::string held = "TCSS (offset 0xfcc10094) (%)";
    EXPECT_TRUE(pwr::test::namesSteppedRegister(model, stepped));
    EXPECT_FALSE(pwr::test::namesSteppedRegister(model, held));
    EXPECT_FALSE(pwr::test::namesSteppedRegister(model, "TCSS (%)"));
    const struct {
        Rows rows;
        bool oneInterval;
    } cases[] = {
        {{{"TC0", {{stepped, "100.00"}}}, {"TC7", {{stepped, "0.00"}}}}, true},
        // The first reading a millisecond after the begin.
        {{{"TC0", {{stepped, "0.01"}}}, {"TC7", {{stepped, "99.99"}}}}, true},
        // Polled: the steps share out the run.
        {{{"TC0", {{stepped, "25.00"}}}, {"TC7", {{stepped, "75.00"}}}}, false},
        {{{"TC0", {{held, "100.00"}}}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pwr::test::isOneIntervalColumn(c.rows, stepped), c.oneInterval) << c.rows.begin()->second.begin()->second;
    }
}
