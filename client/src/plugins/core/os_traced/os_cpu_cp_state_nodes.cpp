// The CPU node tree of the OS C-state plug-in and the processing of the replayed events:
// each logical processor's requested idle state and frequency, rolled up to its core,
// module and package, and the node writer that turns every change into samples.
#include <algorithm>
#include <memory>

#include "framework/system_metadata.h"
#include "metrics/accumulator.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/os_traced/kernel_event.h"
#include "plugins/core/os_traced/os_cpu_cp_state_impl.h"
#include "plugins/core/os_traced/wakeup_analysis.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/entity_handle.h"
#include "runtime/logging.h"
#include "runtime/process_manager.h"

using os_traced::EventClass;
using os_traced::KernelEvent;

namespace {

// Processor numbers the node lookup covers directly.
constexpr std::size_t kMaxProcessors = 32768;


}  // namespace

OsCpuCPState::Impl::Impl(int sid) : m_sid(sid), m_writer(std::make_unique<CPUOsCPStateHelper>()) {}

OsCpuCPState::Impl::~Impl() {
    // The containers go before the accumulators they hold.
    m_writer.reset();
    m_accumulators.clear();
    deleteNodes();
}

OsCpuCPState::Impl::CPUNode::CPUNode() = default;
OsCpuCPState::Impl::CPUNode::~CPUNode() = default;

// m_nodes owns the nodes; the level lists and m_threadNodes hold plain pointers into it. They are
// emptied together so that no lookup can reach a deleted node.
void OsCpuCPState::Impl::deleteNodes() {
    m_nodes.clear();
    for (std::vector<CPUNode*>& level : m_levelNodes) {
        level.clear();
    }
    m_threadNodes.clear();
}

// Adds the node and then, depth first, the tree below it. The plain pointers handed to the parent,
// the level lists and the children stay valid while m_nodes grows, because the vector moves the
// unique_ptrs and not the nodes.
void OsCpuCPState::Impl::addNode(const pwr::TNode* node, CPUNode* parent) {
    auto made = std::make_unique<CPUNode>();
    CPUNode* cpuNode = made.get();
    cpuNode->node = node;
    cpuNode->level = static_cast<int>(node->getType());
    cpuNode->name = node->getName();
    cpuNode->parent = parent;
    cpuNode->element = std::make_unique<pwr::DataElement>(pwr::EntityHandle::getCPUEntityHandle(node), nullptr);
    if (parent != nullptr) {
        parent->children.push_back(cpuNode);
    }
    m_nodes.push_back(std::move(made));
    // A node at level 0 or beyond kLevelCount stays in the tree, linked to its parent, but is in
    // no level list; the check also keeps the index inside m_levelNodes.
    if (cpuNode->level > 0 && cpuNode->level < kLevelCount) {
        m_levelNodes[cpuNode->level].push_back(cpuNode);
        PW_DEBUG("DEBUG: added node mapping %d (%d) at level %s\n", node->getID(), node->getUniqueID(),
                 pwr::topNodeTypeName(cpuNode->level));
    }
    // The table is indexed by processor number, and numbers that have no node stay null: if
    // processor 5 comes first, the table grows to 6 slots, of which five are null. The upper limit
    // keeps a very large ID from growing the table without bound.
    if (cpuNode->level == pwr::TOP_NODE_THREAD && node->getID() >= 0 &&
        static_cast<std::size_t>(node->getID()) < kMaxProcessors) {
        const auto cpu = static_cast<std::size_t>(node->getID());
        if (cpu >= m_threadNodes.size()) {
            m_threadNodes.resize(cpu + 1, nullptr);
        }
        m_threadNodes[cpu] = cpuNode;
    }
    for (const pwr::TNode* child : *node) {
        addNode(child, cpuNode);
    }
}

// Needs the metadata to have been processed: it reads the initial states, m_pstateActive and,
// through idleIndexOf, the ACPI mapping. It fills in only the requested states and frequencies;
// applyInitialStates later hands them to the writer.
void OsCpuCPState::Impl::buildNodeMap(const pwr::SystemMetadata& system) {
    deleteNodes();
    std::vector<const pwr::TNode*> packages;
    system.getCPUTopology().getAllPackages(packages);
    for (const pwr::TNode* package : packages) {
        addNode(package, nullptr);
    }
    m_writer->clockMHz = system.pvaClockFreqMHz;
    m_writer->pstatesOn = m_pstateActive;
    for (const auto& [cpu, index] : m_threadInitCState) {
        // -1 passes as "not known", which updateCState leaves out when it works out the parents;
        // anything lower is refused.
        if (index < -1) {
            PW_WARNING("WARNING: OsCpuCPState ignores the initial state %d of Thread_%d: no such ACPI C-state.\n",
                       index, cpu);
            continue;
        }
        // The metadata holds ACPI indexes, counted from 1 for idle, while idleIndexOf expects the
        // OS numbering from 0, hence the - 1. Index kMaxAcpiIndex + 1 becomes idle state
        // kMaxAcpiIndex, the first one that idleIndexOf treats as too deep for the table.
        updateCState(cpu, index > kMaxAcpiIndex ? idleIndexOf(static_cast<uint32_t>(index - 1), cpu) : index);
    }
    if (m_pstateActive) {
        for (const auto& [cpu, mhz] : m_threadInitPState) {
            updatePState(cpu, mhz);
        }
    }
}

