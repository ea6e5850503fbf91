#include "plugins/core/os_traced/acpi_s_state.h"

#include <algorithm>
#include <sstream>

#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/os_traced/kernel_event.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/entity_handle.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

namespace {

constexpr const char* kAcpiSStateUUID = "900151c0-0f2d-11e7-9598-0800200c9a66";
constexpr const char* kHibernationFeature = "hibernation";
constexpr const char* kReportEnableKey = "REPORT-ENABLE";
constexpr int kWorkingState = 1;
constexpr int kHibernationState = 5;
constexpr const char* kStateNames[] = {"S0", "S1", "S2", "S3", "S4"};

// Nothing is measured while the system sleeps: the residency tables show that time as
// "Unknown" whatever the options, and the S-state table as the state the system entered.
constexpr const char* kClosingText =
    ". This time is included in % calculations below as \"Unknown\" (the ACPI S-State table shows it as the "
    "state entered).\n      Hibernation time is included in \"Unknown\" state for residency metrics. Time shown "
    "for Unknown may be > hibernation time and can vary per metric because data cannot be collected precisely "
    "at hibernation entry/exit points.";

}  // namespace

ACPISState::ACPISState() : MetricPlugin(kAcpiSStateUUID) {
    auto* residency = new pwr::MetricPluginCapability("acpi-sstate", "System state (S0-S4) residency",
                                                      "ACPI-SSTATE", 0, "sstate");
    residency->addGroupName("sys");
    // The OS trace session it reads is not kept in a continuous collection (the implicit
    // hibernation capability is simply not collected there).
    residency->setOrResetContinuousCollectionSupport(false);
    addCapability(residency);
    auto* hibernation = new pwr::MetricPluginCapability(
        kHibernationFeature, "System state change trace for hibernation detection", "ACPI-SSTATE", 0);
    hibernation->setHidden();
    addCapability(hibernation);
    // Without a sleep no event arrives, and the whole run was S0.
    setReportsWithoutMessages(true);
}

ACPISState::~ACPISState() = default;

void ACPISState::beginRun_i(pwr::RunPhase) {
    m_sStateDescriptors.clear();
    m_metric.reset();
    m_dataElement.reset();
    m_currentSState = kWorkingState;
    m_systemMetadata = nullptr;
    m_reportEnabled = 0;
    m_lastPushTsc = 0;
    m_skipped.clear();
}

Plugin::ResetReturnCode ACPISState::reset(ResetReason, uint64_t, const pwr::SystemMetadata&) {
    return 0;
}

int ACPISState::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                     const std::string& featureName, const pwr::OptionPairs&,
                                     const pwr::SystemMetadata&) {
    if (featureName == kHibernationFeature) {
        return 0;
    }
    auto* record = new pwr::MetricMetadata(static_cast<uint8_t>(getSID()), static_cast<uint8_t>(-1));
    record->addValue(kReportEnableKey, pwr::toString(1));
    metadata.push_back(record);
    return 0;
}

int ACPISState::processMetadata(const pwr::Metadata* metadata) {
    const auto* values = dynamic_cast<const pwr::MetricMetadata*>(metadata);
    if (values == nullptr) {
        return 0;
    }
    for (const auto& [key, value] : values->getValues()) {
        PW_DEBUG("DEBUG: Key %s Value %s\n", key.c_str(), value.c_str());
        if (key.find(kReportEnableKey) == std::string::npos) {
            PW_WARNING("WARNING: invalid key %s received in ACPISState::%s\n", key.c_str(),
                       "ACPISState::processMetadata");
            return 1;
        }
        m_reportEnabled = pwr::stringToNumber<int32_t>(value);
        PW_DEBUG("DEBUG: report enabled = %s\n", m_reportEnabled != 0 ? "true" : "false");
    }
    return 0;
}

