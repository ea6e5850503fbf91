#include "lib/fatal_guard.h"

#include <mutex>

#include "controller/fatal_exit.h"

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

}  // namespace pwr::lib
