/*
 * Turns a fatal stop into a FatalStop exception on threads that hold a FatalGuard, and opens and
 * closes the collection driver. The handler is installed once and is never removed here, so the
 * per-thread depth decides whether it throws; nested guards keep it above zero until the outermost
 * ends.
 */
#include "lib/fatal_guard.h"

#include <mutex>

#include "controller/collection_driver.h"
#include "controller/controller.h"
#include "controller/fatal_exit.h"
#include "lib/host_signals.h"
#include "os/machine_model.h"
#include "runtime/logging.h"

namespace pwr::lib {

namespace {

thread_local int g_guardDepth = 0;

void onFatalExit(int exitCode) {
    if (g_guardDepth > 0) {
        throw FatalStop{exitCode};
    }
}

}  // namespace

FatalGuard::FatalGuard() {
    static std::once_flag installed;
    std::call_once(installed, [] { pwr::setFatalExitHandler(onFatalExit); });
    ++g_guardDepth;
}

FatalGuard::~FatalGuard() {
    --g_guardDepth;
}

void openDriverOfRun(pwr::SystemMetadata& metadata) {
    constexpr int kExitDriverNotOpened = 11;
    if (pwr::os::activeMachineModel() == nullptr) {
        PW_FATAL("FATAL: the collection driver pavritdrv cannot be opened: no machine model is active.\n");
        stopForDriverFailure(kExitDriverNotOpened);
    }
    openCollectionDriver(getControllerEvents(), metadata, switchHostSignalHandler);
}

void closeDriverOfRun(void (*beforeEnd)()) {
    // Closing comes first: it also removes the library's signal handler, so the signal sent next
    // does not return to it.
    closeCollectionDriver(switchHostSignalHandler);
    handOnHostSignal(beforeEnd);
}

}  // namespace pwr::lib
