// The metric containers of the CPU C-state and P-state plug-in, with the descriptors of
// every state, and the reports made from them at the end of post-processing.
#include <algorithm>
#include <cmath>
#include <memory>

#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/cpu/cpu_cp_state.h"
#include "plugins/core/cpu/cpu_concurrency_accumulator.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/entity_handle.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/table_message.h"

namespace {

// The container name of each level.
const char* const kLevelContainerNames[pwr::kNumTopNodeTypes] = {"",       "Package", "Module", "Core",
                                                                 "Thread", "SoC",     "Die",    "Tile"};
// The longest frequency list: LFM to HFM in bus steps.
constexpr std::size_t kMaxFrequencies = 1024;
// No frequency of the list is above a million MHz.
constexpr float kHighestMHz = 1.0e6f;

// Returns null for anything but package states 2 and 3, so the caller can test the pointer and
// append nothing. The prefix decides, not the level: a state 2 under another prefix gets no note.
const char* cStateNote(const std::string& prefix, int state) {
    if (prefix != "PC") {
        return nullptr;
    }
    if (state == 2) {
        return "Note: PC2 is non-architectural state - software cannot request to go to PC2 explicitly.  PC2 "
               "can be a "
               "transient state between PC0 and deeper pkgC states.\n";
    }
    if (state == 3) {
        return "Note: PC3 is non-architectural state - software cannot request to go to PC3 explicitly.\n";
    }
    return nullptr;
}

// A frequency of the recorded metadata as whole MHz; one that is not a number counts as 0.
int wholeMHz(float frequency) {
    // The clamp comes before the cast because converting a float outside the range of int is
    // undefined. 1.0e9 fits in a 32-bit int, so 5.0e9 becomes 1000000000 instead of an undefined
    // value.
    constexpr float kLimit = 1.0e9f;
    return std::isfinite(frequency) ? static_cast<int>(std::clamp(frequency, -kLimit, kLimit)) : 0;
}



// Finalises a container that holds data; true when that failed.
bool finalizeFailed(pwr::Metric* metric) {
    // A null container counts as no failure, so the finalizers can pass slots that were not filled
    // for a level without testing them first.
    return metric != nullptr && metric->finalizeUnlessEmpty() != 0;
}

}  // namespace

// Fills the list in ascending order behind a leading 0: LFM 800, HFM 1100 and bus 100 give {0,
// 800, 900, 1000, 1100}. The other methods rely on that first entry: initPStateMetric stops its
// loop at index 1 and the frequency table skips the 0. On failure it returns -1 and leaves the
// caller's vector as it was.
int buildAvailableFrequencies(std::vector<int>& frequencies, const pwr::SystemMetadata& system) {
    const float lfm = system.lfmFreqMHz;
    const float hfm = system.hfmFreqMHz;
    const float bus = system.busFreqMHz;
    // The steps must advance f: a negative or vanishing bus frequency would never end.
    const bool advances = lfm + bus > lfm;
    // The division is reached only when the steps advance, which means bus is above zero. From 800
    // to 3800 in steps of 100 the quotient is 30, well below the limit. A NaN in any of the three
    // values makes one of these comparisons false, so it is refused as well.
    const bool bounded = advances && (hfm - lfm) / bus < static_cast<float>(kMaxFrequencies) &&
                         std::fabs(lfm) <= kHighestMHz && std::fabs(hfm) <= kHighestMHz;
    // LFM and HFM need their own test for zero, since a zero there can pass both the advance and
    // the bound checks.
    if (lfm == 0.0f || hfm == 0.0f || bus == 0.0f || !advances || !bounded) {
        PW_LOG_TAG(
            PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
            "WARNING: Couldn't construct available frequencies list with lfm = %.2f, hfm = %.2f, bus freq = "
            "%.2f\n",
            static_cast<double>(lfm), static_cast<double>(hfm), static_cast<double>(bus));
        return -1;
    }
    frequencies.clear();
    frequencies.push_back(0);
    // The size test backs up the quotient check should rounding in the repeated additions yield
    // one step too many. Counting the leading 0, the list can reach 1025 entries. Each value is
    // cut to whole MHz on its own while f keeps its fraction, so the cuts don't add up over the
    // steps.
    for (float f = lfm; f <= hfm && frequencies.size() <= kMaxFrequencies; f += bus) {
        frequencies.push_back(static_cast<int>(f));
    }
    // The level is tested first so that the list isn't walked and formatted when nobody would see
    // it.
    if (pwr::isLogEnabled(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag)) {
        pwr::LogStream stream(PW_LOG_LEVEL_INFO);
        stream << "AVAIL freqs list:";
        for (const int frequency : frequencies) {
            stream << " " << frequency;
        }
        stream << std::endl;
    }
    return 0;
}

