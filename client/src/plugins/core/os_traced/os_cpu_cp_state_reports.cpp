// The report containers of the OS C-state plug-in (C-states, wakeups and P-states per
// level), the table of the ACPI C-states available to the OS, and the header and section
// banners of the wakeup-analysis CSV file.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "metrics/metric.h"
#include "plugins/core/cpu/cpu_concurrency_accumulator.h"
#include "plugins/core/os_traced/cstate_histogram_accumulator.h"
#include "plugins/core/os_traced/os_cpu_cp_state_impl.h"
#include "plugins/core/os_traced/wakeup_analysis.h"
#include "plugins/core/os_traced/wakeup_analysis_stream.h"
#include "plugins/core/os_traced/wakeup_event_accumulator.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/table_message.h"

namespace {

// Indexed by the topology level that the loops below run through. A name goes into the table
// titles, the entity column and, in upper case, the metric's tag, so changing one changes the
// reports' output.
const char* const kLevelNames[5] = {"", "Package", "Module", "Core", "Thread"};
// The C-state and the wakeup tables share this tag; the P-state tables carry their own.
const std::string kCStateTag = "OS-CPU-CSTATE";
const std::string kPStateTag = "OS-CPU-PSTATE";


// The rule is as long as the title: "Idle Analysis" has 13 characters and gets 13 equals signs
// above and below. The text lines end in a comma, so a CSV reader takes each as a row with one
// filled field.
void writeSectionBanner(const std::string& title) {
    const std::string rule(title.size(), '=');
    writeIfOpen("\n" + rule + ",\n" + title + ",\n" + rule + ",\n\n");
}

}  // namespace

// The order matters: the report builders dereference m_system and test m_levelNodes, so both the
// metadata and the node map come before them. The metadata is kept by address and has to stay
// alive until finalizeReports has read its stop time.
int OsCpuCPState::Impl::initReports(const pwr::SystemMetadata& system) {
    m_system = &system;
    buildNodeMap(system);
    // The wakeup analysis belongs to the C-state collection. A run that collects P-states alone
    // gets neither its header here nor its sections in finalizeReports.
    if (m_cstateActive) {
        WakeupAnalysis& analysis = WakeupAnalysis::instance();
        analysis.setWindow(pwr::RunWindow(system));
        if (m_pstateActive) {
            // The frequencies the collection began with hold until the first change, also the
            // changes before a slice's start.
            analysis.initPStates(static_cast<uint32_t>(system.getCPUTopology().getNumThreads()),
                                 system.sliceStartsLater ? 0 : system.startTSC, m_threadInitPState);
        }
        writeWakeupAnalysisHeader(system);
        initCStateReports();
        initWakeupReports();
    }
    if (m_pstateActive) {
        initPStateReports();
    }
    return 0;
}

void OsCpuCPState::Impl::writeWakeupAnalysisHeader(const pwr::SystemMetadata& system) const {
    writeIfOpen(system.getVersionHeader(false) + system.getCollectionHeader() + system.getSystemHWHeader());
}

