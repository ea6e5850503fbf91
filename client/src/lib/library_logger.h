// The logger of the library: every log line goes to the client's onLog with its level.
// Text written into the logger's stream side (the stream-style echoes of the plug-ins) is
// dropped as it is written, so no buffer is shared between the threads that log.
#pragma once
#include <atomic>

#include "pavrit/api.h"
#include "runtime/logging.h"

namespace pwr::lib {

// The argument is the highest level the logger is meant for; it changes nothing here.
template <int MaxLevel>
class LibraryLogger : public pwr::Logger {
  public:
    LibraryLogger() { setp(nullptr, nullptr); }
    ~LibraryLogger() override = default;

    void log(PWLogLevel level, const char* text) override {
        ClientCallback* client = callback.load(std::memory_order_acquire);
        if (client == nullptr || text == nullptr) {
            return;
        }
        try {
            client->onLog(static_cast<int>(level), text);
        } catch (...) {
            // A client's fault must not disturb the code that logged.
        }
    }
    void write(const char*) override {}
    void output() override {}
    void close() override {}

    void setCallback(ClientCallback* client) { callback.store(client, std::memory_order_release); }

  protected:
    int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    int sync() override { return 0; }

  private:
    std::atomic<ClientCallback*> callback{nullptr};
};

}  // namespace pwr::lib
