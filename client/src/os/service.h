// Kernel-driver services: install, start, stop, delete and query, as a service manager
// does. The service database is "services.json" in the state directory (registry.h),
// so an installed service, and whether it runs, survive between runs. Starting a
// service loads its driver file as a module (kernel_driver.h) and makes its device
// reachable (device_io.h); a service that the database records as running serves every
// process, which loads its driver on first use of the device. Each service records the
// process that started it, so that one run can tell a service of another run that is
// still going from one left behind by a run that ended.
//
// Results follow the service manager's: false or null with the last error set to 2 (the
// driver file is missing), 5 (access denied), 11 (the file is no driver module), 13 (the
// database cannot be read), 1056 (already running), 1060 (no such service), 1062 (not
// running), 1072 (marked for deletion), 1073 (the service exists) or 1450 (the database
// would grow past the 1 MB it may hold). A database whose fields are not what this code
// writes is one that cannot be read (13), never trusted in part. Every change is one
// read-modify-write under the database's file lock, so processes do not lose each
// other's changes.
#pragma once
#include <cstdint>
#include <string>

namespace pwr::os {

enum class ServiceStartType : uint32_t {
    Boot = 0,    // loaded while the system starts; stays installed
    Demand = 3,  // started when asked
};

struct ServiceStatus {
    bool running = false;
    bool deletePending = false;  // deleted while running: it goes when it stops
    ServiceStartType startType = ServiceStartType::Demand;
    std::string binaryPath;
    int64_t ownerProcessId = 0;            // the process that started it; 0 when stopped
    bool ownerIsOtherLiveProcess = false;  // that process is not this one and still runs
};

struct ServiceManager;
struct Service;

// Opens the service database. Null with error 5 when the state directory cannot be named
// or made, 13 when the database exists but cannot be read.
ServiceManager* openServiceManager();
void closeServiceManager(ServiceManager* manager);

// Installs a kernel-driver service (not started). Its name and display name are kept;
// names compare without ASCII case; they must be UTF-8 text, while the driver path may be
// any bytes. Errors 1073, 1072, 87 (an empty name or path, a name that is not text, a
// name above 256 bytes or a path above 4096), 1450, 5.
Service* createKernelDriverService(ServiceManager* manager, const std::string& name,
                                   const std::string& displayName, ServiceStartType startType,
                                   const std::string& driverPath);
// Error 1060 when there is no such service.
Service* openService(ServiceManager* manager, const std::string& name);
void closeService(Service* service);

// Loads the driver and records the service as running, started by this process.
// Errors 1056, 1072, 1060 (deleted meanwhile), or the driver's load error (2, 11, 127,
// 183 for a device name that another driver has, or the driver entry's own code).
bool startService(Service* service);
// Records the service as stopped and unloads its driver here (after the last handle to
// its device closes). Error 1062 when it is not running. A service marked for deletion
// goes now.
bool stopService(Service* service);
// Deletes a stopped service; a running one is marked and goes when it stops. Error 1072
// when it is marked already.
bool deleteService(Service* service);
bool queryServiceStatus(Service* service, ServiceStatus& out);

// Test hook: while set, creating a service fails with access denied (5), as it does for
// a user without administrator rights.
void setServiceCreationDenied(bool denied);

}  // namespace pwr::os
