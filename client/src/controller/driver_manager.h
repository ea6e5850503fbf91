// Installation and service control of one kernel driver: where its driver file comes
// from and goes to, its kernel-driver service, its device, the cleanup before the device
// closes, and the comparison of the program's copy of a boot-start driver with the
// installed one. Main thread only.
#pragma once
#include <cstdint>
#include <string>

#include "os/service.h"

enum DriverState : int {
    Unregistered = 0,  // initial; after unregisterDriver
    Registered = 1,    // the device was opened
    Collecting = 2,    // a collection ran while the driver was open: it owes a cleanup request
};

enum DriverServiceAction : uint16_t {
    Install = 1,  // create the service, then start it
    Remove = 2,   // stop the service, then delete it
};

class DriverManager {
  public:
    // name is at once the service name, its display name, the device name and the file name
    // without ".sys".
    DriverManager(const char* name, bool exclusiveDevice, bool bootStart, uint32_t cleanupIoctl);

    // Settles driverPath, copying a boot-start driver into the system driver directory.
    // Ends the process on failure (74, 36).
    void prepareDriverFile();
    // Makes the driver usable and opens its device; state becomes Registered. With reinstall,
    // a service left by an earlier run is removed first, unless another run still uses it.
    // Ends the process on failure (73, 74, 36, 11).
    void registerDriver(bool reinstall);
    // Cleans up a collecting driver, closes the device, stops and deletes the service; state
    // becomes Unregistered. True when both the stop and the delete succeeded. A service that
    // another pavrit run started and still runs is left alone (false).
    bool unregisterDriver();
    // Sends cleanupIoctl when it is not 0; a failure is only logged.
    void sendCleanup();
    // Closes the device handle; a failed close is logged and keeps the handle.
    void closeHandle();
    // One DriverServiceAction.
    bool controlService(uint16_t action);
    bool createService(pwr::os::ServiceManager* manager);
    bool startService(pwr::os::ServiceManager* manager);
    bool stopService(pwr::os::ServiceManager* manager);
    bool deleteService(pwr::os::ServiceManager* manager);
    // True when the program's and the installed driver file both carry a version and the
    // versions differ.
    bool isInstalledVersionDifferent();
    // Moves a driver file (driverPath when path is empty) to the same path + ".old".
    void retireDriverFile(const std::string& path);
    // True when the service database still holds the service (deleted or not).
    bool isServiceRegistered();

    // "\\.\" + name, the device's path.
    std::string devicePath() const;
    // The program directory's driver file.
    std::string localDriverPath() const;

    void* handle;  // the device; the invalid handle value when none is open
    std::string name;
    std::string driverPath;  // the file the service points at; empty until prepareDriverFile
    DriverState state = Unregistered;
    bool exclusiveDevice;  // reached as "\\.\name\name" after a denied open or a fresh install
    bool reportErrors = true;
    bool bootStart;         // installed in the system driver directory, started at boot
    uint32_t cleanupIoctl;  // sent to a collecting driver before its handle closes; 0 none
    uint32_t lastServiceError = 0;

  private:
    // The process id of another running pavrit that started the service, else 0.
    int64_t serviceOwnerOfAnotherRun();
};

// The system driver directory: the registry's "SystemRoot" + "System32" + "Drivers", with a
// trailing separator. Ends the process (73) when "SystemRoot" cannot be read.
std::string getDriverInstallDirectory();
