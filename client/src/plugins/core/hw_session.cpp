/*
 * Opens an event-tracing session on two driver providers and keeps the caller's message buffer in
 * one file-wide pointer, so getMessageBuffer returns the buffer of the session constructed last.
 */
#include "plugins/core/hw_session.h"

namespace {

pwr::PVBuffer* g_hwSessionBuffer = nullptr;

pwr::os::Guid guidOf(const char* text) {
    pwr::os::Guid guid;
    pwr::os::Guid::parse(text, guid);
    return guid;
}

}  // namespace

HwSession::HwSession(const std::string& etlFileName, pwr::PVBuffer* messageBuffer)
    : EtwSession(etlFileName, "_hwSession", "HwSession", "HW data Session") {
    g_hwSessionBuffer = messageBuffer;
    addProvider(guidOf(kCollectionDriverProvider), 0);
    addProvider(guidOf(kTraceDriverProvider), 0);
}

pwr::PVBuffer* HwSession::getMessageBuffer() {
    return g_hwSessionBuffer;
}
