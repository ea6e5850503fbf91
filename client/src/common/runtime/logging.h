// Logging: levels, line-buffering loggers and the two forms of log site.
//
// A log site decides before it formats anything: a message is produced when the
// verbosity is at least its level or, for a tagged site, when its component tag is
// switched on. Use the macros below; they cost one comparison when suppressed.
//
//   PW_LOG(PW_LOG_LEVEL_WARNING, "WARNING: bad value %d\n", v);          formatted form
//   PW_LOG_TAG(PW_LOG_LEVEL_INFO, "pvthread", "INFO: started %s\n", n);  tagged
//   PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "could NOT open file " << p << "!" << std::endl;
//
// The formatted text carries its own level word and newline. The stream form writes
// "<level number><LEVEL WORD>: " before the pieces; the line is delivered at std::endl.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

enum PWLogLevel : int {
    PW_LOG_LEVEL_FATAL = 0,
    PW_LOG_LEVEL_ERROR = 1,
    PW_LOG_LEVEL_WARNING = 2,
    PW_LOG_LEVEL_DEBUG = 3,
    PW_LOG_LEVEL_INFO = 4,
};

// Marks arguments as used; does nothing.
void UnreferencedAll(...);

namespace pwr {

// A line-buffering output stream that is its own stream buffer. Characters collect in
// a put area and then in the line buffer; log/write/sync deliver the whole buffer to
// the device through output(). Calls are serialised per logger, so concurrent
// messages never interleave.
class Logger : public std::streambuf, public std::ostream {
  public:
    using int_type = std::streambuf::int_type;
    using traits_type = std::streambuf::traits_type;

    Logger();
    ~Logger() override;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    virtual void log(PWLogLevel level, const char* text);
    virtual void write(const char* text);
    virtual int finish() { return 0; }
    virtual void output() = 0;  // delivers lineBuffer(); does not empty it
    virtual void close() {}

    // The line buffer, for writers that append raw bytes and then call output().
    std::vector<char>& lineBuffer() { return m_line; }
    const std::vector<char>& lineBuffer() const { return m_line; }

    // Serialises a whole statement on this logger (the stream form holds it).
    std::recursive_mutex& mutex() { return m_mutex; }

  protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

  private:
    void drainPutArea();

    static constexpr std::size_t kPutAreaSize = 256;
    char m_put[kPutAreaSize];
    std::vector<char> m_line;
    std::recursive_mutex m_mutex;
};

class StdoutLogger : public Logger {
  public:
    void output() override {
        if (!lineBuffer().empty()) {
            std::fwrite(lineBuffer().data(), 1, lineBuffer().size(), stdout);
            std::fflush(stdout);
        }
    }
};

class StderrLogger : public Logger {
  public:
    void output() override {
        if (!lineBuffer().empty()) {
            std::fwrite(lineBuffer().data(), 1, lineBuffer().size(), stderr);
            std::fflush(stderr);
        }
    }
};

class NullLogger : public Logger {
  public:
    void output() override {}
};

// Writes to a file, created or truncated at construction. A file that cannot be
// opened raises nothing and swallows all output; isOpen() tells callers about it.
class FileLogger : public Logger {
  public:
    explicit FileLogger(const char* fileName);
    ~FileLogger() override;
    void output() override;
    void close() override;
    bool isOpen() const { return m_file.is_open() && !m_file.fail(); }

  private:
    std::ofstream m_file;
};

// The highest verbosity any plug-in environment has been given (ERROR, the verbosity
// without an environment, at the least) and whether any environment has been given a
// log tag. Neither ever goes down: a site above the one, without the other, is never
// enabled, which the site decision answers inline. Environments report to them.
extern std::atomic<int> g_highestVerbosity;
extern std::atomic<bool> g_anyLogTags;
void noteVerbosity(PWLogLevel level);
void noteLogTag();

// The exact site decision, out of line.
bool isLogEnabledExactly_i(PWLogLevel level);
bool isLogEnabledExactly_i(PWLogLevel level, const char* tag);

// Keeps the WARNING lines that the verbosity hides, written on this thread while it is
// open, instead of dropping them: a feature that its set-up refuses is then said with the
// set-up's own reason at the default verbosity. Lines the verbosity shows are written as
// always and not kept. Captures nest; the innermost one keeps the lines.
class HiddenWarningCapture {
  public:
    HiddenWarningCapture();
    ~HiddenWarningCapture();
    HiddenWarningCapture(const HiddenWarningCapture&) = delete;
    HiddenWarningCapture& operator=(const HiddenWarningCapture&) = delete;

