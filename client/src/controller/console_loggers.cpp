/*
 * Routes texts to the console or the data output, manages the queue of notices, and reads the
 * level of a log line from its own first word. The printf-style writers compose the whole text
 * first and hand it to their text counterparts, which choose the destination. Console texts go to
 * the sink if one is set and otherwise to the debug logger. The notices live in the plug-in
 * environment, a global that is checked for null before use.
 */
#include "controller/console_loggers.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include <strings.h>

#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "runtime/logging.h"
#include "runtime/writer_message.h"

namespace {

// Measures with a first vsnprintf, then writes into a buffer of that size plus one for the
// terminator, so long texts are not cut. The first pass uses up its argument list, hence the copy.
// A format error gives an empty string.
std::string formatText(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) {
        return {};
    }
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::atomic<ConsoleTextSink> g_consoleTextSink{nullptr};

// Whether the text begins with the level word: in capitals followed by no letter, or in any
// other case followed by a colon ("Warning: ...").
bool beginsWithLevelWord(const char* text, const char* word, std::size_t length) {
    if (strncasecmp(text, word, length) != 0) {
        return false;
    }
    // A match means that the text has at least length characters, so next is at worst the
    // terminator. "ERROR 5" and "Error: x" pass; "ERRORS" and "Error x" do not.
    const char next = text[length];
    if (std::strncmp(text, word, length) != 0) {
        return next == ':';
    }
    return !((next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z'));
}

}  // namespace

PWLogLevel lineLevel(PWLogLevel siteLevel, const char* text) {
    static constexpr struct {
        const char* word;
        std::size_t length;
        PWLogLevel level;
    } kWords[] = {
        {"FATAL", 5, PW_LOG_LEVEL_FATAL},  {"ERROR", 5, PW_LOG_LEVEL_ERROR}, {"WARNING", 7, PW_LOG_LEVEL_WARNING},
        {"DEBUG", 5, PW_LOG_LEVEL_DEBUG},  {"INFO", 4, PW_LOG_LEVEL_INFO},   {"NOTE", 4, PW_LOG_LEVEL_INFO},
    };
    if (text != nullptr) {
        while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') {
            ++text;
        }
        for (const auto& entry : kWords) {
            if (beginsWithLevelWord(text, entry.word, entry.length)) {
                return entry.level;
            }
        }
    }
    return siteLevel == PW_LOG_LEVEL_FATAL ? PW_LOG_LEVEL_INFO : siteLevel;
}

void setConsoleTextSink(ConsoleTextSink sink) {
    g_consoleTextSink.store(sink, std::memory_order_release);
}

void writeTextToConsole(const std::string& text) {
    // Loaded once, so that another thread resetting the sink between the test and the call cannot
    // cause a call through null. With neither a sink nor a debug logger the text is dropped.
    if (const ConsoleTextSink sink = g_consoleTextSink.load(std::memory_order_acquire)) {
        sink(text.c_str());
        return;
    }
    if (g_pluginEnvironment != nullptr && g_pluginEnvironment->getDebugLogger() != nullptr) {
        g_pluginEnvironment->getDebugLogger()->log(PW_LOG_LEVEL_FATAL, text.c_str());
    }
}

void writeTextToDataOutput(const std::string& text) {
    if (g_pluginEnvironment != nullptr && g_pluginEnvironment->getDataOutputHandle() != nullptr) {
        g_pluginEnvironment->getDataOutputHandle()->write(text.c_str());
    }
}

void writeToConsole(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatText(format, args);
    va_end(args);
    writeTextToConsole(text);
}

void writeToDataOutput(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatText(format, args);
    va_end(args);
    writeTextToDataOutput(text);
}

int flushQueuedMessages() {
    if (g_pluginEnvironment == nullptr || g_pluginEnvironment->getWriterStream() == nullptr) {
        return -1;
    }
    std::deque<std::string>& queue = g_pluginEnvironment->getQueuedMessages();
    while (!queue.empty()) {
        pwr::TextMessage message;
        message.setMessage(queue.front());
        queue.pop_front();
    }
    return 0;
}

void keepQueuedMessagesIn(pwr::SystemMetadata& metadata) {
    if (g_pluginEnvironment == nullptr) {
        // Clearing keeps notes already in the metadata from passing as this run's.
        metadata.userNotes.clear();
        return;
    }
    metadata.setUserNotes(g_pluginEnvironment->getQueuedMessages());
}

void queueStoredMessagesOf(const pwr::SystemMetadata& metadata) {
    if (g_pluginEnvironment == nullptr || metadata.userNotes.empty()) {
        return;
    }
    std::deque<std::string>& queue = g_pluginEnvironment->getQueuedMessages();
    // A copy, because the queue itself is rewritten below. Each stored notice removes at most one
    // equal entry, so repeats count: a queue of A, A, C with A stored leaves A, C here, and the
    // queue becomes A, A, C.
    std::deque<std::string> since = queue;
    for (const std::string& stored : metadata.userNotes) {
        const auto same = std::find(since.begin(), since.end(), stored);
        if (same != since.end()) {
            since.erase(same);
        }
    }
    queue.assign(metadata.userNotes.begin(), metadata.userNotes.end());
    queue.insert(queue.end(), since.begin(), since.end());
}
