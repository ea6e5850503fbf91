// The logger of the library: every log line goes to the client's onLog at the level its own
// text names (lineLevel).
// Lines of the stream form of the log sites (which begin with their level) are delivered
// whole, once the statement ends; other text written into the logger's stream side (the
// stream-style echoes of the plug-ins) is dropped.
#pragma once
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "controller/console_loggers.h"
#include "lib/client_call.h"
#include "pavrit/api.h"
#include "runtime/logging.h"

namespace pwr::lib {

// The argument is the highest level the logger is meant for; it changes nothing here.
template <int MaxLevel>
class LibraryLogger : public pwr::Logger {
  public:
    LibraryLogger() = default;
    ~LibraryLogger() override = default;

    void log(PWLogLevel level, const char* text) override {
        if (text != nullptr) {
            deliver(static_cast<int>(lineLevel(level, text)), text);
        }
    }
    // A text that the program shows on its console whatever the verbosity: a status line
    // or banner reaches the client as INFO, a warning or error with its own level.
    void console(const char* text) {
        if (text != nullptr) {
            deliver(static_cast<int>(lineLevel(PW_LOG_LEVEL_FATAL, text)), text);
        }
    }
    void write(const char*) override {}
    // A whole statement of a stream-form site: its level digit, then the text.
    void output() override {
        const std::vector<char>& line = lineBuffer();
        if (line.size() < 2 || line[0] < '0' || line[0] > '4' || line[1] < 'A' || line[1] > 'Z') {
            return;
        }
        const std::string text(line.begin() + 1, line.end());
        deliver(line[0] - '0', text.c_str());
    }
    void close() override {}

    void setCallback(ClientCallback* client) { callback.store(client, std::memory_order_release); }
    bool hasCallback() const { return callback.load(std::memory_order_acquire) != nullptr; }

  private:
    void deliver(int level, const char* text) {
        if (text == nullptr) {
            return;
        }
        ClientCallback* client = callback.load(std::memory_order_acquire);
        if (client == nullptr) {
            // No client to tell yet (initialize runs before setClientCallback): a failure is
            // still said, on the standard error stream.
            if (level <= PW_LOG_LEVEL_ERROR) {
                std::fputs(text, stderr);
            }
            return;
        }
        const ClientCallScope inClient;
        try {
            client->onLog(level, text);
        } catch (...) {
            // A client's fault must not disturb the code that logged.
        }
    }

    std::atomic<ClientCallback*> callback{nullptr};
};

}  // namespace pwr::lib
