// The whole table of removed sources: for each group of features of the demo and dgfx
// machines, every register, MMIO word and telemetry sample its undamaged run reads is
// removed, and every register and MMIO word made to read all ones, in turn. Slow (a run per
// row): labelled "sources", run by `make test-sources`, not by `make test`.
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
    {"demo.json", "-f pcie-ltr"},
    // One feature a run where tiles may be renumbered: the message that says so is the
    // feature's own.
    {"dgfx.json", "-f hw-dgfx-pstate"},
    {"dgfx.json", "-f dgfx-soc-ltr"},
    {"dgfx.json", "-f dgfx-current"},
    {"dgfx.json", "-f dgfx-cstate"},
    {"dgfx.json", "-f dgfx-pwr-limit"},
    {"dgfx.json", "-f dgfx-pkg-cstate-status -f dgfx-cstate-status"},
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
