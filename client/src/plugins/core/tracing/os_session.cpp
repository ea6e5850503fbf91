/*
 * Runs the kernel logger as a trace session and prepares the replay of its log. Recording goes
 * through begin, which builds the property block, starts the logger and then widens its event
 * groups, and end, which stops the logger and frees the block. The trace handle and the block
 * carry the state between the two: a failed begin leaves the handle 0, and end then returns false
 * without touching the system. The keywords have to be set before begin, which reads them once.
 */
#include "plugins/core/tracing/os_session.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "os/error.h"
#include "os/trace_session.h"
#include "plugins/core/core_log_tags.h"
#include "plugins/core/tracing/event_callbacks.h"
#include "runtime/logging.h"
#include "runtime/output_write_failure.h"
#include "runtime/run_losses.h"
#include "runtime/system_info.h"

namespace os = pwr::os;

namespace {

// With these sizes the logger asks for at least 2 MB of buffers and may grow to 2 GB.
constexpr uint32_t kOsBufferSizeKb = 1024;
constexpr uint32_t kOsMinimumBuffers = 2;
constexpr uint32_t kOsMaximumBuffers = 2048;

// The level is tested once before the loop, so a run without debug logging formats nothing.
void logFlagWords(const char* format, const uint32_t (&words)[8], uint32_t count) {
    if (!pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG, kOsSessionLogTag)) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        pwr::logFormatted(PW_LOG_LEVEL_DEBUG, format, static_cast<unsigned long>(i),
                          static_cast<unsigned long>(words[i]));
    }
}

}  // namespace

OsSession::OsSession(const std::string& etlFileName, pwr::PVBuffer* messageBuffer,
                     pwr::PVBuffer* rundownBuffer, uint32_t /*cpuCount*/)
    : EtwSession(etlFileName, "_osSession", os::kKernelLoggerName, "OS data Session") {
    setOsSessionTargets(messageBuffer, rundownBuffer);
}

OsSession::~OsSession() {
    kernelKeywords.clear();
}

// ETW takes the properties and both names as one block, with the names found by their offsets from
// its start. An earlier block is freed first, so the method can be called again.
bool OsSession::setEventTraceProperties() {
    freeProperties();
    // Each name needs one more byte for its terminator: names of 16 and 30 characters add 17 + 31
    // = 48 bytes to the structure.
    const auto size = static_cast<uint32_t>(sizeof(os::TraceProperties) + m_loggerName.size() + 1 +
                                            m_logFileName.size() + 1);
    void* block = pwr::safeMalloc(size);
    std::memset(block, 0, size);
    // The structure is constructed inside the zeroed block, not allocated apart, so the names
    // behind it belong to the same memory.
    m_properties = new (block) os::TraceProperties();
    os::TraceProperties& p = *m_properties;
    p.wnode.bufferSize = size;
    p.wnode.guid = os::kSystemTraceControlGuid;
    p.wnode.clientContext = os::kClientContextPerformanceCounter;
    p.wnode.flags = os::kWnodeFlagTracedGuid;
    p.bufferSize = kOsBufferSizeKb;
    p.minimumBuffers = kOsMinimumBuffers;
    p.maximumBuffers = kOsMaximumBuffers;
    // Zero sets no limit on the size of the log file.
    p.maximumFileSize = 0;
    p.logFileMode = os::kLogFileModeSequential | os::kLogFileModeSystemLogger;
    // No group is chosen here: begin selects them through the flag words once the logger runs.
    p.enableFlags = 0;
    p.loggerNameOffset = sizeof(os::TraceProperties);
    p.logFileNameOffset = static_cast<uint32_t>(sizeof(os::TraceProperties) + m_loggerName.size() + 1);
    // Only the file name is copied. For the logger name the block just keeps room, as the ETW
    // start call writes that name itself.
    std::memcpy(static_cast<char*>(block) + p.logFileNameOffset, m_logFileName.c_str(),
                m_logFileName.size() + 1);
    return true;
}

