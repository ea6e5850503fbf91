/*
 * Carries log messages from printf-style calls and stream expressions to a logger, which gathers
 * characters in a small put area, moves them to a line buffer and passes that to output() on a
 * flush or a whole message. The environment chooses the logger for a level, and a fallback stands
 * in while there is none. On the way, formatted lines may also be kept by the capture or record
 * open on the calling thread. These two are linked per thread from inner to outer, so they must be
 * destroyed on their own thread in reverse order of construction.
 */
#include "runtime/logging.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "framework/plugin_environment.h"
#include "runtime/error_line_record.h"

void UnreferencedAll(...) {}

namespace pwr {

Logger::Logger() : std::streambuf(), std::ostream(this) {
    setp(m_put, m_put + kPutAreaSize);
}

Logger::~Logger() = default;

void Logger::drainPutArea() {
    const std::ptrdiff_t n = pptr() - pbase();
    if (n > 0) {
        m_line.insert(m_line.end(), pbase(), pptr());
    }
    // Empties the put area; without this the next drain would append the same characters again.
    setp(m_put, m_put + kPutAreaSize);
}

Logger::int_type Logger::overflow(int_type ch) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    drainPutArea();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
        m_line.push_back(traits_type::to_char_type(ch));
    }
    // Any value but eof means success to the stream, also when ch itself was eof and nothing was
    // added.
    return traits_type::not_eof(ch);
}

std::streamsize Logger::xsputn(const char* s, std::streamsize n) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A text that exactly fills the free room still fits. A longer one goes straight to the line,
    // after a drain that keeps earlier characters ahead of it.
    if (n <= epptr() - pptr()) {
        std::memcpy(pptr(), s, static_cast<std::size_t>(n));
        pbump(static_cast<int>(n));
    } else {
        drainPutArea();
        m_line.insert(m_line.end(), s, s + n);
    }
    return n;
}

int Logger::sync() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    drainPutArea();
    output();
    m_line.clear();
    return 0;
}

void Logger::log(PWLogLevel, const char* text) {
    write(text);
}