// Makes one container per level from Package to Die and stores it at the index of its level. A run
// that is neither traced nor polled also uses the polled list; finalizeCStateMetrics later fills
// those containers from the snapshot summaries. The nodes and C-states of the levels must be known
// before this call.
void CPUCPState::initCStateMetrics() {
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    const pwr::SystemMetadata& system = *config.systemMetadata;
    std::vector<pwr::Metric*>& metrics =
        config.traced ? config.tracedCStateMetrics : config.polledCStateMetrics;
    // New slots start as null, so a level skipped below has a slot that the finalizers can pass
    // over.
    metrics.resize(pwr::kNumTopNodeTypes, nullptr);

    std::vector<CStateEntry>& die = m_levelCStates[pwr::TOP_NODE_DIE];
    // The topology may know no dies although die states were found. The states then move to the
    // package level, but only if it has none of its own; otherwise both lists stay as they are.
    if (!die.empty() && system.getCPUTopology().getNumDies() == 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCpuCPStateLogTag, "DEBUG: Die c-states but no die info present\n");
        std::vector<CStateEntry>& package = m_levelCStates[pwr::TOP_NODE_PACKAGE];
        if (package.empty()) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCpuCPStateLogTag,
                       "DEBUG: no package c-states present, copying die c-states to package\n");
            package.insert(package.end(), die.begin(), die.end());
            // Emptying the source makes the loop below skip the die level, so the same states
            // aren't reported at two levels.
            die.clear();
        }
    }

    // Three things are needed before a container is made: nodes, states and a name prefix. A level
    // lacking one of them is logged and skipped, and the loop goes on with the next level.
    for (int level = pwr::TOP_NODE_PACKAGE; level <= pwr::TOP_NODE_DIE; ++level) {
        const std::string containerName = std::string(kLevelContainerNames[level]) + " C-State";
        const char* display = pwr::topNodeTypeName(level);
        if (m_levelNodesById[level].empty()) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: top level %s has NO nodes\n", display);
            continue;
        }
        if (m_levelCStates[level].empty()) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCpuCPStateLogTag,
                       "DEBUG: top level %s has nodes but no c-states!\n", display);
            continue;
        }
        const std::string prefix = cStatePrefixes[level];
        if (prefix.empty()) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: level %s has no c-state prefix\n",
                       display);
            continue;
        }
        // Two views of the same descriptors: the map finds one by its state number, the vector
        // keeps the order of the state list for the container.
        std::map<int, const pwr::DataDescriptor*> descriptors;
        std::vector<const pwr::DataDescriptor*> ordered;
        std::string note;
        for (const CStateEntry& entry : m_levelCStates[level]) {
            // A value that turns negative as a 32-bit integer, such as 0xFFFFFFFF becoming -1,
            // ends the list. Entries behind it get no descriptor, so real states must come before
            // such a marker.
            const int state = static_cast<int32_t>(entry.state);
            if (state < 0) {
                break;
            }
            std::string name = prefix + std::to_string(state);
            // With a prefix of CC, state 0 is then named CC0+CC1. The key in the map stays 0, so
            // residency recorded under state 0 finds the combined name without special handling.
            if (level == pwr::TOP_NODE_CORE && m_coreC0C1Combined && state == 0) {
                name = prefix + "0+" + prefix + "1";
                if (m_fixedCountersNotEnabled) {
                    // The counter control registers could not be used (said when the collection
                    // was set up): the hardware limitation is not why.
                    note += "Note: Core C0 and C1 residency is reported as a sum: the fixed counters that tell them "
                            "apart could not be enabled for this collection.\n";
                } else {
                    note += "Note: Core C0 and C1 residency is reported as a sum due to a hardware limitation";
                    note +=
                        " on this platform with simultaneous multithreading enabled that does not allow accurate "
                        "separation";
                    note += " of residency in Core C0 vs. C1.\n";
                }
            }
            const pwr::DataDescriptor* descriptor = pwr::DataDescriptor::createNamed(name);
            descriptors[state] = descriptor;
            ordered.push_back(descriptor);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: added c-state %d for level %d (%s)\n",
                       state, level, display);
            // Notes add up in one string per level, in state order, and are handed to the
            // container once it exists.
            if (const char* stateNote = cStateNote(prefix, state)) {
                note += stateNote;
            }
        }
        // Kept per level because the snapshot path of finalizeCStateMetrics has to turn recorded
        // state numbers back into descriptors. Assigning replaces the map of an earlier call for
        // this level.
        config.cStateDescriptors[level] = descriptors;
        const std::string tag = pwr::getUpperCaseString(display);
        // A traced container gets its states as a finite set of values and needs no list of
        // entities. The sampled one further down registers its pairs of entity and state instead.
        if (config.traced) {
            auto metric = std::make_unique<pwr::Metric>(containerName, pwr::Metric::TracedValueTransition,
                                                        tag + "-TRACED-CPU-CSTATE-RESIDENCY",
                                                        "CPU-CSTATE-TRACED", system, nullptr);
            metric->setLegacyMetricType(1);
            metric->setValueGroupInfo(pwr::FieldDescription("C-State", ""));
            metric->setEntityGroupInfo(pwr::FieldDescription(display, ""));
            if (!note.empty()) {
                metric->setPreMetricTextInfo(note);
            }
            for (const CStateEntry& entry : m_levelCStates[level]) {
                if (static_cast<int32_t>(entry.state) < 0) {
                    break;
                }
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: added c-state %d for level %d (%s)\n",
                           static_cast<int32_t>(entry.state), level, display);
            }
            // On failure the unique_ptr frees this container and the return also ends the setup of
            // the levels after it. Containers stored for earlier levels remain in the
            // configuration.
            if (metric->setFiniteSetValues(ordered) != 0) {
                PW_LOG_TAG(
                    PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                    "WARNING: cpu c-state metric plugin couldn't populate finite set of C-state values!\n");
                return;
            }
            if (level == pwr::TOP_NODE_CORE) {
                // When C0 and C1 are one measured state, that state is the active one.
                const std::string active = m_coreC0C1Combined ? prefix + "0+" + prefix + "1" : prefix + "0";
                // These two names must equal the descriptor names built above, because the
                // accumulator receives text, not descriptors. Separate states give prefix 0 and
                // prefix 1; in the combined case there is a single name and the second stays
                // empty.
                const std::string secondActive = m_coreC0C1Combined ? std::string() : prefix + "1";
                // Kept by the configuration, which deletes it after the containers.
                delete config.coreConcurrency;
                config.coreConcurrency = new CPUConcurrencyAccumulator("", active, secondActive);
                metric->addAccumulator(config.coreConcurrency);
            }
            // From here the list in the configuration holds the raw pointer, and the unique_ptr no
            // longer frees it.
            metrics[level] = metric.release();
            if (resetOccurredInRun()) {
                config.getUnknownStateDescriptor();
            }
            continue;
        }
        // Reached in polled and snapshot runs alike. Values here are residencies in time, so the
        // container has a quantity and its states form the descriptor group, whereas the traced
        // one has a value group.
        auto metric = std::make_unique<pwr::Metric>(containerName, pwr::Metric::SampledResidency,
                                                    tag + "-SAMPLED-HW-CPU-CSTATE-RESIDENCY", "HW-CPU-CSTATE",
                                                    system, pwr::Quantity::time());
        metric->setLegacyMetricType(1);
        metric->setDescriptorGroupInfo(pwr::FieldDescription("C-State", ""));
        metric->setEntityGroupInfo(pwr::FieldDescription(display, ""));
        if (!note.empty()) {
            metric->setPreMetricTextInfo(note);
        }
        // Every pairing of entity and state is listed up front. Four cores with three states make
        // 12 pairs; after a reset during the run each core gets one more for the unknown state, 16
        // in total.
        std::vector<pwr::Metric::EntityDescCombo> combinations;
        const bool withUnknown = resetOccurredInRun();
        for (const auto& [uniqueId, node] : m_levelNodesByUniqueId[level]) {
            if (node == nullptr) {
                break;
            }
            const pwr::EntityHandle* entity = pwr::EntityHandle::getCPUEntityHandle(node);
            for (const pwr::DataDescriptor* descriptor : ordered) {
                combinations.push_back({entity, descriptor});
            }
            if (withUnknown) {
                combinations.push_back({entity, config.getUnknownStateDescriptor()});
            }
        }
        // The container is stored only once this succeeds. A failure frees it and leaves the
        // remaining levels without new containers.
        if (metric->setEntityDescriptorCombinations(combinations) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: couldn't set Entity-Descriptor Combinations for Snapshot C-State Metric "
                       "level %d!\n",
                       level);
            return;
        }
        metrics[level] = metric.release();
    }
}

