// The device classes of the ACPI D-state plug-in: the class of every signed Plug and Play
// driver's device, asked of the management instrumentation on the measured machine.
#include "os/com.h"
#include "os/wmi.h"
#include "plugins/core/os_traced/acpi_d_state.h"
#include "runtime/system_info.h"

int getDeviceNames(std::map<std::string, std::string>& deviceClasses) {
    const pwr::os::HResult initialized = pwr::os::coInitializeEx(true);
    if (!pwr::os::succeeded(initialized)) {
        return 1;
    }
    std::vector<pwr::os::SignedDriver> drivers;
    const pwr::os::HResult result = pwr::os::querySignedDrivers(drivers);
    pwr::os::coUninitialize();
    if (!pwr::os::succeeded(result)) {
        return 1;
    }
    for (const pwr::os::SignedDriver& driver : drivers) {
        // A class that is empty or null leaves the device out; a later instance of an id wins.
        if (driver.deviceClass.has_value() && !driver.deviceClass->empty()) {
            deviceClasses[pwr::u16StringToString(driver.deviceId)] = pwr::u16StringToString(*driver.deviceClass);
        }
    }
    return 0;
}
