// A host of libPavrit run as a service is: started in a folder it cannot write (the root
// folder, for a user other than root), with its working directory given by an absolute
// path. It changes into the folder it is given, initialises the library with the working
// directory, starts a collection of pch-ivr-state and pch-ps-on (continuous into "lib", or
// timed into the summary report), lets it run for 1.2 s, stops it and shuts the library
// down. It prints
//   initialize: <result>
//   deliveries: some|none   (continuous only)
//   stop: <result>
// The ERROR and FATAL lines it receives go to its standard error stream, after "journal: ".
// It uses the library's public header only. Status 0 when initialize succeeded (and, for a
// continuous collection, data came and the stop succeeded), 1 otherwise, 2 for another
// failed call.
//
//   pavrit-service-host <folder> <working directory> continuous|timed
#include <pavrit/api.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host_support.h"

namespace {

// Counts the deliveries and writes the ERROR and FATAL lines to the standard error stream,
// as a service writes them to its journal.
class Journal : public host::Deliveries {
  public:
    void onLog(int level, const char* text) override {
        if (level <= 1) {
            std::fprintf(stderr, "journal: %s", text);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    const bool continuous = argc == 4 && std::strcmp(argv[3], "continuous") == 0;
    if (argc != 4 || (!continuous && std::strcmp(argv[3], "timed") != 0)) {
        std::fprintf(stderr, "usage: pavrit-service-host <folder> <working directory> continuous|timed\n");
        return 2;
    }
    if (::chdir(argv[1]) != 0) {
        return host::failed("service host", "chdir");
    }
    static Journal client;
    APIHandle* handle = getAPIHandle();
    const int initialized = handle->initialize("", argv[2], true);
    std::printf("initialize: %d\n", initialized);
    if (initialized != 0) {
        return 1;
    }
    if (handle->setClientCallback(&client) != 0) {
        return host::failed("service host", "setClientCallback");
    }
    if (const char* call = host::startCollection(handle, continuous)) {
        return host::failed("service host", call);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const int stopped = handle->stopCollection();
    if (continuous) {
        std::printf("deliveries: %s\n", client.count.load() > 0 ? "some" : "none");
    }
    std::printf("stop: %d\n", stopped);
    handle->shutdown();
    return !continuous || (stopped == 0 && client.count.load() > 0) ? 0 : 1;
}
