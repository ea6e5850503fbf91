// Control of the trace driver "pvtracedrv", a boot-start driver that stays installed
// across runs: the check of an installed copy against the program's, enabling, disabling
// and closing. It works on g_traceDriver (collection_driver.h). Main thread only.
#pragma once
#include <cstdint>

// The trace driver's stop request: four zero bytes, accepted while the driver holds no
// restored configuration.
inline constexpr uint32_t kTraceStopIoctl = 0x9C402430;

// Sets aside an installed copy whose version differs from the program's; ends the
// process (11) when the mismatched driver's device refuses access.
void checkTraceDriverVersion();
// Installs (when needed) and opens the trace driver and publishes its handle. True; the
// failures inside are fatal.
bool enableTraceDriver();
// Asks the driver whether it can be stopped; when it can, closes it, removes the service
// and sets the installed file aside. True when the driver accepted the request. The file
// of a service that is still registered stays where it is.
bool disableTraceDriver();
// Closes the trace driver's handle and keeps the installation.
void closeTraceDriver();
