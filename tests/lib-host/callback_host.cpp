// A host of libPavrit that calls the library back from inside its onData, on the library's
// collection thread. It starts a continuous collection of pch-ivr-state and pch-ps-on in
// "work" and, at the first delivery, by the mode it is given:
//   stop  calls stopCollection and shutdown, which must be refused (-1) rather than wait
//         for the thread that runs the call; main then stops the collection, shuts the
//         library down and returns 0 when both were refused, 1 otherwise;
//   exit  calls exit(3): the process ends with status 3.
// It uses the library's public header only; 2 for a failed call.
//
//   pavrit-callback-host stop|exit
#include <pavrit/api.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host_support.h"

namespace {

class CallingBack : public ClientCallback {
  public:
    CallingBack(APIHandle* handle, bool exits) : handle(handle), exits(exits) {}
    void onLog(int, const char*) override {}
    void onData(const pwr::lib::DataBundle*) override {
        if (exits) {
            std::exit(3);
        }
        if (!called.exchange(true)) {
            stopResult = handle->stopCollection();
            handle->shutdown();
            stateAfter = handle->getCollectionState();
            done = true;
        }
    }

    APIHandle* handle;
    bool exits;
    std::atomic<bool> called{false};
    std::atomic<bool> done{false};
    int stopResult = 0;
    int stateAfter = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "stop") != 0 && std::strcmp(argv[1], "exit") != 0)) {
        std::fprintf(stderr, "usage: pavrit-callback-host stop|exit\n");
        return 2;
    }
    APIHandle* handle = getAPIHandle();
    static CallingBack client(handle, std::strcmp(argv[1], "exit") == 0);
    if (handle->initialize("", "work", true) != 0) {
        return host::failed("callback host", "initialize");
    }
    if (handle->setClientCallback(&client) != 0) {
        return host::failed("callback host", "setClientCallback");
    }
    if (const char* call = host::startCollection(handle, true)) {
        return host::failed("callback host", call);
    }
    for (int waited = 0; !client.done && waited < 100; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!client.done) {
        return host::failed("callback host", "a delivery");
    }
    // Still running after the refused calls: the collection goes on and stops as usual.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::printf("from onData: stopCollection %d, state %d\n", client.stopResult, client.stateAfter);
    if (handle->getCollectionState() != 2 || handle->stopCollection() != 0) {
        return host::failed("callback host", "stopCollection");
    }
    handle->shutdown();
    return client.stopResult == -1 && client.stateAfter == 2 ? 0 : 1;
}
