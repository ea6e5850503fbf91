/*
 * Builds the CPU node tree, carries driver messages from a thread's node up to its ancestors, and
 * does the bookkeeping a C-state sample needs: descriptor and entity lookup, payload checks, and
 * the handling of counters that read all ones. CPUNodeTreeBuilder creates the nodes, CPUCPHelper
 * takes them through setNodes and hands them messages by handleSample, and CPUCPFinalizeHelper
 * closes them. The nodes share CPUCPStateConfig, whose settle record names removed counters by
 * their old list positions; dropRemovedPrevValues_i and pendingFirstSample_i translate these to
 * the shortened list. Online and offline times are worked out from the changed node upwards.
 */
#include "plugins/core/cpu/cpu_node.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "framework/driver_interface.h"
#include "framework/plugin_environment.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/data_handle.h"
#include "runtime/entity_handle.h"
#include "runtime/logging.h"

using pwr::TNode;

// ---------------------------------------------------------------------------------------
// CPUNode

CPUNode::CPUNode(const TNode* node, CPUNode* parent, const std::vector<CStateEntry>* cStates)
    : m_cStates(cStates),
      m_cStateMsgId(CPUCPStateConfig::instance().cStateMsgId),
      m_element(new pwr::DataElement(nullptr, nullptr)),
      m_node(node),
      m_parent(parent),
      m_name(node != nullptr ? node->getName() : std::string("NULL")) {
    // The node enters itself in its parent's child list, so constructing it is enough to link the
    // tree. The list holds plain pointers and gives the parent no ownership.
    if (m_parent != nullptr) {
        m_parent->m_children.push_back(this);
    }
    if (m_cStates != nullptr) {
        m_shares.reserve(m_cStates->size() + 1);
    }
}

// Only the data element belongs to the node. The topology node, the parent, the children and the
// C-state list are borrowed, so deleting a node does not delete its subtree.
CPUNode::~CPUNode() {
    delete m_element;
}

void CPUNode::publishFrequency(const uint64_t*, const uint64_t*) {}

int CPUNode::processMessage(const pv_driver_msg* message, bool afterReset) {
    if (message->msg_id != m_cStateMsgId) {
        return 0;
    }
    // A level without C-states (the threads') has nothing to do with the sample.
    if (m_cStates == nullptr || m_cStates->empty()) {
        setEntity_i();
        return 0;
    }
    return processCStateSample(message, afterReset);
}

// A P-state message is handed to every node of a thread's chain, so the levels above the thread
// need this version that accepts it and does nothing. CPUThreadNode overrides it.
int CPUNode::processPStateMessage(const pv_driver_msg*, bool) {
    return 0;
}

namespace {
// State numbers below this are looked up by index; any other through the map.
constexpr int kIndexedStates = 64;
}  // namespace

// Copies the level's descriptors and rebuilds the index over them. The vector grows to the highest
// indexed state plus one, with null in the gaps: states 0, 1 and 6 give seven entries, of which 2
// to 5 are null. When the config has no map for the level, the index is made from the descriptors
// already held.
void CPUNode::fillDescriptors_i() {
    const auto& levels = CPUCPStateConfig::instance().cStateDescriptors;
    const auto found = levels.find(level());
    if (found != levels.end()) {
        m_descriptors = found->second;
    }
    m_descriptorByState.clear();
    for (const auto& [state, descriptor] : m_descriptors) {
        if (state >= 0 && state < kIndexedStates) {
            if (m_descriptorByState.size() <= static_cast<std::size_t>(state)) {
                m_descriptorByState.resize(static_cast<std::size_t>(state) + 1, nullptr);
            }
            m_descriptorByState[static_cast<std::size_t>(state)] = descriptor;
        }
    }
    // The polled elements were made from the earlier descriptors, so they have to be made again
    // whenever the index changes.
    preparePolledElements_i();
}

// A slot holds the element's position plus one, which leaves 0 to mean "no element": descriptors
// for states 0, 1 and 6 give m_polledSlots[0] = 1, [1] = 2 and [6] = 3. At most 64 elements exist,
// so a slot fits its byte. Pointers from polledElementOf_i do not outlive this call, since the
// elements are destroyed and built anew.
void CPUNode::preparePolledElements_i() {
    std::size_t count = 0;
    for (const pwr::DataDescriptor* descriptor : m_descriptorByState) {
        count += descriptor != nullptr ? 1 : 0;
    }
    // Made again in place: the room stays once reserved.
    m_polledElements.clear();
    m_polledElements.reserve(count);
    std::memset(m_polledSlots, 0, sizeof(m_polledSlots));
    for (std::size_t state = 0; state < m_descriptorByState.size() && state < kPolledStates; ++state) {
        if (m_descriptorByState[state] != nullptr) {
            m_polledElements.emplace_back(m_entity, m_descriptorByState[state]);
            m_polledSlots[state] = static_cast<uint8_t>(m_polledElements.size());
        }
    }
}

