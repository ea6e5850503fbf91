/*
 * Keeps one process-wide handler, null at start, that fatalExit calls before it flushes the output
 * streams and exits, and that setFatalExitHandler swaps.
 */
#include "controller/fatal_exit.h"

#include <cstdio>
#include <cstdlib>

namespace pwr {

namespace {
FatalExitHandler g_handler = nullptr;
}

void fatalExit(int exitCode) {
    if (g_handler != nullptr) {
        g_handler(exitCode);
    }
    std::fflush(nullptr);
    std::exit(exitCode);
}

FatalExitHandler setFatalExitHandler(FatalExitHandler handler) {
    const FatalExitHandler previous = g_handler;
    g_handler = handler;
    return previous;
}

}  // namespace pwr