    // The last line kept, without its end of line; empty when none.
    const std::string& lastLine() const { return m_lastLine; }
    // Whether an ERROR or FATAL line was written on this thread while the capture was open:
    // then the reason has been said already.
    bool sawErrorLine() const { return m_sawErrorLine; }
    void noteErrorLine() { m_sawErrorLine = true; }
    // The formatted ERROR and FATAL lines written while the capture was open, without their
    // ends of line (a refusal keeps the one that gave its reason).
    const std::vector<std::string>& errorLines() const { return m_errorLines; }
    void keepErrorLine(const char* text);
    // The capture open on this thread, or null; the formatted log sites hand it their lines.
    static HiddenWarningCapture* current();
    void keepLine(const char* text);

  private:
    HiddenWarningCapture* m_outer;
    std::string m_lastLine;
    std::vector<std::string> m_errorLines;
    bool m_sawErrorLine = false;
};
// How many captures are open on any thread; the inline site decision looks at it only for
// WARNING sites that the verbosity hides.
extern std::atomic<int> g_openWarningCaptures;

// Site decision: verbosity at least level, or the tag switched on. Always inline: per-record
// paths test it, and a call costs more than the test.
[[gnu::always_inline]] inline bool isLogEnabled(PWLogLevel level) {
    if (level > g_highestVerbosity.load(std::memory_order_relaxed) &&
        (level != PW_LOG_LEVEL_WARNING || g_openWarningCaptures.load(std::memory_order_relaxed) == 0)) {
        return false;
    }
    return isLogEnabledExactly_i(level);
}
[[gnu::always_inline]] inline bool isLogEnabled(PWLogLevel level, const char* tag) {
    if (level > g_highestVerbosity.load(std::memory_order_relaxed) &&
        !g_anyLogTags.load(std::memory_order_relaxed) &&
        (level != PW_LOG_LEVEL_WARNING || g_openWarningCaptures.load(std::memory_order_relaxed) == 0)) {
        return false;
    }
    return isLogEnabledExactly_i(level, tag);
}

// Formats (printf style) and hands the text to the logger for the level. Callers test
// isLogEnabled first (the macros do).
void logFormatted(PWLogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logFormattedV(PWLogLevel level, const char* format, va_list args);

// The stream form of a site: writes the level prefix on construction and holds the
// logger's lock until the end of the statement.
class LogStream {
  public:
    explicit LogStream(PWLogLevel level);
    ~LogStream();
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    template <typename T>
    LogStream& operator<<(const T& value) {
        if (m_logger) {
            *m_logger << value;
        }
        return *this;
    }
    LogStream& operator<<(std::ostream& (*manip)(std::ostream&)) {
        if (m_logger) {
            manip(*m_logger);
        }
        return *this;
    }

  private:
    Logger* m_logger;
};

}  // namespace pwr

#define PW_LOG(level, ...)                           \
    do {                                             \
        if (::pwr::isLogEnabled(level)) {            \
            ::pwr::logFormatted(level, __VA_ARGS__); \
        }                                            \
    } while (0)

#define PW_LOG_TAG(level, tag, ...)                  \
    do {                                             \
        if (::pwr::isLogEnabled(level, tag)) {       \
            ::pwr::logFormatted(level, __VA_ARGS__); \
        }                                            \
    } while (0)

#define PW_LOG_STREAM(level)           \
    if (!::pwr::isLogEnabled(level)) { \
    } else                             \
        ::pwr::LogStream(level)

#define PW_LOG_STREAM_TAG(level, tag)       \
    if (!::pwr::isLogEnabled(level, tag)) { \
    } else                                  \
        ::pwr::LogStream(level)

#define PW_FATAL(...) PW_LOG(PW_LOG_LEVEL_FATAL, __VA_ARGS__)
#define PW_ERROR(...) PW_LOG(PW_LOG_LEVEL_ERROR, __VA_ARGS__)
#define PW_WARNING(...) PW_LOG(PW_LOG_LEVEL_WARNING, __VA_ARGS__)
#define PW_DEBUG(...) PW_LOG(PW_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define PW_INFO(...) PW_LOG(PW_LOG_LEVEL_INFO, __VA_ARGS__)
