#include "plugins/core/tracing/extra_session.h"

#include "plugins/core/tracing/event_callbacks.h"

ExtraSession::ExtraSession(const std::string& etlFileName, pwr::PVBuffer* messageBuffer)
    : EtwSession(etlFileName, "_extraSession", "ExtraSession", "Extra data Session") {
    setExtraSessionTarget(messageBuffer);
}

pwr::os::TraceLogFile ExtraSession::setLogfileCallback() {
    pwr::os::TraceLogFile log = EtwSession::setLogfileCallback();
    log.eventRecordCallback = extraEventCallback;
    // Its events carry the thread that wrote them, whose records keep their stamp order: one out
    // of order with both its thread's records around it has a damaged stamp. (The kernel's events
    // of the OS log carry no writer, and several write them: their order tells nothing.)
    log.leaveOutStrayStamps = true;
    return log;
}