// Null for a negative number, one past the table and a gap within it, so callers have to test the
// result. Unlike eventNode it gives no warning.
OsCpuCPState::Impl::CPUNode* OsCpuCPState::Impl::threadNode(int cpu) const {
    return cpu >= 0 && static_cast<std::size_t>(cpu) < m_threadNodes.size() ? m_threadNodes[static_cast<std::size_t>(cpu)]
                                                                              : nullptr;
}

OsCpuCPState::Impl::CPUNode* OsCpuCPState::Impl::eventNode(int cpu) {
    CPUNode* node = threadNode(cpu);
    if (node == nullptr && m_warnedProcessors.insert(cpu).second) {
        // Said at the default verbosity, once a processor: its idle time is missing from the reports.
        PW_ERROR("WARNING: OsCpuCPState drops the events of processor %d, which the topology does not list.\n", cpu);
    }
    return node;
}

// Turns the OS idle state, counted from 0, into an ACPI index, where 0 means running: idle state 0
// becomes ACPI C1. The comparison comes before the + 1, so a huge value takes the path below and
// cannot overflow the int.
int OsCpuCPState::Impl::idleIndexOf(uint32_t idleState, int cpu) {
    if (idleState < static_cast<uint32_t>(kMaxAcpiIndex)) {
        return static_cast<int>(idleState) + 1;
    }
    // Idle all the same: in the deepest state the ACPI table gives the OS, or unknown.
    int deepest = kUnknownIdleIndex;
    for (int acpi = kMaxAcpiIndex; acpi >= 1; --acpi) {
        if (m_acpiToCState[static_cast<std::size_t>(acpi)] != -1) {
            deepest = acpi;
            break;
        }
    }
    // Said once, at the end, with every thread (noteDeepIdle).
    if (m_deepIdleThreads.insert(cpu).second) {
        m_deepIdleStates.insert(idleState);
        m_deepIdleReportedAs = deepest == kUnknownIdleIndex ? "Unknown" : "ACPI C" + std::to_string(deepest);
    }
    return deepest;
}

void OsCpuCPState::Impl::noteDeepIdle() const {
    if (m_deepIdleThreads.empty()) {
        return;
    }
    std::string threads;
    for (const int cpu : m_deepIdleThreads) {
        threads += (threads.empty() ? "Thread_" : ", Thread_") + std::to_string(cpu);
    }
    // The OS counts its idle states from 0: its state 3 is C4.
    std::string states;
    for (const uint32_t state : m_deepIdleStates) {
        // Widened to 64 bits before the + 1, so that state 4294967295 prints as C4294967296 and
        // does not wrap to C0.
        states += (states.empty() ? "C" : ", C") + std::to_string(uint64_t{state} + 1);
    }
    // Said at the default verbosity: the residency of those states is not what the OS asked for.
    PW_ERROR("NOTE: OsCpuCPState: %s entered idle states deeper than ACPI C3 (%s); such idle time is reported as "
             "%s.\n",
             threads.c_str(), states.c_str(), m_deepIdleReportedAs.c_str());
}

// Meant for after the replay: a node's state is -1 until handleIdleEvent first stores a known one,
// so an earlier call would name processors whose events are still to come.
void OsCpuCPState::Impl::noteProcessorsWithoutEvents() const {
    std::string names;
    for (const CPUNode* node : m_levelNodes[pwr::TOP_NODE_THREAD]) {
        if (node->state == -1) {
            names += (names.empty() ? "" : ", ") + node->name;
        }
    }
    if (!names.empty()) {
        PW_ERROR("WARNING: OsCpuCPState has no idle state of %s: left out of the OS C-state and P-state reports; "
                 "the cores, modules and packages are reported from the processors that have one.\n",
                 names.c_str());
    }
}

void OsCpuCPState::Impl::noteSkippedRecords() {
    m_skipped.sayOnce("OsCpuCPState", "event records", "the OS C-state and P-state reports");
    // exists() is asked first so that instance() is not called merely to print a note.
    if (WakeupAnalysis::exists()) {
        WakeupAnalysis::instance().skipped().sayOnce("OS wakeup analysis", "events",
                                                     "the wakeup and utilization reports");
    }
}

