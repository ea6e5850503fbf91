// A host of libPavrit that ends its process while the library still works for it: it
// initialises the library in "work", hands it a callback object and then, by the mode it
// is given,
//   continuous  starts a continuous collection of pch-ivr-state and pch-ps-on,
//   timed       starts a timed collection of the same features of 30 s,
//   idle        starts nothing,
// waits 1.5 s and returns from main without stopping or shutting anything down. The
// callback object is never destroyed, or with "local" it is a local of main, as programs
// ordinarily keep it: destroyed when main returns, before the process's exit hooks run. It
// then aborts when called after its destruction.
// It uses the library's public header only. Status 0 when every call before the return
// succeeded; 2 for a failed call.
//
//   pavrit-exit-host continuous|timed|idle [local]
#include <pavrit/api.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host_support.h"

namespace {

class QuietHost : public ClientCallback {
  public:
    ~QuietHost() { alive = 0; }
    void onLog(int, const char* text) override {
        check();
        lastLine = text;
    }
    void onData(const pwr::lib::DataBundle*) override {
        check();
        ++deliveries;
    }

  private:
    void check() const {
        if (alive != kAlive) {
            std::fputs("exit host: the callback object was called after its destruction\n", stderr);
            std::abort();
        }
    }
    static constexpr int kAlive = 0x600d;
    volatile int alive = kAlive;
    std::string lastLine;
    int deliveries = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "local") != 0)) {
        std::fprintf(stderr, "usage: pavrit-exit-host continuous|timed|idle [local]\n");
        return 2;
    }
    const bool continuous = std::strcmp(argv[1], "continuous") == 0;
    const bool timed = std::strcmp(argv[1], "timed") == 0;
    QuietHost local;
    APIHandle* handle = getAPIHandle();
    if (handle->initialize("", "work", true) != 0) {
        return host::failed("exit host", "initialize");
    }
    // The kept object is deliberately never destroyed.
    if (handle->setClientCallback(argc == 3 ? &local : new QuietHost()) != 0) {
        return host::failed("exit host", "setClientCallback");
    }
    if (continuous || timed) {
        if (const char* call = host::startCollection(handle, continuous)) {
            return host::failed("exit host", call);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return 0;
}
