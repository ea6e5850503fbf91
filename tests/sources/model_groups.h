// The groups of features each shipped machine model is run with by the tables of damaged
// sources: the hand-made groups below that the model offers (features that share a hardware
// block are split, dependent features go with their owner), and every other feature the
// model's help lists, alone, so that a feature added later is covered without a row by hand.
// Left out are the features that read nothing of their own (kReadsNothing): their tables come
// from the kernel session and the machine's files.
#pragma once
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/removed_sources.h"

namespace pwr::test {

// Features collected together: those that share a hardware block are split over two groups,
// and a feature that reports only in a connected-standby run gets its option.
inline const char* const kHandGroups[] = {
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
inline const std::set<std::string> kReadsNothing = {
    "acpi-dstate",   "acpi-sstate",      "device-acpi-calls", "os-cpu-cstate", "os-cpu-pstate",
    "os-gfx-cstate", "timer-resolution", "pmic-temp",         "skin-temp",     "edram-state",
};

inline const char* const kShippedModels[] = {"demo.json", "dgfx.json", "hybrid.json", "tablet.json", "demo-sleep.json"};

// The features a model's help lists as Individual Features.
inline std::vector<std::string> offeredFeatures(const std::string& model) {
    const std::string dir = makeTempDir("offered-features");
    const std::string command = "cd '" + dir + "' && PAVRIT_STATE_DIR='" + dir + "/state' PAVRIT_MACHINE='" +
                                sourceDir() + "/sim/machines/" + model + "' '" +
                                binDir() + "/pavrit' -h > help.txt 2>&1";
    runProgram(command);
    std::istringstream help(fileText(dir + "/help.txt"));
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
inline std::vector<std::string> groupFeatures(const std::string& group) {
    std::vector<std::string> names;
    std::istringstream words(group);
    for (std::string word; words >> word;) {
        if (word == "-f" && words >> word) {
            names.push_back(word);
        }
    }
    return names;
}

// A group of features run on a machine model (a file of sim/machines).
struct ModelGroup {
    std::string machine;
    std::string features;
    bool operator==(const ModelGroup& other) const {
        return machine == other.machine && features == other.features;
    }
};

inline void PrintTo(const ModelGroup& group, std::ostream* out) {
    *out << group.machine << " " << group.features;
}

// A model's groups: each hand group whose features the model offers (or lists not at all, as
// the hidden ones), then every other offered feature alone.
inline std::vector<ModelGroup> groupsOf(const std::string& model) {
    const std::vector<std::string> offered = offeredFeatures(model);
    const std::set<std::string> offers(offered.begin(), offered.end());
    std::set<std::string> grouped;
    std::vector<ModelGroup> groups;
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

inline std::vector<ModelGroup> allGroups() {
    std::vector<ModelGroup> groups;
    for (const char* model : kShippedModels) {
        const std::vector<ModelGroup> of = groupsOf(model);
        groups.insert(groups.end(), of.begin(), of.end());
    }
    return groups;
}

// Features the shipped configuration collects only with lines of -c: the model, the group and
// the lines appended to a copy of the shipped configuration file. A table that runs such a
// group (here, or among a model's groups above) adds the lines.
struct ConfigGroup {
    const char* machine;
    const char* features;
    const char* lines;
};

inline const ConfigGroup kConfigGroups[] = {
    // The package C-state blocking reasons, switched on explicitly.
    {"demo.json", "-f cpu-pkgc-dbg",
     "VESSAMOR_CPU-PKGC-DBG_METRIC-ENABLED_MSG_READ-WHEN=REQUIREMENTS\n"
     "VESSAMOR_CPU-PKGC-DBG_METRIC-ENABLED_CONSTANT_VALUE=TRUE\n"},
};

// The models whose every group the tables of sampled sources take beside their hand-made
// lists (which hold the demo's and the discrete card's groups).
inline const char* const kModelsOfDerivedGroups[] = {"hybrid.json", "tablet.json", "demo-sleep.json"};

// The listed groups, then every group of those models the list does not hold, but a
// connected-standby run's (its moments are read by the trace driver, not in the samples).
inline std::vector<ModelGroup> listedAndDerivedGroups(const std::vector<ModelGroup>& listed) {
    std::vector<ModelGroup> groups = listed;
    for (const char* model : kModelsOfDerivedGroups) {
        for (const ModelGroup& group : groupsOf(model)) {
            if (group.features.find(" -z") == std::string::npos &&
                std::find(groups.begin(), groups.end(), group) == groups.end()) {
                groups.push_back(group);
            }
        }
    }
    return groups;
}

}  // namespace pwr::test
