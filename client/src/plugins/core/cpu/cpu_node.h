// The CPU node tree of the C-state and P-state plug-in: one object per package, module,
// core and hardware thread of the recorded topology. A node keeps what the plug-in needs
// per topology node: when it was online, its previous counter values, the timestamps of its
// last sample and last published point, and the one data element through which it feeds
// the metric containers.
//
// A recorded sample is applied by CPUCPHelper to the node of the CPU that produced it and
// then to each ancestor. At collection end CPUCPFinalizeHelper visits every node once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/reset_instants.h"
#include "framework/top_tree.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/cpu/cpu_cp_state_config.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
class Metric;
class NameValuePair;
}  // namespace pwr

// The previous fixed-counter values of one hardware thread of a core.
struct ThreadCounterState {
    uint16_t threadId = 0;  // the low 16 bits of the thread's topology id
    uint64_t values[3] = {0, 0, 0};
};

// The cause of a core's last wakeup: a type (index into the wakeup names) and two values.
struct WakeupInfo {
    int type = 7;
    int value = -1;
    int secondValue = 0;
};

// The payload of a driver message read as little-endian 64-bit values.
class PayloadValues {
  public:
    explicit PayloadValues(const pv_driver_msg* message)
        : m_bytes(message != nullptr ? message->payload : nullptr),
          m_count(message != nullptr && message->payload != nullptr ? message->payload_len / sizeof(uint64_t)
                                                                    : 0) {}
    // The number of whole 64-bit values.
    std::size_t count() const { return m_count; }
    // Value i; 0 for an index outside the payload.
    uint64_t operator[](std::size_t i) const {
        if (i >= m_count) {
            return 0;
        }
        uint64_t value = 0;
        std::memcpy(&value, m_bytes + i * sizeof(uint64_t), sizeof(value));
        return value;
    }
    // Whether index i names a whole value.
    bool has(long long i) const { return i >= 0 && static_cast<std::size_t>(i) < m_count; }

  private:
    const uint8_t* m_bytes;
    std::size_t m_count;
};

class CPUNode {
  public:
    using DescriptorMap = std::map<int, const pwr::DataDescriptor*>;

    CPUNode(const pwr::TNode* node, CPUNode* parent, const std::vector<CStateEntry>* cStates);
    virtual ~CPUNode();
    CPUNode(const CPUNode&) = delete;
    CPUNode& operator=(const CPUNode&) = delete;

    // Closes the node's C-state data at collection end.
    virtual void finalizeCStates(const uint64_t* firstTSC, const uint64_t* lastTSC);
    // Publishes the node's last frequency interval at collection end; nothing here.
    virtual void publishFrequency(const uint64_t* firstTSC, const uint64_t* lastTSC);
    // A sample of the C-state feature; 0 for other messages.
    virtual int processMessage(const pv_driver_msg* message, bool afterReset);
    // A sample of the P-state feature; nothing here.
    virtual int processPStateMessage(const pv_driver_msg* message, bool afterReset);
    // Splits the interval since the previous sample into residency shares: true for the
    // node's first sample (counters stored, nothing computed).
    virtual bool computeCStateResidency(const pv_driver_msg* message, bool& abort,
                                        std::vector<StateTicks>& samples, uint64_t& attributed);

    // Routes one message: P-state messages (metric id 3) to processPStateMessage, all others
    // to processMessage.
    int handleSample(const pv_driver_msg* message, uint64_t firstTSC, bool afterReset) {
        if (m_firstTSC == 0) {
            m_firstTSC = firstTSC;
        }
        if (m_entity == nullptr) {
            setEntity_i();
            fillDescriptors_i();
        }
        if (message->metric_id == 3) {
            return processPStateMessage(message, afterReset);
        }
        return processMessage(message, afterReset);
    }
    // The descriptor of a state of this node's level; null when the level has none.
    const pwr::DataDescriptor* getStateDescriptor(int state) {
        if (state >= 0 && static_cast<std::size_t>(state) < m_descriptorByState.size()) {
            return m_descriptorByState[static_cast<std::size_t>(state)];
        }
        return findStateDescriptor_i(state);
    }
    // Topology changes: update this node and its parent chain.
    void setOnlineTime(uint64_t tsc);
    void setOfflineTime(uint64_t tsc);
    // Sets the offline time from the children (or to tsc for a leaf) without walking up.
    void applyOfflineTime(uint64_t tsc);

