// The driver modules loaded into this process, and their devices. Internal to libPVOS:
// the service manager (service.cpp) loads and forgets drivers, device I/O (device_io.cpp)
// finds them by device name.
#pragma once
#include <memory>
#include <string>

#include "os/dynlib.h"
#include "os/kernel_driver.h"

namespace pwr::os::detail {

// One loaded driver module. Destroying it runs the driver's unload and frees the module;
// every open device handle holds a reference, so that happens after the last one closes.
class LoadedDriver {
  public:
    LoadedDriver(std::string serviceName, std::string driverPath);
    ~LoadedDriver();
    LoadedDriver(const LoadedDriver&) = delete;
    LoadedDriver& operator=(const LoadedDriver&) = delete;

    // Loads the module and runs its entry: 0, or 2 (no file), 11 (not a module), 127 (no
    // entry or unload function), 87 (no device filled in) or the entry's own code.
    uint32_t load();

    const std::string& serviceName() const { return m_serviceName; }
    const PvDriverObject& object() const { return m_object; }

  private:
    std::string m_serviceName;
    std::string m_driverPath;
    ModuleHandle m_module = nullptr;
    PvDriverUnloadFunction m_unload = nullptr;
    bool m_entered = false;
    PvDriverObject m_object{};
};

// Loads the driver of a service into this process; a driver that is loaded already for
// the service counts as loaded. 0, 183 when another driver has the device name, or the
// error of LoadedDriver::load.
uint32_t loadDriver(const std::string& serviceName, const std::string& driverPath);
// Forgets the service's driver: its device no longer opens; the module unloads when the
// last handle to it closes.
void forgetDriver(const std::string& serviceName);
bool isDriverLoaded(const std::string& serviceName);
// The driver whose device has the name (compared without ASCII case), or null.
std::shared_ptr<LoadedDriver> findDevice(const std::string& deviceName);

// Loads the drivers of the services that the service database records as running
// (service.cpp): a running driver serves every process, as a kernel driver does.
void loadRunningServiceDrivers();

}  // namespace pwr::os::detail
