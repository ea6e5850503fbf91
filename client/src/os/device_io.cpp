#include "os/device_io.h"

#include <memory>
#include <mutex>
#include <set>

#include "os/driver_loader.h"
#include "os/error.h"

namespace pwr::os {

namespace {

constexpr const char* kDevicePrefix = "\\\\.\\";
constexpr std::size_t kDevicePrefixLength = 4;

struct OpenDevice {
    std::shared_ptr<detail::LoadedDriver> driver;
};

std::mutex g_handlesLock;

std::set<OpenDevice*>& openHandles() {
    static auto* handles = new std::set<OpenDevice*>();
    return *handles;
}

// The driver behind a handle, or null (last error 6) for a handle that is not open.
std::shared_ptr<detail::LoadedDriver> driverOf(DeviceHandle device) {
    std::lock_guard<std::mutex> lock(g_handlesLock);
    auto it = openHandles().find(static_cast<OpenDevice*>(device));
    if (it == openHandles().end()) {
        setLastError(kErrorInvalidHandle);
        return nullptr;
    }
    return (*it)->driver;
}

}  // namespace

bool isDevicePath(const std::string& path) {
    return path.compare(0, kDevicePrefixLength, kDevicePrefix) == 0;
}

DeviceHandle openDevice(const std::string& path) {
    if (!isDevicePath(path) || path.size() == kDevicePrefixLength) {
        setLastError(kErrorFileNotFound);
        return kInvalidDeviceHandle;
    }
    const std::size_t separator = path.find('\\', kDevicePrefixLength);
    const std::string deviceName = path.substr(kDevicePrefixLength, separator - kDevicePrefixLength);
    const std::string relativeName =
        separator == std::string::npos ? std::string() : path.substr(separator + 1);

    std::shared_ptr<detail::LoadedDriver> driver = detail::findDevice(deviceName);
    if (driver == nullptr) {
        detail::loadRunningServiceDrivers();
        driver = detail::findDevice(deviceName);
    }
    if (driver == nullptr) {
        setLastError(kErrorFileNotFound);
        return kInvalidDeviceHandle;
    }
    const PvDriverObject& object = driver->object();
    const uint32_t status = object.open(object.context, relativeName.c_str());
    if (status != kSuccess) {
        setLastError(status);
        return kInvalidDeviceHandle;
    }
    auto* handle = new OpenDevice{std::move(driver)};
    std::lock_guard<std::mutex> lock(g_handlesLock);
    openHandles().insert(handle);
    return handle;
}

bool deviceIoControl(DeviceHandle device, uint32_t code, const void* input, uint32_t inputSize, void* output,
                     uint32_t outputSize, uint32_t* bytesReturned) {
    if (bytesReturned != nullptr) {
        *bytesReturned = 0;
    }
    const std::shared_ptr<detail::LoadedDriver> driver = driverOf(device);
    if (driver == nullptr) {
        return false;
    }
    if ((input == nullptr && inputSize != 0) || (output == nullptr && outputSize != 0)) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    const PvDriverObject& object = driver->object();
    uint32_t returned = 0;
    const uint32_t status =
        object.control(object.context, code, input, inputSize, output, outputSize, &returned);
    if (status != kSuccess) {
        setLastError(status);
        return false;
    }
    if (bytesReturned != nullptr) {
        *bytesReturned = returned > outputSize ? outputSize : returned;
    }
    return true;
}

bool closeDevice(DeviceHandle device) {
    std::unique_ptr<OpenDevice> handle;
    {
        std::lock_guard<std::mutex> lock(g_handlesLock);
        auto it = openHandles().find(static_cast<OpenDevice*>(device));
        if (it == openHandles().end()) {
            setLastError(kErrorInvalidHandle);
            return false;
        }
        handle.reset(*it);
        openHandles().erase(it);
    }
    const PvDriverObject& object = handle->driver->object();
    if (object.close != nullptr) {
        object.close(object.context);
    }
    return true;  // the driver unloads here when it was stopped and this was its last handle
}

uint32_t queryDevice(const std::string& path) {
    DeviceHandle device = openDevice(path);
    if (device == kInvalidDeviceHandle) {
        return getLastError();
    }
    closeDevice(device);
    return kSuccess;
}

}  // namespace pwr::os