std::string ACPISState::sleepNote(const std::map<uint64_t, uint32_t>& events, uint64_t start, uint64_t stop) {
    // Each sleep counts once, from its start to the first return to S0 after it, and only its
    // part within the run: a slice of a result gives the part of the sleep it holds.
    std::map<uint32_t, uint64_t> totals;
    uint64_t lastTimestamp = start;
    uint32_t lastState = kWorkingState;
    const auto count = [&](uint64_t until) {
        const uint64_t from = std::max(lastTimestamp, start);
        const uint64_t to = std::min(until, stop);
        totals[lastState] += to > from ? to - from : 0;
    };
    bool endsAfterStop = false;
    for (const auto& [timestamp, state] : events) {
        if (timestamp > stop) {
            endsAfterStop = true;
            break;
        }
        if (state == kWorkingState) {
            if (lastState != kWorkingState) {
                count(timestamp);
            }
            lastTimestamp = timestamp;
            lastState = kWorkingState;
        } else {
            lastTimestamp = timestamp;
            lastState = state;
        }
    }
    // A sleep still open at the stop counts up to it; one that no later event ends was still
    // open when the collection stopped, and is named so.
    const bool open = lastState != kWorkingState;
    if (open) {
        count(stop);
    }
    std::ostringstream note;
    note << "Note: System";
    for (const auto& [state, ticks] : totals) {
        note << (state == kHibernationState ? " hibernation (S4)" : " sleep (S3)") << " observed for "
             << (g_pluginEnvironment != nullptr ? g_pluginEnvironment->getSecFromTimestamp(ticks) : 0.0f) << "sec";
    }
    if (open && !endsAfterStop) {
        note << " (the " << (lastState == kHibernationState ? "hibernation" : "sleep")
             << " was still open when the collection stopped)";
    }
    note << kClosingText;
    return note.str();
}

// The state in force at the timestamp by the system state events before it: S0 without one.
int ACPISState::stateInForceAt(const std::map<uint64_t, uint32_t>& events, uint64_t timestamp) {
    const auto after = events.lower_bound(timestamp);
    if (after == events.begin()) {
        return kWorkingState;
    }
    const uint32_t state = std::prev(after)->second;
    return state >= 1 && state <= kHibernationState ? static_cast<int>(state) : kWorkingState;
}

int ACPISState::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    if (m_reportEnabled != 0) {
        m_systemMetadata = &system;
        m_metric = std::make_unique<pwr::Metric>("ACPI S-State", pwr::Metric::TracedValueTransition,
                                                 "OS-TRACED-ACPI-SSTATE-RESIDENCY",
                                                 pwr::getUpperCaseString("acpi-sstate"), system, nullptr);
        // Its states are the machine's sleeps themselves: their time is what it measures.
        m_metric->setMeasuresSleeps();
        for (int state = 1; state <= kHibernationState; ++state) {
            m_sStateDescriptors[state] =
                pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(kStateNames[state - 1], ""));
        }
        std::vector<const pwr::DataDescriptor*> values;
        for (const auto& [state, descriptor] : m_sStateDescriptors) {
            values.push_back(descriptor);
        }
        if (m_metric->setFiniteSetValues(values) != 0) {
            PW_WARNING("WARNING:  couldn't populate finite set of S-state values!\n");
            return 1;
        }
        if (m_metric->setValueGroupInfo(pwr::FieldDescription("State", "")) != 0) {
            PW_WARNING("WARNING: couldn't set value group info for S state metric!\n");
            return 1;
        }
        m_dataElement = std::make_unique<pwr::DataElement>(
            pwr::EntityHandle::create("", pwr::EntityHandle::getSystemHandle()), nullptr);
        // A slice of a result may begin while the machine sleeps: its events before the
        // slice are not processed, and the state in force comes from the result's record.
        if (g_pluginEnvironment != nullptr) {
            m_currentSState = stateInForceAt(g_pluginEnvironment->getSystemStateEvents(), system.startTSC);
        }
    }
    // The note whenever the run holds a sleep, also one that no sample after it marked.
    if (g_pluginEnvironment != nullptr && stream != nullptr &&
        (g_pluginEnvironment->checkResetOccurred() ||
         g_pluginEnvironment->getTicksAsleep(system.startTSC, system.stopTSC) != 0)) {
        stream->pushTextMessage(sleepNote(g_pluginEnvironment->getSystemStateEvents(), system.startTSC, system.stopTSC));
    }
    return 0;
}

