#include "plugins/core/tracing/extra_session.h"

#include "plugins/core/tracing/event_callbacks.h"

ExtraSession::ExtraSession(const std::string& etlFileName, pwr::PVBuffer* messageBuffer)
    : EtwSession(etlFileName, "_extraSession", "ExtraSession", "Extra data Session") {
    setExtraSessionTarget(messageBuffer);
}

pwr::os::TraceLogFile ExtraSession::setLogfileCallback() {
    pwr::os::TraceLogFile log = EtwSession::setLogfileCallback();
    log.eventRecordCallback = extraEventCallback;
    return log;
}
