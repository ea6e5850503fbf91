/*
 * Holds the run-wide C-state and P-state settings and metric containers, and adapts the C-state
 * tables when a residency counter turns out to give no readings. Nodes report their first sample
 * through noteFirstCStateSample; settleMissingCounters then acts once per level and, where a
 * counter gave nothing on every node counted, folds its state into another and rewrites the
 * level's metric, descriptors and list to match. reset has to come before a new run, and it also
 * restores the inferred-state table, which lives outside the object. The remaining functions check
 * frequency lists and convert TSC deltas.
 */
#include "plugins/core/cpu/cpu_cp_state_config.h"

#include <algorithm>
#include <iterator>

#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "metrics/accumulator.h"
#include "metrics/metric.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/tokenizer.h"

// Indexed by level number, so the order must follow the node type enumeration.
// settleMissingCounters puts "C" in place of an empty prefix.
const char* const cStatePrefixes[pwr::kNumTopNodeTypes] = {"", "PC", "MC", "CC", "", "", "DC", ""};

const char* const kUnknownStateNote =
    "N.B: \"Unknown\" state occurs when the system enters a platform idle state (ACPI S3 or S4)";

// Entries 0 to 5 follow the entry numbers in processWakeupMsgMetadata, where 1 is HRTIMER and 2 is
// TIMER; both show as "TIMER".
const char* const wakeupCategoryNames[9] = {"IRQ",       "TIMER", "TIMER",   "SCHEDULER", "IPI",
                                            "WORKQUEUE", "ABORT", "UNKNOWN", ""};

CPUCPStateConfig::CPUCPStateConfig() = default;

CPUCPStateConfig::~CPUCPStateConfig() {
    deleteMetrics_i();
}

// The object owns these containers. The pointers go back to null and the lists are emptied, so
// that a reset followed by the destructor deletes nothing twice. Descriptors are not deleted here.
void CPUCPStateConfig::deleteMetrics_i() {
    delete pStateMetric;
    delete wakeupMetric;
    delete abortMetric;
    for (pwr::Metric* metric : tracedCStateMetrics) {
        delete metric;
    }
    for (pwr::Metric* metric : polledCStateMetrics) {
        delete metric;
    }
    pStateMetric = wakeupMetric = abortMetric = nullptr;
    tracedCStateMetrics.clear();
    polledCStateMetrics.clear();
    delete coreConcurrency;
    coreConcurrency = nullptr;
}

void CPUCPStateConfig::reset() {
    deleteMetrics_i();
    wakeupMsgIds.clear();
    nameMsgIds.clear();
    availableFrequencies.clear();
    frequenciesAscend = false;
    baseFrequencyMHz = busFrequencyMHz = lfmFrequencyMHz = frequencyStepMHz = 0.0f;
    collectionStartTSC = 0;
    aperfValueIndex = mperfValueIndex = 0;
    cStatesEnabled = pStatesEnabled = traced = polled = false;
    coreActiveTime = 0;
    traceLogging = true;
    for (auto& summaries : snapshotSummaries) {
        summaries.clear();
    }
    systemMetadata = nullptr;
    perfStatusMask = perfStatusShift = 0;
    aperfScalingFactor = mperfScalingFactor = 1;
    cStateMsgId = -1;
    maxDetail = false;
    appVersion = 0;
    averageFrequencies.clear();
    cStateDescriptors.clear();
    unknownStateDescriptor = nullptr;
    irqNames.clear();
    irqAttribute = nameAttribute = nullptr;
    averageFrequencyEnabled = false;
    pStateDescriptors.clear();
    pStateDescriptorByKey.clear();
    noticesShown = 0;
    unreadCStateCounters.clear();
    unreadPerfCounters.clear();
    perfResets.clear();
    // The table is a static of its own function, not a field, so it needs this separate step. Back
    // at -1, a level can take an inferred state again; extractInferredStates refuses a level that
    // still has one.
    cStateIndexTable().assign(pwr::kNumTopNodeTypes, -1);
    levelCStateLists = nullptr;
    cStateListVersion = 0;
    for (FirstSamples& first : firstSamples) {
        first = FirstSamples{};
    }
}