    const pwr::TNode* getTNode() const { return m_node; }
    CPUNode* getParent() const { return m_parent; }
    const std::vector<CPUNode*>& getChildren() const { return m_children; }
    uint64_t getOnlineTSC() const { return m_onlineTSC; }
    uint64_t getOfflineTSC() const { return m_offlineTSC; }
    uint64_t getLastTracedTSC() const { return m_lastTracedTSC; }
    uint64_t getPrevSampleTSC() const { return m_prevSampleTSC; }
    const std::vector<uint64_t>& getPrevValues() const { return m_prevValues; }
    bool isOnline() const { return m_offlineTSC < m_onlineTSC; }

  protected:
    // The C-state sample: residency shares published in the mode of the run. 1 for the
    // first sample, 0 when done, 255 when a publication failed.
    int processCStateSample(const pv_driver_msg* message, bool afterReset);
    // Whether every counter index of the level's list (and the extra one, when not
    // negative) lies inside the payload; warns once per node when not.
    bool payloadHoldsCounters(const PayloadValues& values, int extraIndex) {
        if (m_countersNeeded >= 0 && (extraIndex < 0 || values.has(extraIndex)) &&
            static_cast<uint64_t>(values.count()) >= static_cast<uint64_t>(m_countersNeeded)) {
            return true;
        }
        return checkPayloadCounters_i(values, extraIndex);
    }
    // Whether one of the level's counters in the payload reads all ones (a counter that was
    // not read: no free-running residency counter reaches it); says so once per run and state.
    bool counterUnread_i(const PayloadValues& values);
    // The positions of the list whose counters read all ones in the payload, a bit each;
    // all bits when one beyond the 64th does.
    uint64_t unreadPositions_i(const PayloadValues& values) const;
    // Whether the node takes the samples that come between its first one and the level's
    // settle (reading all ones only where its first did) into its residency: a node fed by
    // several processors otherwise keeps its first sample's values until then.
    virtual bool takesSamplesBeforeSettle() const { return false; }
    // The list positions whose counters the residency leaves alone (they read all ones in
    // the node's first sample and the level has not settled them yet), a bit each.
    uint64_t m_skippedPositions = 0;
    // payloadHoldsCounters for the first payload and those that do not fit.
    bool checkPayloadCounters_i(const PayloadValues& values, int extraIndex);
    // The node's name for log lines.
    const char* name() const { return m_name.c_str(); }
    int level() const { return m_node != nullptr ? static_cast<int>(m_node->getType()) : 0; }
    void fillDescriptors_i();
    // getStateDescriptor for a state without an indexed entry.
    const pwr::DataDescriptor* findStateDescriptor_i(int state);
    // Looks the node's entity up while it has none.
    void setEntity_i() {
        if (m_entity == nullptr) {
            findEntity_i();
        }
    }
    void findEntity_i();
    // A traced point (timestamp, state) through the node's element: 0 when accepted. Inline:
    // a traced sample publishes two or three.
    int publishTraced_i(pwr::Metric* metric, uint64_t timestamp, const pwr::DataDescriptor* descriptor) {
        if (metric == nullptr || descriptor == nullptr || m_element->setValue(*descriptor) != 0) {
            return 1;
        }
        return metric->setData(timestamp, *m_element, 0);
    }
    // A polled value through the node's element: 0 when accepted.
    int publishPolled_i(pwr::Metric* metric, uint64_t timestamp, const pwr::DataDescriptor* descriptor,
                        uint64_t ticks, uint64_t duration);
    // A polled value of a state: through the state's own element where it has one, else
    // through the node's element. 0 when accepted, 1 when refused, -1 when the state has no
    // descriptor.
    int publishPolledState_i(pwr::Metric* metric, uint64_t timestamp, int state, uint64_t ticks,
                             uint64_t duration);
    // The warning of a polled value of the interval that was not accepted (result of
    // publishPolledState_i).
    void warnPolledState_i(int result, int state, uint64_t timestamp) const;
    // The states of the level's list other than 0, each once, in list order; worked out at
    // the first call.
    const std::vector<int>& listStates_i() {
        if (!m_listStatesKnown) {
            findListStates_i();
        }
        return m_listStates;
    }
    void findListStates_i();
    // Whether one of the first `count` shares is of the state.
    bool amongShares_i(int state, std::size_t count) const;
    // The element of a state of the indexed descriptors; null when it has none.
    pwr::DataElement* polledElementOf_i(int state) {
        if (state >= 0 && state < kPolledStates && m_polledSlots[state] != 0) {
            return &m_polledElements[m_polledSlots[state] - 1u];
        }
        return nullptr;
    }
    // Gives every state of the indexed descriptors an element with the node's entity and
    // the state's descriptor, after either changed.
    void preparePolledElements_i();
    // The "Unknown" note, added once when the container has none.
    static void addUnknownNote_i(pwr::Metric* metric);
    void publishInitialOffline_i(pwr::Metric* traced, pwr::Metric* polled);
    // The after-reset "Unknown" traced point at t.
    void publishTracedUnknown_i(pwr::Metric* traced, uint64_t t);
    // The polled publication of one interval.
    void publishPolledInterval_i(pwr::Metric* polled, uint64_t t, uint64_t delta, uint64_t attributed);
    int publishTracedInterval_i(pwr::Metric* traced, uint64_t t, uint64_t prev, uint64_t delta,
                                uint64_t attributed);
    void addSnapshot_i(uint64_t prev, uint64_t t, uint64_t delta, uint64_t attributed);
    // Leaves the time from prev to t, whose counters were not read, out of the node's
    // whole-run summary: its shares stay those of the time read.
    void skipSnapshotGap_i(uint64_t prev, uint64_t t);

