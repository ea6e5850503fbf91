/*
 * Connects a run to the collection driver and releases it again, together with the trace driver.
 * The two global pointers are the shared state: opening sets g_collectionDriver, and closing
 * deletes both managers and resets the pointers to null, so a repeated release finds nothing left
 * to free. A missing version, a failed event setup or a failed build date request is logged and
 * the run goes on.
 */
#include "controller/collection_driver.h"

#include "controller/driver_manager.h"
#include "controller/fatal_exit.h"
#include "controller/trace_driver.h"
#include "framework/plugin_environment.h"
#include "os/device_io.h"
#include "runtime/logging.h"

DriverManager* g_collectionDriver = nullptr;
DriverManager* g_traceDriver = nullptr;

namespace {

constexpr const char* kCollectionDriverTag = "driver-manager";
constexpr const char* kCollectionDriverName = "pavritdrv";
constexpr int kExitNoControlHandler = 18;
constexpr uint32_t kEventCount = 4;
constexpr uint32_t kBuildDateBytes = 256;

// The published version, 0 when the file has none or it does not fit.
uint32_t publishedDriverVersion() {
    pv_driver_version_info version;
    const std::string path = g_collectionDriver->localDriverPath();
    if (!getLocalDriverVersion(version)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectionDriverTag, "WARNING: Couldn't retrieve version for %s\n", path.c_str());
        return 0;
    }
    uint32_t packed = 0;
    if (!packDriverVersion(version, packed)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectionDriverTag,
                   "WARNING: Driver version %u.%u.%u of %s does not fit a version number; recording 0.\n",
                   version.major, version.minor, version.build, path.c_str());
        return 0;
    }
    return packed;
}

void sendEventSetup(void* handle, void* const* events) {
    // Each handle is widened to 64 bits, so the record is 4 * 8 = 32 bytes whatever the pointer
    // size.
    uint64_t record[kEventCount];
    for (uint32_t i = 0; i < kEventCount; ++i) {
        record[i] = reinterpret_cast<uintptr_t>(events[i]);
    }
    if (!pwr::os::deviceIoControl(handle, kEventSetupIoctl, record, sizeof(record), nullptr, 0, nullptr)) {
        PW_LOG_TAG(
            PW_LOG_LEVEL_WARNING, kCollectionDriverTag,
            "WARNING: Event setup failed. Timing errors may result if collecting with connected standby.\n");
    }
}

std::string readBuildDate(void* handle) {
    char buffer[kBuildDateBytes] = {};
    uint32_t returned = 0;
    if (!pwr::os::deviceIoControl(handle, kBuildDateIoctl, nullptr, 0, buffer, sizeof(buffer), &returned)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectionDriverTag, "WARNING: Retrieve driver build date failed.\n");
        return {};
    }
    // The returned byte count sets the length, so text that fills all 256 bytes needs no
    // terminator.
    return std::string(buffer, returned);
}

}  // namespace

bool packDriverVersion(const pv_driver_version_info& version, uint32_t& packed) {
    // Version 3.2.7 packs to (3 * 256 + 2) * 256 + 7 = 197127. Without this test a minor number of
    // 256 would carry into the major one, and 1.256.0 would read as 2.0.0. On false, packed is
    // left untouched.
    if (version.minor > 0xFF || version.build > 0xFF) {
        return false;
    }
    packed = (uint32_t{version.major} * 256 + version.minor) * 256 + version.build;
    return true;
}

bool getLocalDriverVersion(pv_driver_version_info& version) {
    const std::string path =
        g_collectionDriver != nullptr ? g_collectionDriver->localDriverPath() : std::string();
    return !path.empty() && pwr::getFileVersion(pwr::stringToWstring(path).c_str(), version);
}

void openCollectionDriver(void* const* events, pwr::SystemMetadata& metadata, ConsoleControlSwitch handler) {
    if (handler != nullptr && !handler(true)) {
        PW_FATAL("FATAL: Could not set control handler.\n");
        stopForDriverFailure(kExitNoControlHandler);
    }
    // Stored before anything can fail, so that a fatal stop removes what was half installed.
    g_collectionDriver = new DriverManager(kCollectionDriverName, false, false, kCleanupIoctl);
    g_collectionDriver->registerDriver(true);
    g_pluginEnvironment->setPavritDrvHandle(g_collectionDriver->handle);

    // Needs g_collectionDriver to be set, because the driver file's path is asked of it.
    const uint32_t version = publishedDriverVersion();
    g_pluginEnvironment->setPavritDrvVersion(version);
    metadata.driverVersion = version;

    if (events != nullptr) {
        sendEventSetup(g_collectionDriver->handle, events);
    }
    metadata.driverBuildDate = readBuildDate(g_collectionDriver->handle);
}

void closeCollectionDriver(ConsoleControlSwitch handler) {
    if (g_traceDriver != nullptr) {
        closeTraceDriver();
        g_pluginEnvironment->setPvtraceDrvHandle(PluginEnvironment::kInvalidHandle);
        delete g_traceDriver;
        g_traceDriver = nullptr;
    }
    if (g_collectionDriver != nullptr) {
        g_collectionDriver->unregisterDriver();
        // Read after unregisterDriver and before the delete, so the environment takes the handle
        // value that the release left in the manager.
        g_pluginEnvironment->setPavritDrvHandle(g_collectionDriver->handle);
        g_pluginEnvironment->setPavritDrvVersion(0);
        delete g_collectionDriver;
        g_collectionDriver = nullptr;
    }
    // Comes last, so that the console handler stays installed while the drivers are being
    // released.
    if (handler != nullptr && !handler(false)) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCollectionDriverTag, "WARNING: Could not restore default control handler.\n");
    }
}

void stopForDriverFailure(int exitCode) {
    // With a null handler the release leaves the console handler in place.
    closeCollectionDriver(nullptr);
    pwr::fatalExit(exitCode);
}
