#include "lib/host_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "controller/controller.h"
#include "os/console.h"
#include "os/sync.h"
#include "runtime/logging.h"

namespace pwr::lib {

namespace {

std::atomic<int> g_takenSignal{0};
std::atomic<bool> g_installed{false};

// Runs on the signal dispatch thread: the collection is told to end; the signal itself is
// handed on after the driver is closed.
bool onHostSignal(uint32_t) {
    const int signal = pwr::os::dispatchedSignal();
    if (signal == 0 || pwr::os::signalWasIgnored(signal)) {
        return true;
    }
    int none = 0;
    g_takenSignal.compare_exchange_strong(none, signal, std::memory_order_acq_rel);
    if (void* stop = getControllerEvents()[kStopEvent]) {
        static_cast<pwr::os::Event*>(stop)->set();
    }
    return true;
}

// Whether the disposition the signal has now ends the process (the default action of the
// four signals the library takes).
bool endsProcess(int signal) {
    struct sigaction current = {};
    if (::sigaction(signal, nullptr, &current) != 0) {
        return true;
    }
    return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

}  // namespace

bool switchHostSignalHandler(bool install) {
    if (install) {
        if (!pwr::os::setConsoleCtrlHandler(onHostSignal, true)) {
            return false;
        }
        g_installed.store(true, std::memory_order_release);
        return true;
    }
    if (!g_installed.exchange(false, std::memory_order_acq_rel)) {
        return true;  // closed already (the collection's own early close)
    }
    return pwr::os::setConsoleCtrlHandler(onHostSignal, false);
}

bool hostSignalPending() {
    return g_takenSignal.load(std::memory_order_acquire) != 0;
}

void handOnHostSignal(void (*beforeEnd)()) {
    const int signal = g_takenSignal.exchange(0, std::memory_order_acq_rel);
    if (signal == 0) {
        return;
    }
    PW_WARNING("WARNING: signal %d (%s) ended the collection; it goes on to the host\n", signal,
               ::strsignal(signal));
    if (endsProcess(signal) && beforeEnd != nullptr) {
        beforeEnd();
    }
    ::kill(::getpid(), signal);
}

}  // namespace pwr::lib