// Makes the two event containers, wakeups and aborts, both per core. It can be called again for a
// new run: the old containers are deleted and the attributes are created afresh, so pointers kept
// from an earlier run must not be used afterwards.
void CPUCPState::initWakeupMetrics() {
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    const pwr::SystemMetadata& system = *config.systemMetadata;
    // Made for each run: a run may begin with a new data model.
    const pwr::Attribute* irqAttribute = pwr::Attribute::create("IRQ", nullptr, pwr::AttributeType::Custom);
    const pwr::Attribute* nameAttribute = pwr::Attribute::create("Name", nullptr, pwr::AttributeType::Custom);
    // Stored because the locals end with this function, while the two custom attributes are
    // created here and can't be fetched by type like Process, Thread and Source.
    config.irqAttribute = irqAttribute;
    config.nameAttribute = nameAttribute;
    pwr::FieldDescription category("Wakeup Category", "");
    category.addAttribute(irqAttribute);
    category.addAttribute(pwr::Attribute::get(pwr::AttributeType::Process));
    category.addAttribute(pwr::Attribute::get(pwr::AttributeType::Thread));
    category.addAttribute(pwr::Attribute::get(pwr::AttributeType::Source));
    category.addAttribute(nameAttribute);

    // Deleting a null pointer does nothing, so the first run needs no test. The pointer is
    // replaced directly afterwards, with nothing reading it in between.
    delete config.wakeupMetric;
    config.wakeupMetric = new pwr::Metric("Wakeups", pwr::Metric::TracedEvent, "WAKEUP-COUNT",
                                          "CPU-CSTATE-TRACED", system, nullptr);
    config.wakeupMetric->setLegacyMetricType(9);
    config.wakeupMetric->setValueGroupInfo(category);
    config.wakeupMetric->setEntityGroupInfo(pwr::FieldDescription("Core", ""));

    delete config.abortMetric;
    config.abortMetric = new pwr::Metric("Aborts", pwr::Metric::TracedEvent, "ABORT-COUNT",
                                         "CPU-CSTATE-TRACED", system, nullptr);
    config.abortMetric->setLegacyMetricType(10);
    // Aborts get no value group: unlike a wakeup, an abort is not broken down by category or
    // attributes here.
    config.abortMetric->setEntityGroupInfo(pwr::FieldDescription("Core", ""));
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCpuCPStateLogTag, "DEBUG: wakeups and abort tables initialized!\n");
}

