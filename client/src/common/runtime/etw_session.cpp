/*
 * Runs one event trace session from start to stop, replays the file it wrote, and finds a
 * provider's GUID by name. Providers are added first; begin() then builds the properties block,
 * starts the trace and enables them, and end() flushes, disables them and stops it. The flush and
 * stop calls work on the block in m_properties, which lives until a clean end(), a failed begin()
 * or the destructor. m_traceHandle holds the session's handle while recording and the consumer's
 * during a replay, so one object must not do both at once.
 */
#include "runtime/etw_session.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "framework/plugin_environment.h"
#include "os/env.h"
#include "os/error.h"
#include "os/trace_provider.h"
#include "runtime/logging.h"
#include "runtime/output_write_failure.h"
#include "runtime/run_losses.h"
#include "runtime/system_info.h"

namespace os = pwr::os;

namespace {

// Together with the maximum below this caps the buffer memory of a default session at 400 buffers
// of 1024 KB, or 400 MB.
constexpr uint32_t kDefaultBufferSizeKb = 1024;
constexpr uint32_t kDefaultMaximumBuffers = 400;
constexpr uint32_t kDefaultMinimumBuffers = 2;

}  // namespace

// Session names are unique, so a start fails while another session holds the name. That session is
// stopped by name, with handle 0 because its handle is not known here, and the start is tried once
// more. The result of the stop is not looked at: if it failed, the second start returns the error.
uint32_t EtwSession::startReplacingTrace() {
    uint32_t status = os::startTrace(m_traceHandle, m_loggerName.c_str(), m_properties);
    if (status == os::kErrorAlreadyExists) {
        os::controlTrace(0, m_loggerName.c_str(), m_properties, os::kTraceControlStop);
        status = os::startTrace(m_traceHandle, m_loggerName.c_str(), m_properties);
    }
    return status;
}

// Takes the status as a parameter because the hint depends on it: a full disk and too little
// memory each get advice, and other codes get the system's message alone.
std::string EtwSession::startFailureText(uint32_t status) const {
    std::string text =
        "Cannot start the trace " + m_logFileName + ". " + pwr::formatErrorMessageWithoutLineEnd(status);
    if (status == os::kErrorDiskFull) {
        text += " ETW requires at least 200MB disk space to start a trace.";
    } else if (status == os::kErrorNotEnoughMemory) {
        text += " Try to use smaller buffer size using --etw-user[kernel]-buffers [size] [min] [max] option.";
    }
    return text;
}

// Joins the system's message for the code with the facility's detail as "text (detail)", and
// leaves out the brackets when there is no detail.
std::string EtwSession::traceFailureMessage(uint32_t code) {
    const std::string detail = os::traceErrorDetail();
    const std::string text = pwr::formatErrorMessageWithoutLineEnd(code);
    return detail.empty() ? text : text + " (" + detail + ")";
}

EtwSession::EtwSession() = default;

// Only the names are settled here. No trace is started and no properties block exists until
// begin(), so a throw from this constructor leaves nothing to stop.
EtwSession::EtwSession(const std::string& etlFileName, const std::string& suffix,
                       const std::string& loggerName, const std::string& displayName)
    : m_loggerName(loggerName), m_displayName(displayName) {
    if (!sessionFileName(etlFileName, suffix, m_logFileName)) {
        throw std::runtime_error("Issue with result file name");
    }
}

// Frees the block that a failed end(), or a session never ended, still holds.
EtwSession::~EtwSession() {
    freeProperties();
}

bool EtwSession::sessionFileName(const std::string& etlFileName, const std::string& suffix,
                                 std::string& out) {
    const std::size_t nameStart = etlFileName.find_last_of(os::kPathSeparator);
    const std::size_t dot = etlFileName.find_last_of('.');
    // The dot must belong to the file name: in a path whose directory has a dot but whose file has
    // none, the last dot lies before the last separator and is refused. Three characters are
    // compared, so "run.etl" and "run.etlx" both pass while "run.et" does not. A name ending in
    // the dot is also refused, since the comparison then sees empty text.
    if (dot == std::string::npos || (nameStart != std::string::npos && dot < nameStart) ||
        etlFileName.compare(dot + 1, 3, "etl") != 0) {
        return false;
    }
    // With "run.etl" and "_hwSession" this gives "run_hwSession.etl". The output is written only
    // on success, so a refused name leaves the caller's string as it was.
    out = etlFileName.substr(0, dot) + suffix + etlFileName.substr(dot);
    return true;
}

