// The shared state of the CPU C-state and P-state plug-in and of its node tree: the
// settings read from the recorded metadata, the metric containers with their descriptors,
// and the per-run results that the reports read. One object per process; the plug-in
// resets it when a new post-processing begins.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/plugin_environment.h"
#include "framework/top_tree.h"
#include "runtime/counter_outrun.h"
#include "runtime/unread_words.h"

namespace pwr {
class Accumulator;
class Attribute;
class DataDescriptor;
class EntityHandle;
class Metric;
struct SystemMetadata;
}  // namespace pwr

// The component log tag of the plug-in and its node tree.
inline constexpr const char* kCpuCPStateLogTag = "cpu-c-p";
// The C-state metric record's key, after "INFERRED-STATES", that says the fixed counters
// could not be enabled for the collection (value "1").
inline constexpr const char* kFixedCountersNotEnabledKey = "FIXED-COUNTERS-NOT-ENABLED";

// One entry of a level's C-state list: the state number (0 is the active state) and the
// position of its residency counter among the values of the C-state payload; a negative
// position marks an inferred state, which has no counter of its own.
struct CStateEntry {
    uint32_t state;
    int32_t valueIndex;
};

// One residency share of one sampling interval.
struct StateTicks {
    int state;
    uint64_t ticks;
};

// The whole-run residency of one node in snapshot mode.
struct SnapshotSummary {
    const pwr::EntityHandle* entity = nullptr;
    uint64_t firstTSC = 0;
    uint64_t lastTSC = 0;
    std::map<int, uint64_t> residency;
};

class CPUCPStateConfig {
  public:
    // Inline: the nodes reach it several times per sample.
    static CPUCPStateConfig& instance() {
        static CPUCPStateConfig config;
        return config;
    }

    // Deletes the containers and restores every field to its initial value.
    void reset();

    std::vector<int> wakeupMsgIds;
    std::vector<int> nameMsgIds;
    std::vector<int> availableFrequencies;  // MHz: 0, then ascending
    // frequencyBinsAscend of availableFrequencies, set where the list is built; while false
    // the bins are found by the walk, which holds for any list.
    bool frequenciesAscend = false;
    float baseFrequencyMHz = 0.0f;
    float busFrequencyMHz = 0.0f;
    float lfmFrequencyMHz = 0.0f;
    float frequencyStepMHz = 0.0f;
    uint64_t collectionStartTSC = 0;
    int aperfValueIndex = 0;
    int mperfValueIndex = 0;
    bool cStatesEnabled = false;
    bool pStatesEnabled = false;
    bool traced = false;
    bool polled = false;
    uint64_t coreActiveTime = 0;
    // Whether an INFO or DEBUG line of the plug-in's tag may be written: set by the plug-in
    // for each message, so that the nodes' per-sample lines cost one test when neither can.
    bool traceLogging = true;
    pwr::Metric* pStateMetric = nullptr;
    std::vector<pwr::Metric*> tracedCStateMetrics;  // per level
    std::vector<pwr::Metric*> polledCStateMetrics;  // per level; polled and snapshot modes
    std::map<int, SnapshotSummary> snapshotSummaries[pwr::kNumTopNodeTypes];
    pwr::Metric* wakeupMetric = nullptr;
    pwr::Metric* abortMetric = nullptr;
    // The core concurrency accumulator of the traced Core container.
    pwr::Accumulator* coreConcurrency = nullptr;
    const pwr::SystemMetadata* systemMetadata = nullptr;
    uint64_t perfStatusMask = 0;
    uint64_t perfStatusShift = 0;
    int aperfScalingFactor = 1;
    int mperfScalingFactor = 1;
    int cStateMsgId = -1;
    bool maxDetail = false;
    uint32_t appVersion = 0;
    std::unordered_map<int, uint32_t> averageFrequencies;
    std::map<int, std::map<int, const pwr::DataDescriptor*>> cStateDescriptors;
    const pwr::DataDescriptor* unknownStateDescriptor = nullptr;
    bool averageFrequencyEnabled = false;
    std::map<int, const pwr::DataDescriptor*> pStateDescriptors;
    // The same descriptors indexed by key (null where the map has none), set with the map.
    std::vector<const pwr::DataDescriptor*> pStateDescriptorByKey;
    // Interrupt names by IRQ number, read from the recorded interrupt listing.
    std::map<int, std::string> irqNames;
    // The wakeup container's custom attributes "IRQ" and "Name".
    const pwr::Attribute* irqAttribute = nullptr;
    const pwr::Attribute* nameAttribute = nullptr;
    // The one-time notices of the node tree already shown in this run (bits by notice).
    uint32_t noticesShown = 0;
    // The residency counters said to read all ones in this run, by level and state.
    pwr::UnreadWords unreadCStateCounters{"hw-cpu-cstate"};
    // APERF (0) and MPERF (1) said to read all ones in this run.
    pwr::UnreadWords unreadPerfCounters{"hw-cpu-pstate"};
    // APERF (0) and MPERF (1) said to have been reset in this run.
    pwr::CounterOutrun perfResets{"hw-cpu-pstate"};