// Builds one C-state container for each level that has nodes. A container reaches the writer when
// it is fully set up; a failure on the way ends the building, and the levels not reached keep
// whatever their slot held, which the finalizing functions test for null.
void OsCpuCPState::Impl::initCStateReports() {
    CPUOsCPStateHelper& writer = *m_writer;
    for (int level = pwr::TOP_NODE_PACKAGE; level <= pwr::TOP_NODE_THREAD; ++level) {
        if (m_levelNodes[level].empty()) {
            PW_WARNING("WARNING: top level %s has NO nodes!\n", kLevelNames[level]);
            continue;
        }
        std::vector<const pwr::DataDescriptor*> states;
        // The index is inclusive, so there are kMaxAcpiIndex + 1 states with C0 among them. The
        // same descriptors go into the writer's table and into the finite set of values below, so
        // both speak of the same objects.
        for (int k = 0; k <= kMaxAcpiIndex; ++k) {
            const pwr::DataDescriptor* descriptor = pwr::DataDescriptor::createNamed("ACPI C" + std::to_string(k));
            writer.cstateDescriptors[level][static_cast<std::size_t>(k)] = descriptor;
            states.push_back(descriptor);
            PW_INFO("INFO: added c-state %d for level %d\n", k, level);
        }
        // One field serves all the levels. The P-state builder sets it too, so it exists whichever
        // of the two collections is active.
        writer.hibernationStateDesc = pwr::DataDescriptor::createNamed("Unknown");
        auto metric = std::make_unique<pwr::Metric>(
            std::string(kLevelNames[level]) + " C-State (OS)", pwr::Metric::TracedValueTransition,
            pwr::getUpperCaseString(kLevelNames[level]) + "-TRACED-OS-CPU-CSTATE-RESIDENCY", kCStateTag, *m_system,
            nullptr);
        metric->setLegacyMetricType(1);
        metric->setValueGroupInfo(pwr::FieldDescription("C-State", ""));
        metric->setEntityGroupInfo(pwr::FieldDescription(kLevelNames[level], ""));
        if (metric->setFiniteSetValues(states) != 0) {
            PW_WARNING("WARNING: os cpu c-state metric plugin couldn't populate finite set of C-state values!\n");
            return;
        }
        for (int k = 0; k <= kMaxAcpiIndex; ++k) {
            PW_DEBUG("DEBUG: added c-state %d for level %d\n", k, level);
        }
        // The concurrency is counted on cores alone. "ACPI C0" has to stay equal to the name made
        // above for k = 0, since it is by this name that the accumulator is told which state to
        // look for.
        if (level == pwr::TOP_NODE_CORE) {
            auto concurrency = std::make_unique<CPUConcurrencyAccumulator>(" (OS)", "ACPI C0", "");
            if (metric->addAccumulator(concurrency.get()) != 0) {
                PW_WARNING("WARNING: os cpu c-state metric plugin couldn't add concurrency accumulator!\n");
                return;
            }
            // The metric is given a plain pointer while m_accumulators owns the object, so the
            // accumulators have to live as long as the metric uses them.
            m_accumulators.push_back(std::move(concurrency));
        }
        auto histograms = std::make_unique<CStateHistogramAccumulator>();
        if (metric->addAccumulator(histograms.get()) != 0) {
            PW_WARNING("WARNING: os cpu c-state metric plugin couldn't add idle/busy histogram accumulator!\n");
            return;
        }
        m_accumulators.push_back(std::move(histograms));
        // Until here the unique_ptr would delete a half-built metric on an early return; from here
        // on the writer's slot holds the plain pointer.
        writer.cstateContainers[static_cast<std::size_t>(level)] = metric.release();
    }
    // Runs after the loop, when the containers that take the states exist. With P-states active as
    // well it runs again at the end of initPStateReports, then with the P-state containers in
    // place.
    applyInitialStates();
}

// Builds one wakeup container for each level that has nodes. The four attributes are made first
// because the type column of each level refers to the same objects, in the order of the names.
void OsCpuCPState::Impl::initWakeupReports() {
    CPUOsCPStateHelper& writer = *m_writer;
    // Made for each run: a run may begin with a new data model.
    static const char* const kAttributes[4] = {"Process ID", "Thread ID", "Vector/# of Expired Timer",
                                               "Image/ISR/DPC Routine"};
    for (std::size_t i = 0; i < 4; ++i) {
        writer.wakeupAttributes[i] = pwr::Attribute::create(kAttributes[i], nullptr, pwr::AttributeType::Custom);
    }
    for (int level = pwr::TOP_NODE_PACKAGE; level <= pwr::TOP_NODE_THREAD; ++level) {
        if (m_levelNodes[level].empty()) {
            PW_WARNING("WARNING: top level %s has NO nodes!\n", kLevelNames[level]);
            continue;
        }
        auto metric = std::make_unique<pwr::Metric>(
            std::string(kLevelNames[level]) + " Wakeups (OS)", pwr::Metric::TracedEvent,
            pwr::getUpperCaseString(kLevelNames[level]) + "-TRACED-OS-WAKEUP-EVENTS", kCStateTag, *m_system, nullptr);
        metric->setLegacyMetricType(9);
        pwr::FieldDescription type("Wakeup Type", "");
        for (const pwr::Attribute* attribute : writer.wakeupAttributes) {
            type.addAttribute(attribute);
        }
        metric->setValueGroupInfo(type);
        metric->setEntityGroupInfo(pwr::FieldDescription(kLevelNames[level], ""));
        // The accumulator is attached at the thread level alone, the lowest of the levels. It is
        // owned by m_accumulators, as the C-state ones are.
        if (level == pwr::TOP_NODE_THREAD) {
            auto accumulator = std::make_unique<WakeupEventAccumulator>();
            if (metric->addAccumulator(accumulator.get()) != 0) {
                PW_ERROR("ERROR: os cpu c-state metric plugin couldn't add wakeup event accumulator!\n");
                return;
            }
            m_accumulators.push_back(std::move(accumulator));
        }
        writer.wakeupContainers[static_cast<std::size_t>(level)] = metric.release();
    }
    PW_DEBUG("DEBUG: wakeups tables initialized!\n");
}