int ACPISState::setSState(int state, uint64_t timestamp) {
    const auto found = m_sStateDescriptors.find(state);
    if (state == 0 || found == m_sStateDescriptors.end() || m_metric == nullptr || m_dataElement == nullptr) {
        PW_WARNING("WARNING: Invalid request to set an unitialized state for S state!\n");
        return 1;
    }
    if (m_dataElement->setValue(*found->second) != 0) {
        PW_WARNING("WARNING: S state metric plugin couldn't set value for Data Element at TSC %llu!\n",
                   static_cast<unsigned long long>(timestamp));
        return 1;
    }
    if (m_metric->setData(timestamp, *m_dataElement, 0) != 0) {
        PW_WARNING("WARNING:  S State metric plugin couldn't set data for ACPI SState container at TSC %llu!\n",
                   static_cast<unsigned long long>(timestamp));
        return 1;
    }
    m_lastPushTsc = timestamp;
    return 0;
}

int ACPISState::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (m_reportEnabled == 0 || message == nullptr) {
        return 0;
    }
    const os_traced::KernelEvent event(*message);
    const uint16_t id = event.eventId();
    PW_INFO("INFO: INFO: ACPI-SSTATE process msg TSC = %llu, cpuidx = %d, SID = %d, plugin ID = %d, metric ID = %d, "
            "msg ID = %d\n",
            static_cast<unsigned long long>(message->tsc), message->cpuidx, getSID(), message->plugin_id,
            message->metric_id, message->msg_id);
    PW_INFO("INFO: ACPISstate : Event %d \n", id);
    if (id == os_traced::kResumeEventId) {
        if (m_currentSState != kWorkingState) {
            if (setSState(m_currentSState, message->tsc) != 0) {
                return 1;
            }
            m_currentSState = kWorkingState;
        }
        return 0;
    }
    if (id == os_traced::kSleepEventId) {
        const uint32_t target = event.user<uint32_t>(0);
        if (!event.hasUser(0, 4) || target < 1 || target > kHibernationState) {
            m_skipped.count();
            PW_WARNING("WARNING: ACPI S-state event at TSC %llu names no system state 1-5 (%u); ignored\n",
                       static_cast<unsigned long long>(message->tsc), target);
            return 0;
        }
        if (setSState(kWorkingState, message->tsc) != 0) {
            return 1;
        }
        m_currentSState = static_cast<int>(target);
    }
    return 0;
}

int ACPISState::finalizeReports() {
    m_skipped.sayOnce("acpi sstate metric plugin", "sleep events", "its S-state table");
    if (m_reportEnabled == 0) {
        return 0;
    }
    PW_INFO("INFO: ACPI SSTATE: FINALIZE received!\n");
    if (m_systemMetadata == nullptr) {
        return 1;
    }
    // The state in force up to the stop. A run cut short during a sleep may stop at the very
    // time the sleep began: nothing is left to push then, and what was pushed is still reported.
    int result = 0;
    const uint64_t stop = m_systemMetadata->stopTSC;
    if (m_lastPushTsc == 0 || stop > m_lastPushTsc) {
        result = setSState(m_currentSState, stop);
    }
    if (m_metric == nullptr || m_metric->isEmpty()) {
        return result;
    }
    if (m_metric->finalize() != 0) {
        PW_WARNING("WARNING: acpi sstate metric plugin could not finalize S state Container\n");
        return 1;
    }
    return result;
}
