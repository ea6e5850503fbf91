/*
 * Registers the LPSS latency features with the plug-in framework and hands the framework's calls
 * on to one Impl object, which does the work. The set-up and metadata calls create that object on
 * first use. The report calls (initReports, process, finalizeReports) only check that it exists
 * and return 1 when it does not, so a set-up or metadata call has to come first. Beginning a run
 * drops the object, so the state it holds does not carry over to the next run.
 */
#include "plugins/platform/link/lpss_ltr.h"

#include "framework/plugin_capability.h"
#include "plugins/core/instance_check.h"
#include "plugins/platform/link/connected_standby_notes.h"
#include "plugins/platform/link/lpss_ltr_impl.h"

namespace {

constexpr uint8_t kMetricId = 11;

pwr::MetricPluginCapability* newCapability(const std::string& name, const char* description, bool hidden) {
    auto* capability = new pwr::MetricPluginCapability(name, description, "LPSS-LTR", kMetricId);
    capability->disableDynamicCheck();
    if (hidden) {
        capability->setHidden();
    }
    return capability;
}

}  // namespace

LPSSLTR::LPSSLTR() : MetricPlugin(kLpssLtrUuid) {
    setTakesUnreadWords();
    auto* ltr = newCapability("lpss-ltr", "Low Power Subsystem latency tolerance requirements", false);
    for (const char* group : {"lpss", "device", "sys"}) {
        ltr->addGroupName(group);
    }
    addCapability(ltr);
    addCapability(newCapability("enable-pvtrace", "Enable Connected Standby Trace", true));
    addCapability(newCapability(
        "connected-standby",
        "Reports a histogram of Low Power Subsystem LTR values for Hardware and Software mechanisms at CS-IR", true));
}

LPSSLTR::~LPSSLTR() = default;

void LPSSLTR::beginRun_i(pwr::RunPhase phase) {
    m_impl.reset();
    if (phase == pwr::RunPhase::kCollection) {
        // The pending flag lives outside the object, so dropping m_impl does not set it again.
        // Without this call a second collection would skip its set-up and find the new object's
        // device list unfilled.
        Impl::setSetupPending(true);
    } else {
        clearConnectedStandbyNotes();
    }
}

// Builds the object on demand, which lets the first call of a run be either a set-up or a metadata
// record.
LPSSLTR::Impl& LPSSLTR::impl() {
    if (m_impl == nullptr) {
        m_impl = std::make_unique<Impl>(getSID());
    }
    return *m_impl;
}

int LPSSLTR::initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                                  const std::string& featureName, const pwr::OptionPairs& options,
                                  const pwr::SystemMetadata&) {
    return impl().initializeCollection(messages, metadata, featureName, options);
}

Plugin::ResetReturnCode LPSSLTR::reset(ResetReason, uint64_t, const pwr::SystemMetadata&) {
    return 0;
}

int LPSSLTR::processMetadata(const pwr::Metadata* metadata) {
    return impl().processMetadata(metadata);
}

int LPSSLTR::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (!instanceOrWarn(m_impl.get(), "LPSSLTR::initReports")) {
        return 1;
    }
    return m_impl->initReports(system);
}

int LPSSLTR::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (!instanceOrWarn(m_impl.get(), "LPSSLTR::process")) {
        return 1;
    }
    return m_impl->process(message);
}

int LPSSLTR::finalizeReports() {
    if (!instanceOrWarn(m_impl.get(), "LPSSLTR::finalizeReports")) {
        return 1;
    }
    return m_impl->finalizeReports();
}
