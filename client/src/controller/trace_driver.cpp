/*
 * Manages the trace driver through the single object g_traceDriver, which the functions create on
 * demand and share with the rest of the controller. The version check sets a differing installed
 * file aside, enabling replaces the object and opens a new handle, and closing gives up the handle
 * but keeps the object. Disabling goes through the whole sequence and ends with g_traceDriver
 * null, so a later call starts with a fresh object.
 */
#include "controller/trace_driver.h"

#include "controller/collection_driver.h"
#include "controller/driver_manager.h"
#include "framework/plugin_environment.h"
#include "os/device_io.h"
#include "os/error.h"
#include "os/files.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kTraceDriverTag = "driver-manager";
constexpr const char* kTraceDriverName = "pvtracedrv";
constexpr int kExitDriverMismatch = 11;

DriverManager* newTraceDriver() {
    return new DriverManager(kTraceDriverName, true, true, 0);
}

}  // namespace

void checkTraceDriverVersion() {
    if (g_traceDriver == nullptr) {
        g_traceDriver = newTraceDriver();
    }
    if (!g_traceDriver->isInstalledVersionDifferent()) {
        return;
    }
    // Queries the device, not the driver file. The error code belongs to this call, so it has to
    // be read before another system call can replace it.
    const uint32_t deviceAttributes = pwr::os::getFileAttributes(g_traceDriver->devicePath());
    if (deviceAttributes == pwr::os::kInvalidFileAttributes &&
        pwr::os::getLastError() == pwr::os::kErrorAccessDenied && g_traceDriver->exclusiveDevice) {
        const std::string name = g_traceDriver->name;
        const std::string text =
            "Aborting pavrit collection due to mismatch with a previously installed driver," + name +
            ".sys. The driver," + name +
            ".sys, must be unloaded before collection can proceed.\nTo unload, run \"pavrit "
            "--disable-pvtrace\" then "
            "reboot). The next use of the pavrit feature -f connected-standby will automatically load the "
            "correct "
            "version of this driver.\n";
        PW_FATAL("FATAL: %s\n", text.c_str());
        stopForDriverFailure(kExitDriverMismatch);
    }
    // Reached when the versions differ but the device did not refuse access. The path is the
    // install directory followed by pvtracedrv.sys; when no file is there, nothing is moved.
    const std::string installed = getDriverInstallDirectory() + g_traceDriver->name + ".sys";
    if (pwr::os::getFileAttributes(installed) != pwr::os::kInvalidFileAttributes) {
        g_traceDriver->retireDriverFile(installed);
    }
}

bool enableTraceDriver() {
    // An earlier object gives up its handle before it is deleted and replaced.
    if (g_traceDriver != nullptr) {
        g_traceDriver->closeHandle();
        delete g_traceDriver;
    }
    g_traceDriver = newTraceDriver();
    g_traceDriver->registerDriver(false);
    // Must follow registerDriver, because the handle is read from the object here. The plug-in
    // environment has to exist by now.
    g_pluginEnvironment->setPvtraceDrvHandle(g_traceDriver->handle);
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kTraceDriverTag, "DEBUG: pvtracedrv registered with handle(%p)\n",
               g_traceDriver->handle);
    return true;
}

bool disableTraceDriver() {
    if (g_traceDriver == nullptr) {
        g_traceDriver = newTraceDriver();
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kTraceDriverTag, "INFO: ## Open driver %s\n", g_traceDriver->name.c_str());
    // The stop request needs an open handle, so the driver is registered first, even though the
    // aim is to remove it.
    g_traceDriver->registerDriver(false);
    const uint32_t request = 0;
    const bool accepted = pwr::os::deviceIoControl(g_traceDriver->handle, kTraceStopIoctl, &request,
                                                   sizeof(request), nullptr, 0, nullptr);
    if (accepted) {
        // The handle is closed before the service is removed.
        closeTraceDriver();
        g_traceDriver->unregisterDriver();
    } else {
        // Read first, before the logging below can change the last error.
        const uint32_t error = pwr::os::getLastError();
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kTraceDriverTag, "WARNING: Failed to stop pvtrace driver. Error Number %ld: %s",
                   static_cast<long>(error), pwr::formatErrorMessage(error).c_str());
        PW_ERROR(
            "ERROR: %s",
            "Pavrit was unable to remove an incompatible pvtrace driver from this system. This is a CRITICAL "
            "error and will cause the system to BSOD on reboot. To avoid BSOD, you must manually delete "
            "C:\\Windows\\System32\\drivers\\pvtracedrv.sys and its registry entry, "
            "Computer\\HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\pvtracedrv, before rebooting "
            "the "
            "system.\n");
        closeTraceDriver();
    }
    // The file of a service that is still registered is what the system loads at boot: it stays.
    if (g_traceDriver->isServiceRegistered()) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kTraceDriverTag,
                   "WARNING: Service \"%s\" is still registered; its driver file %s stays in place.\n",
                   g_traceDriver->name.c_str(), g_traceDriver->driverPath.c_str());
    } else {
        g_traceDriver->retireDriverFile("");
    }
    delete g_traceDriver;
    g_traceDriver = nullptr;
    // Reports the driver's answer to the stop request, not whether the service or its file is
    // gone.
    return accepted;
}

void closeTraceDriver() {
    if (g_traceDriver == nullptr) {
        return;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kTraceDriverTag, "INFO: ## Close driver %s\n", g_traceDriver->name.c_str());
    // The cleanup request travels over the handle, so it comes before closeHandle. In other states
    // it is left out and the handle is just closed.
    if (g_traceDriver->state == Registered || g_traceDriver->state == Collecting) {
        g_traceDriver->sendCleanup();
    }
    g_traceDriver->closeHandle();
    g_traceDriver->state = Registered;
}