    // What every message reads of a node comes first, to share few cache lines: the fields
    // of the chain's pass (handleSample, processMessage, the offline test), then those of a
    // C-state sample.
    const pwr::EntityHandle* m_entity = nullptr;
    const std::vector<CStateEntry>* m_cStates;
    uint64_t m_firstTSC = 0;
    uint64_t m_onlineTSC = 0;
    uint64_t m_offlineTSC = 0;
    int m_cStateMsgId;
    uint64_t m_lastTracedTSC = 0;
    uint64_t m_timeSinceLast = 0;
    uint64_t m_prevSampleTSC = 0;
    // The number of payload values the list's counters need; -1 until first asked.
    int64_t m_countersNeeded = -1;
    std::vector<uint64_t> m_prevValues;
    // The shares of the sample being processed, reused.
    std::vector<StateTicks> m_shares;
    // The descriptors of the small state numbers by index, filled with the map.
    std::vector<const pwr::DataDescriptor*> m_descriptorByState;
    pwr::DataElement* m_element;
    const pwr::TNode* m_node;
    CPUNode* m_parent;
    DescriptorMap m_descriptors;
    // The polled elements of the indexed descriptors' states, side by side: each holds the
    // node's entity and its state's descriptor. State s has element m_polledSlots[s] - 1;
    // 0 for a state without descriptor.
    static constexpr int kPolledStates = 64;
    std::vector<pwr::DataElement> m_polledElements;
    uint8_t m_polledSlots[kPolledStates] = {};
    std::vector<CPUNode*> m_children;
    // The states of the level's list other than 0, each once in list order, for the polled
    // publication; filled at the first polled interval.
    std::vector<int> m_listStates;
    bool m_listStatesKnown = false;
    std::string m_name;
    bool m_payloadWarned = false;
    // A sample of the node read a counter as all ones: its samples are left out until one
    // is read again, which is only a new baseline.
    bool m_counterUnread = false;
    // The node's C-state samples so far, counted up to 2: its first one tells which counters
    // the machine gives it, its second settles the level's (CPUCPStateConfig::settleMissingCounters).
    uint8_t m_cStateSamplesSeen = 0;
    uint16_t m_firstSampleCpu = 0;
    // The version of the level lists the node's descriptors and states were taken from.
    uint32_t m_cStateVersion = 0;
    // Notes which counters of the list read all ones in the node's first sample.
    void noteFirstCStateSample_i(const PayloadValues& values);
    // After the level's list changed: takes the entries the settle removed out of the
    // previous values, or drops them all where they do not match the list they came from.
    void dropRemovedPrevValues_i(int level);
    // Whether the sample is one the node takes before the level's settle or one that settles
    // what its first sample read all ones; false when the sample is left to the usual paths.
    // Sets `skip` when the sample is to be left out, and takes a new baseline when a counter
    // that read all ones in the first sample was not one the machine lacks.
    bool pendingFirstSample_i(const PayloadValues& values, bool first, bool& skip);
    // The node's baseline after a first interval that could not be measured: its polled
    // container is told that the time up to t was not measured ("Unknown").
    void leaveOutFirstInterval_i(pwr::Metric* polled, uint64_t t);
    // The timestamp of the node's first C-state sample.
    uint64_t m_firstSampleTSC = 0;
    // The interval since the node's first sample could not be measured: the next baseline
    // tells the container so.
    bool m_firstIntervalLeftOut = false;
    // The node handed a polled interval to its container.
    bool m_polledPublished = false;
};

