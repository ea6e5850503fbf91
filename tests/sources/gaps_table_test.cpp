// The whole table of sources that read all ones one sample in three: for each group of features
// of the shipped machines, every source the group's samples read (the simulated driver logs the
// first sampled read of each) reads all ones at every third sample in a run of its own, judged
// against the group's control runs (tests/sources/gap_table.h). The groups are those of the
// removed-sources table but connected standby (whose moments are read by the trace driver,
// not in the collection driver's samples), those polled only at maximum detail again with it,
// the hybrid and tablet machines' own features, and every group of the hybrid, tablet and
// demo-sleep models (tests/sources/model_groups.h). Slow (two runs per row): labelled "gaps",
// run by `make test-gaps`, not by `make test`.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include "sources/gap_table.h"

namespace gaps_table {

using Group = pwr::test::GapGroup;

const std::vector<Group> kGroups = {
    {"demo.json", "-f cpu-pkg-cstate-res"},
    {"demo.json", "-f soc-core-cstate-res"},
    {"demo.json", "-f core-util"},
    {"demo.json", "-f memss-pstate -f memss-volt"},
    {"demo.json", "-f mem-state"},
    {"demo.json", "-f cpu-pkgc-dbg"},
    {"demo.json", "-f soc-pwr"},
    {"demo.json", "-f io-bw"},
    {"demo.json", "-f pwr-limits"},
    {"demo.json", "-f hw-igfx-cstate"},
    {"demo.json", "-f pcie-ltr -f pcie-lpm"},
    {"demo.json", "-f sata-lpm"},
    {"demo.json",
     "-f hw-cpu-cstate -f hw-cpu-pstate -f hw-cpu-hwp -f core-cstates -f core-temp -f cpu-pkg-cstate-cnt "
     "-f cpu-pkgc-cfg -f cpu-igpu-concurrency"},
    {"demo.json", "-f pkg-pwr -f dram-pwr -f dump-msr -f ia-throt-rsn -f igfx-throt-rsn -f ring-throt-rsn"},
    {"demo.json", "-f hw-igfx-pstate -f display-rr -f display-state -f dpst -f panel-srr"},
    {"demo.json", "-f tcss-cfg-status -f tcss-state -f xhci-lpm"},
    {"demo.json",
     "-f pch-ip-active -f pch-ip-active-all -f pch-ip-lat-limit -f pch-ip-status -f pmc-ip-status "
     "-f pch-ivr-state -f pch-ps-on"},
    {"demo.json", "-f pch-slps0 -f pch-slps0-cfg -f pch-slps0-dbg"},
    // The PCH residency streams and the Type-C status words are polled only at maximum detail.
    {"demo.json", "-m -f pch-ip-active -f pch-ip-active-all"},
    {"demo.json", "-m -f pch-slps0"},
    {"demo.json", "-m -f tcss-cfg-status -f tcss-state"},
    {"demo.json", "-f s0ix-subs-req -f s0ix-subs-res -f s0ix-subs-status -f s0ix-subs-dbg"},
    {"demo.json", "-f pch-platform-ltr -f lpss-ltr -f cnv-ltr -f cnv-active"},
    // One hardware block serves vr-pwr-state and comp-max-temp, another pmc-ip-d3-res and
    // pmc-ip-d3-occ: each pair is split over two groups.
    {"demo.json", "-f soc-ltr -f soc-temp -f nc-dstate -f ddr-bw -f pmc-ip-d3-res -f vr-pwr-state"},
    {"demo.json", "-f pmc-ip-d3-occ -f comp-max-temp"},
    {"dgfx.json", "-f hw-dgfx-pstate"},
    {"dgfx.json", "-f dgfx-soc-ltr"},
    {"dgfx.json", "-f dgfx-current"},
    {"dgfx.json", "-f dgfx-cstate"},
    {"dgfx.json", "-f dgfx-pwr-limit"},
    {"dgfx.json", "-f dgfx-pkg-cstate-status -f dgfx-cstate-status"},
    {"dgfx.json", "-f dgfx-pwr -f dgfx-tile-temp"},
    // The hybrid machine: its feedback table, and the CPU counters of its two kinds of cores.
    {"hybrid.json", "-f hgs-feedback"},
    {"hybrid.json", "-f hw-cpu-cstate -f hw-cpu-pstate -f core-util"},
    // The tablet: S0i3, and the graphics read through ConfigDB.
    {"tablet.json", "-f s0i3-sstate -f s0i3-sstate-dbg"},
    {"tablet.json", "-f hw-igfx-cstate -f hw-igfx-pstate"},
};

class GapsTable : public pwr::test::GapTest, public ::testing::WithParamInterface<Group> {};

TEST_P(GapsTable, EverySampledSourceOfTheGroup) {
    const Group& group = GetParam();
    const auto start = std::chrono::steady_clock::now();
    const auto& base = baseline(group.machine, group.features);
    std::vector<pwr::test::ReadSource> sources;
    std::set<std::string> seen;
    for (const pwr::test::ReadSource& source : pwr::test::readSources(base.first.requests)) {
        // A source the samples read (the driver's "sample" line names it), once for all the
        // sizes it is read in.
        if (base.first.requests.find("\nsample " + source.text + " size=") != std::string::npos &&
            seen.insert(source.text).second) {
            sources.push_back(source);
        }
    }
    ASSERT_FALSE(sources.empty()) << group.features << " samples nothing\n" << base.first.requests;
    std::vector<pwr::test::GapRow> rows;
    for (const pwr::test::ReadSource& source : sources) {
        rows.push_back({group.machine, group.features, source.text, ""});
    }
    checkGroupRows(group, rows, start);
}

std::string groupName(const ::testing::TestParamInfo<Group>& info) {
    return pwr::test::gapGroupName(info.param);
}

INSTANTIATE_TEST_SUITE_P(Groups, GapsTable, ::testing::ValuesIn(pwr::test::listedAndDerivedGroups(kGroups)),
                         groupName);

}  // namespace gaps_table