// The block comes from the C heap, so it goes back with free, not delete. Clearing the pointer
// makes a second call harmless and lets end() see that there is nothing left to stop.
void EtwSession::freeProperties() {
    std::free(m_properties);
    m_properties = nullptr;
}

void EtwSession::writeDebugAlways(const char* format, ...) {
    pwr::Logger* logger = g_pluginEnvironment != nullptr ? g_pluginEnvironment->getDebugLogger() : nullptr;
    if (logger == nullptr) {
        return;
    }
    // vsnprintf cuts longer messages to 1023 characters and a terminating zero.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    logger->log(PW_LOG_LEVEL_FATAL, text);
}

// Keeps m_providers and m_keywordMasks parallel: index i in one belongs to index i in the other,
// and begin() relies on that. A GUID is listed once; adding it with mask 0x1 and later with 0x4
// leaves one entry with 0x5. The mask is read when begin() enables the provider, so later
// additions do not reach a running session.
void EtwSession::addProvider(const os::Guid& guid, uint64_t keywordMask) {
    for (std::size_t i = 0; i < m_providers.size(); ++i) {
        if (m_providers[i] == guid) {
            m_keywordMasks[i] |= keywordMask;
            return;
        }
    }
    m_providers.push_back(guid);
    m_keywordMasks.push_back(keywordMask);
}

bool EtwSession::hasAnyProvider() {
    return !m_providers.empty();
}

bool EtwSession::setEventTraceProperties() {
    return setEventTraceProperties(kDefaultBufferSizeKb, kDefaultMaximumBuffers, kDefaultMinimumBuffers);
}

bool EtwSession::setEventTraceProperties(uint32_t bufferSizeKb, uint32_t maximumBuffers,
                                         uint32_t minimumBuffers) {
    // A block from an earlier call is dropped first, so calling this again replaces the settings
    // without leaking.
    freeProperties();
    // One allocation holds the structure and, behind it, both names with their terminating zeros.
    // For a logger name of 2 characters and a file name of 5 that is 3 + 6 = 9 bytes past the
    // structure. The offsets set below must follow the same layout, and queryLostEvents() repeats
    // it.
    const auto size = static_cast<uint32_t>(sizeof(os::TraceProperties) + m_loggerName.size() + 1 +
                                            m_logFileName.size() + 1);
    void* block = pwr::safeMalloc(size);
    std::memset(block, 0, size);
    m_properties = new (block) os::TraceProperties();
    os::TraceProperties& p = *m_properties;
    p.wnode.bufferSize = size;
    p.wnode.flags = os::kWnodeFlagTracedGuid;
    // Events are stamped with the performance counter; the replay asks for raw timestamps, so its
    // consumer gets stamps in that clock's units.
    p.wnode.clientContext = os::kClientContextPerformanceCounter;
    p.wnode.guid = m_providers.empty() ? os::Guid{} : m_providers.front();
    p.logFileMode = os::kLogFileModeSequential;
    p.maximumFileSize = 0;
    p.bufferSize = bufferSizeKb;
    p.maximumBuffers = maximumBuffers;
    p.minimumBuffers = minimumBuffers;
    p.loggerNameOffset = sizeof(os::TraceProperties);
    // The file name begins after the logger name and its zero. Only the file name is copied in;
    // the logger name's space stays zeroed here, since that name is passed to the start call as
    // its own argument.
    p.logFileNameOffset = static_cast<uint32_t>(sizeof(os::TraceProperties) + m_loggerName.size() + 1);
    std::memcpy(reinterpret_cast<char*>(block) + p.logFileNameOffset, m_logFileName.c_str(),
                m_logFileName.size() + 1);
    return true;
}

