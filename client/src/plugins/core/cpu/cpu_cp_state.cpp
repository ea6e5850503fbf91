/*
 * Routes recorded C-state, P-state and wakeup messages to the chain of nodes of the CPU they
 * concern, after building those nodes and their metrics. A run goes through beginRun_i, which
 * drops the previous nodes, initReports, which fills the shared CPUCPStateConfig and builds the
 * topology, process once per message, and finalizeReports. A reset only leaves a time and a
 * reason, which process applies to a message bearing that time. Topology changes wait in a queue,
 * and process applies those that are due before it passes the message on. m_routes and m_helper
 * depend on m_cpuNodes and must be renewed when the nodes change.
 */
#include "plugins/core/cpu/cpu_cp_state.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "runtime/logging.h"
#include "runtime/run_losses.h"

namespace {

constexpr const char* kCpuCpStateUUID = "3b925830-5316-11e4-916c-0800200c9a66";
constexpr int kThread = pwr::TOP_NODE_THREAD;

}  // namespace

// All three frequencies are needed: a single zero refuses the P-state capability, the only one to
// which the constructor attaches this requirement.
bool FrequencyPluginRequirement::isPluginRequirementSatisfied_i(const pwr::SystemMetadata& system,
                                                                const pwr::OptionPairs&) const {
    // A NaN counts as known: only an exact zero is missing.
    if (system.lfmFreqMHz != 0.0f && system.hfmFreqMHz != 0.0f && system.busFreqMHz != 0.0f) {
        return true;
    }
    PW_LOG(PW_LOG_LEVEL_ERROR,
           "ERROR: CANNOT collect %s metric because invalid low, high and bus frequency values (%.2f, %.2f, "
           "%.2f) "
           "were read from system.\nIf one or more frequency value is 0 then the platform configuration has "
           "not set "
           "these values as required.\n",
           "hw-cpu-pstate", static_cast<double>(system.lfmFreqMHz), static_cast<double>(system.hfmFreqMHz),
           static_cast<double>(system.busFreqMHz));
    return false;
}

// The core nodes index the wakeup ids up to 9 and the name ids up to 1, hence ten and two slots;
// beginRun_i assigns the same sizes.
CPUCPState::CPUCPState() : MetricPlugin(kCpuCpStateUUID), m_wakeupMsgIds(10, -1), m_nameMsgIds(2, -1) {
    setTakesUnreadWords();
    auto* cstate = new pwr::MetricPluginCapability(
        "hw-cpu-cstate", "CPU C-state (Package, Core, etc.) Cx residency (hardware measured)",
        "HW-CPU-CSTATE", 0, "cpu-cstate");
    cstate->setOrResetContinuousCollectionSupport(false);
    cstate->addGroupName("cpu-hw");
    cstate->addGroupName("cpu");
    cstate->addGroupName("sys");
    addCapability(cstate);

    auto* pstate = new pwr::MetricPluginCapability(
        "hw-cpu-pstate", "CPU Per-logical-processor P-state residency (hardware measured)",
        "HW-CPU-PSTATE-PER-THREAD", 3, "cpu-pstate");
    pstate->addGroupName("cpu-hw");
    pstate->addGroupName("cpu");
    pstate->addGroupName("sys");
    pstate->addPluginRequirement(new FrequencyPluginRequirement());
    addCapability(pstate);
}

CPUCPState::~CPUCPState() {
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCpuCPStateLogTag, "DEBUG: Deleting CPUCPState! top size = %u\n",
               static_cast<unsigned>(m_cpuNodes.size()));
    deleteNodes();
}

// The nodes are raw pointers owned by this plugin. m_routes keeps copies of those pointers, so it
// is emptied together with the map.
void CPUCPState::deleteNodes() {
    for (auto& [tnode, node] : m_cpuNodes) {
        delete node;
    }
    m_cpuNodes.clear();
    m_routes.clear();
}

