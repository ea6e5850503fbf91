#include "os/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "os/error.h"

namespace pwr::os {

namespace {

struct SignalControl {
    int signal;
    ConsoleControlType type;
};

constexpr SignalControl kSignals[] = {
    {SIGINT, kCtrlCEvent},
    {SIGQUIT, kCtrlBreakEvent},
    {SIGHUP, kCtrlCloseEvent},
    {SIGTERM, kCtrlCloseEvent},
};
constexpr std::size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

std::mutex g_lock;
std::vector<ConsoleControlHandler> g_handlers;  // in the order they were added
// Held while handlers run, so that a removal can wait until none of them runs any more.
std::mutex g_dispatchLock;
std::thread::id g_dispatcher;
struct sigaction g_previous[kSignalCount];
thread_local int t_dispatchedSignal = 0;
bool g_signalsTaken = false;
// The pipe from the signal handler to the dispatch thread; made once per process.
int g_pipe[2] = {-1, -1};
bool g_dispatcherStarted = false;

// Async-signal-safe: one byte, the signal number, into the pipe.
void noteSignal(int signal) {
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = savedErrno;
}

ConsoleControlType controlTypeOf(int signal) {
    for (const SignalControl& entry : kSignals) {
        if (entry.signal == signal) {
            return entry.type;
        }
    }
    return kCtrlCloseEvent;
}

// No handler took the signal: its default effect.
void applyDefault(int signal) {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    ::raise(signal);
}

void dispatch(int signal) {
    std::lock_guard<std::mutex> running(g_dispatchLock);
    std::vector<ConsoleControlHandler> handlers;
    bool taken = false;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        handlers = g_handlers;
        taken = g_signalsTaken;
    }
    if (!taken) {
        // Noted just before the signals were given back: whoever has them now decides.
        ::kill(::getpid(), signal);
        return;
    }
    const ConsoleControlType type = controlTypeOf(signal);
    t_dispatchedSignal = signal;
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        if ((*it)(type)) {
            t_dispatchedSignal = 0;
            return;
        }
    }
    t_dispatchedSignal = 0;
    applyDefault(signal);
}

void dispatchLoop() {
    for (;;) {
        unsigned char byte = 0;
        const ssize_t got = ::read(g_pipe[0], &byte, 1);
        if (got == 1) {
            dispatch(byte);
        } else if (got == 0 || (got < 0 && errno != EINTR)) {
            return;
        }
    }
}

// With the lock held.
bool startDispatcher() {
    if (g_dispatcherStarted) {
        return true;
    }
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
        setLastError(errorFromErrno(errno));
        return false;
    }
    ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    std::thread dispatcher(dispatchLoop);
    g_dispatcher = dispatcher.get_id();
    dispatcher.detach();
    g_dispatcherStarted = true;
    return true;
}

// With the lock held.
bool takeSignals() {
    if (!startDispatcher()) {
        return false;
    }
    struct sigaction action = {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (::sigaction(kSignals[i].signal, &action, &g_previous[i]) != 0) {
            const int error = errno;
            for (std::size_t j = 0; j < i; ++j) {
                ::sigaction(kSignals[j].signal, &g_previous[j], nullptr);
            }
            setLastError(errorFromErrno(error));
            return false;
        }
    }
    g_signalsTaken = true;
    return true;
}

// With the lock held.
void giveSignalsBack() {
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        // A disposition that someone else set meanwhile stays.
        struct sigaction current = {};
        if (::sigaction(kSignals[i].signal, nullptr, &current) == 0 &&
            ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != noteSignal)) {
            continue;
        }
        ::sigaction(kSignals[i].signal, &g_previous[i], nullptr);
    }
    g_signalsTaken = false;
}

}  // namespace

int dispatchedSignal() {
    return t_dispatchedSignal;
}

bool signalWasIgnored(int signal) {
    std::lock_guard<std::mutex> lock(g_lock);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (kSignals[i].signal == signal) {
            return g_signalsTaken && (g_previous[i].sa_flags & SA_SIGINFO) == 0 &&
                   g_previous[i].sa_handler == SIG_IGN;
        }
    }
    return false;
}

bool setConsoleCtrlHandler(ConsoleControlHandler handler, bool add) {
    std::unique_lock<std::mutex> lock(g_lock);
    if (add) {
        if (handler == nullptr) {
            setLastError(kErrorInvalidParameter);
            return false;
        }
        if (!g_signalsTaken && !takeSignals()) {
            return false;
        }
        g_handlers.push_back(handler);
        return true;
    }
    const auto found = std::find(g_handlers.rbegin(), g_handlers.rend(), handler);
    if (found == g_handlers.rend()) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    g_handlers.erase(std::next(found).base());
    if (g_handlers.empty() && g_signalsTaken) {
        giveSignalsBack();
    }
    const bool onDispatcher = std::this_thread::get_id() == g_dispatcher;
    lock.unlock();
    if (!onDispatcher) {
        // A dispatch that began before the removal may still be running the handler; what the
        // handler uses must outlive it, so the removal returns only after it.
        std::lock_guard<std::mutex> wait(g_dispatchLock);
    }
    return true;
}

}  // namespace pwr::os