// Changes only the requested states, of the processor and of every ancestor, and writes no sample.
// The caller then sets the writer's currentTsc and runs it over the node and its ancestors, which
// compares these requests with the states on record.
void OsCpuCPState::Impl::updateCState(int cpu, int index) {
    CPUNode* node = threadNode(cpu);
    if (node == nullptr) {
        return;
    }
    node->requestedCState = index;
    PW_DEBUG("DEBUG: OsCpuCPState updateCState(Thread_%u, state=%d)\n", static_cast<unsigned>(cpu), index);
    for (CPUNode* ancestor = node->parent; ancestor != nullptr; ancestor = ancestor->parent) {
        // The shallowest state of the children whose state is known: a processor that never
        // reports one does not hide its core, module and package.
        int value = -1;
        // Children at 2, -1 and 1 give 1; a single running child, at 0, makes the ancestor 0; if
        // no child is known the ancestor stays at -1.
        for (const CPUNode* child : ancestor->children) {
            if (child->requestedCState >= 0) {
                value = value == -1 ? child->requestedCState : std::min(value, child->requestedCState);
            }
        }
        ancestor->requestedCState = value;
        PW_DEBUG("DEBUG: OsCpuCPState updateCState(%s, state=%d)\n", ancestor->name.c_str(), value);
    }
}

// The counterpart of updateCState for frequencies, where the fastest child decides: children at
// 800 and 2400 MHz give 2400. The search starts at 0, so an ancestor's value does not go below
// that.
void OsCpuCPState::Impl::updatePState(int cpu, int mhz) {
    CPUNode* node = threadNode(cpu);
    if (node == nullptr) {
        return;
    }
    node->requestedMHz = mhz;
    PW_DEBUG("DEBUG: OsCpuCPState updatePState(Thread_%u, freq=%d MHz)\n", static_cast<unsigned>(cpu), mhz);
    for (CPUNode* ancestor = node->parent; ancestor != nullptr; ancestor = ancestor->parent) {
        int value = 0;
        for (const CPUNode* child : ancestor->children) {
            value = std::max(value, child->requestedMHz);
        }
        ancestor->requestedMHz = value;
        PW_DEBUG("DEBUG: OsCpuCPState updatePState(%s, freq=%d MHz)\n", ancestor->name.c_str(), value);
    }
}

// Expects updateCState or updatePState to have refreshed the ancestors, and currentTsc to be set.
// An ancestor whose state did not change gets no sample, as handleIdleEvent returns early for it.
void OsCpuCPState::Impl::applyToAncestors(CPUNode& node) {
    for (CPUNode* ancestor = node.parent; ancestor != nullptr; ancestor = ancestor->parent) {
        (*m_writer)(*ancestor);
    }
}

// What is written for each node depends on the writer's flushing flag: the mark of a resume when
// it is set, the closing sample of the run when it is not.
void OsCpuCPState::Impl::applyToSubtree(CPUNode& node) {
    m_writer->flushNode(node);
    for (CPUNode* child : node.children) {
        applyToSubtree(*child);
    }
}

void OsCpuCPState::Impl::applyInitialStates() {
    // The states in force when the collection began, also where a slice starts later: the
    // events before the slice then reach the containers as the baselines they are, and a
    // period in force at the slice's start is known from its entry.
    m_writer->currentTsc = m_system->collectionBegin();
    const uint64_t threads = m_system->getCPUTopology().getNumThreads();
    for (uint64_t cpu = 0; cpu < threads; ++cpu) {
        if (CPUNode* node = threadNode(static_cast<int>(cpu))) {
            (*m_writer)(*node);
            // An ancestor is visited once for each thread below it, at the same time stamp. With a
            // known state, the first visit sets its baseline and the later ones find t equal to
            // stateSinceTsc, so no sample of zero length is written.
            applyToAncestors(*node);
        }
    }
}