bool EtwSession::begin() {
    if (!setEventTraceProperties()) {
        return false;
    }
    // The providers can be enabled only once the trace runs, because enabling needs the handle
    // this call fills in.
    uint32_t status = startReplacingTrace();
    if (status != os::kSuccess) {
        pwr::noteOutputWriteFailure(m_logFileName, pwr::formatErrorMessageWithoutLineEnd(status));
        // The text already ends the line, so the warning's format adds no line break.
        const std::string text = startFailureText(status) + "\n";
        PW_WARNING("WARNING: %s", text.c_str());
        freeProperties();
        return false;
    }
    for (std::size_t i = 0; i < m_providers.size(); ++i) {
        const os::Guid& guid = m_providers[i];
        const std::string guidText = guid.toString();
        if (const char* name = os::knownProviderName(guid)) {
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, "etw-session", "INFO: Starting trace for provider %s (%s).\n", name,
                       guidText.c_str());
        } else {
            const std::string text =
                "(" + guidText + "). Use \"xperf -providers I\" to look up the provider name from the guid.";
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, "etw-session", "INFO: Starting trace for unknown provider %s\n",
                       text.c_str());
        }
        // Enabling comes before the state capture below, which asks an enabled provider to write
        // out its current state so that the recording also describes what existed before it began.
        // Both calls use the provider's own keyword mask.
        status = os::enableTrace(m_traceHandle, guid, os::kEventControlEnableProvider,
                                 os::kTraceLevelInformation, m_keywordMasks[i], 0, 0);
        if (status != os::kSuccess) {
            const std::string text = "Cannot enable ETW event provider in the trace file " + m_logFileName +
                                     ". " + pwr::formatErrorMessageWithoutLineEnd(status);
            writeDebugAlways("ERROR: %s\n", text.c_str());
            if (g_pluginEnvironment != nullptr) {
                g_pluginEnvironment->queueMessage(text.c_str());
            }
            // One provider that cannot be enabled ends the whole session, including the providers
            // already enabled. The stop must come before the block is freed, as it works on that
            // block.
            os::controlTrace(m_traceHandle, m_loggerName.c_str(), m_properties, os::kTraceControlStop);
            freeProperties();
            return false;
        }
        status = os::enableTrace(m_traceHandle, guid, os::kEventControlCaptureState,
                                 os::kTraceLevelInformation, m_keywordMasks[i], 0, 0);
        if (status != os::kSuccess) {
            PW_WARNING("WARNING: Cannot capture state of provider in the trace file %s. %s\n",
                       m_logFileName.c_str(), pwr::formatErrorMessageWithoutLineEnd(status).c_str());
            // A failed capture is treated as strictly as a failed enable: the session is stopped
            // and begin() fails, though only a warning is written and no message is queued.
            os::controlTrace(m_traceHandle, m_loggerName.c_str(), m_properties, os::kTraceControlStop);
            freeProperties();
            return false;
        }
    }
    return true;
}

// Needs a running session and its properties block. Failure is only reported; the session and the
// block stay as they are, so the caller can still end it.
bool EtwSession::flush() {
    if (os::controlTrace(m_traceHandle, m_loggerName.c_str(), m_properties, os::kTraceControlFlush) ==
        os::kSuccess) {
        return true;
    }
    const std::string text = "Unable verify that " + m_displayName + " is buffering events properly.";
    PW_WARNING("WARNING: %s\n", text.c_str());
    return false;
}

bool EtwSession::end() {
    // Covers a session that was not begun, whose begin() failed, or that has already ended
    // cleanly: each has no properties block.
    if (m_traceHandle == 0 || m_properties == nullptr) {
        return false;
    }
    // A failed flush is reported, but the session is still ended: left running, it
    // would hold its name and its file.
    const bool flushed = flush();
    for (const os::Guid& guid : m_providers) {
        const uint32_t status = os::enableTrace(m_traceHandle, guid, os::kEventControlDisableProvider,
                                                os::kTraceLevelInformation, 0, 0, 0);
        if (status != os::kSuccess) {
            PW_WARNING("WARNING: Cannot disable the trace. %s\n",
                       pwr::formatErrorMessageWithoutLineEnd(status).c_str());
            return false;
        }
    }
    const uint32_t status =
        os::controlTrace(m_traceHandle, m_loggerName.c_str(), m_properties, os::kTraceControlStop);
    if (status != os::kSuccess) {
        PW_WARNING("WARNING: Cannot stop the trace. %s\n",
                   pwr::formatErrorMessageWithoutLineEnd(status).c_str());
        // "Instance not found" means there was no such session left to stop, so no write error is
        // behind it. Other codes are recorded as a loss of the run, which outlives this object's
        // warning.
        if (status != os::kErrorWmiInstanceNotFound) {
            // The session has stopped, but its file could not take every event.
            PW_ERROR("ERROR: cannot write %s: %s The events that did not fit are lost.\n", m_logFileName.c_str(),
                     pwr::formatErrorMessageWithoutLineEnd(status).c_str());
            pwr::noteRunLoss("cannot write " + m_logFileName + ": " + pwr::formatErrorMessageWithoutLineEnd(status));
        }
        return false;
    }
    freeProperties();
    // A session that stopped cleanly still returns false here if its flush had failed.
    return flushed;
}