void CPUCPState::beginRun_i(pwr::RunPhase) {
    deleteNodes();
    for (int level = 0; level < pwr::kNumTopNodeTypes; ++level) {
        m_levelCStates[level].clear();
        m_levelNodeIds[level].clear();
        m_levelNodesById[level].clear();
        m_levelNodesByUniqueId[level].clear();
    }
    m_coreC0C1Combined = true;
    m_fixedCountersNotEnabled = false;
    m_pendingTopologyChanges.clear();
    m_wakeupMsgIds.assign(10, -1);
    m_nameMsgIds.assign(2, -1);
    m_resetTsc = 0;
    m_resetReason = 5;
    m_resetsInRun = false;
    m_firstApplied.clear();
    m_noticesShown = 0;
    m_missingCpusWarned.clear();
    m_routes.clear();
    // Has to come after deleteNodes, so that the helper works from the emptied map and not from
    // nodes that are gone.
    m_helper.setNodes(m_cpuNodes);
    CPUCPStateConfig::instance().reset();
}

PVDynamicHelpType CPUCPState::getDynamicHelpDisplayType(const std::string&, const pwr::OptionPairs&,
                                                        const pwr::SystemMetadata&) {
    return PV_DYNAMIC_HELP_SHOW;
}

// Only remembers the reset. process applies it to the first message whose TSC equals this
// timestamp and then clears it, so messages at other times are not affected.
Plugin::ResetReturnCode CPUCPState::reset(ResetReason reason, uint64_t timestamp,
                                          const pwr::SystemMetadata&) {
    m_resetReason = static_cast<uint8_t>(reason);
    m_resetTsc = timestamp;
    return 0;
}

CPUNode* CPUCPState::getThreadNode(int cpu) const {
    const auto tnode = m_levelNodesById[kThread].find(cpu);
    if (tnode == m_levelNodesById[kThread].end()) {
        return nullptr;
    }
    const auto node = m_cpuNodes.find(tnode->second);
    return node != m_cpuNodes.end() ? node->second : nullptr;
}

// Gathers the topology node of a CPU, its chain and its own node in one step, so that process need
// not search the maps for each message. known is set even when the CPU is not in the topology,
// which lets a stored miss be told from an entry that was not looked up yet.
CPUCPState::CpuRoute CPUCPState::resolveRoute_i(int cpu) {
    CpuRoute route;
    route.known = true;
    const auto tnode = m_levelNodesById[kThread].find(cpu);
    if (tnode != m_levelNodesById[kThread].end()) {
        route.thread = tnode->second;
        route.chain = m_helper.chainOf(tnode->second);
        const auto node = m_cpuNodes.find(tnode->second);
        route.node = node != m_cpuNodes.end() ? node->second : nullptr;
    }
    // Only numbers from 0 to below kCachedRoutes are stored, so a huge or negative CPU number in a
    // recording does not size the vector; such numbers are looked up each time. CPU 5 with two
    // entries present grows it to six.
    if (cpu >= 0 && cpu < kCachedRoutes) {
        if (m_routes.size() <= static_cast<std::size_t>(cpu)) {
            m_routes.resize(static_cast<std::size_t>(cpu) + 1);
        }
        m_routes[static_cast<std::size_t>(cpu)] = route;
    }
    return route;
}

// emplace succeeds only the first time for a CPU, which limits the warning to one per CPU and run.
// process also calls this just for that warning.
CPUNode* CPUCPState::nodeOfCpu(int cpu) {
    CPUNode* node = getThreadNode(cpu);
    if (node == nullptr && m_missingCpusWarned.emplace(cpu, true).second) {
        PW_WARNING(
            "WARNING: CPU %d has no node in the recorded topology; ignoring its samples and changes!\n", cpu);
    }
    return node;
}

