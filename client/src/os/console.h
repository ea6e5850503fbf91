// Console control: the program's handlers for Ctrl-C, break and the closing of its
// console. Here these are the signals SIGINT (Ctrl-C), SIGQUIT (break), SIGHUP (the
// terminal went away: close) and SIGTERM (a polite request to end: close).
//
// A signal is only noted where it arrives; the handlers run afterwards on a thread of
// their own, as the system's console handlers do, so they may take locks and set events.
// The handler added last runs first; the first that returns true ends the dispatch. When
// no handler takes it, the signal has its default effect and ends the process; a signal
// that arrives after the last handler was removed is raised again for the disposition the
// signals were given back to.
#pragma once
#include <cstdint>

namespace pwr::os {

enum ConsoleControlType : uint32_t {
    kCtrlCEvent = 0,
    kCtrlBreakEvent = 1,
    kCtrlCloseEvent = 2,
};

using ConsoleControlHandler = bool (*)(uint32_t controlType);

// Adds (add true) or removes a handler. Adding the first handler takes the four signals
// over; removing the last one gives them back their earlier dispositions. Removing a
// handler that is not installed fails with last error 87; a failure to take the signals
// over fails with the system's error. A removal returns once no dispatch runs a handler.
bool setConsoleCtrlHandler(ConsoleControlHandler handler, bool add);

// The signal whose dispatch runs the calling handler; 0 outside a dispatch.
int dispatchedSignal();

// Whether the signal was ignored before the handlers took it over.
bool signalWasIgnored(int signal);

}  // namespace pwr::os
