/*
 * Connects the "tcss-cfg-status" feature to the metric framework and leaves the decoding to one
 * worker object. Collection set-up, metadata and samples create the worker on first need, while
 * the report calls only use one that exists. Resets are noted as they arrive and handed over with
 * the next message. A stored value fault found in the worker turns the report and sample calls
 * into successful no-ops.
 */
#include "plugins/platform/typec/tcss_iom_telem.h"

#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "framework/records_before_slice.h"
#include "plugins/platform/typec/tcss_registers.h"
#include "runtime/logging.h"

TcssIOMTelem::TcssIOMTelem() : MetricPlugin(kTcssIOMTelemUuid) {
    setTakesUnreadWords();
    setReportsChangesOnly();
    auto* capability =
        new pwr::MetricPluginCapability("tcss-cfg-status", "IOM and FLK firmware information", "TCSS-CFG-STATUS", 1);
    capability->addGroupName("tcss");
    addCapability(capability);
}

TcssIOMTelem::~TcssIOMTelem() = default;

void TcssIOMTelem::beginRun_i(pwr::RunPhase) {
    // A reset noted in an earlier run must go too, or the first message of this run would take it.
    m_worker.reset();
    m_pendingReset.clear();
}

TCSSConfigStatusMetric& TcssIOMTelem::worker() {
    if (m_worker == nullptr) {
        m_worker = std::make_unique<TCSSConfigStatusMetric>(getSID());
    }
    return *m_worker;
}

Plugin::ResetReturnCode TcssIOMTelem::reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata&) {
    // Only noted here: process() takes it by the time stamp of the message it handles.
    m_pendingReset.record(static_cast<uint8_t>(reason), timestamp);
    return 0;
}

int TcssIOMTelem::initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                                       const std::string& featureName, const pwr::OptionPairs& options,
                                       const pwr::SystemMetadata& system) {
    if (featureName != "tcss-cfg-status") {
        PW_WARNING("WARNING: Got unknown switch(%s) for TCSS Config Metric plugin.\n", featureName.c_str());
        return 1;
    }
    return worker().initializeCollection(messages, metadata, featureName, options, system);
}

int TcssIOMTelem::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 1;
    }
    const int metricId = metricIdOf(metadata);
    // Metadata without a metric ID is passed over as success; a foreign ID is an error.
    if (metricId == -1) {
        return 0;
    }
    if (metricId != TCSSConfigStatusMetric::kMetricId) {
        PW_DEBUG("DEBUG: Unknown metric ID %d received by TCSS Config Metric plugin!\n", metricId);
        return 1;
    }
    return worker().processMetadata(metadata);
}

int TcssIOMTelem::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (m_worker != nullptr && !m_worker->storedValueFault().empty()) {
        // A value the collection would have refused: nothing of the feature is decoded.
        setNoTableReason("tcss-cfg-status",
                         m_worker->storedValueFault() + "; the feature cannot be decoded without it");
        // Returns 0 because the reason set above stands in for the table; finalizeReports() and
        // process() test the same fault and skip the worker.
        return 0;
    }
    return m_worker != nullptr ? m_worker->initReports(system) : 0;
}

int TcssIOMTelem::finalizeReports() {
    if (m_worker == nullptr || !m_worker->storedValueFault().empty()) {
        return 0;
    }
    const int result = m_worker->finalizeReports();
    if (result != 0) {
        PW_WARNING("WARNING: Encountered error at line %d in function %s\n", 1844, "TcssIOMTelem::finalizeReports");
        PW_INFO("INFO: Exiting function %s\n", "TcssIOMTelem::finalizeReports");
    }
    return result;
}

int TcssIOMTelem::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    // The metric engine's call without a message at the end of the samples: replaying the
    // last samples would report every last value a second time.
    if (message == nullptr) {
        return 0;
    }
    // Taken before the metric ID is looked at, so a message of another metric can use up the
    // pending reset as well.
    const uint8_t reason = m_pendingReset.take(message->tsc);
    // Samples can arrive with no set-up or metadata before them, so the worker may first be
    // created here. A message of another metric creates none and, without a worker, ends in 1.
    if (message->metric_id == TCSSConfigStatusMetric::kMetricId) {
        worker();
    }
    if (m_worker != nullptr && !m_worker->storedValueFault().empty()) {
        return 0;
    }
    return m_worker != nullptr
               ? m_worker->process(message, reason, pwr::RunWindow(system))
               : 1;
}