void Logger::write(const char* text) {
    if (text == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Text streamed earlier but not yet flushed goes out ahead of this message, in the same
    // output() call.
    drainPutArea();
    m_line.insert(m_line.end(), text, text + std::strlen(text));
    output();
    m_line.clear();
}

FileLogger::FileLogger(const char* fileName) {
    if (fileName != nullptr) {
        m_file.open(fileName, std::ios::out | std::ios::trunc | std::ios::binary);
    }
}

FileLogger::~FileLogger() {
    if (m_file.is_open()) {
        // Must happen here: in the base destructor output() would no longer reach this class, and
        // m_file would be gone.
        sync();
        m_file.close();
    }
}

void FileLogger::output() {
    if (m_file.is_open() && !lineBuffer().empty()) {
        m_file.write(lineBuffer().data(), static_cast<std::streamsize>(lineBuffer().size()));
        m_file.flush();
    }
}

void FileLogger::close() {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    if (m_file.is_open()) {
        m_file.close();
    }
}

namespace {

// Without an environment only FATAL and ERROR are written, straight to standard error.
StderrLogger& fallbackLogger() {
    static StderrLogger logger;
    return logger;
}

Logger* loggerFor(PWLogLevel level) {
    if (g_pluginEnvironment == nullptr) {
        return &fallbackLogger();
    }
    return g_pluginEnvironment->getLogger(level);
}

}  // namespace

std::atomic<int> g_highestVerbosity{PW_LOG_LEVEL_ERROR};
std::atomic<bool> g_anyLogTags{false};

void noteVerbosity(PWLogLevel level) {
    int highest = g_highestVerbosity.load(std::memory_order_relaxed);
    // A failed exchange reloads highest, so the loop ends once this level is stored or another
    // thread has stored one at least as high. If 2 and 4 race and 4 wins, the thread with 2 stops;
    // the value is never lowered here.
    while (level > highest && !g_highestVerbosity.compare_exchange_weak(highest, level)) {
    }
}

void noteLogTag() {
    g_anyLogTags.store(true);
}

// Counts the captures open on all threads, whereas the pointers below show a thread its own
// innermost one.
std::atomic<int> g_openWarningCaptures{0};

namespace {
thread_local HiddenWarningCapture* t_warningCapture = nullptr;
thread_local ErrorLineRecord* t_errorLineRecord = nullptr;

std::string withoutLineEnd(const char* text) {
    std::string line = text != nullptr ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

PWLogLevel currentVerbosity() {
    const PluginEnvironment* env = g_pluginEnvironment;
    return env != nullptr ? env->getVerbosity() : PW_LOG_LEVEL_ERROR;
}

// A WARNING line that only an open capture asked for.
bool isCapturedOnly(PWLogLevel level) {
    return level == PW_LOG_LEVEL_WARNING && t_warningCapture != nullptr && currentVerbosity() < level;
}
}  // namespace

ErrorLineRecord::ErrorLineRecord() : m_outer(t_errorLineRecord) {
    t_errorLineRecord = this;
}

ErrorLineRecord::~ErrorLineRecord() {
    t_errorLineRecord = m_outer;
}

ErrorLineRecord* ErrorLineRecord::current() {
    return t_errorLineRecord;
}

void ErrorLineRecord::keepLine(const char* text) {
    m_lines.push_back(withoutLineEnd(text));
}

bool ErrorLineRecord::wasSaid(const std::string& line) const {
    // Both sides lose trailing blanks and line feeds, so "failed\n" matches "failed "; otherwise
    // the match is exact.
    return std::find(m_lines.begin(), m_lines.end(), withoutLineEnd(line.c_str())) != m_lines.end();
}

HiddenWarningCapture::HiddenWarningCapture() : m_outer(t_warningCapture) {
    t_warningCapture = this;
    g_openWarningCaptures.fetch_add(1, std::memory_order_relaxed);
}

HiddenWarningCapture::~HiddenWarningCapture() {
    t_warningCapture = m_outer;
    g_openWarningCaptures.fetch_sub(1, std::memory_order_relaxed);
}

HiddenWarningCapture* HiddenWarningCapture::current() {
    return t_warningCapture;
}

void HiddenWarningCapture::keepLine(const char* text) {
    m_lastLine = text != nullptr ? text : "";
    while (!m_lastLine.empty() && (m_lastLine.back() == '\n' || m_lastLine.back() == ' ')) {
        m_lastLine.pop_back();
    }
}

void HiddenWarningCapture::keepErrorLine(const char* text) {
    std::string line = text != nullptr ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
        line.pop_back();
    }
    m_errorLines.push_back(std::move(line));
}

bool isLogEnabledExactly_i(PWLogLevel level) {
    // A warning wanted only by a capture counts as enabled, so that it gets as far as
    // logFormattedV, which keeps it instead of printing it.
    return currentVerbosity() >= level || isCapturedOnly(level);
}

bool isLogEnabledExactly_i(PWLogLevel level, const char* tag) {
    if (isLogEnabledExactly_i(level)) {
        return true;
    }
    const PluginEnvironment* env = g_pluginEnvironment;
    // An enabled tag lets the message through whatever its level.
    return env != nullptr && tag != nullptr && env->hasDebugLogTags() && env->isDebugLoggingEnabledFor(tag);
}

void logFormattedV(PWLogLevel level, const char* format, va_list args) {
    // With verbosity ERROR an open capture takes the warning and nothing is printed. With
    // verbosity WARNING this is false, and the line is printed without being kept.
    if (format != nullptr && isCapturedOnly(level)) {
        char line[512];
        std::vsnprintf(line, sizeof(line), format, args);
        t_warningCapture->keepLine(line);
        return;
    }
    if (t_warningCapture != nullptr && level <= PW_LOG_LEVEL_ERROR) {
        t_warningCapture->noteErrorLine();
        if (format != nullptr) {
            char line[512];
            // vsnprintf uses up the list it is given, and args is still needed for the record and
            // the logger below, so each earlier pass formats from a copy.
            va_list copy;
            va_copy(copy, args);
            std::vsnprintf(line, sizeof(line), format, copy);
            va_end(copy);
            t_warningCapture->keepErrorLine(line);
        }
    }
    if (t_errorLineRecord != nullptr && level <= PW_LOG_LEVEL_ERROR && format != nullptr) [[unlikely]] {
        char line[512];
        va_list copy;
        va_copy(copy, args);
        std::vsnprintf(line, sizeof(line), format, copy);
        va_end(copy);
        t_errorLineRecord->keepLine(line);
    }
    Logger* logger = loggerFor(level);
    if (logger == nullptr || format == nullptr) {
        return;
    }
    // Most messages fit on the stack; longer ones take one heap buffer.
    char local[512];
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(local, sizeof(local), format, copy);
    va_end(copy);
    if (needed < 0) {
        return;
    }
    // needed leaves out the final NUL: 511 characters fit in local, while 512 take a heap buffer
    // of 513.
    if (static_cast<std::size_t>(needed) < sizeof(local)) {
        logger->log(level, local);
        return;
    }
    std::vector<char> heap(static_cast<std::size_t>(needed) + 1);
    // The last use of args, so no copy is needed.
    std::vsnprintf(heap.data(), heap.size(), format, args);
    logger->log(level, heap.data());
}

void logFormatted(PWLogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logFormattedV(level, format, args);
    va_end(args);
}

// A stream line that only an open capture let through is dropped, as the verbosity asks.
LogStream::LogStream(PWLogLevel level) : m_logger(isCapturedOnly(level) ? nullptr : loggerFor(level)) {
    // Only the fact of an error is noted, as its text has not been streamed yet.
    if (t_warningCapture != nullptr && level <= PW_LOG_LEVEL_ERROR) {
        t_warningCapture->noteErrorLine();
    }
    if (m_logger != nullptr) {
        // Held until the destructor, so that other threads cannot write between the pieces of one
        // statement. The mutex is recursive because the buffer functions lock it again on this
        // thread.
        m_logger->mutex().lock();
        *m_logger << static_cast<int>(level) << PluginEnvironment::getLoggerPrefix(level) << ": ";
    }
}

LogStream::~LogStream() {
    // Only unlocks: text not ended by std::endl or another flush stays in the logger until its
    // next flush or message.
    if (m_logger != nullptr) {
        m_logger->mutex().unlock();
    }
}

}  // namespace pwr
