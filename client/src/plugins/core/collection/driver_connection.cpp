/*
 * Holds the one connection to the collection driver: its handle, its version and the tables that
 * turn names into IDs. The first request that finds no handle connects, which takes the handle
 * from the plug-in environment and then loads the tables through the same request path. Requests
 * all end in a replaceable device-control object. Name lookups read the loaded tables, and
 * getIdMask folds their IDs into a 64-bit mask. After forget, the next request connects anew.
 */
#include "plugins/core/collection/driver_connection.h"

#include <vector>

#include "framework/plugin_environment.h"
#include "os/device_io.h"
#include "os/error.h"
#include "plugins/core/core_log_tags.h"
#include "plugins/core/collection/driver_replies.h"
#include "plugins/core/collection/pmt_discovery.h"
#include "runtime/logging.h"
#include "runtime/system_info.h"

namespace {

class SystemDeviceControl : public DeviceControl {
  public:
    bool control(void* handle, uint32_t code, const void* in, uint32_t inSize, void* out,
                 uint32_t outSize) override {
        return pwr::os::deviceIoControl(handle, code, in, inSize, out, outSize, nullptr);
    }
};

SystemDeviceControl g_systemDeviceControl;
DeviceControl* g_deviceControl = &g_systemDeviceControl;

// The position sets the ID that loadNameIdTables assigns, from 1 for CS-IR to 5 for DISPLAY-ON, so
// reordering or inserting names changes the IDs.
constexpr const char* kTracepointNames[] = {"CS-IR", "DEVICE-STATE", "CS-IR-SEPARATE", "RESET", "DISPLAY-ON"};

// Without an environment the invalid handle is returned, which isConnected reads as no connection.
void* environmentHandle() {
    return g_pluginEnvironment != nullptr ? g_pluginEnvironment->getPavritDrvHandle()
                                          : PluginEnvironment::kInvalidHandle;
}

}  // namespace

void setDeviceControl(DeviceControl* control) {
    // Null brings the system implementation back. The pointer is only borrowed, so the object must
    // live as long as it is installed.
    g_deviceControl = control != nullptr ? control : &g_systemDeviceControl;
}

bool sendDeviceControl(void* handle, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize) {
    return g_deviceControl->control(handle, code, in, inSize, out, outSize);
}

DriverConnection::DriverConnection() : deviceHandle(PluginEnvironment::kInvalidHandle) {}

DriverConnection& DriverConnection::instance() {
    static DriverConnection connection;
    return connection;
}

bool DriverConnection::isConnected() const {
    return deviceHandle != PluginEnvironment::kInvalidHandle;
}

// Closes nothing: the handle was only fetched from the environment. Clearing the tables keeps IDs
// of the previous connection from being looked up.
void DriverConnection::forget() {
    deviceHandle = PluginEnvironment::kInvalidHandle;
    driverVersion = 0;
    for (auto& table : nameIdTables) {
        table.clear();
    }
}

int DriverConnection::connect(bool reportTableFailure) {
    // Must be set before the tables are loaded: sendIoctl would otherwise find no connection and
    // call connect again, without end.
    deviceHandle = environmentHandle();
    driverVersion = g_pluginEnvironment != nullptr ? g_pluginEnvironment->getPavritDrvVersion() : 0;
    // Without a handle the table request would need a connection again: the attempt fails.
    if (!isConnected() || loadNameIdTables() != 0) {
        if (reportTableFailure) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag, "WARNING: couldn't retrieve list of collectors\n");
        }
        return -1;
    }
    logCollectorTable();
    // Missing telemetry descriptions are only logged; the connection counts as made.
    if (discoverPMTAggregators() != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kKernelCollectorLogTag,
                   "INFO: No Platform Monitoring Technology XML file loaded.\n");
    }
    return 0;
}

void reportDriverRefusal(const char* driver, const char* what, int64_t status) {
    // Fits sendIoctl's results: -1, its answer when no connection can be made, takes the second
    // branch, a system error code such as 5 the first.
    if (status > 0) {
        PW_ERROR("ERROR: %s refused to %s: %s (error %lld)\n", driver, what,
                 pwr::os::errorText(static_cast<uint32_t>(status)).c_str(), static_cast<long long>(status));
    } else {
        PW_ERROR("ERROR: %s refused to %s: the driver cannot be reached\n", driver, what);
    }
}