// Queries into a local block with the same layout as the session's own, so the answer does not
// overwrite the settings in m_properties.
uint32_t EtwSession::queryLostEvents() {
    const auto size = static_cast<uint32_t>(sizeof(os::TraceProperties) + m_loggerName.size() + 1 +
                                            m_logFileName.size() + 1);
    std::vector<uint8_t> block(size, 0);
    auto* p = new (block.data()) os::TraceProperties();
    p->wnode.bufferSize = size;
    p->wnode.guid = m_providers.empty() ? os::Guid{} : m_providers.front();
    p->logFileMode = os::kLogFileModeSequential;
    p->loggerNameOffset = sizeof(os::TraceProperties);
    p->logFileNameOffset = static_cast<uint32_t>(sizeof(os::TraceProperties) + 1 + m_loggerName.size());
    if (os::controlTrace(m_traceHandle, m_loggerName.c_str(), p, os::kTraceControlQuery) != os::kSuccess) {
        return 0xFFFFFFFF;
    }
    return p->eventsLost;
}

// Leaves the callback unset; preparepostProcessLog() calls this virtual method, so a derived
// session supplies its callback by overriding it.
os::TraceLogFile EtwSession::setLogfileCallback() {
    os::TraceLogFile log;
    log.logFileName = m_logFileName;
    log.processTraceMode = os::kProcessTraceModeEventRecord | os::kProcessTraceModeRawTimestamp;
    return log;
}

uint64_t EtwSession::preparepostProcessLog() {
    writeDebugAlways(" Processing ETW data for %s.\n", m_displayName.c_str());
    os::TraceLogFile log = setLogfileCallback();
    m_traceHandle = os::openTrace(log);
    if (m_traceHandle == os::kInvalidProcessTraceHandle) {
        PW_FATAL("FATAL: Cannot open the ETW data file for %s: %s. %s\n", m_displayName.c_str(),
                 m_logFileName.c_str(), traceFailureMessage(os::getLastError()).c_str());
        return os::kInvalidProcessTraceHandle;
    }
    // The header values are available once the file is open and are kept before the pointer size
    // is checked, so they are set even for a log that is then refused.
    m_replayEventsLost = log.logfileHeader.eventsLost;
    m_replayUnfinished = log.logfileHeader.recordBytes == 0;
    if (log.logfileHeader.eventsLost != 0) {
        PW_ERROR("WARNING: Lost events detected (%llu) in %s.\n",
                 static_cast<unsigned long long>(log.logfileHeader.eventsLost), m_logFileName.c_str());
    }
    // Only logs written with 8-byte pointers are replayed; others are closed again and reported to
    // the caller as an invalid handle.
    if (log.logfileHeader.pointerSize == 8) {
        return m_traceHandle;
    }
    PW_WARNING(
        "WARNING: Using -i option on a 64-bit version for logs collected using a 32-bit version might result "
        "in "
        "unpredictable behavior.\n");
    os::closeTrace(m_traceHandle);  // not replayed: nothing keeps the file open
    return os::kInvalidProcessTraceHandle;
}

