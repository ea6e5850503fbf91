// A host of libPavrit that receives a signal while a continuous collection of pch-ivr-state
// and pch-ps-on runs in "work". By its arguments it installs a handler of its own for the
// signal, or leaves the default action, and 1.5 s into the collection sends itself the
// signal (TERM or INT).
//   handler  the host's handler must run: main waits for it, then stops the collection,
//            shuts the library down and returns 0 (1 when the handler never ran);
//   default  the default action must end the process by the signal.
// It uses the library's public header only; 2 for a failed call.
//
//   pavrit-signal-host TERM|INT handler|default
#include <pavrit/api.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host_support.h"

namespace {

volatile sig_atomic_t g_received = 0;

void onSignal(int signal) {
    g_received = signal;
}

class QuietHost : public ClientCallback {
  public:
    void onLog(int, const char*) override {}
    void onData(const pwr::lib::DataBundle*) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "TERM") != 0 && std::strcmp(argv[1], "INT") != 0) ||
        (std::strcmp(argv[2], "handler") != 0 && std::strcmp(argv[2], "default") != 0)) {
        std::fprintf(stderr, "usage: pavrit-signal-host TERM|INT handler|default\n");
        return 2;
    }
    const int signal = std::strcmp(argv[1], "TERM") == 0 ? SIGTERM : SIGINT;
    struct sigaction action = {};
    action.sa_handler = std::strcmp(argv[2], "handler") == 0 ? onSignal : SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);

    static QuietHost client;
    APIHandle* handle = getAPIHandle();
    if (handle->initialize("", "work", true) != 0) {
        return host::failed("signal host", "initialize");
    }
    if (handle->setClientCallback(&client) != 0) {
        return host::failed("signal host", "setClientCallback");
    }
    if (const char* call = host::startCollection(handle, true)) {
        return host::failed("signal host", call);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::kill(::getpid(), signal);
    for (int waited = 0; g_received == 0 && waited < 100; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("handler ran: %s\n", g_received == signal ? "yes" : "no");
    if (handle->stopCollection() != 0) {
        return host::failed("signal host", "stopCollection");
    }
    handle->shutdown();
    return g_received == signal ? 0 : 1;
}
