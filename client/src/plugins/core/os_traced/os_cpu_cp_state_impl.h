// The implementation object of the OS CPU C-state and P-state plug-in: the ACPI C-state
// mapping learnt from the metadata, the CPU node tree with each node's requested state and
// frequency, the node writer that turns transitions into samples, and the report containers.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/top_tree.h"
#include "plugins/core/os_traced/os_cpu_cp_state.h"
#include "plugins/core/os_traced/skipped_records.h"

namespace pwr {
class Accumulator;
class Attribute;
class DataDescriptor;
class DataElement;
class Metric;
}  // namespace pwr

namespace os_traced {
class KernelEvent;
}  // namespace os_traced

struct WakeupCause;
class CPUOsCPStateHelper;

inline constexpr int kLevelCount = pwr::kNumTopNodeTypes;  // slots indexed by node type
inline constexpr int kMaxAcpiIndex = 3;
// The metadata key that names a feature of the plug-in as collected.
inline constexpr const char* kCollectedFeatureKey = "COLLECTED-FEATURE";
// The state of an idle time no ACPI C-state stands for (an idle state deeper than those the
// ACPI table maps); reported as "Unknown". Deeper than every ACPI index, so that a parent is
// in it only when all its children are.
inline constexpr int kUnknownIdleIndex = kMaxAcpiIndex + 1;

class OsCpuCPState::Impl {
  public:
    struct HintEntry {
        int cstate = 0;
        std::string name;
    };
    struct CStateInfo {
        std::string name;
        int latencyUs = 0;
        int powerMw = 0;
        int mwaitHint = 0;
    };

    // One node of the CPU topology with the state the OS requested for it.
    struct CPUNode {
        const pwr::TNode* node = nullptr;
        int level = 0;
        std::string name;
        CPUNode* parent = nullptr;
        std::vector<CPUNode*> children;
        // The requested ACPI index (-1 unknown) and frequency (-1 unknown; 0 for a parent
        // none of whose children is known), rolled up from the children for parents.
        int requestedCState = -1;
        int requestedMHz = -1;
        // The writer's state: the interval not yet written.
        uint64_t stateSinceTsc = 0;
        uint64_t wakeupTsc = 0;
        int state = -1;
        // In time order; reused, so that keeping them allocates nothing once grown.
        std::vector<std::pair<uint64_t, int>> frequencyChanges;
        std::unique_ptr<pwr::DataElement> element;

        CPUNode();
        ~CPUNode();
        int handleIdleEvent(CPUOsCPStateHelper& writer, uint64_t t, int d, int f, bool flush);
        int writeWakeup(CPUOsCPStateHelper& writer, const WakeupCause* cause, uint64_t t, bool flush);
        void writeFinal(CPUOsCPStateHelper& writer, uint64_t t);

      private:
        int writeFrequencyChanges(CPUOsCPStateHelper& writer, uint64_t t, int previous);
        // The frequency from time t on (a later time than every entry, or the last one's).
        void setFrequencyAt(uint64_t t, int mhz);
    };

    explicit Impl(int sid);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Collection time.
    void copyMwaitHintOptions(const pwr::OptionPairs& options, std::vector<pwr::Metadata*>& metadata) const;
    bool addAcpiCStateInfo(const pwr::OptionPairs& options, std::vector<pwr::Metadata*>& metadata) const;
    // One record saying that the feature was collected.
    void addCollectedMark(const std::string& featureName, uint8_t metricId,
                          std::vector<pwr::Metadata*>& metadata) const;

