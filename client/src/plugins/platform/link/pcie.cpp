/*
 * Joins the PCIe plug-in to the framework: it declares the features, drops the state of an earlier
 * run and passes each driver message to one of two report objects by its metric id. A run opens
 * with beginRun_i, which clears the run's state and then treats collection and post-processing
 * differently; initReports, process and finalizeReports follow. lpmReport and ltrReport make a
 * report object on first use, so a null pointer means that nothing has asked for that report yet.
 * The device registry, the device names and the ready flag are globals shared with the set-up and
 * the reports.
 */
#include "plugins/platform/link/pcie.h"

#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_requirement.h"
#include "framework/pmt_helpers.h"
#include "plugins/platform/link/pcie_device_registry.h"
#include "plugins/platform/link/pcie_lpm_report.h"
#include "plugins/platform/link/pcie_ltr_report.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

// Lets the second feature of a collection reuse the devices the first one found:
// initializeCollection runs discovery only while this is false. beginRun_i of a collection and
// finalizeReports clear it.
bool g_pcieDevicesReady = false;

namespace {

struct CapabilityRow {
    const char* name;
    const char* description;
    const char* prefix;
    uint8_t metricId;
    bool hidden;
};

// The two option names stand here twice, once under each prefix and metric id, so both metrics
// have them.
constexpr CapabilityRow kCapabilities[] = {
    {"pcie-lpm", "PCIe low power mode link state (Lx) capabilities and residency", "PCIE-LPM", PCIe::kLpmMetricId,
     false},
    {"pcie-ltr", "PCIe latency tolerance requirement capabilities and statistics", "PCIE-LTR", PCIe::kLtrMetricId,
     false},
    {"enable-pvtrace", "Enable Connected Standby Trace", "PCIE-LPM", PCIe::kLpmMetricId, true},
    {"connected-standby", "Detects PCIE-LPM Link States at CS-IR", "PCIE-LPM", PCIe::kLpmMetricId, true},
    {"enable-pvtrace", "Enable Connected Standby Trace", "PCIE-LTR", PCIe::kLtrMetricId, true},
    {"connected-standby", "Detects PCIE-LTR Link States at CS-IR", "PCIE-LTR", PCIe::kLtrMetricId, true},
};

void logReportError(int line, const char* function) {
    PW_WARNING("WARNING: Encountered error at line %d in function %s\n", line, function);
    PW_INFO("INFO: Exiting function %s\n", function);
}

}  // namespace

PCIe::PCIe() : MetricPlugin(kPcieUuid) {
    setTakesUnreadWords();
    for (const CapabilityRow& row : kCapabilities) {
        pwr::MetricPluginCapability* capability = nullptr;
        // A hidden option gets no group names and no VTIODisablePluginRequirement; just the two
        // visible features carry these.
        if (row.hidden) {
            capability = new pwr::MetricPluginCapability(row.name, row.description, row.prefix, row.metricId);
            capability->setHidden();
        } else {
            capability = new pwr::MetricPluginCapability(row.name, row.description, row.prefix, row.metricId, "pcie");
            capability->addGroupName("device");
            capability->addGroupName("sys");
            capability->addPluginRequirement(new pwr::VTIODisablePluginRequirement(row.name));
        }
        capability->disableDynamicCheck();
        addCapability(capability);
    }
}

PCIe::~PCIe() {
    delete m_LpmReport;
    delete m_LtrReport;
}

// Deleting a report and nulling its pointer go together: lpmReport and ltrReport make a new object
// only for a null pointer. m_GbeIntervalMs is not touched here, because beginRun_i still needs it
// for a collection.
void PCIe::clearRunState() {
    delete m_LpmReport;
    m_LpmReport = nullptr;
    delete m_LtrReport;
    m_LtrReport = nullptr;
    m_LpmReportEnabled = false;
    m_LtrReportEnabled = false;
    m_MmioRegisters.clear();
    m_PortBitMap.clear();
    m_GbeBitMap.clear();
    m_DmiCapValue = 0;
    m_DmiStsValue = 0;
    m_DmiCapStartBit = -1;
    m_DmiStsStartBit = -1;
    m_BitShift = 0;
    m_MaxClkreq = 0;
    m_IgnorePort = 0;
    m_SavedRegisters.clear();
    m_UnreadRegisters.clear();
    m_GbeClkreqEnable = 0;
    m_TotalReadsLpm = 0;
    m_TotalReadsLtr = 0;
    m_OptionMessagesBuilt = false;
    m_Devices.clear();
    m_GbeDevices.clear();
    m_RemappedDevices.clear();
}