// Handles one replayed event. The order of the tests matters: sleep and resume come before the
// check for suspension, or a resume could not end it; idle and frequency events come next, and the
// rest goes to the wakeup analysis. Returns 1 only when there are no nodes; a skipped or unusable
// event returns 0.
int OsCpuCPState::Impl::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    if (m_nodes.empty()) {
        PW_WARNING("WARNING: Empty topology in OsCpuCPState::process?!\n");
        return 1;
    }
    PW_INFO("INFO: INFO: OsCpuCPState process msg TSC = %llu, cpuidx = %d, SID = %d, plugin ID = %d, metric ID = %d, "
            "msg ID = %d\n",
            static_cast<unsigned long long>(message->tsc), message->cpuidx, m_sid, message->plugin_id,
            message->metric_id, message->msg_id);
    const KernelEvent event(*message);
    if (!event.hasRecord()) {
        m_skipped.count();
        PW_WARNING("WARNING: OsCpuCPState skips a message of %u bytes, shorter than an event record.\n",
                   static_cast<unsigned>(message->payload_len));
        return 0;
    }
    // Also the idle transitions, which the analysis does not decode, tell how far the session
    // recorded.
    WakeupAnalysis::instance().noteEventTime(false, event.timestamp());
    const uint16_t eventId = event.eventId();
    const EventClass eventClass = event.eventClass();
    if (eventClass == EventClass::other && eventId == os_traced::kSleepEventId) {
        // Several sleep messages with the same time stamp count as one. The flag is needed beside
        // the stored time, since otherwise a first sleep at TSC 0 would look like a repeat.
        // Nothing is written to the nodes here; their open intervals are closed by the flush at
        // the resume.
        if (!m_sleepHandled || m_lastSleepTsc != message->tsc) {
            m_sleepHandled = true;
            m_lastSleepTsc = message->tsc;
            WakeupAnalysis& analysis = WakeupAnalysis::instance();
            analysis.closeHistograms(message->tsc);
            analysis.closeBusyPeriods(message->tsc);
            m_suspended = true;
        }
        return 0;
    }
    if (eventClass == EventClass::other && eventId == os_traced::kResumeEventId) {
        if (!m_resumeHandled || m_lastResumeTsc != message->tsc) {
            m_resumeHandled = true;
            m_lastResumeTsc = message->tsc;
            m_writer->currentTsc = message->tsc;
            // With flushing set, flushNode marks the time up to the resume as unknown; without it,
            // flushNode would write closing samples. It has to be cleared again before ordinary
            // events follow, because the end of the run uses the same walk.
            m_writer->flushing = true;
            for (CPUNode* package : m_levelNodes[pwr::TOP_NODE_PACKAGE]) {
                applyToSubtree(*package);
            }
            m_writer->flushing = false;
            WakeupAnalysis::instance().reopenAfterResume(message->tsc);
            m_suspended = false;
        }
        return 0;
    }
    if (m_suspended) {
        keepStateWhileSuspended(system, event, message->cpuidx);
        return 0;
    }
    const uint8_t opcode = event.opcode();
    if (eventClass == EventClass::power && (opcode == os_traced::kOpIdleExit || opcode == os_traced::kOpIdleEnter)) {
        CPUNode* node = eventNode(message->cpuidx);
        if (node == nullptr) {
            return 0;
        }
        // An idle exit has index 0, running; an entry takes its index from the first four bytes of
        // the event's data, so idle state 1 becomes ACPI C2.
        int index = 0;
        if (opcode == os_traced::kOpIdleEnter) {
            if (!event.hasUser(0, 4)) {
                m_skipped.count();
                PW_WARNING("WARNING: OsCpuCPState skips an idle entry of Thread_%d without its idle state.\n",
                           message->cpuidx);
                return 0;
            }
            index = idleIndexOf(event.user<uint32_t>(0), message->cpuidx);
        }
        PW_DEBUG("DEBUG: OsCpuCPState plugin process() received LP=%u, IDLE_%s (ACPI %d = C%d) at %llu\n",
                 static_cast<unsigned>(event.processor()), index == 0 ? "EXIT" : "ENTER", index,
                 index <= kMaxAcpiIndex ? m_acpiToCState[static_cast<std::size_t>(index)] : -1,
                 static_cast<unsigned long long>(event.timestamp()));
        // The requests are updated first, because the writer reads them from the nodes: the other
        // way round it would compare the old state with itself and write nothing.
        updateCState(message->cpuidx, index);
        m_writer->currentTsc = message->tsc;
        (*m_writer)(*node);
        applyToAncestors(*node);
        return 0;
    }
    if (eventClass == EventClass::power && opcode == os_traced::kOpFrequency) {
        CPUNode* node = eventNode(message->cpuidx);
        if (node == nullptr || !event.hasUser(4, 8)) {
            return 0;
        }
        const int next = static_cast<int>(event.user<uint32_t>(4));
        const int other = static_cast<int>(event.user<uint32_t>(8));
        PW_DEBUG("DEBUG: OsCpuCPState plugin process() received LP=%u, PERF_STATE_CHANGE(%d MHz -> %d MHz) at %llu\n",
                 static_cast<unsigned>(event.processor()), next, other,
                 static_cast<unsigned long long>(event.timestamp()));
        updatePState(message->cpuidx, next);
        // With two equal values nothing is written now, but updatePState has stored the frequency,
        // and the node's next idle event picks it up.
        if (other != next) {
            m_writer->currentTsc = message->tsc;
            (*m_writer)(*node);
            applyToAncestors(*node);
        }
        WakeupAnalysis::instance().processEvent(event, system, 0);
        return 0;
    }
    // This path goes by the processor in the event record, not by cpuidx. The pending time is that
    // of an idle exit still without a cause, or 0; if the analysis answers with a cause, it is
    // written for the processor and for those ancestors that have a wakeup pending too.
    CPUNode* node = threadNode(event.processor());
    const uint64_t pending = node != nullptr ? node->wakeupTsc : 0;
    const WakeupCause* cause = WakeupAnalysis::instance().processEvent(event, system, pending);
    if (cause != nullptr && node != nullptr) {
        m_writer->currentTsc = event.timestamp();
        // While this pointer is set, the writer writes wakeups instead of state changes, so it
        // must be null again before the next idle or frequency event.
        m_writer->pendingWakeup = cause;
        (*m_writer)(*node);
        applyToAncestors(*node);
        m_writer->pendingWakeup = nullptr;
    }
    return 0;
}