    // The descriptor "Unknown", created on first use.
    const pwr::DataDescriptor* getUnknownStateDescriptor();

    // Counters a machine lacks. The plug-in's state lists, by level (set with the nodes).
    std::vector<CStateEntry>* levelCStateLists = nullptr;
    // Notes the first C-state sample of a node of the level: which of the list's counters read
    // all ones in it.
    void noteFirstCStateSample(int level, const std::vector<uint64_t>& unreadEntries);
    // Once per level, when a node of the level takes its second sample (every node's first
    // sample came before it): a residency counter that read all ones in the first sample of
    // every node of the level is one the machine does not have. Its state is taken out of the
    // level's list and table, and its time, which the level's inferred state would otherwise
    // take in silence, is counted with that state under both names ("CC1+CC7"); said once.
    // A counter that read in some node's first sample stays: where it reads all ones, those
    // samples are left out as ever.
    void settleMissingCounters(int level);
    struct FirstSamples {
        uint64_t nodes = 0;
        std::vector<uint64_t> unread;  // per list entry: the nodes whose first sample read it all ones
        bool settled = false;
        // The positions (below 64) of the list before the settle whose entries it took out.
        uint64_t removed = 0;
    };
    FirstSamples firstSamples[pwr::kNumTopNodeTypes];
    // Counts the changes of the level lists and descriptors after the nodes were made.
    uint32_t cStateListVersion = 0;

    CPUCPStateConfig(const CPUCPStateConfig&) = delete;
    CPUCPStateConfig& operator=(const CPUCPStateConfig&) = delete;

  private:
    CPUCPStateConfig();
    ~CPUCPStateConfig();
    void deleteMetrics_i();
};

// An INFO or DEBUG line of the plug-in's per-sample paths: skipped at once when the plug-in
// found for this message that neither level can be written.
#define CPUCP_SAMPLE_LOG(level, ...)                           \
    do {                                                       \
        if (CPUCPStateConfig::instance().traceLogging) {       \
            PW_LOG_TAG(level, kCpuCPStateLogTag, __VA_ARGS__); \
        }                                                      \
    } while (0)

// Per level, the number of the level's inferred C-state, -1 for none. Reset with the
// configuration at the start of every post-processing.
std::vector<int>& cStateIndexTable();

// The C-state name prefix of each level: "PC", "MC", "CC", "DC", else empty.
extern const char* const cStatePrefixes[pwr::kNumTopNodeTypes];

// Whether the text is a list of frequencies in kHz, as scaling_available_frequencies gives
// them: numbers from 1 to 2^31 - 1 apart by blanks, at least one. False for a text of blanks,
// and, after an ERROR line that quotes the list and says the P-state tables go on without
// it, for any other text.
bool checkAvailableFrequencyList(const std::string& list);

// Default-clock ticks of a TSC tick delta: the delta times the environment's
// default-clock-to-TSC ratio, rounded in a double.
uint64_t tscDeltaToTicksRounded(uint64_t delta);

// Whether the environment's default-clock-to-TSC ratio is 1:1 (or there is no environment).
inline bool tscTicksAreUnit() {
    return g_pluginEnvironment == nullptr || g_pluginEnvironment->getDefaultClockToTSCRatio() == 1.0f;
}

// tscDeltaToTicks with the ratio test made once by the caller (tscTicksAreUnit), for loops.
inline uint64_t tscDeltaToTicks(uint64_t delta, bool unitRatio) {
    constexpr uint64_t kExact = uint64_t{1} << 52;
    if (unitRatio && delta < kExact) {
        return delta;
    }
    return tscDeltaToTicksRounded(delta);
}

// tscDeltaToTicks, inline for the usual 1:1 ratio: there a delta below 2^52 is its own tick
// count, because it and delta + 0.5 are exact doubles. Larger deltas round in the double.
inline uint64_t tscDeltaToTicks(uint64_t delta) {
    return tscDeltaToTicks(delta, tscTicksAreUnit());
}

// The wakeup category names by wakeup type: "IRQ", "TIMER", "TIMER", "SCHEDULER", "IPI",
// "WORKQUEUE", "ABORT", "UNKNOWN" and an empty name.
extern const char* const wakeupCategoryNames[9];

// The note text "N.B: "Unknown" state occurs ..." that containers get when they first
// publish the "Unknown" state.
extern const char* const kUnknownStateNote;