// Builds the descriptors from the available frequencies, so buildAvailableFrequencies has to fill
// that list first. A descriptor's key is the index of its frequency in the list; the idle state
// takes the key one past the last index. The configuration changes only after the container
// accepts its combinations and group, so a failed call leaves the previous container and
// descriptors in place.
void CPUCPState::initPStateMetric() {
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    const pwr::SystemMetadata& system = *config.systemMetadata;
    const pwr::Attribute* frequency = pwr::Attribute::get(pwr::AttributeType::Frequency);
    pwr::FieldDescription group("P-State", "");
    group.addAttribute(frequency);
    auto metric = std::make_unique<pwr::Metric>("CPU P-State/Frequency", pwr::Metric::SampledResidency,
                                                "SAMPLED-HW-CPU-PSTATE-RESIDENCY", "HW-CPU-PSTATE", system,
                                                pwr::Quantity::time());
    metric->setLegacyMetricType(2);
    metric->setEntityGroupInfo(pwr::FieldDescription("CPU ID", ""));

    const std::vector<int>& frequencies = config.availableFrequencies;
    const int n = static_cast<int>(frequencies.size());
    const int base = wholeMHz(config.baseFrequencyMHz);
    const int lfm = wholeMHz(config.lfmFrequencyMHz);
    const int step = wholeMHz(config.frequencyStepMHz);
    std::map<int, const pwr::DataDescriptor*> descriptors;
    std::vector<const pwr::DataDescriptor*> ordered;
    int k = 0;
    // Runs from the highest frequency down and stops before index 0, which holds the placeholder 0
    // and not a real frequency. For {0, 800, 900, 1000, 1100} with base 1000 and LFM 800, the
    // names come out as P0, P1, P2 and P3.
    for (int i = n - 1; i >= 1; --i) {
        const int f = frequencies[i];
        // A step covers the values down to just above the next lower one: 1100 with a step of 100
        // gives 1001 to 1100, and 1000 gives 901 to 1000, with no overlap. The max with 0 matters
        // because a negative number cast to an unsigned type would become huge.
        const auto low = static_cast<uint64_t>(std::max(0, f - step + 1));
        const auto high = static_cast<uint64_t>(std::max(0, f));
        std::string name;
        // All frequencies above base share the name P0 and differ only in their range. Setting k
        // to 1 each time makes the first one at or below base P1. Without any turbo frequency k is
        // still 0, so the highest frequency itself becomes P0.
        if (f > base) {
            name = "P0";
            k = 1;
        } else {
            // The letter changes below LFM but the count runs on, so a T state continues the
            // numbering of the P states before it.
            name = (f >= lfm ? "P" : "T") + std::to_string(k);
            ++k;
        }
        pwr::DataDescriptorBuilder named(name, "");
        // The LFM step is open at the bottom and therefore given as text, such as <= 800, instead
        // of a range.
        if (f == lfm) {
            named.addAttributeValue(frequency, pwr::Data("<= " + std::to_string(f)));
        } else {
            named.addAttributeValue(frequency, pwr::Data(low, high));
        }
        const pwr::DataDescriptor* descriptor = pwr::DataDescriptor::create(named);
        descriptors[i] = descriptor;
        ordered.push_back(descriptor);
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: pstateIndex = %d, idx = %zu, freq = %d\n", k,
                   static_cast<std::size_t>(i), f);
    }
    pwr::DataDescriptorBuilder idleBuilder("CPU Idle", "");
    idleBuilder.addAttributeValue(frequency, pwr::Data(uint64_t{0}));
    const pwr::DataDescriptor* idle = pwr::DataDescriptor::create(idleBuilder);
    // Index n lies just past the list, so idle can't collide with a frequency. With the five
    // entries above, the frequencies use keys 1 to 4 and idle uses 5.
    descriptors[n] = idle;
    ordered.push_back(idle);

    // As for the C-states, each thread is paired with every descriptor, idle included, and with
    // the unknown state if a reset occurred during the run.
    std::vector<pwr::Metric::EntityDescCombo> combinations;
    const bool withUnknown = resetOccurredInRun();
    for (const auto& [uniqueId, node] : m_levelNodesByUniqueId[pwr::TOP_NODE_THREAD]) {
        const pwr::EntityHandle* entity = pwr::EntityHandle::getCPUEntityHandle(node);
        for (const pwr::DataDescriptor* descriptor : ordered) {
            combinations.push_back({entity, descriptor});
        }
        if (withUnknown) {
            combinations.push_back({entity, config.getUnknownStateDescriptor()});
        }
    }
    if (metric->setEntityDescriptorCombinations(combinations) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                   "WARNING: cpu p-state metric plugin couldn't set Entity<->Descriptor combinations!\n");
        return;
    }
    if (metric->setDescriptorGroupInfo(group) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                   "WARNING: cpu p-state metric plugin couldn't set descriptor group info!\n");
        return;
    }
    // Both checks have passed, so the old container can go now; deleting it earlier would leave a
    // dangling pointer behind on the early returns.
    delete config.pStateMetric;
    config.pStateMetric = metric.release();
    config.pStateDescriptors = std::move(descriptors);
    // A flat copy of the map, so that a key can index it directly. The idle descriptor is always
    // in the map, which makes rbegin valid, and its key is the highest. Keys 1 to 5 give six
    // slots, with slot 0 left null: code that indexes by key must expect that. The local map was
    // moved from, so the stored one is read here.
    config.pStateDescriptorByKey.assign(
        static_cast<std::size_t>(config.pStateDescriptors.rbegin()->first) + 1, nullptr);
    for (const auto& [key, descriptor] : config.pStateDescriptors) {
        config.pStateDescriptorByKey[static_cast<std::size_t>(key)] = descriptor;
    }
}