int DriverConnection::sendIoctl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize) {
    if (!isConnected() && connect(true) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                   "WARNING: couldn't initialize driver connection -- CANNOT send IOCTL!\n");
        return -1;
    }
    // The front end may have replaced the handle since.
    deviceHandle = environmentHandle();
    if (sendDeviceControl(deviceHandle, code, in, inSize, out, outSize)) {
        return 0;
    }
    uint32_t error = pwr::os::getLastError();
    if (error == 0) {
        // A failure is never answered with success.
        error = pwr::os::kErrorGenFailure;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag, "WARNING: IOCTL error: %s\n",
               pwr::formatErrorMessage(error).c_str());
    if (error == pwr::os::kErrorAccessDenied) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                   "WARNING: Attempt to read unsupported counter(s)! Check system logs.\n");
    }
    // Keep the error for callers that look at it after the request.
    pwr::os::setLastError(error);
    return static_cast<int>(error);
}

// A failed connection still yields a value: 0 without an environment, otherwise the version
// connect stored before it tried the tables.
uint64_t DriverConnection::getDriverVersion() {
    if (!isConnected() && connect(false) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                   "WARNING: couldn't initialize driver connection -- CANNOT retrieve a driver version!\n");
    }
    return driverVersion;
}

int DriverConnection::loadNameIdTables() {
    // The parser gets the full buffer size, so the zero fill defines whatever part the driver
    // leaves unwritten.
    std::vector<uint8_t> reply(kNameIdReplySize, 0);
    if (sendIoctl(ioctl::kGetNameIdMappings, nullptr, 0, reply.data(), kNameIdReplySize) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                   "WARNING: couldn't retrieve available mappings for type %d!\n", static_cast<int>(Collector));
        return -1;
    }
    if (parseNameIdReply(reply.data(), reply.size(), nameIdTables[Collector]) != 0) {
        return -1;
    }
    for (uint16_t id = 1; const char* name : kTracepointNames) {
        nameIdTables[Tracepoint][name] = id++;
    }
    return 0;
}

void DriverConnection::logCollectorTable() const {
    for (const auto& [name, id] : nameIdTables[Collector]) {
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "Map type = " << "COLLECTOR" << ", Name = " << name << ", ID = " << id
                                         << std::endl;
    }
}

uint16_t DriverConnection::getIdForName(const std::string& name, NameIdKind kind) {
    if (!isConnected() && connect(false) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag,
                   "WARNING: couldn't initialize connection to driver -- CANNOT retrieve a name<->ID mapping!\n");
        // Callers must test for this value: it is returned both when no connection can be made and
        // for a name missing from the table.
        return kInvalidNameId;
    }
    const auto& table = nameIdTables[kind];
    const auto it = table.find(name);
    if (it != table.end()) {
        return it->second;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kKernelCollectorLogTag, "WARNING: couldn't retrieve ID for type %d, name %s!\n",
               static_cast<int>(kind), name.c_str());
    return kInvalidNameId;
}

// Names without a usable ID are skipped with a warning, so an empty set or one of unknown names
// gives 0. For the trace points CS-IR (ID 1) and RESET (ID 4) the mask is 0x02 | 0x10 = 0x12.
uint64_t getIdMask(const pwr::PWSet<std::string>& names, NameIdKind kind) {
    uint64_t mask = 0;
    for (const std::string& name : names) {
        const uint16_t id = DriverConnection::instance().getIdForName(name, kind);
        // An ID of 64 or more has no bit of its own: it would pose as the ID 64 lower.
        if (id == kInvalidNameId || id >= 64) {
            PW_LOG_STREAM(PW_LOG_LEVEL_WARNING) << "invalid/unsupported tracepoint " << name << " found!" << std::endl;
            continue;
        }
        PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "DEBUG: Got ID " << id << " for Name " << name << std::endl;
        mask |= uint64_t{1} << id;
    }
    return mask;
}
