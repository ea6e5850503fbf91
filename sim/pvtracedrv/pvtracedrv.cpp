// A stand-in for the trace driver until the driver itself is built: installed as the
// boot-start service "pvtracedrv", opened as "\\.\pvtracedrv\<name>" (the bare device
// refuses access, as the driver's does), answering the release request 0x9C402430, and
// taking (and logging) the collector's base frequency 0x9C40243C, configuration
// 0x9C402400, start 0x9C402404 and stop 0x9C402408.
// A configuration saved in the service's registry value counts as restored when the
// driver loads, as after a restart; the release then refuses until it is told to forget
// it. Every request is logged (driver_support).
#include "driver_support/simulated_driver.h"
#include "os/file_version.h"
#include "os/kernel_driver.h"
#include "os/registry.h"

PAVRIT_FILE_VERSION(2, 1, 0, 0);

namespace {

using pwr::sim::Request;
using pwr::sim::SimulatedDriver;

constexpr const char* kDeviceName = "pvtracedrv";
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kNoResources = 1450;

struct TraceDriver {
    SimulatedDriver base{kDeviceName};
    bool loadedFromRegistry = false;

    // The bare device names a directory for the driver's file pass-through, which no one opens.
    uint32_t open(const char* relativeName) { return relativeName[0] == '\0' ? kAccessDenied : 0; }
    uint32_t handle(Request& request);
};

// First byte 1: forget the restored configuration; otherwise refuse while one is held.
uint32_t release(TraceDriver& driver, Request& request) {
    if (request.inputSize < 1) {
        return kNoResources;
    }
    if (request.input[0] == 1) {
        driver.loadedFromRegistry = false;
        return 0;
    }
    return driver.loadedFromRegistry ? SimulatedDriver::kGeneralFailure : 0;
}

// 4 bytes: the base operating frequency in MHz as a float.
uint32_t setBaseFrequency(TraceDriver& driver, Request& request) {
    return request.inputSize == 4 ? 0 : SimulatedDriver::kInvalidParameter;
}

// The trace form of the collector's configuration, kept only in the log; at most 4 MB.
uint32_t configure(TraceDriver& driver, Request& request) {
    constexpr uint32_t kMaxConfigBytes = 4u << 20;
    return request.inputSize <= kMaxConfigBytes ? 0 : SimulatedDriver::kInvalidParameter;
}

uint32_t startOrStop(TraceDriver& driver, Request& request) {
    return 0;
}

// clang-format off
constexpr pwr::sim::RequestHandler<TraceDriver> kHandlers[] = {
    {0x9C402400, configure},
    {0x9C402404, startOrStop},
    {0x9C402408, startOrStop},
    {0x9C402430, release},
    {0x9C40243C, setBaseFrequency},
};
// clang-format on

uint32_t TraceDriver::handle(Request& request) {
    return base.dispatch(*this, kHandlers, request);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t pavritDriverEntry(PvDriverObject* object) {
    auto* driver = new TraceDriver();
    const std::string parameters =
        std::string("SYSTEM\\CurrentControlSet\\Services\\") + object->serviceName + "\\Parameters";
    pwr::os::RegistryValue saved;
    driver->loadedFromRegistry =
        pwr::os::regQueryValue(parameters, "PvTraceDrvConfig", saved) == 0 && !saved.data.empty();
    pwr::sim::registerDevice(object, driver, kDeviceName);
    return 0;
}

extern "C" __attribute__((visibility("default"))) void pavritDriverUnload(PvDriverObject* object) {
    delete static_cast<TraceDriver*>(object->context);
}
