/*
 * Registers the plug-in's features, clears what one run leaves for the next, and sorts
 * configuration strings into the report's names and titles. A string passes through here twice: at
 * collection isConfigurationKey picks the options that set-up saves as metadata, and in
 * post-processing applyConfigurationString puts each saved one in its field. beginRun_i has to
 * come before a run, because the device list, the device names and the set-up flag outlive the run
 * that filled them.
 */
#include "plugins/platform/link/xhci_lpm.h"
#include "runtime/pw_utils.h"

#include "framework/plugin_capability.h"
#include "framework/plugin_requirement.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/platform/link/connected_standby_notes.h"
#include "runtime/table_message.h"

std::map<int, std::string> xhciDeviceNames;
// Still true after a failed set-up, so the next feature of the same collection tries again.
bool xhciSetupPending = true;
const std::regex kXhciStatePattern("(.*)(DESC)(.*)(_STRING)", std::regex::ECMAScript);
const std::regex kXhciColumnPattern("(.*)(CCOL)(.*)(_STRING)", std::regex::ECMAScript);

namespace {

constexpr const char* kFeature = "xhci-lpm";
constexpr const char* kReportTag = "XHCI-LPM";
constexpr uint8_t kMetricId = 1;


// The index of the first "<marker><n>_STRING" (n from 1 to count) the key contains, or -1.
int numberedKey(const std::string& key, const char* marker, int count) {
    // With the marker DESC and count 14, "X_DESC13_STRING" matches at n = 13 and gives 12;
    // "X_DESC15_STRING" matches no n and gives -1.
    for (int n = 1; n <= count; ++n) {
        if (pwr::StringOps::contains(key, marker + std::to_string(n) + "_STRING")) {
            return n - 1;
        }
    }
    return -1;
}

}  // namespace

XHCILPM::XHCILPM() : MetricPlugin(kXhciLpmUuid) {
    setTakesUnreadWords();
    auto* lpm = new pwr::MetricPluginCapability(kFeature, "XHCI low power mode link state residency (Ux)", kReportTag,
                                                kMetricId, "xhci");
    lpm->addGroupName("device");
    lpm->addGroupName("sys");
    lpm->disableDynamicCheck();
    lpm->addPluginRequirement(new pwr::VTIODisablePluginRequirement(std::string(kFeature)));
    addCapability(lpm);

    auto* trace = new pwr::MetricPluginCapability("enable-pvtrace", "Enable Connected Standby Trace", kReportTag,
                                                  kMetricId);
    trace->setHidden();
    trace->disableDynamicCheck();
    addCapability(trace);

    auto* standby = new pwr::MetricPluginCapability("connected-standby", "Detects XHCI-LPM Link States at CS-IR",
                                                    kReportTag, kMetricId, std::string());
    standby->setHidden();
    standby->disableDynamicCheck();
    addCapability(standby);
}

XHCILPM::~XHCILPM() {
    dropReports();
}

// Each pointer is nulled after its delete, so the start of a run and the destructor can both call
// this.
void XHCILPM::dropReports() {
    reportEnabled = 0;
    totalReads = 0;
    delete capabilityTable;
    capabilityTable = nullptr;
    portEntities.clear();
    portPositions.clear();
    unreadWords.clear();
    codesNotNamed.clear();
    delete dataElement;
    dataElement = nullptr;
    stateDescriptors.clear();
    // setPortState takes a non-null entry as a known state, so a leftover would bring an earlier
    // run's descriptor into this one.
    for (const pwr::DataDescriptor*& descriptor : stateById) {
        descriptor = nullptr;
    }
    delete metric;
    metric = nullptr;
}

void XHCILPM::beginRun_i(pwr::RunPhase phase) {
    dropReports();
    metricContainerName.clear();
    outputConfigTag.clear();
    tableTitle.clear();
    tableLegend.clear();
    for (std::string& name : stateNames) {
        name.clear();
    }
    for (std::string& title : columnTitles) {
        title.clear();
    }
    devList().clear();
    if (phase == pwr::RunPhase::kCollection) {
        // Without this the first feature would skip the enumeration and build its message from the
        // list just emptied.
        xhciSetupPending = true;
        m_Notices.clear();
    } else {
        xhciDeviceNames.clear();
    }
}

Plugin::ResetReturnCode XHCILPM::reset(ResetReason, uint64_t, const pwr::SystemMetadata&) {
    return 0;
}

// Has to agree with applyConfigurationString: a key missed here is not saved, and one accepted
// here but unknown there makes readDeviceListRecord fail.
bool XHCILPM::isConfigurationKey(const std::string& key) {
    return pwr::StringOps::contains(key, "METRIC-CONTAINER_STRING") || pwr::StringOps::contains(key, "OUTPUT-CONFIG_STRING") ||
           std::regex_match(key, kXhciStatePattern) || std::regex_match(key, kXhciColumnPattern) ||
           pwr::StringOps::contains(key, "CTAB_STRING") || pwr::StringOps::contains(key, "CLEG_STRING");
}

bool XHCILPM::applyConfigurationString(const std::string& key, const std::string& value, bool& unexpected) {
    unexpected = false;
    if (pwr::StringOps::contains(key, "METRIC-CONTAINER_STRING")) {
        metricContainerName = value;
        return true;
    }
    if (pwr::StringOps::contains(key, "OUTPUT-CONFIG_STRING")) {
        outputConfigTag = value;
        return true;
    }
    if (std::regex_match(key, kXhciStatePattern)) {
        // The number must be followed by "_STRING": "DESC1_STRING" does not occur in
        // "DESC11_STRING".
        const int index = numberedKey(key, "DESC", kStateNameCount);
        if (index < 0) {
            unexpected = true;
            return false;
        }
        // The slot is not the state id: DESC13 goes to slot 12, which initializeXHCILPMTable gives
        // the id 15.
        stateNames[index] = value;
        return true;
    }
    if (std::regex_match(key, kXhciColumnPattern)) {
        const int index = numberedKey(key, "CCOL", kColumnCount);
        if (index < 0) {
            unexpected = true;
            return false;
        }
        // The slot is the table column that fillCapabilityRow writes, so CCOL10 titles column 9,
        // the U2 exit latency.
        columnTitles[index] = value;
        return true;
    }
    if (pwr::StringOps::contains(key, "CTAB_STRING")) {
        tableTitle = value;
        return true;
    }
    if (pwr::StringOps::contains(key, "CLEG_STRING")) {
        tableLegend = value;
        return true;
    }
    return false;
}
