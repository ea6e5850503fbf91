// A host of libPavrit that calls the handle from two threads at once, as a program whose
// user interface and worker both control the collection does. It initialises the library in
// "work" and configures a collection of pch-ivr-state and pch-ps-on (continuous into "lib",
// or timed into the summary report); by the mode it is given
//   stop   starts it, lets it run for 0.7 s and has two threads call stopCollection at the
//          same moment: both return 0, one stopping the collection, the other told that it
//          does not run;
//   start  has two threads call startCollection at the same moment: one starts the
//          collection (0), the other is refused (-1) for it is not configured any more; the
//          collection then runs for 0.7 s and is stopped.
// It prints the two results in the order of the threads ("results: <first> <second>") and
// the state after them, resets and shuts the library down and returns. It uses the
// library's public header only. Status 0 when the results are right, 1 otherwise, 2 for a
// failed call.
//
//   pavrit-threads-host stop|start continuous|timed
#include <pavrit/api.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host_support.h"

namespace {

// Runs the call on two threads released at the same moment; their results.
template <typename Call>
void callTwiceAtOnce(Call call, int results[2]) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    auto body = [&](int index) {
        ready.fetch_add(1);
        while (!go.load()) {
        }
        results[index] = call();
    };
    std::thread first(body, 0);
    std::thread second(body, 1);
    while (ready.load() != 2) {
    }
    go.store(true);
    first.join();
    second.join();
}

}  // namespace

int main(int argc, char** argv) {
    const bool stops = argc == 3 && std::strcmp(argv[1], "stop") == 0;
    const bool starts = argc == 3 && std::strcmp(argv[1], "start") == 0;
    const bool continuous = argc == 3 && std::strcmp(argv[2], "continuous") == 0;
    if ((!stops && !starts) || (!continuous && std::strcmp(argv[2], "timed") != 0)) {
        std::fprintf(stderr, "usage: pavrit-threads-host stop|start continuous|timed\n");
        return 2;
    }
    static host::Deliveries client;
    APIHandle* handle = getAPIHandle();
    if (const char* call = host::initialize(handle, "work", &client)) {
        return host::failed("threads host", call);
    }
    int results[2] = {0, 0};
    bool right = false;
    if (stops) {
        if (const char* call = host::startCollection(handle, continuous)) {
            return host::failed("threads host", call);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        callTwiceAtOnce([&] { return handle->stopCollection(); }, results);
        right = results[0] == 0 && results[1] == 0;
    } else {
        if (const char* call = host::configureCollection(handle, continuous)) {
            return host::failed("threads host", call);
        }
        callTwiceAtOnce([&] { return handle->startCollection(); }, results);
        right = results[0] + results[1] == -1 && (results[0] == 0 || results[1] == 0);
    }
    std::printf("results: %d %d\n", results[0], results[1]);
    const int state = handle->getCollectionState();
    std::printf("state after them: %d\n", state);
    if (starts) {
        right = right && state == 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        if (handle->stopCollection() != 0) {
            return host::failed("threads host", "stopCollection");
        }
    } else {
        right = right && state == 3;
    }
    if (handle->resetCollection() != 0) {
        return host::failed("threads host", "resetCollection");
    }
    handle->shutdown();
    return right ? 0 : 1;
}