// A failed lookup leaves m_entity null, so the next setEntity_i tries again. On success the node's
// element and the per-state elements must both be given the entity, because those made earlier
// were built with a null one.
void CPUNode::findEntity_i() {
    m_entity = pwr::EntityHandle::getCPUEntityHandle(m_node);
    if (m_entity != nullptr) {
        m_element->setEntity(m_entity);
        preparePolledElements_i();
    }
}

const pwr::DataDescriptor* CPUNode::findStateDescriptor_i(int state) {
    if (m_descriptors.empty()) {
        fillDescriptors_i();
    }
    // The index is tested again although getStateDescriptor has just done so, because the fill
    // above may have created it. A gap in the index answers null at once; only states beyond the
    // index, or negative ones, go to the map.
    if (state >= 0 && static_cast<std::size_t>(state) < m_descriptorByState.size()) {
        return m_descriptorByState[static_cast<std::size_t>(state)];
    }
    const auto found = m_descriptors.find(state);
    return found != m_descriptors.end() ? found->second : nullptr;
}

bool CPUNode::checkPayloadCounters_i(const PayloadValues& values, int extraIndex) {
    if (m_countersNeeded < 0) {
        // The list does not change while the node lives: its highest counter index, once.
        m_countersNeeded = 0;
        // The need is the highest index plus one, and entries with a negative index have no
        // counter. Indices 3, -1 and 5 need six values, so a payload of 40 bytes, which holds
        // five, does not fit. The 64-bit arithmetic keeps the plus one from overflowing.
        for (const CStateEntry& entry : *m_cStates) {
            if (entry.valueIndex >= 0 && int64_t{entry.valueIndex} + 1 > m_countersNeeded) {
                m_countersNeeded = int64_t{entry.valueIndex} + 1;
            }
        }
    }
    const bool fits = (extraIndex < 0 || values.has(extraIndex)) &&
                      static_cast<uint64_t>(values.count()) >= static_cast<uint64_t>(m_countersNeeded);
    if (!fits && !m_payloadWarned) {
        m_payloadWarned = true;
        PW_WARNING(
            "WARNING: %s: a c-state sample holds %zu values, fewer than its counters need; ignoring such "
            "samples!\n",
            name(), values.count());
    }
    return fits;
}

// Needs a payload that passed payloadHoldsCounters: an index outside it reads as 0 and would pass
// for a counter that was read. The loop goes on after the first unread counter so that each
// affected state gets its own message.
bool CPUNode::counterUnread_i(const PayloadValues& values) {
    bool unread = false;
    for (const CStateEntry& entry : *m_cStates) {
        if (entry.valueIndex < 0 || values[static_cast<std::size_t>(entry.valueIndex)] != ~uint64_t{0}) {
            continue;
        }
        unread = true;
        const int lvl = level();
        // A counter that reads all ones in the node's first sample may be one the machine
        // lacks: the level's second sample settles that, and says it.
        if (lvl < 0 || lvl >= pwr::kNumTopNodeTypes || m_cStateSamplesSeen < 2) {
            continue;
        }
        pwr::UnreadWords& said = CPUCPStateConfig::instance().unreadCStateCounters;
        // The level fills the high 32 bits and the state the low ones, so the same state number at
        // two levels is reported separately: level 2, state 6 gives 0x200000006.
        const uint64_t key = static_cast<uint64_t>(lvl) << 32 | entry.state;
        if (!said.said(key)) {
            const char* prefix = cStatePrefixes[lvl][0] != '\0' ? cStatePrefixes[lvl] : "C";
            said.say(
                key, [&] { return prefix + std::to_string(entry.state) + " residency counter"; },
                "its samples that read so are left out");
        }
    }
    return unread;
}