void OsCpuCPState::Impl::keepStateWhileSuspended(const pwr::SystemMetadata& system, const KernelEvent& event,
                                                 int cpu) {
    // Nothing that happens from the sleep to the resume is a sample of that time, which is
    // unknown. What an event states about the time after it still holds: the rundowns, which
    // the replay stamps with the first timestamp (a sleep at the very start shares it), the
    // lifetimes of processes, threads and images, and each processor's requested idle state
    // and frequency, which the resume starts from.
    const uint8_t opcode = event.opcode();
    const bool idle = opcode == os_traced::kOpIdleExit || opcode == os_traced::kOpIdleEnter;
    // Only the requested state is updated, without a call to the writer, so no sample falls into
    // the suspended time. The flush at the resume then takes these requests as the nodes' new
    // states.
    if (event.eventClass() == EventClass::power && idle) {
        if (eventNode(cpu) == nullptr) {
            return;
        }
        if (opcode == os_traced::kOpIdleExit) {
            updateCState(cpu, 0);
        } else if (event.hasUser(0, 4)) {
            updateCState(cpu, idleIndexOf(event.user<uint32_t>(0), cpu));
        } else {
            m_skipped.count();
        }
        return;
    }
    if (!WakeupAnalysis::statesWhatHolds(event)) {
        return;
    }
    // Idle events have returned above, so a power event that gets here is read with the layout of
    // a frequency change: the new MHz at offset 4. It then goes on to the analysis like the
    // others.
    if (event.eventClass() == EventClass::power) {
        if (eventNode(cpu) == nullptr || !event.hasUser(4, 8)) {
            return;
        }
        updatePState(cpu, static_cast<int>(event.user<uint32_t>(4)));
    }
    WakeupAnalysis::instance().processEvent(event, system, 0);
}

// ---------------------------------------------------------------------------------------
// The node writer

CPUOsCPStateHelper::CPUOsCPStateHelper() = default;

// The writer owns the metrics in its three container arrays; a level without a metric holds null,
// which delete accepts.
CPUOsCPStateHelper::~CPUOsCPStateHelper() {
    for (auto* containers : {&cstateContainers, &wakeupContainers, &pstateContainers}) {
        for (pwr::Metric*& metric : *containers) {
            delete metric;
            metric = nullptr;
        }
    }
}

// Passes the node's current requests on as a state change at currentTsc, or only the wakeup cause
// when one is pending. lastTsc moves with state changes alone, and it is the time at which the
// closing samples are written.
void CPUOsCPStateHelper::operator()(CPUNode& node) {
    PW_DEBUG("DEBUG: CPUOsCPStateHelper::operator() called on node %s\n", node.name.c_str());
    const int index = node.requestedCState;
    const int mhz = pstatesOn ? node.requestedMHz : 0;
    if (pendingWakeup != nullptr) {
        node.writeWakeup(*this, pendingWakeup, currentTsc, false);
        return;
    }
    node.handleIdleEvent(*this, currentTsc, index, mhz, false);
    lastTsc = currentTsc;
}

void CPUOsCPStateHelper::flushNode(CPUNode& node) {
    if (flushing) {
        // The state goes first: in a node that is running, handleIdleEvent sets wakeupTsc to the
        // resume, and writeWakeup then clears it, where wakeups are collected, so that the resume
        // is not taken for a wakeup in search of a cause.
        node.handleIdleEvent(*this, currentTsc, node.requestedCState, pstatesOn ? node.requestedMHz : 0, true);
        node.writeWakeup(*this, nullptr, currentTsc, true);
    } else {
        node.writeFinal(*this, lastTsc);
    }
}

