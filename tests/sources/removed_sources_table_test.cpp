// The whole table of removed sources: for each group of features of the demo and dgfx
// machines, every register, MMIO word and telemetry sample its undamaged run reads is
// removed, and every register, MMIO word and configuration dword made to read all ones, in
// turn. The groups hold every feature the two machines offer but those that read nothing of
// their own (acpi-dstate, acpi-sstate, device-acpi-calls, os-cpu-cstate, os-cpu-pstate,
// os-gfx-cstate, timer-resolution, pmic-temp, skin-temp, edram-state): their tables come from
// the kernel session and the machine's files, and the platform registers every run reads are
// rows of every group. Slow (a run per row): labelled "sources", run by `make test-sources`,
// not by `make test`.
#include <cctype>
#include <chrono>
#include <string>

#include "plugins/removed_sources.h"

namespace {

using pwr::test::Damage;
using pwr::test::SourceRow;

struct Group {
    const char* machine;
    const char* features;
};

const Group kGroups[] = {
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
    {"demo.json", "-f s0ix-subs-req -f s0ix-subs-res -f s0ix-subs-status -f s0ix-subs-dbg"},
    {"demo.json", "-f pch-platform-ltr -f lpss-ltr -f cnv-ltr -f cnv-active"},
    // One hardware block serves vr-pwr-state and comp-max-temp, another pmc-ip-d3-res and
    // pmc-ip-d3-occ: each pair is split over two groups.
    {"demo.json", "-f soc-ltr -f soc-temp -f nc-dstate -f ddr-bw -f pmc-ip-d3-res -f vr-pwr-state"},
    {"demo.json", "-f pmc-ip-d3-occ -f comp-max-temp"},
    // Connected standby reports only in a connected-standby run.
    {"demo.json", "-f connected-standby -z"},
    // One feature a run where tiles may be renumbered: the message that says so is the
    // feature's own.
    {"dgfx.json", "-f hw-dgfx-pstate"},
    {"dgfx.json", "-f dgfx-soc-ltr"},
    {"dgfx.json", "-f dgfx-current"},
    {"dgfx.json", "-f dgfx-cstate"},
    {"dgfx.json", "-f dgfx-pwr-limit"},
    {"dgfx.json", "-f dgfx-pkg-cstate-status -f dgfx-cstate-status"},
    {"dgfx.json", "-f dgfx-pwr -f dgfx-tile-temp"},
};

class RemovedSourcesTable : public pwr::test::RemovedSourcesTest, public ::testing::WithParamInterface<Group> {};

TEST_P(RemovedSourcesTable, EverySourceOfTheGroup) {
    const Group& group = GetParam();
    const auto start = std::chrono::steady_clock::now();
    const auto& base = baseline(group.machine, group.features);
    const std::vector<pwr::test::ReadSource> sources = pwr::test::readSources(base.first.requests);
    ASSERT_FALSE(sources.empty()) << group.features << " reads nothing\n" << base.first.requests;
    const nlohmann::json model =
        pwr::test::resolvedModel(pwr::test::sourceDir() + "/sim/machines/" + group.machine);
    std::vector<std::string> failures;
    int rows = 0;
    for (const pwr::test::ReadSource& source : sources) {
        for (Damage damage : {Damage::Removed, Damage::AllOnes}) {
            if (pwr::test::damagePatch(model, source, damage).is_null()) {
                continue;
            }
            checkRow(SourceRow{group.machine, group.features, source.text, damage}, failures);
            ++rows;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string text;
    for (const std::string& failure : failures) {
        text += failure + "\n";
    }
    EXPECT_TRUE(failures.empty()) << text;
    std::printf("%s %s: %d rows in %.1f s\n", group.machine, group.features, rows, seconds);
}

// A group's name: its machine and features, letters and digits only.
std::string groupName(const ::testing::TestParamInfo<Group>& info) {
    std::string name = std::string(info.param.machine) + info.param.features;
    for (char& c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            c = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Groups, RemovedSourcesTable, ::testing::ValuesIn(kGroups), groupName);

}  // namespace