class CPUModuleNode : public CPUNode {
  public:
    using CPUNode::CPUNode;
};

class CPUCoreNode : public CPUNode {
  public:
    CPUCoreNode(const pwr::TNode* node, CPUNode* parent, const std::vector<CStateEntry>* cStates);
    ~CPUCoreNode() override;

    void finalizeCStates(const uint64_t* firstTSC, const uint64_t* lastTSC) override;
    // Polled, snapshot and (until cores get their own traced path) traced samples.
    int processMessage(const pv_driver_msg* message, bool afterReset) override;
    // Fixed-counter deltas of the sample's thread for the counter indices (one or two): the
    // number of deltas produced, or -1.
    virtual int updateFixedCounters(uint64_t deltas[3], uint16_t cpu, const PayloadValues& values,
                                    const std::vector<int>& indices,
                                    std::vector<ThreadCounterState>& threads);

    const std::vector<ThreadCounterState>& getThreadCounters() const { return m_threadCounters; }
    const WakeupInfo& getLastWakeup() const { return m_lastWakeup; }

  protected:
    // A C-state sample read at a trace point: lays out the interval's idle shares as traced
    // points and attributes the end of idle. 1 for the first sample, 255 when a publication
    // failed, else 0.
    int processTracedCStateSample(const pv_driver_msg* message, bool afterReset);
    // Keeps the first wakeup event after an idle period; 0.
    int recordWakeupEvent(const pv_driver_msg* message, bool afterReset);
    // The process fork event: registers the process and its thread; 0 or -1.
    int processForkEvent(const pv_driver_msg* message);
    // The process exit event: ends the thread; 0 or -1.
    int processExitEvent(const pv_driver_msg* message);
    // Publishes the held wakeup at e, or an abort at t.
    void attributeWakeup(const pv_driver_msg* message, bool abort, uint64_t t, uint64_t idle, uint64_t e);
    // The process and thread names payload; 0 or -1.
    int processProcessNames(const pv_driver_msg* message);
    // The interrupt listing payload; 0 or -1.
    int processIrqNames(const pv_driver_msg* message);