bool EtwSession::postProcessLog() {
    // Clears what an earlier replay left, before anything can fail, so that a file that does not
    // open does not show the previous file's losses.
    m_replayLoss.clear();
    m_replayCutShort = false;
    m_replayEventsLost = 0;
    m_replayStrays = 0;
    m_replayLostSpans.clear();
    m_replayLostEnd = false;
    m_replayUnfinished = false;
    const uint64_t handle = preparepostProcessLog();
    if (handle == os::kInvalidProcessTraceHandle) {
        return false;
    }
    // Blocks until the file has been read, delivering the records on this thread. The facility's
    // results are then collected before the trace is closed.
    const uint32_t status = os::processTrace(&handle, 1);
    m_replayStrays = os::traceStrayRecords();
    m_replayLostSpans = os::traceLostSpans();
    m_replayLostEnd = os::traceLostEnd();
    const std::string message = status != os::kSuccess ? traceFailureMessage(status) : std::string();
    if (status == os::kErrorHandleEof || status == os::kErrorFileCorrupt) {
        // Every record before the cut, and every one the reader could place around damaged
        // bytes, has been delivered.
        m_replayLoss = m_logFileName + ": " + os::traceErrorDetail();
        m_replayCutShort = status == os::kErrorHandleEof;
    }
    os::closeTrace(handle);
    // A cut or damaged file counts as replayed, because its loss text is never empty: it begins
    // with the file name. Callers must check replayLoss() to tell it from a whole file.
    if (status == os::kSuccess || !m_replayLoss.empty()) {
        return true;
    }
    PW_WARNING("WARNING: Cannot process the trace file %s. %s\n", m_logFileName.c_str(), message.c_str());
    return false;
}

bool EtwSession::getGuidForProvider(const std::u16string& providerName, os::Guid& guid) {
    uint32_t size = 0;
    void* buffer = nullptr;
    // The first call, with no buffer and size 0, asks for the size needed. The loop repeats
    // because the provider list can grow between two calls, which makes the size just learned too
    // small again.
    uint32_t status = os::enumerateProviders(buffer, &size);
    while (status == os::kErrorInsufficientBuffer) {
        // The result goes into a second pointer because a failed realloc leaves the old buffer
        // allocated, and it must still be freed.
        void* grown = std::realloc(buffer, size);
        if (grown == nullptr) {
            PW_WARNING("WARNING: Allocation failed (size=%lu).\n", static_cast<unsigned long>(size));
            std::free(buffer);
            return false;
        }
        buffer = grown;
        status = os::enumerateProviders(buffer, &size);
    }
    if (status != os::kSuccess) {
        PW_WARNING("WARNING: TdhEnumerateProviders failed with %lu.\n", static_cast<unsigned long>(status));
        std::free(buffer);
        return false;
    }
    if (buffer == nullptr) {
        PW_WARNING("WARNING: TdhEnumerateProvider PROVIDER_ENUMERATION_INFO is NULL.\n");
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    os::ProviderEnumerationInfo head;
    std::memcpy(&head, bytes, sizeof(head));
    bool found = false;
    for (uint32_t i = 0; i < head.numberOfProviders && !found; ++i) {
        const std::size_t at = sizeof(head) + static_cast<std::size_t>(i) * sizeof(os::TraceProviderInfo);
        // An entry that would reach past the buffer ends the search, whatever the count in the
        // header says.
        if (at + sizeof(os::TraceProviderInfo) > size) {
            break;
        }
        os::TraceProviderInfo info;
        // Copied out rather than read through a cast pointer, so the entry's alignment in the byte
        // buffer does not matter.
        std::memcpy(&info, bytes + at, sizeof(info));
        // The name: UTF-16 units up to a zero, all inside the buffer.
        std::size_t pos = info.providerNameOffset;
        std::size_t k = 0;
        bool equal = true;
        // Walks to the stored name's zero even after a mismatch. Looking for "AB", a stored "ABC"
        // fails at k = 2, past the end of the wanted name, and a stored "A" fails at its zero,
        // where k is 1 and not 2. A name that runs off the buffer without a zero does not match.
        for (;; ++k, pos += 2) {
            if (pos + 2 > size) {
                equal = false;
                break;
            }
            char16_t unit;
            std::memcpy(&unit, bytes + pos, 2);
            if (unit == 0) {
                equal = equal && k == providerName.size();
                break;
            }
            if (k >= providerName.size() || providerName[k] != unit) {
                equal = false;
            }
        }
        if (equal) {
            guid = info.providerGuid;
            found = true;
        }
    }
    std::free(buffer);
    return found;
}
