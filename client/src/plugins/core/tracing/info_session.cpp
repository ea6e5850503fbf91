/*
 * Sets the replay targets and the provider of the metadata log at construction, and routes the
 * replayed records to infoEventCallback, which is given no target of its own here and depends on
 * those set last.
 */
#include "plugins/core/tracing/info_session.h"

#include "plugins/core/tracing/event_callbacks.h"

InfoSession::InfoSession(const std::string& etlFileName, pwr::SystemMetadata* systemMetadata,
                         std::vector<pwr::Metadata*>* metadataList, uint32_t version)
    : EtwSession(etlFileName, "_infoSession", "Pavrit InfoSession", "Info (metadata) Session") {
    setInfoSessionTargets(systemMetadata, metadataList, version);
    addProvider(kInfoProviderGuid, 0);
}

pwr::os::TraceLogFile InfoSession::setLogfileCallback() {
    pwr::os::TraceLogFile log = EtwSession::setLogfileCallback();
    log.eventRecordCallback = infoEventCallback;
    return log;
}