void CPUCPState::buildNodeTopology(const pwr::SystemMetadata& system) {
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    config.wakeupMsgIds = m_wakeupMsgIds;
    config.nameMsgIds = m_nameMsgIds;
    config.baseFrequencyMHz = system.baseFreqMHz;
    config.lfmFrequencyMHz = system.lfmFreqMHz;
    config.busFrequencyMHz = system.busFreqMHz;
    if (config.frequencyStepMHz == 0.0f) {
        config.frequencyStepMHz = system.busFreqMHz;
    }
    config.collectionStartTSC = system.startTSC;
    config.levelCStateLists = m_levelCStates;
    buildCPUNodes(system);
    // The routes and the helper may still reflect the nodes from before buildCPUNodes, so both are
    // renewed before messages are routed.
    m_routes.clear();
    m_helper.setNodes(m_cpuNodes);
    m_pendingTopologyChanges.assign(system.topologyChanges.begin(), system.topologyChanges.end());

    // Tells from the first change of a CPU whether it began offline: emplace keeps the first
    // entry, and a CPU whose first change is going online was offline until then. With online at
    // 500 and offline at 900, a CPU starts offline. This rests on the changes being in time order.
    std::map<int, bool> startsOffline;
    for (const pwr::TopologyChange& change : system.topologyChanges) {
        startsOffline.emplace(change.getLogicalProcessorID(),
                              change.getActionType() == pwr::CPU_ACTION_ONLINE);
    }
    std::vector<const pwr::TNode*> threads;
    system.getCPUTopology().getAllNodesOfType(threads, pwr::TOP_NODE_THREAD);
    for (const pwr::TNode* thread : threads) {
        const auto found = startsOffline.find(thread->getID());
        if (found != startsOffline.end() && found->second) {
            continue;
        }
        const auto node = m_cpuNodes.find(thread);
        if (node != m_cpuNodes.end()) {
            node->second->setOnlineTime(config.collectionStartTSC);
        }
    }
}

namespace {

// Packs the three ids into one number to compare: plugin 2, metric 1 and message 4 give 0x20104.
uint32_t cpuCPStateMessageKind(const pv_driver_msg& message) {
    return (uint32_t{message.plugin_id} << 16) | (uint32_t{message.metric_id} << 8) | message.msg_id;
}

}  // namespace

// The comparison is strict: a kind first applied at 500 counts as new for another message at 500
// and as seen from 501 on. The CPU is no part of the kind.
bool CPUCPState::kindAppliedBefore(const pv_driver_msg& message) const {
    const uint32_t kind = cpuCPStateMessageKind(message);
    for (const auto& [applied, first] : m_firstApplied) {
        if (applied == kind) {
            return first < message.tsc;
        }
    }
    return false;
}

// Keeps only the first time of a kind; a later message must not move it, since kindAppliedBefore
// compares against the earliest.
void CPUCPState::noteApplied(const pv_driver_msg& message) {
    const uint32_t kind = cpuCPStateMessageKind(message);
    for (const auto& [applied, first] : m_firstApplied) {
        if (applied == kind) {
            return;
        }
    }
    m_firstApplied.emplace_back(kind, message.tsc);
}

namespace {

// The P-state tables of a result whose LFM, HFM or bus frequency is not known: said once,
// and the run notes the loss.
void sayPStatesWithoutFrequencies(const pwr::SystemMetadata& system) {
    std::string missing;
    const std::pair<const char*, float> frequencies[] = {
        {"LFM", system.lfmFreqMHz}, {"HFM", system.hfmFreqMHz}, {"bus", system.busFreqMHz}};
    for (const auto& [name, value] : frequencies) {
        if (value == 0.0f) {
            missing += (missing.empty() ? "" : " and ") + std::string(name);
        }
    }
    char values[128];
    std::snprintf(values, sizeof(values), "%g, %g and %g MHz", static_cast<double>(system.lfmFreqMHz),
                  static_cast<double>(system.hfmFreqMHz), static_cast<double>(system.busFreqMHz));
    const std::string cause =
        missing.empty() ? "the LFM, HFM and bus frequencies of the result (" + std::string(values) +
                              ") give no list of CPU frequencies"
                        : "the result gives no " + missing + " frequency (not known or damaged; LFM, HFM and bus: " +
                              values + ")";
    PW_ERROR("ERROR: %s: the CPU P-state tables (hw-cpu-pstate) cannot be built and are left out\n", cause.c_str());
    pwr::noteRunLoss(cause + ": the CPU P-state tables are left out");
}

}  // namespace