// Null means that the level or index has no descriptor. handleIdleEvent treats that as a failed
// write, whereas writeFinal just leaves out the C-state sample.
const pwr::DataDescriptor* CPUOsCPStateHelper::cstateDescriptor(int level, int index) const {
    if (index == kUnknownIdleIndex) {
        return hibernationStateDesc;
    }
    if (level < 0 || level >= kLevelCount || index < 0 || index > kMaxAcpiIndex) {
        return nullptr;
    }
    return cstateDescriptors[static_cast<std::size_t>(level)][static_cast<std::size_t>(index)];
}

// Each level and frequency gets its descriptor once and reuses it from then on. -1, for a
// frequency not known, is a valid key like any other and is named "-1".
const pwr::DataDescriptor* CPUOsCPStateHelper::getPStateDescriptor(int level, int mhz) {
    std::map<int, const pwr::DataDescriptor*>& descriptors = pstateDescriptors[level];
    auto found = descriptors.find(mhz);
    if (found == descriptors.end()) {
        found = descriptors.emplace(mhz, pwr::DataDescriptor::createNamed(std::to_string(mhz))).first;
    }
    return found->second;
}

// Descriptors are kept by type and number first and by detail second, so equal causes share one.
// Two interrupts with the same vector but different routines get two descriptors. A null cause, or
// a type outside the named range, falls under kWakeupUnknown.
const pwr::DataDescriptor* CPUOsCPStateHelper::wakeupDescriptor(const WakeupCause* cause) {
    const uint8_t type = cause != nullptr ? cause->type : kWakeupUnknown;
    const bool named = type >= kWakeupIpi && type <= kWakeupRdy;
    uint32_t number = 0;
    if (named) {
        number = type == kWakeupInt ? cause->vector : type == kWakeupRdy ? cause->newThreadId : 0;
    }
    // Gives the reference below an object to bind to when there is no detail. A readied thread is
    // told apart by its ID alone, so its detail is left out of the key.
    static const std::string kNoDetail;
    const std::string& detail = named && type != kWakeupRdy ? cause->detail : kNoDetail;
    std::map<std::string, const pwr::DataDescriptor*>& byDetail =
        m_wakeupDescriptors[{named ? type : kWakeupUnknown, number}];
    const auto found = byDetail.find(detail);
    if (found != byDetail.end()) {
        return found->second;
    }
    pwr::DataDescriptorBuilder builder(wakeupTypeName(named ? type : kWakeupUnknown), "");
    const pwr::Attribute* const processId = wakeupAttributes[0];
    const pwr::Attribute* const threadId = wakeupAttributes[1];
    const pwr::Attribute* const vector = wakeupAttributes[2];
    const pwr::Attribute* const routine = wakeupAttributes[3];
    // The unknown type must end in the default branch, which does not touch cause: it may be null
    // there.
    switch (named ? type : kWakeupUnknown) {
        case kWakeupIpi:
        case kWakeupClk:
            builder.addAttributeValue(vector, pwr::Data(cause->detail));
            break;
        case kWakeupDpc:
            builder.addAttributeValue(routine, pwr::Data(cause->detail));
            break;
        case kWakeupInt:
            builder.addAttributeValue(vector, pwr::Data(std::to_string(cause->vector)));
            builder.addAttributeValue(routine, pwr::Data(cause->detail));
            break;
        case kWakeupRdy: {
            const int pid = pwr::Thread::get(static_cast<int>(cause->newThreadId))->getPid();
            builder.addAttributeValue(processId, pwr::Data(std::to_string(pid)));
            builder.addAttributeValue(threadId, pwr::Data(std::to_string(cause->newThreadId)));
            builder.addAttributeValue(routine, pwr::Data(pwr::Process::get(pid)->getName()));
            break;
        }
        default:
            break;
    }
    const pwr::DataDescriptor* descriptor = pwr::DataDescriptor::create(builder);
    byDetail.emplace(detail, descriptor);
    return descriptor;
}

// ---------------------------------------------------------------------------------------
// One node's samples

void OsCpuCPState::Impl::CPUNode::setFrequencyAt(uint64_t t, int mhz) {
    // Events come in time order: a change at the time of the last one replaces it.
    while (!frequencyChanges.empty() && frequencyChanges.back().first >= t) {
        frequencyChanges.pop_back();
    }
    // The list stays in strictly rising order of time. With (100, 800) and (200, 1200) stored,
    // setting 1600 at 200 leaves (100, 800) and (200, 1600).
    frequencyChanges.emplace_back(t, mhz);
}

