// Fatal stops of the driver code inside the library. The program ends its process on such a
// stop; a library must not end its host's process. While a FatalGuard lives on a thread, a
// fatal stop on that thread throws FatalStop, which the library's boundary (initialize, the
// collection thread) turns into a failed operation. Elsewhere the stop ends the process as
// in the program.
#pragma once

namespace pwr {
struct SystemMetadata;
}

namespace pwr::lib {

struct FatalStop {
    int exitCode;
};

class FatalGuard {
  public:
    // Installs the library's fatal-exit handler (once) and marks the thread as guarded.
    FatalGuard();
    ~FatalGuard();
    FatalGuard(const FatalGuard&) = delete;
    FatalGuard& operator=(const FatalGuard&) = delete;
};

// Opens the collection driver of the run, as the program does, with the library's handler
// of the host's signals (host_signals.h); on this platform the driver exists only on a
// machine model, and without one the opening is a fatal stop of the driver code (exit
// code 11).
void openDriverOfRun(pwr::SystemMetadata& metadata);

// Closes the collection driver (nothing when it is closed) and then hands a signal that the
// host received meanwhile on to the host; `beforeEnd` runs when that ends the process.
void closeDriverOfRun(void (*beforeEnd)());

}  // namespace pwr::lib
