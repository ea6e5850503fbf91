// The host's signals while the library holds the collection driver. The program maps
// Ctrl-C, break and the closing of its console to the end of its collection; a library has
// no console of its own, and the signals belong to the host. So while the driver is open,
// SIGINT, SIGQUIT, SIGHUP and SIGTERM end the running collection, which puts the registers
// back, and once the driver is closed the signal goes on to what the host had installed
// for it, or to its default action. A signal the host ignores stays ignored.
#pragma once

namespace pwr::lib {

// The switch the library hands to the driver's opening and closing (install true: take
// the signals over).
bool switchHostSignalHandler(bool install);

// Whether a signal was taken since the driver was opened and has not been handed on.
bool hostSignalPending();

// Hands a taken signal on to the host's disposition; call it once the driver is closed.
// When that disposition ends the process, `beforeEnd` runs first.
void handOnHostSignal(void (*beforeEnd)());

}  // namespace pwr::lib
