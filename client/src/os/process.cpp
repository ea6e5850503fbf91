#include "os/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "os/error.h"

extern char** environ;

namespace pwr::os {

// Records the program's end and wakes its waiters.
void noteProcessEnd(Process& process, uint32_t exitCode);

namespace {

// The records of launched programs: each is kept by its caller (until closeProcess) and by
// the thread that waits for the program's end.
std::mutex g_processLock;
std::map<Process*, std::shared_ptr<Process>> g_processes;

uint32_t exitCodeOf(int status) {
    if (WIFEXITED(status)) {
        return static_cast<uint32_t>(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return 128u + static_cast<uint32_t>(WTERMSIG(status));
    }
    return 1;
}

void waitForEnd(std::shared_ptr<Process> process) {
    int status = 0;
    pid_t reaped;
    const auto pid = static_cast<pid_t>(process->processId());
    do {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped < 0) {
        // A process that ignores SIGCHLD has its children reaped for it: the end can only
        // be watched for, and its code is not known.
        while (::kill(pid, 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    noteProcessEnd(*process, reaped < 0 ? 1u : exitCodeOf(status));
}

// The attributes of a new program: a process group of its own, default signal
// dispositions (the caller may ignore SIGPIPE, a program must not inherit that), no
// blocked signal.
bool prepareAttributes(posix_spawnattr_t& attributes, int& error) {
    error = posix_spawnattr_init(&attributes);
    if (error != 0) {
        return false;
    }
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    error = posix_spawnattr_setpgroup(&attributes, 0);
    if (error == 0) {
        error = posix_spawnattr_setsigdefault(&attributes, &all);
    }
    if (error == 0) {
        error = posix_spawnattr_setsigmask(&attributes, &none);
    }
    if (error == 0) {
        error = posix_spawnattr_setflags(&attributes,
                                         POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    if (error != 0) {
        posix_spawnattr_destroy(&attributes);
        return false;
    }
    return true;
}

}  // namespace

void noteProcessEnd(Process& process, uint32_t exitCode) {
    process.m_exitCode.store(exitCode, std::memory_order_release);
    process.set();
}

bool createProcess(const std::vector<std::string>& arguments, ProcessInformation& out) {
    out = ProcessInformation();
    if (arguments.empty()) {
        errno = EINVAL;
        setLastError(kErrorInvalidParameter);
        return false;
    }
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    int error = 0;
    if (!prepareAttributes(attributes, error)) {
        errno = error;
        setLastError(errorFromErrno(error));
        return false;
    }
    pid_t pid = 0;
    error = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        errno = error;
        setLastError(errorFromErrno(error));
        return false;
    }
    auto process = std::make_shared<Process>(static_cast<uint32_t>(pid));
    {
        std::lock_guard<std::mutex> lock(g_processLock);
        g_processes[process.get()] = process;
    }
    std::thread(waitForEnd, process).detach();
    out.process = process.get();
    out.processId = static_cast<uint32_t>(pid);
    out.threadId = static_cast<uint32_t>(pid);
    return true;
}

uint32_t resumePrimaryThread(const ProcessInformation& information) {
    if (information.process == nullptr) {
        setLastError(kErrorInvalidHandle);
        return kResumeFailed;
    }
    return 0;
}

bool getExitCodeProcess(const Process* process, uint32_t& exitCode) {
    if (process == nullptr) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    exitCode = process->exitCode();
    return true;
}

bool terminateProcessGroup(Process* process, uint32_t waitMs) {
    if (process == nullptr) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    // The group keeps the program's id as long as any of its members lives.
    if (::kill(-static_cast<pid_t>(process->processId()), SIGKILL) != 0 && errno != ESRCH) {
        setLastError(errorFromErrno(errno));
        return false;
    }
    return waitForSingle(*process, waitMs) == kWaitObject0;
}

void closeProcess(ProcessInformation& information) {
    if (information.process != nullptr) {
        std::lock_guard<std::mutex> lock(g_processLock);
        g_processes.erase(information.process);
    }
    information = ProcessInformation();
}

}  // namespace pwr::os
