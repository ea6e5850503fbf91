/*
 * Records the kernel's power events in an ETW session of its own and passes them to the plug-in
 * environment while that session still runs. begin starts the session, then opens a reader on the
 * file being written; takeEvents and end both go through readEvents, which continues where the
 * reader last stopped. A non-null m_session marks a running session, and without one the later
 * calls do nothing. m_reading is separate: a reading fault clears it, yet the session runs on
 * until end or the destructor stops it and removes its file.
 */
#include "controller/power_state_session.h"

#include "framework/plugin_environment.h"
#include "framework/power_state_events.h"
#include "os/error.h"
#include "os/files.h"
#include "os/trace_event.h"
#include "runtime/etw_session.h"
#include "runtime/logging.h"

namespace {

constexpr const char16_t* kPowerProviderName = u"Microsoft-Windows-Kernel-Power";
constexpr const char* kSessionSuffix = "_powerStateSession";
constexpr const char* kSessionName = "PowerStateSession";
constexpr const char* kSessionDescription = "Power state Session";

}  // namespace

PowerStateSession::PowerStateSession() = default;

// Finds a session only when end was not called after a successful begin; events not yet taken are
// then dropped, as no environment is at hand to receive them.
PowerStateSession::~PowerStateSession() {
    if (m_session != nullptr) {
        m_session->end();
        removeFile();
    }
}

bool PowerStateSession::begin(const std::string& resultPrefix) {
    pwr::os::Guid provider;
    if (!EtwSession::getGuidForProvider(kPowerProviderName, provider)) {
        PW_WARNING("WARNING: the machine's sleeps cannot be followed: its power events have no provider\n");
        return false;
    }
    try {
        m_session = std::make_unique<EtwSession>(resultPrefix + ".etl", kSessionSuffix, kSessionName,
                                                 kSessionDescription);
    } catch (const std::exception&) {
        PW_WARNING("WARNING: the machine's sleeps cannot be followed: no session file beside %s\n",
                   resultPrefix.c_str());
        return false;
    }
    m_session->addProvider(provider, 0);
    if (!m_session->begin()) {
        PW_WARNING("WARNING: the machine's sleeps cannot be followed: the power state session did not start\n");
        m_session.reset();
        return false;
    }
    // The session must have begun by now, because the reader opens the log file that it writes.
    if (m_reader.open(m_session->getLogFileName()) != pwr::os::kSuccess) {
        PW_WARNING("WARNING: the machine's sleeps cannot be followed: %s\n", m_reader.detail().c_str());
        m_session->end();
        removeFile();
        m_session.reset();
        return false;
    }
    m_reading = true;
    return true;
}

void PowerStateSession::takeEvents(PluginEnvironment& environment) {
    if (m_session == nullptr) {
        return;
    }
    // The reader sees only what is in the file, so buffered events are flushed there first.
    m_session->flush();
    readEvents(environment);
}

void PowerStateSession::end(PluginEnvironment& environment) {
    if (m_session == nullptr) {
        return;
    }
    // The flush before the stop puts every event up to the stop in the file.
    m_session->end();
    readEvents(environment);
    removeFile();
    m_session.reset();
}

void PowerStateSession::readEvents(PluginEnvironment& environment) {
    if (!m_reading) {
        return;
    }
    pwr::os::EventRecord record;
    while (m_reader.next(record)) {
        pwr::takePowerStateEvent(environment, record.eventHeader.eventDescriptor.id, record.eventHeader.timeStamp,
                                 static_cast<const uint8_t*>(record.userData), record.userDataLength);
    }
    // The end of what is written so far, or a record still being written: the next call
    // reads on from there. Any other fault ends the following of the sleeps.
    if (!m_reader.readOn()) {
        PW_WARNING("WARNING: the machine's sleeps are no longer followed: %s\n", m_reader.detail().c_str());
        m_reading = false;
    }
}

// The file's name comes from the session, so callers must do this before they reset m_session.
void PowerStateSession::removeFile() {
    if (m_session != nullptr) {
        pwr::os::removeFile(m_session->getLogFileName());
    }
}
