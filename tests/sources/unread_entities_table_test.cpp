// Entities that never give a reading: every MSR that the core features (C-states, P-states,
// core temperature, throttle reasons, hardware feedback) read in an undamaged run is removed,
// made to read all ones in every sample, and, one instance at a time, made to read all ones for
// one processor or core only. The damaged run leaves the entity or
// the state it lost out (or shows it Unknown) and says so once; every other entity keeps the
// numbers of the undamaged run; no table is lost whole where the others can still be measured.
//
// A few rows, each standing for a family, run in every test run; the whole table is labelled
// "sources" (make test-sources).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "plugins/removed_sources.h"

namespace {

using pwr::test::Damage;
using pwr::test::SourceRow;

using UnreadEntityRows = pwr::test::RemovedSourcesTest;

std::string failureText(const std::vector<std::string>& failures) {
    std::string text;
    for (const std::string& failure : failures) {
        text += failure + "\n";
    }
    return text;
}

TEST_F(UnreadEntityRows, TheEntityOrStateIsLeftOutAndTheOthersKeepTheirNumbers) {
    const SourceRow rows[] = {
        // A machine without the C7 counter: every core keeps CC0 and CC6, and C7's time is
        // counted with the inferred C1 under both names; the Core C-State table stays.
        {"demo.json", "-f hw-cpu-cstate", "MSR 0x3FE", Damage::Removed, -1, true},
        // One core's C6 counter, one thread's APERF reading all ones: that core or thread is
        // left out, not a column of 0.00.
        {"demo.json", "-f hw-cpu-cstate", "MSR 0x3FD", Damage::AllOnes, 2, true},
        {"demo.json", "-f hw-cpu-pstate", "MSR 0xE8", Damage::AllOnes, 3, true},
        // Without TjMax no core temperature can be told: no 0 C, the feature is refused, said.
        {"demo.json", "-f core-temp", "MSR 0x1A2", Damage::Removed},
        {"demo.json", "-f core-temp", "MSR 0x1A2", Damage::AllOnes},
    };
    std::vector<std::string> failures;
    for (const SourceRow& row : rows) {
        checkRow(row, failures);
    }
    EXPECT_TRUE(failures.empty()) << failureText(failures);
}

// The whole table: per model, the features and the sources their undamaged run reads.
struct EntityGroup {
    std::string machine;
    std::string features;
};

void PrintTo(const EntityGroup& group, std::ostream* out) {
    *out << group.machine << " " << group.features;
}

// Feature groups whose entities are processors, cores and packages; hgs-feedback only where
// the machine has the feedback table. (The machine that sleeps is the sleep table's: there a
// damaged set-up moves the sleeps against the samples, and the Unknown shares with them.)
std::vector<EntityGroup> entityGroups() {
    std::vector<EntityGroup> groups;
    for (const char* machine : {"demo.json", "hybrid.json", "tablet.json", "dgfx.json"}) {
        groups.push_back({machine, "-f hw-cpu-cstate"});
        groups.push_back({machine, "-f hw-cpu-pstate"});
        groups.push_back({machine, "-f core-temp"});
        groups.push_back({machine, "-f ia-throt-rsn -f igfx-throt-rsn -f ring-throt-rsn"});
    }
    groups.push_back({"hybrid.json", "-f hgs-feedback"});
    return groups;
}

// Whether the model gives each processor or core an instance of the MSR.
bool perProcessorOrCore(const nlohmann::json& model, const pwr::test::ReadSource& source) {
    if (source.kind != "MSR" || !model.contains("msrs")) {
        return false;
    }
    for (const auto& [key, value] : model["msrs"].items()) {
        if (pwr::test::sectionKey("MSR", key) == source.address) {
            const std::string scope = value.value("scope", "");
            return scope == "thread" || scope == "core";
        }
    }
    return false;
}

class UnreadEntitiesTable : public pwr::test::RemovedSourcesTest,
                            public ::testing::WithParamInterface<EntityGroup> {};

TEST_P(UnreadEntitiesTable, EveryMsrOfTheGroup) {
    const EntityGroup& group = GetParam();
    const auto start = std::chrono::steady_clock::now();
    const auto& base = baseline(group.machine, group.features);
    const std::vector<pwr::test::ReadSource> sources = pwr::test::readSources(base.first.requests);
    const nlohmann::json model =
        pwr::test::resolvedModel(pwr::test::sourceDir() + "/sim/machines/" + group.machine);
    std::vector<std::string> failures;
    int rows = 0;
    for (const pwr::test::ReadSource& source : sources) {
        if (source.kind != "MSR") {
            continue;
        }
        // (One sample in three is the gaps table's: its oracle shares out the time not measured.)
        for (Damage damage : {Damage::Removed, Damage::AllOnes}) {
            if (pwr::test::damagePatch(model, source, damage).is_null()) {
                continue;
            }
            checkRow(SourceRow{group.machine, group.features, source.text, damage}, failures);
            ++rows;
        }
        // The first and second instance alone, of a register each processor or core has its own
        // of (a package's or the machine's is the whole register on these models).
        if (!perProcessorOrCore(model, source)) {
            continue;
        }
        for (int instance : {0, 1}) {
            if (pwr::test::instanceAllOnesPatch(model, source, instance).is_null()) {
                continue;
            }
            checkRow(SourceRow{group.machine, group.features, source.text, Damage::AllOnes, instance}, failures);
            ++rows;
        }
    }
    EXPECT_TRUE(failures.empty()) << failureText(failures);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s %s: %d rows in %.1f s\n", group.machine.c_str(), group.features.c_str(), rows, seconds);
}

std::string entityGroupName(const ::testing::TestParamInfo<EntityGroup>& info) {
    return pwr::test::groupTestName(info.param.machine, info.param.features);
}

INSTANTIATE_TEST_SUITE_P(Groups, UnreadEntitiesTable, ::testing::ValuesIn(entityGroups()), entityGroupName);

}  // namespace