// The state goes first in both phases, the LPM report included, so a collection with a stored
// interval makes a new report here to carry it.
void PCIe::beginRun_i(pwr::RunPhase phase) {
    clearRunState();
    if (phase == pwr::RunPhase::kCollection) {
        // The option "gbe-int" is broadcast before the collection starts and belongs to it.
        if (m_GbeIntervalMs != 0) {
            lpmReport().setGbeIntervalMs(m_GbeIntervalMs);
        }
        g_pcieDevicesReady = false;
        m_Notices.clear();
        m_DiscoveryUnread.clear();
    } else {
        m_GbeIntervalMs = 0;
        getPCIeDeviceRegistry().clear();
        g_pcieDeviceNames.clear();
    }
}

PCIeLpmReport& PCIe::lpmReport() {
    if (m_LpmReport == nullptr) {
        m_LpmReport = new PCIeLpmReport();
    }
    return *m_LpmReport;
}

PCIeLtrReport& PCIe::ltrReport() {
    if (m_LtrReport == nullptr) {
        m_LtrReport = new PCIeLtrReport();
    }
    return *m_LtrReport;
}

// Takes options of the form key=value: "gbe-int=500" splits into "gbe-int" and "500". Without an
// equals sign the value stays empty and the option is ignored.
void PCIe::handleBroadcastOption(const std::string& option) {
    const std::size_t equals = option.find('=');
    const std::string key = option.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : option.substr(equals + 1);
    if (value.empty() || key != "gbe-int") {
        return;
    }
    // A value that is no interval is refused with its reason, which keeps the default.
    uint16_t interval = 0;
    if (!pwr::readIntervalOptionMs(key, value, interval)) {
        return;
    }
    m_GbeIntervalMs = interval;
    lpmReport().setGbeIntervalMs(m_GbeIntervalMs);
}

Plugin::ResetReturnCode PCIe::reset(ResetReason, uint64_t, const pwr::SystemMetadata&) {
    return 0;
}

// LPM comes before LTR, and the first non-zero result ends the set-up, so a failing LPM report
// leaves the LTR report uninitialised. A report that was never made counts as success.
int PCIe::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    if (m_LpmReport != nullptr) {
        const int result = m_LpmReport->initReports(stream, system, m_LpmReportEnabled);
        if (result != 0) {
            logReportError(__LINE__, "PCIe::initReports");
            return result;
        }
    }
    if (m_LtrReport != nullptr) {
        const int result = m_LtrReport->initReports(stream, system, m_LtrReportEnabled);
        if (result != 0) {
            logReportError(__LINE__, "PCIe::initReports");
            return result;
        }
    }
    return 0;
}

// Both reports are finalised even when the first fails; if both fail, the LTR code is returned.
// The names are cleared only afterwards, so they are still there while the reports finish.
int PCIe::finalizeReports() {
    const int lpm = m_LpmReport != nullptr ? m_LpmReport->finalizeReports() : 0;
    const int ltr = m_LtrReport != nullptr ? m_LtrReport->finalizeReports() : 0;
    g_pcieDeviceNames.clear();
    g_pcieDevicesReady = false;
    return ltr != 0 ? ltr : lpm;
}

// A null message marks the end of the samples and is no error. A metric id other than 9 or 1
// returns 1 without a log line, while a failing report is logged and its own code returned.
int PCIe::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    if (message == nullptr) {
        PW_INFO("INFO: PCIE: FINALIZE received.\n");
        return 0;
    }
    // A report object first made for a sample (no message description named it) is set up
    // before it takes the sample, so that it knows the devices.
    int result = 0;
    if (message->metric_id == kLpmMetricId) {
        if (m_LpmReport == nullptr) {
            lpmReport().initReports(nullptr, system, m_LpmReportEnabled);
        }
        result = m_LpmReport->process(system, message, m_TotalReadsLpm);
    } else if (message->metric_id == kLtrMetricId) {
        if (m_LtrReport == nullptr) {
            ltrReport().initReports(nullptr, system, m_LtrReportEnabled);
        }
        result = m_LtrReport->process(system, message, m_TotalReadsLtr);
    } else {
        return 1;
    }
    if (result != 0) {
        logReportError(__LINE__, "PCIe::process");
    }
    return result;
}
