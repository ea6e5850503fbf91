// The end of the process on a failure that leaves the program without a usable driver.
// Every such stop goes through fatalExit, so that a test can observe the exit code
// instead of losing its process.
#pragma once

namespace pwr {

// Called with the exit code instead of ending the process. A handler must not return
// (a test's handler throws); if it does, the process ends all the same.
using FatalExitHandler = void (*)(int exitCode);

// Ends the process with the code, or hands the code to the installed handler.
[[noreturn]] void fatalExit(int exitCode);

// Installs a handler (null: end the process); returns the previous one.
FatalExitHandler setFatalExitHandler(FatalExitHandler handler);

}  // namespace pwr