    // Post-processing.
    int processMetadata(const pwr::Metadata* metadata);
    bool mapAcpiCState(int acpiIndex, int cstate);
    void setCStateInfo(int cstate, const std::string& name, int latencyUs, int powerMw, int mwaitHint);
    int initReports(const pwr::SystemMetadata& system);
    int finalizeReports();
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message);

    void buildNodeMap(const pwr::SystemMetadata& system);
    void updateCState(int cpu, int index);
    void updatePState(int cpu, int mhz);
    void applyToAncestors(CPUNode& node);
    void applyToSubtree(CPUNode& node);

    // Read by tests.
    bool cstateActive() const { return m_cstateActive; }
    bool pstateActive() const { return m_pstateActive; }
    const std::map<std::pair<int, int>, HintEntry>& mwaitHintTable() const { return m_mwaitHintTable; }
    const std::array<int, 4>& acpiToCState() const { return m_acpiToCState; }
    const std::map<int, CStateInfo>& cstateInfo() const { return m_cstateInfo; }
    const std::map<int, int>& threadInitCState() const { return m_threadInitCState; }
    const std::map<int, int>& threadInitPState() const { return m_threadInitPState; }
    CPUNode* threadNode(int cpu) const;
    CPUOsCPStateHelper& writer() { return *m_writer; }

  private:
    void deleteNodes();
    void addNode(const pwr::TNode* node, CPUNode* parent);
    void initCStateReports();
    void initWakeupReports();
    void initPStateReports();
    void applyInitialStates();
    void writeWakeupAnalysisHeader(const pwr::SystemMetadata& system) const;
    // A log that ended before the run did: the states up to its last record read, and the time
    // from there to the stop unknown.
    void endAtLastRecord(uint64_t last, uint64_t stop);
    void finalizeCStateReports();
    void finalizeWakeupReports();
    void finalizePStateReports();
    // The thread node of an event's processor, or null (warned once per processor).
    CPUNode* eventNode(int cpu);
    // The state an idle entry into the 0-based idle state stands for: its ACPI index, or for a
    // state deeper than ACPI C3 the deepest index the ACPI table maps (kUnknownIdleIndex when
    // it maps none), said once per run.
    int idleIndexOf(uint32_t idleState, int cpu);
    // An event met while the machine sleeps: no sample, but what it states still holds.
    void keepStateWhileSuspended(const pwr::SystemMetadata& system, const os_traced::KernelEvent& event, int cpu);
    // Says once, at the end, which threads entered an idle state deeper than ACPI C3.
    void noteDeepIdle() const;
    // Says once, at the end, which logical processors had no idle state at all.
    void noteProcessorsWithoutEvents() const;
    // The event records left out because they were cut short, said once at the run's end.
    void noteSkippedRecords();

    int m_sid;
    bool m_cstateActive = false;
    bool m_pstateActive = false;
    std::map<std::pair<int, int>, HintEntry> m_mwaitHintTable;  // by (mask, hint)
    std::array<int, 4> m_acpiToCState = {-1, -1, -1, -1};
    std::map<int, CStateInfo> m_cstateInfo;
    std::map<int, int> m_threadInitCState;
    std::map<int, int> m_threadInitPState;
    const pwr::SystemMetadata* m_system = nullptr;

    std::vector<std::unique_ptr<CPUNode>> m_nodes;  // every node, parents before children
    std::vector<CPUNode*> m_levelNodes[kLevelCount];
    std::vector<CPUNode*> m_threadNodes;  // by processor number
    std::unique_ptr<CPUOsCPStateHelper> m_writer;
    std::vector<std::unique_ptr<pwr::Accumulator>> m_accumulators;
    // Each capability's route delivers the sleep and resume events: a copy of the one last
    // handled (same event, same time) is not handled again.
    bool m_sleepHandled = false;
    uint64_t m_lastSleepTsc = 0;
    bool m_resumeHandled = false;
    uint64_t m_lastResumeTsc = 0;
    bool m_suspended = false;
    std::set<int> m_deepIdleThreads;
    std::set<uint32_t> m_deepIdleStates;
    std::string m_deepIdleReportedAs;
    SkippedRecords m_skipped;
    std::set<int> m_warnedProcessors;
};

// Writes the samples of the nodes: what a transition means for one node, at the time of
// the transition being written; holds the run's report containers and state descriptors.
class CPUOsCPStateHelper {
  public:
    using CPUNode = OsCpuCPState::Impl::CPUNode;

    CPUOsCPStateHelper();
    ~CPUOsCPStateHelper();

    void operator()(CPUNode& node);
    void flushNode(CPUNode& node);
    const pwr::DataDescriptor* getPStateDescriptor(int level, int mhz);
    // The level's descriptor of an ACPI index, "Unknown" for kUnknownIdleIndex; null otherwise.
    const pwr::DataDescriptor* cstateDescriptor(int level, int index) const;
    const pwr::DataDescriptor* wakeupDescriptor(const WakeupCause* cause);

    uint64_t currentTsc = 0;
    uint64_t lastTsc = 0;
    const WakeupCause* pendingWakeup = nullptr;
    float clockMHz = 0.0f;
    bool flushing = false;
    bool pstatesOn = false;  // the P-state capability is active
    bool noteGiven = false;

    std::array<pwr::Metric*, kLevelCount> cstateContainers{};
    std::array<pwr::Metric*, kLevelCount> wakeupContainers{};
    std::array<pwr::Metric*, kLevelCount> pstateContainers{};
    std::array<std::array<const pwr::DataDescriptor*, 4>, kLevelCount> cstateDescriptors{};
    std::map<int, const pwr::DataDescriptor*> pstateDescriptors[kLevelCount];
    const pwr::DataDescriptor* hibernationStateDesc = nullptr;
    const pwr::Attribute* wakeupAttributes[4] = {};

  private:
    // The descriptor of each wakeup met, by (type, vector or thread) and detail.
    std::map<std::pair<uint8_t, uint32_t>, std::map<std::string, const pwr::DataDescriptor*>> m_wakeupDescriptors;
};