    std::vector<int> m_wakeupMsgIds;
    std::vector<int> m_nameMsgIds;
    WakeupInfo m_lastWakeup;
    uint64_t m_collectionStartTSC = 0;
    std::map<int, const pwr::NameValuePair*> m_irqPairs;
    // The published descriptor of each wakeup cause (type, value, second value), with the
    // name it was built with: a renamed process or interrupt gets a new one.
    using WakeupKey = std::tuple<int, int, int>;
    struct CachedWakeup {
        const pwr::DataDescriptor* descriptor = nullptr;
        std::string name;
    };
    std::map<WakeupKey, CachedWakeup> m_wakeupDescriptors;
    const pwr::DataDescriptor* m_abortDescriptor = nullptr;
    std::vector<ThreadCounterState> m_threadCounters;
};

// A core of a topology with more hardware threads than cores: its active time comes from a
// fixed counter kept per hardware thread.
class HTCPUCoreNode : public CPUCoreNode {
  public:
    HTCPUCoreNode(const pwr::TNode* node, CPUNode* parent, const std::vector<CStateEntry>* cStates);

    bool computeCStateResidency(const pv_driver_msg* message, bool& abort, std::vector<StateTicks>& samples,
                                uint64_t& attributed) override;
    int updateFixedCounters(uint64_t deltas[3], uint16_t cpu, const PayloadValues& values,
                            const std::vector<int>& indices,
                            std::vector<ThreadCounterState>& threads) override;
    // Each thread's first sample gives its fixed counter a baseline.
    bool takesSamplesBeforeSettle() const override { return true; }

    bool hasActiveCounter() const { return m_hasActiveCounter; }

  private:
    std::vector<std::pair<uint16_t, bool>> m_reportedThreads;
    bool m_hasActiveCounter = true;
};

class CPUThreadNode : public CPUNode {
  public:
    CPUThreadNode(const pwr::TNode* node, CPUNode* parent, const std::vector<CStateEntry>* cStates);

    void publishFrequency(const uint64_t* firstTSC, const uint64_t* lastTSC) override;
    int processPStateMessage(const pv_driver_msg* message, bool afterReset) override;
    // Publishes one interval: the active ticks under the stored bin's frequency, the inactive
    // ticks under "CPU Idle"; false when nothing could be published.
    bool publishPState(uint64_t timestamp, int bin, uint64_t active, uint64_t inactive);

    int getPStateIndex() const { return m_pStateIndex; }

  private:
    // A reading of APERF (aperfBack) or MPERF below its last one: said once, the interval up
    // to `timestamp` not measured, the readings the counters' new baseline.
    void resetPerfCounters_i(uint64_t timestamp, bool aperfBack, uint64_t aperf, uint64_t mperf);

    uint64_t m_lastPerfValues[3] = {0, 0, 0};
    // What APERF (0) and MPERF (1) counted in the run's time, for its average: each interval
    // between two readings by its share inside the run's window.
    uint64_t m_perfCountedInRun[2] = {0, 0};
    int m_aperfIndex;
    int m_mperfIndex;
    float m_baseFrequencyMHz;
    int m_pStateIndex = 0;
    uint32_t m_aperfScale;
    uint32_t m_mperfScale;
    // The last interval had no MPERF delta: its tail is idle time and the average is unknown.
    bool m_lastIntervalIdle = false;
    bool m_indexWarned = false;
    // A sample read APERF or MPERF as all ones: samples are left out until both are read
    // again, which is only a new baseline.
    bool m_perfUnread = false;
};

// Whether entries 1 to n - 2 of the available frequencies never descend.
bool frequencyBinsAscend(const std::vector<int>& frequencies);
// The bin k of a frequency f among the n available frequencies: from n - 1 down, the first k
// whose entry k - 1 lies below f, and at least 1; -1 for fewer than two frequencies. With
// `ascending` (frequencyBinsAscend) found by bisection.
int frequencyBin(const std::vector<int>& frequencies, int f, bool ascending);