// Builds one frequency container for each level that has nodes. Unlike the C-states, the values
// are frequencies and no finite set of them is declared, so nothing between the allocation and the
// writer's slot returns early.
void OsCpuCPState::Impl::initPStateReports() {
    CPUOsCPStateHelper& writer = *m_writer;
    for (int level = pwr::TOP_NODE_PACKAGE; level <= pwr::TOP_NODE_THREAD; ++level) {
        if (m_levelNodes[level].empty()) {
            PW_WARNING("WARNING: top level %s has NO nodes!\n", kLevelNames[level]);
            continue;
        }
        writer.hibernationStateDesc = pwr::DataDescriptor::createNamed("Unknown");
        auto* metric = new pwr::Metric(std::string(kLevelNames[level]) + " P-State/Frequency (OS)",
                                       pwr::Metric::TracedValueTransition,
                                       pwr::getUpperCaseString(kLevelNames[level]) + "-TRACED-OS-CPU-PSTATE",
                                       kPStateTag, *m_system, nullptr);
        metric->setValueGroupInfo(pwr::FieldDescription("Frequency(Mhz)", ""));
        metric->setEntityGroupInfo(pwr::FieldDescription(kLevelNames[level], ""));
        writer.pstateContainers[static_cast<std::size_t>(level)] = metric;
    }
    applyInitialStates();
}

// Works in a fixed order: first it settles where the states in force end, then it applies them to
// the node trees, and last it finalizes the containers. An entry made after a container is
// finalized would come too late for its report.
int OsCpuCPState::Impl::finalizeReports() {
    if (m_cstateActive || m_pstateActive) {
        noteDeepIdle();
        noteProcessorsWithoutEvents();
        noteSkippedRecords();
    }
    // Zero stands for no known end, also when there is no plug-in environment, and keeps the
    // early-end branch below from being taken.
    const uint64_t eventsEnd = g_pluginEnvironment != nullptr ? g_pluginEnvironment->getTracedEventsEnd() : 0;
    if (m_suspended && m_system != nullptr) {
        // A sleep that lasts past the stop: up to the stop its time is unknown, as it is up to
        // a resume.
        m_writer->currentTsc = m_system->stopTSC;
        // The flag covers this one pass. It is cleared again before the pass over the packages
        // that follows for all the cases.
        m_writer->flushing = true;
        for (CPUNode* package : m_levelNodes[pwr::TOP_NODE_PACKAGE]) {
            applyToSubtree(*package);
        }
        // Taken when the log ended before the collection did. With the last record at 900 and the
        // stop at 1000, the states hold up to 900 and the 100 ticks after it are unknown; a record
        // at the stop itself leaves no gap to fill.
        m_writer->flushing = false;
    } else if (m_system != nullptr && eventsEnd != 0 && eventsEnd < m_system->stopTSC) {
        endAtLastRecord(eventsEnd, m_system->stopTSC);
    } else if (m_system != nullptr && m_system->sliceStopsEarlier) {
        // A slice that stops before its collection did: the trace goes on past the stop, where
        // the next transitions lie, so the states in force at the stop hold up to it.
        m_writer->lastTsc = std::max(m_writer->lastTsc, m_system->stopTSC);
    }
    // Reached in all the cases above, so that what is still open in the trees is handed over
    // before the containers are finalized.
    for (CPUNode* package : m_levelNodes[pwr::TOP_NODE_PACKAGE]) {
        applyToSubtree(*package);
    }
    if (m_cstateActive) {
        // Each banner is written before its containers are finalized, so whatever the finalizing
        // adds to that stream stands beneath it.
        writeSectionBanner("Idle Analysis");
        finalizeCStateReports();
        writeSectionBanner("Wakeup Analysis");
        finalizeWakeupReports();
    }
    if (m_pstateActive) {
        finalizePStateReports();
    }
    return 0;
}

// Splits the end of the run at the last record. The trees are applied with lastTsc at that record
// before any node is moved on to the stop; the other way round, the known time would no longer be
// told apart from the unknown.
void OsCpuCPState::Impl::endAtLastRecord(uint64_t last, uint64_t stop) {
    // Every node's state holds up to the last record read, which tells that no transition came
    // before it; from there to the stop nothing is known. No processor woke there: no wakeup is
    // written, as a resume writes one.
    m_writer->lastTsc = std::max(m_writer->lastTsc, last);
    for (CPUNode* package : m_levelNodes[pwr::TOP_NODE_PACKAGE]) {
        applyToSubtree(*package);
    }
    // Each node is handed the C-state it has already requested, so the event changes no request.
    // The frequency is 0 when no P-states are collected.
    for (const std::unique_ptr<CPUNode>& node : m_nodes) {
        node->handleIdleEvent(*m_writer, stop, node->requestedCState, m_pstateActive ? node->requestedMHz : 0,
                              true);
    }
}

