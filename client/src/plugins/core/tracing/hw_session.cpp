/*
 * Prepares a trace session for the two drivers' events, for recording and for replay. The
 * constructors hand the message buffer and the trace-driver ids to state kept beside the
 * callbacks, not to members, so constructing another session changes what the earlier one replays
 * into. The longer constructor runs the shorter one first and then adjusts the ids.
 */
#include "plugins/core/tracing/hw_session.h"

#include "framework/metadata.h"
#include "framework/pmt_helpers.h"
#include "plugins/core/tracing/event_callbacks.h"

namespace {

pwr::os::Guid guidOf(const char* text) {
    pwr::os::Guid guid;
    pwr::os::Guid::parse(text, guid);
    return guid;
}

}  // namespace

HwSession::HwSession(const std::string& etlFileName, pwr::PVBuffer* messageBuffer)
    : EtwSession(etlFileName, "_hwSession", "HwSession", "HW data Session") {
    setHwSessionTarget(messageBuffer);
    addProvider(guidOf(kCollectionDriverProvider), 0);
    addProvider(guidOf(kTraceDriverProvider), 0);
}

HwSession::HwSession(const std::string& etlFileName, pwr::PVBuffer* messageBuffer,
                     const std::vector<pwr::Metadata*>& metadata)
    : HwSession(etlFileName, messageBuffer) {
    // Starting from the ids in force keeps the value of a key the metadata does not give. With
    // several PVTRACE records the last one that holds a key decides.
    RouteIds ids = getTraceDriverRecordIds();
    for (const pwr::Metadata* record : metadata) {
        const auto* collector = dynamic_cast<const pwr::CollectorMetadata*>(record);
        if (collector == nullptr || collector->getName() != "PVTRACE") {
            continue;
        }
        for (const auto& [key, value] : collector->getValues()) {
            if (key == "PLUGIN_ID") {
                ids.pluginId = static_cast<uint8_t>(pwr::stringToNumber<uint32_t>(value, false));
            } else if (key == "METRIC_ID") {
                ids.metricId = static_cast<uint8_t>(pwr::stringToNumber<uint32_t>(value, false));
            }
        }
    }
    setTraceDriverRecordIds(ids.pluginId, ids.metricId);
}

// The base fills the description first; the settings made here go on top of it and would be lost
// in the other order.
pwr::os::TraceLogFile HwSession::setLogfileCallback() {
    pwr::os::TraceLogFile log = EtwSession::setLogfileCallback();
    log.eventRecordCallback = hwEventCallback;
    // A batch out of order with both its neighbours in the file (a damaged stamp) is left out
    // before the replay puts the records in time order, where its place in the file is lost.
    log.leaveOutStrayStamps = true;
    log.recordStream = hwSampleBatchStream;
    return log;
}

pwr::PVBuffer* HwSession::getMessageBuffer() {
    return getHwSessionTarget();
}
