// The CPU C-state and P-state metric plug-in: hardware-measured idle-state residency per
// package, module, core and die, and hardware-measured frequency residency per logical
// processor. Collection set-up enables the fixed counters and records what
// post-processing needs as metadata; post-processing builds a node tree that mirrors the
// recorded CPU topology and routes every sample to the node chain of its processor.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"
#include "framework/plugin_requirement.h"
#include "framework/top_tree.h"
#include "framework/topology_change.h"
#include "plugins/core/cpu/cpu_cp_state_config.h"
#include "plugins/core/cpu/cpu_node.h"

namespace pwr {
class MsgMetadata;
class MetricMetadata;
}  // namespace pwr

// Holds when the recorded LFM, HFM and bus frequencies are all known (non-zero).
class FrequencyPluginRequirement : public pwr::PluginRequirement {
  public:
    FrequencyPluginRequirement() : pwr::PluginRequirement("Freq", false) {}

  protected:
    bool isPluginRequirementSatisfied_i(const pwr::SystemMetadata& system,
                                        const pwr::OptionPairs& options) const override;
};

// Fills the list with 0 and the frequencies from LFM to HFM in bus steps: 0, or -1 when a
// frequency is unknown or the steps do not advance (at most 1024 entries).
int buildAvailableFrequencies(std::vector<int>& frequencies, const pwr::SystemMetadata& system);

// One immediately written control register: its address, name and enable mask, and the
// value each processor held before the write.
struct CounterControlRegister {
    uint64_t address;
    std::string name;
    uint64_t mask;
    std::map<int, uint64_t> oldValues;
};

// Sets the mask bits of the two counter control registers on every logical processor and
// adds a FINI message per changed register and processor that writes its old value back.
// False when a read or write failed; the registers already written are then put back.
bool enableFixedCounters(std::vector<pwr::InputMsg*>& messages, uint64_t fixedMask, uint64_t globalMask,
                         int sid, const pwr::SystemMetadata& system);

class CPUCPState : public MetricPlugin {
  public:
    CPUCPState();
    ~CPUCPState() override;

    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;
    PVDynamicHelpType getDynamicHelpDisplayType(const std::string& featureName,
                                                const pwr::OptionPairs& options,
                                                const pwr::SystemMetadata& system) override;
    void getOrgMsgTag(const pv_driver_msg* message, std::string& tag) const override;

    // Collection set-up (cpu_cp_state_collection.cpp).
    int initCStateCollection(std::vector<pwr::InputMsg*>& messages, bool& fixedCountersFailed,
                             const pwr::OptionPairs& initValues, const pwr::SystemMetadata& system);
    int addInferredStatesMetadata(std::vector<pwr::Metadata*>& metadata, const pwr::OptionPairs& initValues,
                                  bool fixedCountersFailed);
    int addPStateMetadata(std::vector<pwr::Metadata*>& metadata, const pwr::OptionPairs& initValues);

    // Metadata (cpu_cp_state_metadata.cpp).
    int processCStateMsgMetadata(const pwr::MsgMetadata& message);
    int processWakeupMsgMetadata(const pwr::MsgMetadata& message);
    int processPStateMsgMetadata(const pwr::MsgMetadata& message);
    // The state number of the first occurrence of the specifier followed by digits and "_"
    // in the name; -1 when there is none.
    int parseCStateSpecifier(const std::string& name, const std::string& specifier);
    int processCStateMetricMetadata(const pwr::MetadataValues& pairs);
    void processPStateMetricMetadata(const pwr::MetadataValues& pairs);
    int buildCPUNodes(const pwr::SystemMetadata& system);

    // Containers and reports (cpu_cp_state_reports.cpp).
    void initCStateMetrics();
    void initWakeupMetrics();
    void initPStateMetric();
    void finalizeCStateMetrics();
    void finalizeWakeupMetrics();
    void finalizePStateReports();

    const std::vector<CStateEntry>& getLevelCStates(int level) const { return m_levelCStates[level]; }
    bool isCoreC0C1Combined() const { return m_coreC0C1Combined; }
    const std::map<const pwr::TNode*, CPUNode*>& getCPUNodes() const { return m_cpuNodes; }
    const std::vector<int>& getWakeupMsgIds() const { return m_wakeupMsgIds; }
    const std::vector<int>& getNameMsgIds() const { return m_nameMsgIds; }
    CPUNode* getThreadNode(int cpu) const;

  protected:
    // Forgets everything of an earlier run: nodes, lists, ids and the shared state.
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    friend int extractInferredStates(CPUCPState& plugin, const std::string& value);

    void buildNodeTopology(const pwr::SystemMetadata& system);
    void deleteNodes();
    // The node of a logical processor, warning once per processor that has none.
    CPUNode* nodeOfCpu(int cpu);
    // A logical processor's thread in the topology and its node (either may be null),
    // looked up once per processor of the usual numbers.
    struct CpuRoute {
        bool known = false;
        const pwr::TNode* thread = nullptr;
        CPUNode* node = nullptr;
        // The helper's chain of the thread, when there is a thread.
        const CPUCPHelper::Chain* chain = nullptr;
    };
    CpuRoute routeOf(int cpu) {
        if (cpu >= 0 && static_cast<std::size_t>(cpu) < m_routes.size() &&
            m_routes[static_cast<std::size_t>(cpu)].known) {
            return m_routes[static_cast<std::size_t>(cpu)];
        }
        return resolveRoute_i(cpu);
    }
    // routeOf for a processor whose route is not at hand: looks it up and keeps it.
    CpuRoute resolveRoute_i(int cpu);
    void showOlderResultNotice();

    std::vector<CStateEntry> m_levelCStates[pwr::kNumTopNodeTypes];
    bool m_coreC0C1Combined = true;
    // The fixed counters that tell core C0 from C1 could not be enabled for the collection (its
    // record says so): C0 and C1 are summed for that, not for the hardware limitation.
    bool m_fixedCountersNotEnabled = false;
    std::vector<int> m_levelNodeIds[pwr::kNumTopNodeTypes];
    std::map<const pwr::TNode*, CPUNode*> m_cpuNodes;
    std::map<int, const pwr::TNode*> m_levelNodesById[pwr::kNumTopNodeTypes];
    std::map<int, const pwr::TNode*> m_levelNodesByUniqueId[pwr::kNumTopNodeTypes];
    std::deque<pwr::TopologyChange> m_pendingTopologyChanges;
    std::vector<int> m_wakeupMsgIds;
    std::vector<int> m_nameMsgIds;
    uint64_t m_resetTsc = 0;
    uint8_t m_resetReason = 5;
    // In a run with resets, the first instant at which each message kind reached the nodes:
    // a sample taken within a sleep is dropped, except where its kind has none before it (a
    // sleep at the very start), which it then gives its baseline.
    bool m_resetsInRun = false;
    std::vector<std::pair<uint32_t, uint64_t>> m_firstApplied;
    bool kindAppliedBefore(const pv_driver_msg& message) const;
    void noteApplied(const pv_driver_msg& message);

    CPUCPHelper m_helper;
    // The older-result notices shown in this run.
    uint32_t m_noticesShown = 0;
    // Processors without a node, each warned about once.
    std::map<int, bool> m_missingCpusWarned;
    // The routes of processors 0 to kCachedRoutes - 1, filled on first use.
    static constexpr int kCachedRoutes = 4096;
    std::vector<CpuRoute> m_routes;
};

// Reads the inferred-state list ("CC1,PC0") into the level lists; 0, or -1 at the first
// token that cannot be used.
int extractInferredStates(CPUCPState& plugin, const std::string& value);
