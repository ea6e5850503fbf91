#include "plugins/core/cpu/cpu_cp_state_config.h"

#include <algorithm>
#include <iterator>

#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "metrics/accumulator.h"
#include "metrics/metric.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/tokenizer.h"

const char* const cStatePrefixes[pwr::kNumTopNodeTypes] = {"", "PC", "MC", "CC", "", "", "DC", ""};

const char* const kUnknownStateNote =
    "N.B: \"Unknown\" state occurs when the system enters a platform idle state (ACPI S3 or S4)";

const char* const wakeupCategoryNames[9] = {"IRQ",       "TIMER", "TIMER",   "SCHEDULER", "IPI",
                                            "WORKQUEUE", "ABORT", "UNKNOWN", ""};

CPUCPStateConfig::CPUCPStateConfig() = default;

CPUCPStateConfig::~CPUCPStateConfig() {
    deleteMetrics_i();
}

void CPUCPStateConfig::deleteMetrics_i() {
    delete pStateMetric;
    delete wakeupMetric;
    delete abortMetric;
    for (pwr::Metric* metric : tracedCStateMetrics) {
        delete metric;
    }
    for (pwr::Metric* metric : polledCStateMetrics) {
        delete metric;
    }
    pStateMetric = wakeupMetric = abortMetric = nullptr;
    tracedCStateMetrics.clear();
    polledCStateMetrics.clear();
    delete coreConcurrency;
    coreConcurrency = nullptr;
}

void CPUCPStateConfig::reset() {
    deleteMetrics_i();
    wakeupMsgIds.clear();
    nameMsgIds.clear();
    availableFrequencies.clear();
    frequenciesAscend = false;
    baseFrequencyMHz = busFrequencyMHz = lfmFrequencyMHz = frequencyStepMHz = 0.0f;
    collectionStartTSC = 0;
    aperfValueIndex = mperfValueIndex = 0;
    cStatesEnabled = pStatesEnabled = traced = polled = false;
    coreActiveTime = 0;
    traceLogging = true;
    for (auto& summaries : snapshotSummaries) {
        summaries.clear();
    }
    systemMetadata = nullptr;
    perfStatusMask = perfStatusShift = 0;
    aperfScalingFactor = mperfScalingFactor = 1;
    cStateMsgId = -1;
    maxDetail = false;
    appVersion = 0;
    averageFrequencies.clear();
    cStateDescriptors.clear();
    unknownStateDescriptor = nullptr;
    irqNames.clear();
    irqAttribute = nameAttribute = nullptr;
    averageFrequencyEnabled = false;
    pStateDescriptors.clear();
    pStateDescriptorByKey.clear();
    noticesShown = 0;
    unreadCStateCounters.clear();
    unreadPerfCounters.clear();
    cStateIndexTable().assign(pwr::kNumTopNodeTypes, -1);
}

const pwr::DataDescriptor* CPUCPStateConfig::getUnknownStateDescriptor() {
    if (unknownStateDescriptor == nullptr) {
        unknownStateDescriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Unknown", ""));
    }
    return unknownStateDescriptor;
}

std::vector<int>& cStateIndexTable() {
    static std::vector<int> table(pwr::kNumTopNodeTypes, -1);
    return table;
}

bool checkAvailableFrequencyList(const std::string& list) {
    const pwr::Tokenizer tokens(list, " \t\r\n");
    if (tokens.get_all_tokens().empty()) {
        return false;  // no list at all
    }
    bool valid = true;
    for (const std::string& token : tokens.get_all_tokens()) {
        int32_t kilohertz = 0;
        if (!pwr::tryStringToNumber(token, kilohertz) || kilohertz <= 0) {
            valid = false;
            break;
        }
    }
    if (!valid) {
        PW_ERROR("ERROR: the available frequencies \"%s\" are no list of frequencies in kHz; the P-state "
                 "tables go on without them.\n",
                 list.c_str());
    }
    return valid;
}

uint64_t tscDeltaToTicksRounded(uint64_t delta) {
    const double ratio = g_pluginEnvironment != nullptr
                             ? static_cast<double>(g_pluginEnvironment->getDefaultClockToTSCRatio())
                             : 1.0;
    // A delta near the counter's range converts to the largest tick count.
    return pwr::truncatedTicks(static_cast<double>(delta) * ratio + 0.5);
}