// Masks are only ORed in, so overlapping keywords do no harm and no bit the logger had is lost.
// From zeroed words, keywords 1 and 2 give word 0 = 0x877, word 2 = 0x468000 and word 4 = 0x8000.
// The masks of keyword 4 contain those of 1 and 2.
void OsSession::applyKernelKeywords(const std::set<uint32_t>& keywords, uint32_t (&words)[8]) {
    words[0] |= 0x00000007;
    if (keywords.count(1) != 0) {
        words[0] |= 0x00000870;
        words[2] |= 0x00468000;
    }
    if (keywords.count(2) != 0) {
        words[2] |= 0x00008000;
        words[4] |= 0x00008000;
    }
    if (keywords.count(4) != 0) {
        words[0] |= 0x06020F7F;
        words[2] |= 0x00468000;
        words[4] |= 0x03028000;
    }
}

// The logger must be started first, because the flag words are read and written through the handle
// of the running trace.
bool OsSession::begin() {
    setEventTraceProperties();
    uint32_t status = startReplacingTrace();
    if (status != os::kSuccess) {
        pwr::noteOutputWriteFailure(getLogFileName(), pwr::formatErrorMessageWithoutLineEnd(status));
        const std::string text = startFailureText(status);
        PW_WARNING("WARNING: %s\n", text.c_str());
        freeProperties();
        m_traceHandle = 0;
        return false;
    }
    uint32_t words[os::kSystemTraceFlagWords] = {};
    uint32_t returned = 0;
    status = os::querySystemTraceFlags(m_traceHandle, words, sizeof(words), &returned);
    // The returned size is in bytes, so 32 bytes are 8 words. The count only limits the logging:
    // after a failed query it is 0, and the masks are still applied and set.
    const uint32_t count = status == os::kSuccess ? returned / 4 : 0;
    logFlagWords("DEBUG: ## Existing SystemTraceFlags[%lu]=0x%lx.\n", words, count);
    applyKernelKeywords(kernelKeywords, words);
    logFlagWords("DEBUG: Changing SystemTRaceFlags[%lu]=0x%lx.\n", words, count);
    status = os::setSystemTraceFlags(m_traceHandle, words, sizeof(words));
    if (status != os::kSuccess) {
        // A logger without its groups records nothing the run asked for.
        PW_WARNING("WARNING: Cannot set the kernel event groups of the trace %s. %s\n", m_logFileName.c_str(),
                   pwr::formatErrorMessageWithoutLineEnd(status).c_str());
        // The logger already runs at this point, so it is stopped before the block the control
        // call needs is freed.
        os::controlTrace(m_traceHandle, m_loggerName.c_str(), m_properties, os::kTraceControlStop);
        freeProperties();
        m_traceHandle = 0;
        return false;
    }
    return true;
}

bool OsSession::end() {
    if (m_traceHandle == 0 || m_properties == nullptr) {
        return false;
    }
    const uint32_t status =
        os::controlTrace(m_traceHandle, m_loggerName.c_str(), m_properties, os::kTraceControlStop);
    bool stopped = true;
    if (status != os::kSuccess) {
        const std::string text = "Cannot stop the trace. " + pwr::formatErrorMessageWithoutLineEnd(status);
        PW_WARNING("WARNING: %s\n", text.c_str());
        // This status means that no session of that name was running any more, so the warning is
        // enough. Other failures are also noted as a loss of the run.
        if (status != os::kErrorWmiInstanceNotFound) {
            // The session has stopped, but its file could not take every event.
            const std::string cause = "cannot write " + m_logFileName + ": " +
                                      pwr::formatErrorMessageWithoutLineEnd(status);
            PW_ERROR("ERROR: %s The events that did not fit are lost.\n", cause.c_str());
            pwr::noteRunLoss(cause);
        }
        stopped = false;
    }
    // The state is cleared after a failed stop too, so a second end returns false at once.
    freeProperties();
    m_traceHandle = 0;
    return stopped;
}

os::TraceLogFile OsSession::setLogfileCallback() {
    os::TraceLogFile log = EtwSession::setLogfileCallback();
    log.eventRecordCallback = osEventCallback;
    return log;
}
