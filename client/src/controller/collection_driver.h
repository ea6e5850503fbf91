// The connection of a run to the collection driver: the console control handler, the
// installation and opening of "pavritdrv", its handle and version in the plug-in
// environment, the program's events and the driver's build date; and at the end the
// release of both drivers. The release without a handler is also what every fatal stop
// of the driver code runs before the process ends. Main thread only.
#pragma once
#include <cstdint>
#include <string>

#include "framework/system_metadata.h"
#include "runtime/system_info.h"

class DriverManager;

// The drivers of the run: null when not connected. The trace driver's belongs to the
// trace-driver control (trace_driver.h) and is released here.
extern DriverManager* g_collectionDriver;
extern DriverManager* g_traceDriver;

// Installs (true) or removes (false) the program's console control handler; false when
// the system refuses.
using ConsoleControlSwitch = bool (*)(bool install);

// The collection driver's requests that the connection sends.
inline constexpr uint32_t kCleanupIoctl = 0x9C402428;
inline constexpr uint32_t kEventSetupIoctl = 0x9C40242C;
inline constexpr uint32_t kBuildDateIoctl = 0x9C40244C;

// Installs the console handler (when one is given), installs and opens the collection
// driver, publishes its handle and version, sends the four event handles (when given; the
// program's stop, exit-standby, counter-reset and hot-key events, in that order) and
// reads the build date; the metadata takes the driver version and build date. Ends the
// process on failure (18; 73, 74, 36, 11).
void openCollectionDriver(void* const* events, pwr::SystemMetadata& metadata, ConsoleControlSwitch handler);

// Releases the trace driver and the collection driver, then removes the console handler
// when one is given. Never ends the process.
void closeCollectionDriver(ConsoleControlSwitch handler);

// The version of the program directory's collection driver file; false when it has none.
bool getLocalDriverVersion(pv_driver_version_info& version);

// The version number the run publishes: (major * 256 + minor) * 256 + build. False for a
// version whose minor or build number does not fit its 8 bits.
bool packDriverVersion(const pv_driver_version_info& version, uint32_t& packed);

// Releases both drivers and ends the process with the code (through pwr::fatalExit).
[[noreturn]] void stopForDriverFailure(int exitCode);