// Adds one node's sample to the level's sums. Entries must be 0 or 1 and follow the order of the
// level's list, since settleMissingCounters compares each sum with the number of nodes. A longer
// vector extends the sums with zeros.
void CPUCPStateConfig::noteFirstCStateSample(int level, const std::vector<uint64_t>& unreadEntries) {
    if (level < 0 || level >= pwr::kNumTopNodeTypes) {
        return;
    }
    FirstSamples& first = firstSamples[level];
    ++first.nodes;
    if (first.unread.size() < unreadEntries.size()) {
        first.unread.resize(unreadEntries.size(), 0);
    }
    for (std::size_t i = 0; i < unreadEntries.size(); ++i) {
        first.unread[i] += unreadEntries[i];
    }
}

// Works in two stages: the missing states, the entries to keep and the merged name are gathered in
// locals, then the metric is changed and, only if that succeeds, the descriptors and the list.
// Without an inferred state that has a descriptor there is nothing to merge with, and the level
// stays as it is.
void CPUCPStateConfig::settleMissingCounters(int level) {
    if (level < 0 || level >= pwr::kNumTopNodeTypes || firstSamples[level].settled) {
        return;
    }
    FirstSamples& first = firstSamples[level];
    // Set before the other tests, so a level that leaves early is not examined again until reset.
    first.settled = true;
    // A traced table names its states up front; only the sampled tables take a merged state.
    if (traced || levelCStateLists == nullptr || first.nodes == 0) {
        return;
    }
    std::vector<CStateEntry>& list = levelCStateLists[level];
    int inferred = -1;
    for (const CStateEntry& entry : list) {
        if (entry.valueIndex < 0) {
            inferred = static_cast<int>(entry.state);
        }
    }
    auto& descriptors = cStateDescriptors[level];
    const auto inferredDescriptor = descriptors.find(inferred);
    if (inferred < 0 || inferredDescriptor == descriptors.end() || inferredDescriptor->second == nullptr) {
        return;
    }
    const char* prefix = cStatePrefixes[level][0] != '\0' ? cStatePrefixes[level] : "C";
    std::vector<int> missing;
    std::vector<CStateEntry> kept;
    uint64_t removed = 0;
    bool activeMissing = false;
    // With 4 nodes a counter is lacking at a sum of 4; a sum of 3 means one node did read it, and
    // it stays. An inferred entry has no counter and so is never lacking.
    const auto lacking = [&list, &first](std::size_t i) {
        return list[i].valueIndex >= 0 && i < first.unread.size() && first.unread[i] == first.nodes;
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
        const CStateEntry& entry = list[i];
        if (lacking(i)) {
            missing.push_back(static_cast<int>(entry.state));
            // A 64-bit shift by 64 or more is undefined, so positions from 64 on are not recorded.
            removed |= i < 64 ? uint64_t{1} << i : 0;
            activeMissing = activeMissing || entry.state == 0;
        } else {
            kept.push_back(entry);
        }
    }
    if (missing.empty()) {
        return;
    }
    // Without the active state's counter, the time no counter measured is the active and the
    // inferred state's together: the inferred state leaves the list as well, and the active
    // state (which takes what the counters left) carries the merged name ("CC0+CC1").
    const pwr::DataDescriptor* inferredOld = inferredDescriptor->second;
    const auto activeDescriptor = descriptors.find(0);
    const pwr::DataDescriptor* mergedOld =
        activeMissing && activeDescriptor != descriptors.end() ? activeDescriptor->second : inferredOld;
    const int mergedState = activeMissing ? 0 : inferred;
    std::string merged = mergedOld != nullptr ? mergedOld->getName() : prefix + std::string("0");
    std::string apart = inferredOld->getName();
    // kept is built anew from the still unchanged list, this time without the inferred entry,
    // whose position joins removed. apart holds the name before further missing states are added
    // to it; the notice at the end uses it.
    if (activeMissing) {
        merged += "+" + inferredOld->getName();
        apart = merged;
        kept.clear();
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].valueIndex < 0) {
                removed |= i < 64 ? uint64_t{1} << i : 0;
            } else if (!lacking(i)) {
                kept.push_back(list[i]);
            }
        }
    }
    // Where the descriptors are named CC0 and CC1, an inferred CC1 with CC7 lacking gives
    // "CC1+CC7"; with CC0 lacking too it gives "CC0+CC1+CC7".
    for (const int state : missing) {
        if (state != mergedState) {
            merged += "+" + std::string(prefix) + std::to_string(state);
        }
    }
    const pwr::DataDescriptor* mergedDescriptor = pwr::DataDescriptor::createNamed(merged);
    // Descriptors are matched by pointer: combinations with a dropped one go, those with mergedOld
    // get the merged descriptor, and the rest pass through in their order.
    std::vector<const pwr::DataDescriptor*> dropped;
    for (const int state : missing) {
        const auto found = descriptors.find(state);
        if (found != descriptors.end() && found->second != mergedOld) {
            dropped.push_back(found->second);
        }
    }
    if (activeMissing) {
        dropped.push_back(inferredOld);
    }
    pwr::Metric* metric = static_cast<std::size_t>(level) < polledCStateMetrics.size()
                              ? polledCStateMetrics[static_cast<std::size_t>(level)]
                              : nullptr;
    if (metric != nullptr) {
        std::vector<pwr::Metric::EntityDescCombo> combinations;
        for (const pwr::Metric::EntityDescCombo& combination : metric->getEntityDescriptorCombinations()) {
            if (std::find(dropped.begin(), dropped.end(), combination.descriptor) != dropped.end()) {
                continue;
            }
            combinations.push_back(
                {combination.entity, combination.descriptor == mergedOld ? mergedDescriptor : combination.descriptor});
        }
        // A table that already holds data keeps its states: the counter's samples are then
        // left out as those of any counter that reads all ones.
        if (metric->replaceEntityDescriptorCombinations(combinations) != 0) {
            return;
        }
    }
    for (const int state : missing) {
        descriptors.erase(state);
    }
    if (activeMissing) {
        descriptors.erase(inferred);
    }
    descriptors[mergedState] = mergedDescriptor;
    list = std::move(kept);
    first.removed = removed;
    ++cStateListVersion;
    for (const int state : missing) {
        const std::string name = prefix + std::to_string(state);
        // The key has the level in its upper 32 bits and the state in the lower ones: state 7 of
        // level 3 is 0x300000007, so equal states of different levels stay apart.
        unreadCStateCounters.say(
            static_cast<uint64_t>(level) << 32 | static_cast<uint32_t>(state), name + " residency counter",
            (std::string("it gave no reading on any ") + pwr::topNodeTypeName(level) + " from the start; " + name +
             " is left out, and its time, not told apart from " + (state == 0 ? inferredOld->getName() : apart) +
             ", is reported as " + merged)
                .c_str());
    }
}