// Attaches the table of available C-states to one container and then finalizes them all. The table
// has to come first, as its rows are added to a container that is still open.
void OsCpuCPState::Impl::finalizeCStateReports() {
    CPUOsCPStateHelper& writer = *m_writer;
    pwr::Metric* first = nullptr;
    // The table holds for the whole system, so it is attached once, to the highest level that has
    // a container. Without any container it is left out.
    for (int level = pwr::TOP_NODE_PACKAGE; level <= pwr::TOP_NODE_THREAD && first == nullptr; ++level) {
        first = writer.cstateContainers[static_cast<std::size_t>(level)];
    }
    if (first != nullptr) {
        pwr::TableMessage table("ACPI C-States available to OS", nullptr);
        for (const char* column :
             {"State", "Hardware State", "Mwait Hint", "Worst-case enter/exit latency (us)",
              "Average power consumption when in state (mW)"}) {
            table.addField(column, pwr::DataType::STRING, false);
        }
        table.createTable();
        // This first push comes before any field is set; the rows follow if it succeeds.
        if (first->addStaticTableRowInfo(&table) != 0) {
            PW_WARNING("WARNING: os cpu c-state metric plugin couldn't push %s table to writer stream!\n",
                       "ACPI C-States available to OS");
        } else {
            // Starts at 1 because ACPI C0 is the running state, which has no latency or hint to
            // list.
            for (int acpi = 1; acpi <= kMaxAcpiIndex; ++acpi) {
                const int cstate = m_acpiToCState[static_cast<std::size_t>(acpi)];
                // -1 marks an ACPI index without a hardware state. If just 1 and 3 are mapped, the
                // table has the rows ACPI C1 and ACPI C3 and none for C2.
                if (cstate == -1) {
                    continue;
                }
                const CStateInfo& info = m_cstateInfo[cstate];
                char hint[16];
                // A hint of 96 is shown as "0x60". The longest text, "0x" with eight digits and
                // the terminator, takes 11 of the 16 bytes.
                std::snprintf(hint, sizeof(hint), "0x%x", static_cast<unsigned>(info.mwaitHint));
                // One table object serves all the rows. All five fields are set each time, so
                // nothing of the row before remains.
                table.setFieldValue(0, "ACPI C" + std::to_string(acpi));
                table.setFieldValue(1, info.name);
                table.setFieldValue(2, std::string(hint));
                table.setFieldValue(3, std::to_string(info.latencyUs));
                table.setFieldValue(4, std::to_string(info.powerMw));
                first->addStaticTableRowInfo(&table);
            }
        }
    }
    for (int level = pwr::TOP_NODE_PACKAGE; level <= pwr::TOP_NODE_THREAD; ++level) {
        pwr::Metric* metric = writer.cstateContainers[static_cast<std::size_t>(level)];
        // The slot is null for a level without nodes. A container that fails is warned of and the
        // loop goes on, so one level does not cost the others their report.
        if (metric != nullptr && metric->finalizeUnlessEmpty() != 0) {
            PW_WARNING("WARNING: os cpu c-state metric plugin couldn't finalize traced c-state metric container at "
                       "level %d\n",
                       level);
        }
    }
}

// Null slots are passed over and failures warned of, as for the C-states. The wakeup accumulator
// in m_accumulators has to be alive still.
void OsCpuCPState::Impl::finalizeWakeupReports() {
    for (int level = pwr::TOP_NODE_PACKAGE; level <= pwr::TOP_NODE_THREAD; ++level) {
        pwr::Metric* metric = m_writer->wakeupContainers[static_cast<std::size_t>(level)];
        if (metric != nullptr && metric->finalizeUnlessEmpty() != 0) {
            PW_WARNING(
                "WARNING: os cpu c-state metric plugin couldn't finalize wakeups metric container at level %d\n",
                level);
        }
    }
    PW_DEBUG("DEBUG: wakeups tables finalized\n");
}

// Called when P-states are active, with or without C-states; it writes no section banner.
void OsCpuCPState::Impl::finalizePStateReports() {
    for (int level = pwr::TOP_NODE_PACKAGE; level <= pwr::TOP_NODE_THREAD; ++level) {
        pwr::Metric* metric = m_writer->pstateContainers[static_cast<std::size_t>(level)];
        if (metric != nullptr && metric->finalizeUnlessEmpty() != 0) {
            PW_WARNING("WARNING: os cpu p-state metric plugin couldn't finalize traced p-state metric container at "
                       "level %d\n",
                       level);
        }
    }
}
