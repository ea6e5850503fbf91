// The whole table of removed sources: for each group of features of every shipped machine
// model, every register, MMIO word and telemetry sample its undamaged run reads is removed, and
// every register, MMIO word and configuration dword made to read all ones, in turn. A damaged
// run keeps every other entity's numbers, says its loss once, and writes nothing the undamaged
// run does not (no write derived from a read that gave no reading).
//
// The groups of a model are the hand-made groups below (features that share a hardware block
// are split, dependent features go with their owner) that the model offers, and every other
// feature the model's help lists, alone: a feature added later is covered without a row by
// hand. Left out are the features that read nothing of their own (kReadsNothing): their tables
// come from the kernel session and the machine's files, and the platform registers every run
// reads are rows of every group. Slow (a run per row): labelled "sources", run by
// `make test-sources`, not by `make test`.
#include <array>
#include <cctype>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "plugins/removed_sources.h"

namespace {

using pwr::test::Damage;
using pwr::test::SourceRow;

// Features collected together: those that share a hardware block are split over two groups,
// and a feature that reports only in a connected-standby run gets its option.
const char* const kHandGroups[] = {
    "-f memss-pstate -f memss-volt",
    "-f pcie-ltr -f pcie-lpm",
    "-f hw-cpu-cstate -f hw-cpu-pstate -f hw-cpu-hwp -f core-cstates -f core-temp -f cpu-pkg-cstate-cnt "
    "-f cpu-pkgc-cfg -f cpu-igpu-concurrency",
    "-f pkg-pwr -f dram-pwr -f dump-msr -f ia-throt-rsn -f igfx-throt-rsn -f ring-throt-rsn",
    "-f hw-igfx-pstate -f display-rr -f display-state -f dpst -f panel-srr",
    "-f tcss-cfg-status -f tcss-state -f xhci-lpm",
    "-f pch-ip-active -f pch-ip-active-all -f pch-ip-lat-limit -f pch-ip-status -f pmc-ip-status "
    "-f pch-ivr-state -f pch-ps-on",
    "-f pch-slps0 -f pch-slps0-cfg -f pch-slps0-dbg",
    "-f s0ix-subs-req -f s0ix-subs-res -f s0ix-subs-status -f s0ix-subs-dbg",
    "-f pch-platform-ltr -f lpss-ltr -f cnv-ltr -f cnv-active",
    // One hardware block serves vr-pwr-state and comp-max-temp, another pmc-ip-d3-res and
    // pmc-ip-d3-occ: each pair is split over two groups.
    "-f soc-ltr -f soc-temp -f nc-dstate -f ddr-bw -f pmc-ip-d3-res -f vr-pwr-state",
    "-f pmc-ip-d3-occ -f comp-max-temp",
    // Connected standby reports only in a connected-standby run.
    "-f connected-standby -z",
    // The card's hidden status features, with each other.
    "-f dgfx-pkg-cstate-status -f dgfx-cstate-status",
    "-f dgfx-pwr -f dgfx-tile-temp",
};

// Features whose tables come from the kernel session and the machine's files.
const std::set<std::string> kReadsNothing = {
    "acpi-dstate",   "acpi-sstate",      "device-acpi-calls", "os-cpu-cstate", "os-cpu-pstate",
    "os-gfx-cstate", "timer-resolution", "pmic-temp",         "skin-temp",     "edram-state",
};

const char* const kModels[] = {"demo.json", "dgfx.json", "hybrid.json", "tablet.json", "demo-sleep.json"};

// The features a model's help lists as Individual Features.
std::vector<std::string> offeredFeatures(const std::string& model) {
    const std::string dir = pwr::test::makeTempDir("offered-features");
    const std::string command = "cd '" + dir + "' && PAVRIT_STATE_DIR='" + dir + "/state' PAVRIT_MACHINE='" +
                                pwr::test::sourceDir() + "/sim/machines/" + model + "' '" +
                                pwr::test::binDir() + "/pavrit' -h > help.txt 2>&1";
    pwr::test::runProgram(command);
    std::istringstream help(pwr::test::fileText(dir + "/help.txt"));
    std::filesystem::remove_all(dir);
    std::vector<std::string> features;
    bool listed = false;
    for (std::string line; std::getline(help, line);) {
        if (line.find("Individual Features") != std::string::npos) {
            listed = true;
            continue;
        }
        if (!listed) {
            continue;
        }
        if (line.empty() || line.find_first_not_of(" \t") == std::string::npos) {
            break;
        }
        // "\t\tname<blanks>\tdescription"; a continued description starts with blanks.
        if (line.rfind("\t\t", 0) != 0 || std::isspace(static_cast<unsigned char>(line[2])) != 0) {
            continue;
        }
        features.push_back(line.substr(2, line.find_first_of(" \t", 2) - 2));
    }
    return features;
}

// The "-f" names of a group.
std::vector<std::string> groupFeatures(const std::string& group) {
    std::vector<std::string> names;
    std::istringstream words(group);
    for (std::string word; words >> word;) {
        if (word == "-f" && words >> word) {
            names.push_back(word);
        }
    }
    return names;
}

struct Group {
    std::string machine;
    std::string features;
};

void PrintTo(const Group& group, std::ostream* out) {
    *out << group.machine << " " << group.features;
}

// A model's groups: each hand group whose features the model offers (or lists not at all, as
// the hidden ones), then every other offered feature alone.
std::vector<Group> groupsOf(const std::string& model) {
    const std::vector<std::string> offered = offeredFeatures(model);
    const std::set<std::string> offers(offered.begin(), offered.end());
    std::set<std::string> grouped;
    std::vector<Group> groups;
    for (const char* group : kHandGroups) {
        const std::vector<std::string> names = groupFeatures(group);
        bool offeredAll = true;
        bool offeredAny = false;
        for (const std::string& name : names) {
            grouped.insert(name);
            offeredAll = offeredAll && offers.count(name) != 0;
            offeredAny = offeredAny || offers.count(name) != 0;
        }
        const bool hidden = names.front().rfind("dgfx-", 0) == 0 && model == "dgfx.json";
        if (offeredAll || hidden) {
            groups.push_back({model, group});
        } else if (offeredAny) {
            // The features of the group the model offers, together.
            std::string kept;
            for (const std::string& name : names) {
                if (offers.count(name) != 0) {
                    kept += (kept.empty() ? "-f " : " -f ") + name;
                }
            }
            groups.push_back({model, kept});
        }
    }
    for (const std::string& name : offered) {
        if (grouped.count(name) == 0 && kReadsNothing.count(name) == 0) {
            groups.push_back({model, "-f " + name});
        }
    }
    return groups;
}

std::vector<Group> allGroups() {
    std::vector<Group> groups;
    for (const char* model : kModels) {
        const std::vector<Group> of = groupsOf(model);
        groups.insert(groups.end(), of.begin(), of.end());
    }
    return groups;
}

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
    std::string name = info.param.machine + info.param.features;
    for (char& c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            c = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Groups, RemovedSourcesTable, ::testing::ValuesIn(allGroups()), groupName);

}  // namespace