// Traced and polled containers already hold their data and just need finalizing. In the remaining
// case the data is first written here: one residency per entity and state for the whole time
// between two snapshots. If both flags are set, traced wins and the polled list isn't touched.
void CPUCPState::finalizeCStateMetrics() {
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    if (config.traced) {
        // Index 0 has no container name and is left out. The second bound covers a list that was
        // not sized, as when no containers were initialised.
        for (int level = 1;
             level < pwr::kNumTopNodeTypes && level < static_cast<int>(config.tracedCStateMetrics.size());
             ++level) {
            if (finalizeFailed(config.tracedCStateMetrics[level])) {
                PW_LOG_TAG(
                    PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                    "WARNING: cpu c-state metric plugin couldn't finalize traced c-state metric container at "
                    "level %d\n",
                    level);
            }
        }
        return;
    }
    if (config.polled) {
        for (int level = 1;
             level < pwr::kNumTopNodeTypes && level < static_cast<int>(config.polledCStateMetrics.size());
             ++level) {
            if (finalizeFailed(config.polledCStateMetrics[level])) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                           "WARNING: cpu c-state metric plugin couldn't finalize sampled c-state metric "
                           "container at "
                           "level %d\n",
                           level);
            }
        }
        return;
    }
    if (config.polledCStateMetrics.empty()) {
        return;
    }
    for (int level = 1;
         level < pwr::kNumTopNodeTypes && level < static_cast<int>(config.polledCStateMetrics.size());
         ++level) {
        // A level without stored descriptors leaves this map empty; its states are then each
        // logged and skipped below.
        std::map<int, const pwr::DataDescriptor*> descriptors;
        const auto found = config.cStateDescriptors.find(level);
        if (found != config.cStateDescriptors.end()) {
            descriptors = found->second;
        }
        // These point into the summaries held by the configuration, so the summaries must not
        // change until the level is written.
        std::vector<const SnapshotSummary*> entries;
        for (const auto& [uniqueId, summary] : config.snapshotSummaries[level]) {
            entries.push_back(&summary);
        }
        // The last TSC serves as the timestamp in setData, so sorting by it hands the data over in
        // time order. The stable sort keeps entries with equal timestamps in the order in which
        // they were collected above.
        std::stable_sort(
            entries.begin(), entries.end(),
            [](const SnapshotSummary* a, const SnapshotSummary* b) { return a->lastTSC < b->lastTSC; });
        pwr::Metric* metric = config.polledCStateMetrics[level];
        if (metric == nullptr) {
            continue;
        }
        // One element is reused for the level. It is created with the first entry that has an
        // entity, because the constructor wants one, and is then redirected for each later entry.
        std::unique_ptr<pwr::DataElement> element;
        for (const SnapshotSummary* entry : entries) {
            if (entry->entity == nullptr) {
                continue;
            }
            if (element == nullptr) {
                element = std::make_unique<pwr::DataElement>(entry->entity, nullptr);
            } else {
                element->setEntity(entry->entity);
            }
            // The values are unsigned, so an end at or before the start must give 0 instead of
            // wrapping round to a huge window. With a window of 0, all residency is capped to 0.
            const uint64_t delta = entry->lastTSC > entry->firstTSC ? entry->lastTSC - entry->firstTSC : 0;
            uint64_t total = 0;
            for (const auto& [state, stateResidency] : entry->residency) {
                uint64_t residency = stateResidency;
                const auto descriptor = descriptors.find(state);
                // A skipped state doesn't count towards the total, so it takes nothing from the
                // room left for the other states.
                if (descriptor == descriptors.end() || descriptor->second == nullptr) {
                    PW_LOG_TAG(
                        PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                        "WARNING: cpu c-state metric plugin couldn't find a valid descriptor for idle state "
                        "%d!\n",
                        state);
                    continue;
                }
                element->setDescriptor(descriptor->second);
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: %s has CC%d = %llu\n",
                           entry->entity->getName().c_str(), state,
                           static_cast<unsigned long long>(residency));
                // Keeps the residencies of an entity within its window. With a delta of 1000 and
                // states of 600, 300 and 200, the third would bring the sum to 1100 and is cut to
                // 100. Since the total never exceeds delta, the subtraction below can't wrap;
                // states that come after the cap get 0.
                if (total + residency > delta) {
                    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                               "WARNING: Total residency (%llu) for %s is GREATER than the TSC delta (%llu); "
                               "capping "
                               "residency for state %d!\n",
                               static_cast<unsigned long long>(total + residency),
                               entry->entity->getName().c_str(), static_cast<unsigned long long>(delta),
                               state);
                    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: Residency = %llu, state = %d\n",
                               static_cast<unsigned long long>(residency), state);
                    residency = delta - total;
                }
                total += residency;
                element->setValue(residency);
                // A failure is logged and the loop goes on, so one refused value doesn't cost the
                // entity its other states.
                if (metric->setData(entry->lastTSC, *element, delta) != 0) {
                    PW_LOG_TAG(
                        PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                        "WARNING: cpu-cstate metric plugin couldn't set data value for level %d, state %d\n",
                        level, state);
                }
            }
        }
        element.reset();
        // Finalizes even when no summary was written, unlike the traced and polled paths, which
        // leave empty containers alone.
        if (metric->finalize() != 0) {
            PW_LOG_TAG(
                PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                "WARNING: cpu c-state metric plugin couldn't finalize snapshot c-state table for level %d\n",
                level);
        } else {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag,
                       "INFO: cpu c-state metric plugin finalized snapshot c-state table for level %s\n",
                       pwr::topNodeTypeName(level));
        }
    }
}