// Writes the changes inside the interval from stateSinceTsc to t, each sample carrying the
// frequency that held until its time stamp. With the interval 100 to 200 and changes (50, 800),
// (150, 1200) and (180, 1600), it writes 800 at 150 and 1200 at 180; the caller writes the sample
// at 200. The previous value matters only if the first change lies inside the interval.
int OsCpuCPState::Impl::CPUNode::writeFrequencyChanges(CPUOsCPStateHelper& writer, uint64_t t, int previous) {
    pwr::Metric* container = writer.pstateContainers[static_cast<std::size_t>(level)];
    int prev = previous;
    for (const auto& [h, g] : frequencyChanges) {
        if (h > t) {
            break;
        }
        if (stateSinceTsc < h && h < t && container != nullptr) {
            element->setValue(*writer.getPStateDescriptor(level, prev));
            PW_DEBUG("DEBUG: OsCpuCPState write sample [%s, freq=%d MHz, ts=%llu]\n", name.c_str(), prev,
                     static_cast<unsigned long long>(h));
            if (container->setData(h, *element, 0) != 0) {
                PW_WARNING("WARNING: cpu p-state metric plugin couldn't set %dMHz at TSC %llu!\n", prev,
                           static_cast<unsigned long long>(h));
                return 1;
            }
        }
        prev = g;
    }
    return 0;
}

// Ends the node's interval at t and begins one with state d. A sample is written at the end of an
// interval and names the state that ended: running since 100 and going idle at 250 writes the
// running state at 250. With flush, the ended interval is marked as hibernation instead. Returns 1
// if a write fails.
int OsCpuCPState::Impl::CPUNode::handleIdleEvent(CPUOsCPStateHelper& writer, uint64_t t, int d, int f, bool flush) {
    const auto slot = static_cast<std::size_t>(level);
    pwr::Metric* cstates = writer.cstateContainers[slot];
    pwr::Metric* pstates = writer.pstateContainers[slot];
    // Read before setFrequencyAt adds the new value; -1 means that no frequency has been recorded
    // yet.
    const int before = frequencyChanges.empty() ? -1 : frequencyChanges.back().second;
    if (pstates != nullptr && f != before) {
        setFrequencyAt(t, f);
    }
    const int c = state;
    // The first state is a baseline: what came before it is unknown, so there is no interval to
    // write.
    if (c == -1) {
        state = d;
        stateSinceTsc = t;
        return 0;
    }
    // No time has passed, or the state goes on: the start of the interval is kept and nothing is
    // written. A flush with time passed continues even for an equal state, since the suspended
    // time must be marked.
    if (t <= stateSinceTsc || (d == c && !flush)) {
        state = d;
        return 0;
    }
    if (cstates != nullptr) {
        const pwr::DataDescriptor* descriptor = nullptr;
        if (flush) {
            PW_DEBUG("DEBUG: handleIdleEvent() : calls HibernationStateDesc()\n");
            descriptor = writer.hibernationStateDesc;
        } else {
            descriptor = writer.cstateDescriptor(level, c);
        }
        if (descriptor == nullptr || element->setValue(*descriptor) != 0 || cstates->setData(t, *element, 0) != 0) {
            PW_WARNING("WARNING: cpu c-state metric plugin couldn't set sleep traced state at TSC %llu!\n",
                       static_cast<unsigned long long>(t));
            return 1;
        }
    }
    if (d != 0) {
        // The processor goes idle again and its last wakeup still has no cause. It is written as
        // unknown now, because the next idle exit would overwrite wakeupTsc.
        if (cstates != nullptr && wakeupTsc != 0) {
            writeWakeup(writer, nullptr, t, false);
        }
        if (pstates == nullptr) {
            stateSinceTsc = t;
            state = d;
            return 0;
        }
        if (!flush) {
            PW_DEBUG("DEBUG: 1 OsCpuCPState attempt to write sample [%s, freq=%d MHz]\n", name.c_str(), f);
            if (writeFrequencyChanges(writer, t, before) != 0) {
                return 1;
            }
        }
        // The changes of the ended interval are dealt with, so the list starts again with the
        // frequency in force at t as its only entry.
        frequencyChanges.clear();
        setFrequencyAt(t, f);
    } else {
        // The wakeup's time is kept until a later event explains it; process passes it to the
        // analysis as pending.
        wakeupTsc = t;
        if (pstates == nullptr) {
            stateSinceTsc = t;
            state = d;
            return 0;
        }
    }
    if (!flush) {
        // An idle exit ends an idle interval, reported as 0 MHz, and a processor going idle ends a
        // busy one, reported with f: busy at 2400 until 250, then idle until 400, gives 2400 at
        // 250 and 0 at 400.
        const int value = d != 0 ? f : 0;
        element->setValue(*writer.getPStateDescriptor(level, value));
        PW_DEBUG("DEBUG: OsCpuCPState write sample [%s, freq=%d MHz, ts=%llu]\n", name.c_str(), value,
                 static_cast<unsigned long long>(t));
        if (value == -1 && !writer.noteGiven) {
            writer.noteGiven = true;
            const char* note =
                "Note: No OS P-state event is generated for a thread if it does not change frequency during the "
                "collection period. Frequency is reported as -1 when this occurs.";
            pstates->setPreMetricTextInfo(note);
            PW_INFO("INFO: %s", note);
        }
        if (pstates->setData(t, *element, 0) != 0) {
            PW_WARNING("WARNING: cpu p-state metric plugin couldn't set %dMHz at TSC %llu!\n", value,
                       static_cast<unsigned long long>(t));
            return 1;
        }
    } else {
        element->setValue(*writer.hibernationStateDesc);
        if (pstates->setData(t, *element, pwr::Metric::kResetDuration) != 0) {
            PW_WARNING("WARNING: cpu p-state metric plugin couldn't mark reset at TSC %llu!\n",
                       static_cast<unsigned long long>(t));
            return 1;
        }
    }
    // Moved only after the writes: writeFrequencyChanges compares with the old start, and after a
    // failed write the interval stays open from where it began.
    stateSinceTsc = t;
    state = d;
    return 0;
}