// The config values come first, then the nodes, then the metrics of the enabled parts. A TSC ratio
// of zero ends with -1 before the nodes are built, while a failed frequency list only leaves a
// notice and the C-state side is not affected.
int CPUCPState::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // The resets are marked before the reports are prepared.
    m_resetsInRun = g_pluginEnvironment != nullptr && g_pluginEnvironment->checkResetOccurred();
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    if ((config.cStatesEnabled || config.pStatesEnabled) && g_pluginEnvironment != nullptr &&
        g_pluginEnvironment->getDefaultClockToTSCRatio() == 0.0f) {
        // Without the TSC frequency, the base operating frequency, neither the residencies
        // counted in TSC ticks nor the frequencies can be told.
        const std::string cause = "the result gives no CPU base operating frequency (not known or damaged): the "
                                  "hardware C-state and P-state tables, counted in TSC ticks at it, are left out";
        PW_ERROR("ERROR: %s\n", cause.c_str());
        pwr::noteRunLoss(cause);
        return -1;
    }
    config.systemMetadata = &system;
    config.maxDetail = system.maxDetail != 0;
    config.appVersion = system.appVersion;
    config.averageFrequencyEnabled = config.appVersion > 0x206FF;
    buildNodeTopology(system);
    if (config.cStatesEnabled) {
        initCStateMetrics();
        if (config.traced) {
            initWakeupMetrics();
        }
    }
    if (config.pStatesEnabled) {
        if (config.availableFrequencies.empty() &&
            buildAvailableFrequencies(config.availableFrequencies, system) != 0) {
            sayPStatesWithoutFrequencies(system);
        }
        config.frequenciesAscend = frequencyBinsAscend(config.availableFrequencies);
        initPStateMetric();
    }
    return 0;
}

