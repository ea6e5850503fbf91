// A host of libPavrit that forks while a collection runs, as a program that starts helper
// processes does. It initialises the library in "work", starts a collection of pch-ivr-state
// and pch-ps-on (continuous into "lib", or timed into the summary report), lets it run for
// 0.7 s and forks; by the mode it is given the child
//   exit  calls stopCollection, which must be refused (-1) at once, the collection being the
//         parent's, and ends through exit (0 when the call was refused, 1 otherwise), which
//         runs the process's exit hooks and destructors,
//   exec  replaces itself by "/bin/sh -c 'exit 0'".
// The parent waits for the child (a minute at most: a child that ends at once alone may take
// seconds under the sanitizers on a loaded machine), then checks that its own collection goes on
// and its log files are still there, stops the collection, shuts the library down and
// returns. It prints
//   child: status <exit status>   (or "child: hung", after which it kills the child)
//   log files after the child: present|missing
//   state after the child: <state>
//   register writes while the child ran: <count>   (on the simulated machine, from the
//                                          request log in PAVRIT_STATE_DIR)
//   deliveries went on: yes|no    (continuous only)
//   stop: <result>
// It uses the library's public header only. Status 0 when every line says what it should;
// 1 otherwise, 2 for a failed call.
//
//   pavrit-fork-host exit|exec continuous|timed
#include <pavrit/api.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "host_support.h"

namespace {

bool exists(const char* path) {
    struct stat status {};
    return ::stat(path, &status) == 0;
}

// The child's exit status, or -1 when it has not ended within the time.
int waitForChild(pid_t child, int withinMs) {
    for (int waited = 0; waited < withinMs; waited += 50) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

// The register writes the simulated collection driver has logged so far.
int registerWrites() {
    const char* state = std::getenv("PAVRIT_STATE_DIR");
    std::ifstream log(std::string(state != nullptr ? state : ".") + "/pavritdrv.requests.log");
    int writes = 0;
    for (std::string line; std::getline(log, line);) {
        writes += line.rfind("write ", 0) == 0 ? 1 : 0;
    }
    return writes;
}

}  // namespace

int main(int argc, char** argv) {
    const bool exits = argc == 3 && std::strcmp(argv[1], "exit") == 0;
    const bool execs = argc == 3 && std::strcmp(argv[1], "exec") == 0;
    const bool continuous = argc == 3 && std::strcmp(argv[2], "continuous") == 0;
    if ((!exits && !execs) || (!continuous && std::strcmp(argv[2], "timed") != 0)) {
        std::fprintf(stderr, "usage: pavrit-fork-host exit|exec continuous|timed\n");
        return 2;
    }
    static host::Deliveries client;
    APIHandle* handle = getAPIHandle();
    if (const char* call = host::initialize(handle, "work", &client)) {
        return host::failed("fork host", call);
    }
    if (const char* call = host::startCollection(handle, continuous)) {
        return host::failed("fork host", call);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::fflush(stdout);
    std::fflush(stderr);
    const int writesBefore = registerWrites();
    const pid_t child = ::fork();
    if (child < 0) {
        return host::failed("fork host", "fork");
    }
    if (child == 0) {
        if (execs) {
            ::execl("/bin/sh", "sh", "-c", "exit 0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::exit(handle->stopCollection() == -1 ? 0 : 1);
    }
    const int childStatus = waitForChild(child, 60000);
    if (childStatus < 0) {
        std::printf("child: hung\n");
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    } else {
        std::printf("child: status %d\n", childStatus);
    }
    const int childWrites = registerWrites() - writesBefore;
    std::printf("register writes while the child ran: %d\n", childWrites);
    const bool filesThere = exists("work/_stdout_api_log.txt") && exists("work/_stderr_api_log.txt");
    std::printf("log files after the child: %s\n", filesThere ? "present" : "missing");
    const int state = handle->getCollectionState();
    std::printf("state after the child: %d\n", state);
    bool wentOn = true;
    if (continuous) {
        const int before = client.count.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        wentOn = client.count.load() > before;
        std::printf("deliveries went on: %s\n", wentOn ? "yes" : "no");
    }
    const int stopped = handle->stopCollection();
    std::printf("stop: %d\n", stopped);
    handle->shutdown();
    return childStatus == 0 && childWrites == 0 && filesThere && state == 2 && wentOn && stopped == 0 ? 0 : 1;
}