// Registers a process and its thread under one name; 0, or -1 when either is refused.
int createProcessAndThread(uint64_t timestamp, int pid, int tid, const std::string& name);
// Reads an interrupt listing into the IRQ name table; 0, or -1 for a bad header.
int parseInterruptsFile(const std::string& text);

// Builds the node of one topology node (parents first) into the node map.
class CPUNodeTreeBuilder {
  public:
    using NodeMap = std::map<const pwr::TNode*, CPUNode*>;

    CPUNodeTreeBuilder(NodeMap& nodes, const std::vector<CStateEntry>* levelCStates, bool hyperThreaded)
        : m_nodes(nodes), m_levelCStates(levelCStates), m_hyperThreaded(hyperThreaded) {}
    void operator()(const pwr::TNode* node);

  private:
    NodeMap& m_nodes;
    const std::vector<CStateEntry>* m_levelCStates;  // 8 lists, by level
    bool m_hyperThreaded;
};

// Applies the current message to a node; remembers per node and message key whether the
// next sample follows a system reset, and the first and last message timestamps.
class CPUCPHelper {
  public:
    // Takes the node map and gives every node an empty flag map; the timestamps restart.
    void setNodes(const std::map<const pwr::TNode*, CPUNode*>& nodes);
    // The next sample of the message's key on every node follows a reset; once per reset:
    // a repeat for the key and timestamp marks nothing.
    void markAfterReset(const pv_driver_msg* message);
    void operator()(const pwr::TNode* node);
    struct NodeEntry {
        CPUNode* node = nullptr;
        std::map<uint32_t, bool> sampleFlags;
    };
    // One link of a chain: a topology node, its entry and the entry's CPU node.
    struct Link {
        const pwr::TNode* tnode;
        NodeEntry* entry;
        CPUNode* node;
    };
    // The entries of a thread node and of its ancestors that have one, in that order.
    using Chain = std::vector<Link>;

    // The chain of a thread node, built on first use; it stays valid until setNodes.
    const Chain* chainOf(const pwr::TNode* thread);
    // Applies the current message along a chain of chainOf, as apply_i would node by node.
    // The entries' flags are only looked at once a reset has marked some.
    void applyChain(const Chain& chain) {
        if (chain.empty()) {
            return;
        }
        if (firstTSC == 0) {
            firstTSC = message->tsc;
        }
        for (const Link& link : chain) {
            if (logDebug) {
                logApply_i(link.tnode);
            }
            const bool afterReset = m_resetMarked && takeAfterReset_i(*link.entry);
            link.node->handleSample(message, firstTSC, afterReset);
        }
        lastTSC = message->tsc;
    }
    CPUNode* findNode(const pwr::TNode* node) const;

    const pv_driver_msg* message = nullptr;
    // Whether the per-node debug line is wanted, tested once per message.
    bool logDebug = false;
    uint64_t firstTSC = 0;
    uint64_t lastTSC = 0;

  private:
    void apply_i(const pwr::TNode* node, NodeEntry& entry);
    // Whether the current message's sample on the entry's node follows a reset; clears the
    // flag.
    bool takeAfterReset_i(NodeEntry& entry);
    void logApply_i(const pwr::TNode* node) const;

    std::unordered_map<const pwr::TNode*, NodeEntry> m_nodes;
    // Whether markAfterReset has given any entry a flag since setNodes.
    bool m_resetMarked = false;
    pwr::ResetInstants m_resetInstants;
    std::unordered_map<const pwr::TNode*, Chain> m_chains;
};

// Closes every node at collection end.
class CPUCPFinalizeHelper {
  public:
    explicit CPUCPFinalizeHelper(CPUCPHelper& helper) : m_helper(helper) {}
    void operator()(const pwr::TNode* node, bool skip);

  private:
    CPUCPHelper& m_helper;
};