// Either container may be null or empty without a warning, and a failure of the first doesn't keep
// the second from being finalized.
void CPUCPState::finalizeWakeupMetrics() {
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    if (finalizeFailed(config.wakeupMetric)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                   "WARNING: cpu c-state metric plugin couldn't finalize wakeups metric container!\n");
    }
    if (finalizeFailed(config.abortMetric)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                   "WARNING: cpu c-state metric plugin couldn't finalize aborts metric container!\n");
    }
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCpuCPStateLogTag, "DEBUG: wakeups and abort tables finalized\n");
}

// Adds one or two static tables to the P-state container and then finalizes it. Without a
// container, for instance after initPStateMetric failed on the first run, there is nothing to
// attach them to and no table is made.
void CPUCPState::finalizePStateReports() {
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    pwr::Metric* metric = config.pStateMetric;
    if (metric == nullptr) {
        return;
    }
    {
        // The enclosing block ends the life of this table before the one for the averages is
        // created.
        const char* title = "Supported CPU Frequencies (P/T-states)";
        pwr::TableMessage table(title, nullptr);
        table.addField("Frequency (MHz)", pwr::DataType::STRING, false);
        table.addField("Type", pwr::DataType::STRING, false);
        table.addField("Power (mW)", pwr::DataType::STRING, false);
        table.createTable();
        // This first push comes before any field has a value; the rows follow only if it succeeds.
        if (metric->addStaticTableRowInfo(&table) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: cpu p-state metric plugin couldn't push %s table to writer stream!\n",
                       title);
        } else {
            const int base = wholeMHz(config.baseFrequencyMHz);
            const int lfm = wholeMHz(config.lfmFrequencyMHz);
            // Walked backwards to list the highest frequency first, as the list itself is
            // ascending. The placeholder 0 comes last and is skipped.
            for (auto f = config.availableFrequencies.rbegin(); f != config.availableFrequencies.rend();
                 ++f) {
                if (*f == 0) {
                    continue;
                }
                table.setFieldValue(0, std::to_string(*f));
                // Uses the same limits as the names in initPStateMetric, so the two agree: with
                // base 1000 and LFM 800, 1100 is Turbo, while 1000 and 800 themselves are both
                // Normal.
                table.setFieldValue(1, std::string(*f > base ? "Turbo" : (*f < lfm ? "Throttle" : "Normal")));
                table.setFieldValue(2, std::string("N/A"));
                metric->addStaticTableRowInfo(&table);
            }
        }
    }
    if (config.averageFrequencyEnabled) {
        const char* title = "CPU P-State Average Frequency (excluding CPU idle time)";
        pwr::TableMessage table(title, nullptr);
        table.addField("CPU ID", pwr::DataType::STRING, false);
        table.addField("Average (MHz)", pwr::DataType::STRING, false);
        table.createTable();
        if (metric->addStaticTableRowInfo(&table) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: cpu p-state metric plugin couldn't push %s table to writer stream!\n",
                       title);
        } else {
            for (const auto& [uniqueId, node] : m_levelNodesByUniqueId[pwr::TOP_NODE_THREAD]) {
                table.setFieldValue(0, "CPU/" + node->getFullyQualifiedName());
                // Averages are looked up by the node's ID, although the walk goes by unique ID;
                // the two keys must not be swapped. A CPU without an average still gets its row,
                // with N/A.
                const auto average = config.averageFrequencies.find(node->getID());
                table.setFieldValue(1, average != config.averageFrequencies.end()
                                           ? std::to_string(average->second)
                                           : std::string("N/A"));
                metric->addStaticTableRowInfo(&table);
            }
        }
    }
    // Comes last, after both tables have been attached. A table that couldn't be pushed doesn't
    // prevent it, so the residency data is still finalized.
    if (finalizeFailed(metric)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                   "WARNING: cpu p-state metric plugin couldn't finalize p-state table!\n");
    }
}
