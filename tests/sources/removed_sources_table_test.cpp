// The whole table of removed sources: for each group of features of every shipped machine
// model, every register, MMIO word and telemetry sample its undamaged run reads is removed, and
// every register, MMIO word and configuration dword made to read all ones, in turn. A damaged
// run keeps every other entity's numbers, says its loss once, and writes nothing the undamaged
// run does not (no write derived from a read that gave no reading).
//
// The groups of a model are those of tests/sources/model_groups.h: the hand-made groups the
// model offers and every other feature its help lists, alone, so that a feature added later is
// covered without a row by hand; the platform registers every run reads are rows of every
// group. Slow (a run per row): labelled "sources", run by
// `make test-sources`, not by `make test`.
#include <array>
#include <cctype>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "sources/model_groups.h"

namespace {

using pwr::test::Damage;
using pwr::test::SourceRow;

using Group = pwr::test::ModelGroup;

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
    std::printf("%s %s: %d rows in %.1f s\n", group.machine.c_str(), group.features.c_str(), rows, seconds);
}

// A group's name: its machine and features, letters and digits only.
std::string groupName(const ::testing::TestParamInfo<Group>& info) {
    return pwr::test::groupTestName(info.param.machine, info.param.features);
}

INSTANTIATE_TEST_SUITE_P(Groups, RemovedSourcesTable, ::testing::ValuesIn(pwr::test::allGroups()), groupName);

}  // namespace