// An ordinary wakeup is stamped with wakeupTsc, the time of the idle exit, not with t, when its
// cause was found. A flush is stamped with t, carries kResetDuration and is written even when no
// wakeup is pending.
int OsCpuCPState::Impl::CPUNode::writeWakeup(CPUOsCPStateHelper& writer, const WakeupCause* cause, uint64_t t,
                                             bool flush) {
    pwr::Metric* wakeups = writer.wakeupContainers[static_cast<std::size_t>(level)];
    if (wakeups == nullptr || (wakeupTsc == 0 && !flush)) {
        return 0;
    }
    PW_DEBUG("DEBUG: [%llu]: %s is setting WAKEUP at TSC %llu\n", static_cast<unsigned long long>(t), name.c_str(),
             static_cast<unsigned long long>(wakeupTsc));
    element->setValue(*writer.wakeupDescriptor(cause));
    const int result =
        flush ? wakeups->setData(t, *element, pwr::Metric::kResetDuration) : wakeups->setData(wakeupTsc, *element, 0);
    if (result != 0) {
        PW_WARNING("WARNING: os cpu c-state metric plugin couldn't set wakeup data at TSC %llu for %s\n",
                   static_cast<unsigned long long>(wakeupTsc), name.c_str());
        return 1;
    }
    // One idle exit gets one wakeup sample: later causes find 0 and return at the top. After a
    // failed write the time is kept, so the wakeup remains pending.
    wakeupTsc = 0;
    // Counted with its cause, in the window that holds the event, as the event is.
    WakeupAnalysis& analysis = WakeupAnalysis::instance();
    if (cause != nullptr && analysis.window().holdsEntry(cause->timestamp)) {
        analysis.countWakeup(cause->cpu, cause->type, level, cause->detail);
    }
    return 0;
}

// Closes the interval still open at the end of the run, with t being the writer's lastTsc. A node
// whose state changed at that very time has no open interval and gets nothing.
void OsCpuCPState::Impl::CPUNode::writeFinal(CPUOsCPStateHelper& writer, uint64_t t) {
    if (t <= stateSinceTsc) {
        return;
    }
    const auto slot = static_cast<std::size_t>(level);
    pwr::Metric* cstates = writer.cstateContainers[slot];
    pwr::Metric* pstates = writer.pstateContainers[slot];
    if (state == -1) {
        // A node without any idle state: said once for the run (noteProcessorsWithoutEvents).
        return;
    }
    const pwr::DataDescriptor* descriptor = writer.cstateDescriptor(level, state);
    if (cstates != nullptr && descriptor != nullptr) {
        element->setValue(*descriptor);
        if (cstates->setData(t, *element, 0) != 0) {
            PW_WARNING("WARNING: cpu c-state metric plugin couldn't set sleep traced state at TSC %llu!\n",
                       static_cast<unsigned long long>(t));
        } else {
            PW_DEBUG("DEBUG: OsCpuCPState write final sample [%s, state=%d, ts=%llu]\n", name.c_str(), state,
                     static_cast<unsigned long long>(t));
        }
    }
    if (pstates != nullptr) {
        // The last interval as every other: its frequency when it was busy, 0 MHz when idle.
        const int latest = frequencyChanges.empty() ? -1 : frequencyChanges.back().second;
        int value = 0;
        if (state == 0) {
            // -1 stands for the time before the first recorded change, whose frequency is not
            // known. The changes inside the interval are written first, so that the samples stay
            // in time order, and the latest frequency then closes it.
            if (writeFrequencyChanges(writer, t, -1) != 0) {
                return;
            }
            value = latest;
        }
        element->setValue(*writer.getPStateDescriptor(level, value));
        if (pstates->setData(t, *element, 0) != 0) {
            PW_WARNING("WARNING: cpu p-state metric plugin couldn't set %dMHz at TSC %llu!\n", value,
                       static_cast<unsigned long long>(t));
        }
    }
}