// Works in a fixed order: reset, due topology changes, offline test, node chain. Whether a reset
// drops the message is decided early but acted on late, so that topology changes are applied even
// when the message that made them due is not.
int CPUCPState::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    // The verbosity is tested once per message; the nodes' INFO and DEBUG lines are skipped
    // at once when neither level can be written.
    // DEBUG is the lower level: where it cannot be written, neither can INFO.
    const bool logDebug = pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG, kCpuCPStateLogTag);
    const bool logInfo = logDebug && pwr::isLogEnabled(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag);
    CPUCPStateConfig::instance().traceLogging = logInfo || logDebug;
    if (logInfo) {
        pwr::logFormatted(
            PW_LOG_LEVEL_INFO,
            "INFO: CPU-CSTATE: msg TSC = %llu, cpuidx = %d, sid = %d, plugin ID = %d, metric ID = "
            "%d, msg ID = %d, val = %p, payload_len = %u, # values = %u\n",
            static_cast<unsigned long long>(message->tsc), message->cpuidx, getSID(), message->plugin_id,
            message->metric_id, message->msg_id, static_cast<const void*>(message->payload),
            static_cast<unsigned>(message->payload_len), 0u);
    }
    uint8_t reason = 5;
    bool apply = true;
    if (message->tsc == m_resetTsc) {
        reason = m_resetReason;
        m_resetTsc = 0;
        m_resetReason = 5;
        // Reasons 1 and 2 hold the message back, the others let it through; reason 0 also has the
        // nodes marked further down.
        apply = reason != 1 && reason != 2;
        // A sample within a sleep that its kind has nothing before is the kind's baseline.
        apply = apply || (m_resetsInRun && !kindAppliedBefore(*message));
    }
    // A change at the same TSC as the message counts as due, so a CPU going online at 500 has its
    // online time set before its sample from 500 is tested. The queue must be in time order, since
    // only its front is looked at.
    while (!m_pendingTopologyChanges.empty() &&
           m_pendingTopologyChanges.front().getTimestamp() <= message->tsc) {
        const pwr::TopologyChange& change = m_pendingTopologyChanges.front();
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: Top change: %llu\n",
                   static_cast<unsigned long long>(change.getTimestamp()));
        if (CPUNode* node = nodeOfCpu(change.getLogicalProcessorID())) {
            if (change.getActionType() == pwr::CPU_ACTION_ONLINE) {
                node->setOnlineTime(change.getTimestamp());
            } else {
                node->applyOfflineTime(change.getTimestamp());
                if (node->getParent() != nullptr) {
                    node->getParent()->setOfflineTime(change.getTimestamp());
                }
            }
        }
        m_pendingTopologyChanges.pop_front();
    }
    const CpuRoute own = routeOf(message->cpuidx);
    if (own.node == nullptr) {
        nodeOfCpu(message->cpuidx);  // its warning, once
        return 0;
    }
    // Equal times count as offline. After going offline at 900, a CPU has its samples dropped
    // until an online time above 900 is set.
    if (own.node->getOfflineTSC() >= own.node->getOnlineTSC()) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                   "WARNING: C/P-state sample received at TSC = %llu for a core marked offline. Discarding "
                   "sample.\n",
                   static_cast<unsigned long long>(message->tsc));
        return 0;
    }
    if (!apply) {
        return 0;
    }
    // Noted only after the tests above, since a dropped message is no baseline. Runs without
    // resets skip it because kindAppliedBefore is not asked there.
    if (m_resetsInRun) {
        noteApplied(*message);
    }
    m_helper.message = message;
    m_helper.logDebug = logDebug;
    if (reason == 0) {
        m_helper.markAfterReset(message);
    }
    int target = message->cpuidx;
    // A scheduler wakeup belongs to the CPU it wakes.
    if (message->metric_id == 2 && message->msg_id == m_wakeupMsgIds[3] && message->payload != nullptr &&
        message->payload_len >= 8) {
        // The woken CPU is the second 32-bit value, hence the 8 bytes required. An event recorded
        // on CPU 0 that wakes CPU 3 goes to the nodes of CPU 3.
        uint32_t woken = 0;
        std::memcpy(&woken, message->payload + 4, sizeof(woken));
        target = static_cast<int>(woken);
    }
    const CpuRoute route = target == message->cpuidx ? own : routeOf(target);
    // The woken CPU can be absent from the topology even though the recording one was found.
    // resolveRoute_i sets chain in the same branch as thread, so this test also guards the use of
    // chain below.
    if (route.thread == nullptr) {
        nodeOfCpu(target);
        return 0;
    }
    m_helper.applyChain(*route.chain);
    return 0;
}

namespace {

void walkPreOrder(const pwr::TNode* node, CPUCPFinalizeHelper& finalize) {
    finalize(node, false);
    for (const pwr::TNode* child : *node) {
        walkPreOrder(child, finalize);
    }
}

}  // namespace

int CPUCPState::finalizeReports() {
    // The closing lines are not a message's: each tests the verbosity itself.
    CPUCPStateConfig::instance().traceLogging = true;
    CPUCPFinalizeHelper finalize(m_helper);
    // The nodes are finished before the metrics below, so that what they still add at the end is
    // in place when the metrics are finalized.
    for (const auto& [uniqueId, package] : m_levelNodesByUniqueId[pwr::TOP_NODE_PACKAGE]) {
        if (package == nullptr) {
            break;
        }
        walkPreOrder(package, finalize);
    }
    const CPUCPStateConfig& config = CPUCPStateConfig::instance();
    if (config.cStatesEnabled) {
        finalizeCStateMetrics();
        if (config.traced) {
            finalizeWakeupMetrics();
        }
    }
    if (config.pStatesEnabled) {
        finalizePStateReports();
    }
    return 0;
}