// The pointer is kept until reset clears it, so calls within one run return the same descriptor.
const pwr::DataDescriptor* CPUCPStateConfig::getUnknownStateDescriptor() {
    if (unknownStateDescriptor == nullptr) {
        unknownStateDescriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Unknown", ""));
    }
    return unknownStateDescriptor;
}

std::vector<int>& cStateIndexTable() {
    static std::vector<int> table(pwr::kNumTopNodeTypes, -1);
    return table;
}

bool checkAvailableFrequencyList(const std::string& list) {
    const pwr::Tokenizer tokens(list, " \t\r\n");
    if (tokens.get_all_tokens().empty()) {
        return false;  // no list at all
    }
    bool valid = true;
    for (const std::string& token : tokens.get_all_tokens()) {
        int32_t kilohertz = 0;
        // Zero, negative numbers and values beyond int32_t fail here, and one bad token rejects
        // the whole list.
        if (!pwr::tryStringToNumber(token, kilohertz) || kilohertz <= 0) {
            valid = false;
            break;
        }
    }
    if (!valid) {
        PW_ERROR("ERROR: the available frequencies \"%s\" are no list of frequencies in kHz; the P-state "
                 "tables go on without them.\n",
                 list.c_str());
    }
    return valid;
}

// Adding 0.5 before the cut rounds to the nearest tick: a delta of 10 at a ratio of 0.25 makes
// 2.5, then 3.0, so 3. Without an environment the ratio is 1.
uint64_t tscDeltaToTicksRounded(uint64_t delta) {
    const double ratio = g_pluginEnvironment != nullptr
                             ? static_cast<double>(g_pluginEnvironment->getDefaultClockToTSCRatio())
                             : 1.0;
    // A delta near the counter's range converts to the largest tick count.
    return pwr::truncatedTicks(static_cast<double>(delta) * ratio + 0.5);
}
