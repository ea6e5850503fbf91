/*
 * Keeps the process's table of loaded drivers, keyed by case-folded service name, and runs each
 * module's entry and unload functions. loadDriver puts a driver in the table only after its load
 * succeeded and no other driver holds its device name. findDevice hands out shared references, so
 * a driver dropped by forgetDriver lives on until its last holder lets go. One mutex guards the
 * table.
 */
#include "os/driver_loader.h"

#include <map>
#include <mutex>

#include "os/error.h"
#include "os/files.h"
#include "os/model_reader.h"

namespace pwr::os::detail {

namespace {

std::mutex g_driversLock;

// Service name (folded) -> its loaded driver.
std::map<std::string, std::shared_ptr<LoadedDriver>>& loadedDrivers() {
    // Allocated once and never freed, so static destruction at process exit does not run driver
    // unloads.
    static auto* drivers = new std::map<std::string, std::shared_ptr<LoadedDriver>>();
    return *drivers;
}

}  // namespace

LoadedDriver::LoadedDriver(std::string serviceName, std::string driverPath)
    : m_serviceName(std::move(serviceName)), m_driverPath(std::move(driverPath)) {}

LoadedDriver::~LoadedDriver() {
    // Unload runs only after an entry that succeeded, and before the module is freed, because its
    // code lives in that module.
    if (m_entered && m_unload != nullptr) {
        m_unload(&m_object);
    }
    if (m_module != nullptr) {
        freeLibrary(m_module);
    }
}

uint32_t LoadedDriver::load() {
    if (!fileExists(m_driverPath)) {
        return kErrorFileNotFound;
    }
    m_module = loadLibrary(m_driverPath);
    if (m_module == nullptr) {
        return getLastError();
    }
    auto entry = reinterpret_cast<PvDriverEntryFunction>(getProcAddress(m_module, kPvDriverEntryName));
    m_unload = reinterpret_cast<PvDriverUnloadFunction>(getProcAddress(m_module, kPvDriverUnloadName));
    if (entry == nullptr || m_unload == nullptr) {
        return kErrorProcNotFound;
    }
    m_object.interfaceVersion = kPvDriverInterfaceVersion;
    // The object borrows the text of this instance's strings, so both pointers hold only as long
    // as the LoadedDriver does.
    m_object.serviceName = m_serviceName.c_str();
    m_object.driverPath = m_driverPath.c_str();
    const uint32_t status = entry(&m_object);
    if (status != kSuccess) {
        return status;
    }
    // Set before the device check, so a driver that entered but filled in no device is still
    // unloaded by the destructor.
    m_entered = true;
    if (m_object.deviceName == nullptr || m_object.deviceName[0] == '\0' || m_object.create == nullptr ||
        m_object.control == nullptr) {
        return kErrorInvalidParameter;
    }
    return kSuccess;
}

uint32_t loadDriver(const std::string& serviceName, const std::string& driverPath) {
    const std::string key = model::foldCase(serviceName);
    {
        std::lock_guard<std::mutex> lock(g_driversLock);
        if (loadedDrivers().count(key) != 0) {
            return kSuccess;
        }
    }
    // The entry runs without the table's lock.
    auto driver = std::make_shared<LoadedDriver>(serviceName, driverPath);
    const uint32_t status = driver->load();
    if (status != kSuccess) {
        return status;
    }
    std::lock_guard<std::mutex> lock(g_driversLock);
    // Another thread may have loaded a driver while the lock was open, so the table is searched
    // again. The driver is declared before this lock, so a rejected one unloads after the mutex is
    // released.
    const std::string device = model::foldCase(driver->object().deviceName);
    for (const auto& [name, other] : loadedDrivers()) {
        if (model::foldCase(other->object().deviceName) == device) {
            return name == key ? kSuccess : kErrorAlreadyExists;
        }
    }
    loadedDrivers().emplace(key, std::move(driver));
    return kSuccess;
}

void forgetDriver(const std::string& serviceName) {
    std::shared_ptr<LoadedDriver> released;  // unloads outside the lock when it was the last reference
    std::lock_guard<std::mutex> lock(g_driversLock);
    auto it = loadedDrivers().find(model::foldCase(serviceName));
    if (it != loadedDrivers().end()) {
        released = std::move(it->second);
        loadedDrivers().erase(it);
    }
}

bool isDriverLoaded(const std::string& serviceName) {
    std::lock_guard<std::mutex> lock(g_driversLock);
    return loadedDrivers().count(model::foldCase(serviceName)) != 0;
}

std::shared_ptr<LoadedDriver> findDevice(const std::string& deviceName) {
    const std::string device = model::foldCase(deviceName);
    std::lock_guard<std::mutex> lock(g_driversLock);
    // The table is keyed by service, not device, hence the scan.
    for (const auto& entry : loadedDrivers()) {
        if (model::foldCase(entry.second->object().deviceName) == device) {
            return entry.second;
        }
    }
    return nullptr;
}

}  // namespace pwr::os::detail