// Bits stand for positions in the list, not for payload indices or state numbers. With value
// indices 4, -1 and 7, and all ones in value 7, the result is bit 2, that is 4.
uint64_t CPUNode::unreadPositions_i(const PayloadValues& values) const {
    const std::vector<CStateEntry>& list = *m_cStates;
    uint64_t unread = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const int32_t index = list[i].valueIndex;
        if (index < 0 || values[static_cast<std::size_t>(index)] != ~uint64_t{0}) {
            continue;
        }
        // A bit mask cannot name this position, so all bits are set as a marker.
        // pendingFirstSample_i then tracks nothing for the node, just as when all 64 positions
        // really are unread.
        if (i >= 64) {
            return ~uint64_t{0};
        }
        unread |= uint64_t{1} << i;
    }
    return unread;
}

// Brings the previous values into step with the shortened list, so that value i again belongs to
// entry i. Equal sizes are taken to mean that nothing was removed.
void CPUNode::dropRemovedPrevValues_i(int lvl) {
    const std::size_t listSize = m_cStates->size();
    if (m_prevValues.empty() || m_prevValues.size() == listSize) {
        return;
    }
    const uint64_t removed =
        lvl >= 0 && lvl < pwr::kNumTopNodeTypes ? CPUCPStateConfig::instance().firstSamples[lvl].removed : 0;
    // The old size must be the present list plus the removed entries. Five values, a list of three
    // and a removed mask of 01010 (two bits) agree; any other sum means the mask does not describe
    // these values.
    if (m_prevValues.size() != listSize + static_cast<std::size_t>(std::popcount(removed))) {
        // Values of another list: the next sample is a new baseline.
        m_prevValues.clear();
        return;
    }
    // Runs from the back because erasing shifts the later values down: with mask 01010, position 3
    // goes first and position 1 still means the same value afterwards.
    for (std::size_t i = m_prevValues.size(); i-- > 0;) {
        if (i < 64 && ((removed >> i) & 1u) != 0) {
            m_prevValues.erase(m_prevValues.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

bool CPUNode::pendingFirstSample_i(const PayloadValues& values, bool first, bool& skip) {
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    const int lvl = level();
    skip = false;
    if (first) {
        // The first sample is the baseline even where a counter reads all ones: that may be a
        // counter the machine lacks, whose time the level's settle gives to its inferred state.
        m_skippedPositions = 0;
        // A nonzero mask is stored below only for a level in range, which is why the later
        // indexing of firstSamples by lvl has no test of its own.
        if (config.traced || lvl < 0 || lvl >= pwr::kNumTopNodeTypes) {
            return false;
        }
        const uint64_t unread = unreadPositions_i(values);
        // Either nothing is unread, or the mask is the marker for positions it cannot express; in
        // both cases the sample takes the usual path.
        if (unread == 0 || unread == ~uint64_t{0}) {
            return false;
        }
        m_skippedPositions = unread;
        return true;
    }
    if (m_skippedPositions == 0) {
        return false;
    }
    const CPUCPStateConfig::FirstSamples& firstSamples = config.firstSamples[lvl];
    if (!firstSamples.settled) {
        // A counter that was read in the first sample and is unread now is not explained by a
        // missing counter. With a first mask of 0100, a present mask of 0110 leaves bit 1 over,
        // and the sample goes to the usual path.
        if ((unreadPositions_i(values) & ~m_skippedPositions) != 0) {
            return false;
        }
        // Before the settle, a node leaves such samples out unless it overrides
        // takesSamplesBeforeSettle, as HTCPUCoreNode does to give each thread its baseline.
        skip = !takesSamplesBeforeSettle();
        return true;
    }
    // The level has settled: clearing the mask makes this check run once per node. What stays in
    // `kept` are counters that read all ones at first but were not removed as missing.
    const uint64_t removed = firstSamples.removed;
    const uint64_t kept = m_skippedPositions & ~removed;
    m_skippedPositions = 0;
    // A counter that read all ones in the first sample but that the machine has: unless a
    // later sample gave the node a baseline that read it, the time since the first sample
    // was not measured, and this sample is a new baseline.
    bool unmeasured = false;
    for (std::size_t i = 0; i < 64 && (kept >> i) != 0 && !unmeasured; ++i) {
        if (((kept >> i) & 1u) == 0) {
            continue;
        }
        // Its position in the list after the settle.
        const uint64_t below = i == 0 ? 0 : removed & ((uint64_t{1} << i) - 1);
        // An entry moves down by the number of removed entries before it: with a removed mask of
        // 00010, old position 3 becomes 2. This relies on dropRemovedPrevValues_i having already
        // shortened m_prevValues. A value still at all ones there, or none at all, means that no
        // later sample supplied a baseline.
        const std::size_t position = i - static_cast<std::size_t>(std::popcount(below));
        unmeasured = position >= m_prevValues.size() || m_prevValues[position] == ~uint64_t{0};
    }
    if (unmeasured) {
        // Empty previous values make this sample the new baseline. The flag remembers that the
        // interval before it is still to be reported by leaveOutFirstInterval_i.
        m_prevValues.clear();
        m_firstIntervalLeftOut = true;
    }
    return false;
}

// Tells the polled container about the unmeasured start. The flag is cleared before the tests, so
// an early return gives the report up and does not put it off. A hole already set in the
// environment is left alone, because the reset to 0 at the end would wipe it out.
void CPUNode::leaveOutFirstInterval_i(pwr::Metric* polled, uint64_t t) {
    m_firstIntervalLeftOut = false;
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    if (polled == nullptr || m_entity == nullptr || g_pluginEnvironment == nullptr ||
        g_pluginEnvironment->getUnreadHole() != 0) {
        return;
    }
    if (m_polledPublished) {
        // The container holds intervals of the node: the time since the last is not measured.
        polled->setNotMeasured(t, m_entity);
        return;
    }
    // The node's first sample stands for the samples left out: the container takes this
    // baseline, the node's first point, as following time not measured since the collection
    // began, as it takes any first sample after samples left out.
    const uint64_t leftOut = std::max(m_firstSampleTSC, config.collectionStartTSC + 1);
    if (leftOut >= t) {
        return;
    }
    // The hole belongs to the whole plug-in environment, so it is set only around this node's
    // publications and cleared right after; otherwise the next node's values would be published
    // with it in force.
    g_pluginEnvironment->setUnreadHole(leftOut);
    // State 0 goes first, with no ticks and no duration, and the other states follow only if it
    // was accepted.
    if (publishPolledState_i(polled, t, 0, 0, 0) == 0) {
        for (const int state : listStates_i()) {
            publishPolledState_i(polled, t, state, 0, 0);
        }
    }
    g_pluginEnvironment->setUnreadHole(0);
}

// Passes one 1 or 0 per list entry, not a bit mask, so lists longer than 64 entries are covered
// too.
void CPUNode::noteFirstCStateSample_i(const PayloadValues& values) {
    const std::vector<CStateEntry>& list = *m_cStates;
    std::vector<uint64_t> unread(list.size(), 0);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const int32_t index = list[i].valueIndex;
        unread[i] = index >= 0 && values[static_cast<std::size_t>(index)] == ~uint64_t{0} ? 1 : 0;
    }
    CPUCPStateConfig::instance().noteFirstCStateSample(level(), unread);
}

// ---------------------------------------------------------------------------------------
// Online and offline times

void CPUNode::setOnlineTime(uint64_t tsc) {
    // Walks from the changed node to the root, so each parent is worked out from a child already
    // brought up to date. A leaf takes tsc itself.
    for (CPUNode* node = this; node != nullptr; node = node->m_parent) {
        if (node->m_children.empty()) {
            node->m_onlineTSC = tsc;
            continue;
        }
        // A parent is online from its earliest child on. The maximum is only the starting value
        // for the search, and children at 0 have no online time and are passed over: 500, 0 and
        // 300 give 300.
        node->m_onlineTSC = std::numeric_limits<uint64_t>::max();
        for (const CPUNode* child : node->m_children) {
            if (child->m_onlineTSC != 0 && child->m_onlineTSC < node->m_onlineTSC) {
                node->m_onlineTSC = child->m_onlineTSC;
            }
            if (child->m_onlineTSC != 0) {
                PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: set online time for %s to %llu",
                           node->name(), static_cast<unsigned long long>(node->m_onlineTSC));
            }
        }
    }
}

// A parent counts as offline only once every child has an offline time, and then from the latest
// one: 700 and 900 give 900, while 700 and 0 give 0. For a node with children tsc plays no part.
void CPUNode::applyOfflineTime(uint64_t tsc) {
    if (m_children.empty()) {
        m_offlineTSC = tsc;
        return;
    }
    uint64_t latest = 0;
    for (const CPUNode* child : m_children) {
        if (child->m_offlineTSC == 0) {
            m_offlineTSC = 0;
            return;
        }
        latest = std::max(latest, child->m_offlineTSC);
    }
    m_offlineTSC = latest;
}

void CPUNode::setOfflineTime(uint64_t tsc) {
    for (CPUNode* node = this; node != nullptr; node = node->m_parent) {
        node->applyOfflineTime(tsc);
    }
}

// ---------------------------------------------------------------------------------------
// Core nodes

CPUCoreNode::CPUCoreNode(const TNode* node, CPUNode* parent, const std::vector<CStateEntry>* cStates)
    : CPUNode(node, parent, cStates) {
    const CPUCPStateConfig& config = CPUCPStateConfig::instance();
    m_lastWakeup = WakeupInfo{7, -1, 0};
    // These settings are copied at construction, as is the C-state message id in the base class,
    // so the config must be filled in before the tree is built; later changes do not reach
    // existing nodes.
    m_wakeupMsgIds = config.wakeupMsgIds;
    m_nameMsgIds = config.nameMsgIds;
    m_collectionStartTSC = config.collectionStartTSC;
    // One counter record per child of the core, found by the low 16 bits of the topology id: an id
    // of 0x10003 is kept as 3.
    if (node != nullptr) {
        for (const TNode* child : *node) {
            ThreadCounterState state;
            state.threadId = static_cast<uint16_t>(child->getID() & 0xFFFF);
            m_threadCounters.push_back(state);
        }
    }
}

CPUCoreNode::~CPUCoreNode() = default;

void CPUCoreNode::finalizeCStates(const uint64_t* firstTSC, const uint64_t* lastTSC) {
    // An offline core is only logged here, with the time from going offline to the last message;
    // its C-states are closed like those of any other core.
    if (!isOnline()) {
        PW_LOG_TAG(
            PW_LOG_LEVEL_INFO, kCpuCPStateLogTag,
            "INFO: CPUCoreNode %d was NOT online at collection end! Offline time = %llu, residency = %llu",
            m_node != nullptr ? m_node->getID() : -1, static_cast<unsigned long long>(m_offlineTSC),
            static_cast<unsigned long long>(*lastTSC - m_offlineTSC));
    }
    CPUNode::finalizeCStates(firstTSC, lastTSC);
}

HTCPUCoreNode::HTCPUCoreNode(const TNode* node, CPUNode* parent, const std::vector<CStateEntry>* cStates)
    : CPUCoreNode(node, parent, cStates) {
    // The first entry for state 0 decides. Without a list or without such an entry the flag keeps
    // its default, true.
    if (cStates != nullptr) {
        for (const CStateEntry& entry : *cStates) {
            if (entry.state == 0) {
                m_hasActiveCounter = entry.valueIndex >= 0;
                break;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Tree building and the functors

void CPUNodeTreeBuilder::operator()(const TNode* node) {
    if (node == nullptr) {
        return;
    }
    // The parent is looked up in the map being filled, so parents must be visited first; otherwise
    // the node is created without a parent and no ancestor learns of it.
    CPUNode* parent = nullptr;
    if (node->getParent() != nullptr) {
        const auto found = m_nodes.find(node->getParent());
        parent = found != m_nodes.end() ? found->second : nullptr;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: visiting node %s", node->getName().c_str());
    const int type = static_cast<int>(node->getType());
    // A type outside the level lists falls back to the list of level 0.
    const std::vector<CStateEntry>* list =
        type >= 0 && type < pwr::kNumTopNodeTypes ? &m_levelCStates[type] : &m_levelCStates[0];
    CPUNode* created = nullptr;
    switch (node->getType()) {
        case pwr::TOP_NODE_MODULE:
            created = new CPUModuleNode(node, parent, list);
            break;
        case pwr::TOP_NODE_CORE:
            created =
                m_hyperThreaded ? new HTCPUCoreNode(node, parent, list) : new CPUCoreNode(node, parent, list);
            break;
        case pwr::TOP_NODE_THREAD:
            created = new CPUThreadNode(node, parent, list);
            break;
        default:
            created = new CPUNode(node, parent, list);
            break;
    }
    const auto existing = m_nodes.find(node);
    if (existing != m_nodes.end()) {
        delete existing->second;
        existing->second = created;
    } else {
        m_nodes.emplace(node, created);
    }
}

// Chains hold the addresses of entries in m_nodes, so both maps are emptied together. Timestamps
// of 0 mean that no message has been applied yet.
void CPUCPHelper::setNodes(const std::map<const TNode*, CPUNode*>& nodes) {
    m_nodes.clear();
    m_chains.clear();
    for (const auto& [tnode, node] : nodes) {
        m_nodes[tnode].node = node;
    }
    m_resetMarked = false;
    m_resetInstants.clear();
    message = nullptr;
    firstTSC = 0;
    lastTSC = 0;
}

namespace {

// Plug-in 1, metric 3 and message 5 give 0x010305. Keys stay distinct as long as metric and
// message ids fit in 8 bits.
uint32_t messageKey(const pv_driver_msg* message) {
    return (uint32_t{message->plugin_id} << 16) | (uint32_t{message->metric_id} << 8) | message->msg_id;
}

}  // namespace

void CPUCPHelper::markAfterReset(const pv_driver_msg* resetMessage) {
    // Every CPU's message of the reset's instant comes here: the nodes are marked at the
    // first one only, so that the nodes its message already reached stay as they are.
    if (!m_resetInstants.first(*resetMessage)) {
        return;
    }
    const uint32_t key = messageKey(resetMessage);
    // Each node gets its own flag for this key because their next samples may come at different
    // times; takeAfterReset_i uses up each one separately. m_resetMarked lets applyChain skip the
    // flag lookup in runs without a reset.
    for (auto& [tnode, entry] : m_nodes) {
        entry.sampleFlags[key] = true;
        m_resetMarked = true;
    }
}

CPUNode* CPUCPHelper::findNode(const TNode* node) const {
    const auto found = m_nodes.find(node);
    return found != m_nodes.end() ? found->second.node : nullptr;
}

void CPUCPHelper::operator()(const TNode* node) {
    const auto found = m_nodes.find(node);
    if (found == m_nodes.end() || found->second.node == nullptr || message == nullptr) {
        return;
    }
    apply_i(node, found->second);
}

// Topology nodes without a CPU node are left out, but the walk goes on to their ancestors. The
// stored entry pointers and the returned chain survive later insertions, because an unordered_map
// does not move its elements when it grows.
const CPUCPHelper::Chain* CPUCPHelper::chainOf(const TNode* thread) {
    auto chain = m_chains.find(thread);
    if (chain == m_chains.end()) {
        Chain entries;
        for (const TNode* node = thread; node != nullptr; node = node->getParent()) {
            const auto found = m_nodes.find(node);
            if (found != m_nodes.end() && found->second.node != nullptr) {
                entries.push_back(Link{node, &found->second, found->second.node});
            }
        }
        chain = m_chains.emplace(thread, std::move(entries)).first;
    }
    return &chain->second;
}

void CPUCPHelper::logApply_i(const TNode* node) const {
    pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: CPUCPHelper::operator() called on node %s",
                      node->getName().c_str());
}

bool CPUCPHelper::takeAfterReset_i(NodeEntry& entry) {
    if (entry.sampleFlags.empty()) {
        return false;
    }
    const auto flag = entry.sampleFlags.find(messageKey(message));
    if (flag == entry.sampleFlags.end()) {
        return false;
    }
    const bool afterReset = flag->second;
    // Clearing the flag limits the mark to one sample: the first after the reset sees true, the
    // next one false.
    flag->second = false;
    return afterReset;
}

void CPUCPHelper::apply_i(const TNode* node, NodeEntry& entry) {
    if (logDebug) {
        logApply_i(node);
    }
    // Set by the first message applied to any node and handed to all of them, so nodes reached
    // later still start from the run's first timestamp.
    if (firstTSC == 0) {
        firstTSC = message->tsc;
    }
    const bool afterReset = takeAfterReset_i(entry);
    entry.node->handleSample(message, firstTSC, afterReset);
    lastTSC = message->tsc;
}

void CPUCPFinalizeHelper::operator()(const TNode* node, bool skip) {
    if (skip) {
        return;
    }
    // Nodes are looked up through the helper, so it must still hold the map given to setNodes. Its
    // first and last timestamps are both 0 if no message was applied.
    CPUNode* cpuNode = m_helper.findNode(node);
    if (cpuNode == nullptr) {
        return;
    }
    const CPUCPStateConfig& config = CPUCPStateConfig::instance();
    if (config.cStatesEnabled) {
        cpuNode->finalizeCStates(&m_helper.firstTSC, &m_helper.lastTSC);
    }
    if (config.pStatesEnabled) {
        cpuNode->publishFrequency(&m_helper.firstTSC, &m_helper.lastTSC);
    }
}
