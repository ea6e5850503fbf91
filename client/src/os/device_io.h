// Devices of loaded drivers: "\\.\name" opens the device that a driver registered under
// that name (kernel_driver.h); "\\.\name\rest" opens it with "rest" handed to the driver.
// A device exists while its driver is loaded in this process, or while the service
// database records its service as running (service.h), in which case the driver is
// loaded on first use. Errors are Windows-numbered (error.h).
#pragma once
#include <cstdint>
#include <string>

namespace pwr::os {

using DeviceHandle = void*;
inline DeviceHandle const kInvalidDeviceHandle = reinterpret_cast<DeviceHandle>(~uintptr_t{0});

// True for a path that names a device ("\\.\...").
bool isDevicePath(const std::string& path);

// Opens a device. kInvalidDeviceHandle with the last error set: 2 when no loaded driver
// has the device, or the driver's own answer to the open (5 for a device that refuses).
DeviceHandle openDevice(const std::string& path);

// One I/O control request. False with the last error set to the driver's answer (1 for a
// code the driver does not know), or 6 for a handle that is not open. bytesReturned may be
// null; when given it receives the output bytes written (0 on failure).
bool deviceIoControl(DeviceHandle device, uint32_t code, const void* input, uint32_t inputSize, void* output,
                     uint32_t outputSize, uint32_t* bytesReturned);

// Closes a handle; false (error 6) for one that is not open.
bool closeDevice(DeviceHandle device);

// Opens the device and closes it again: 0, or the error of the open.
uint32_t queryDevice(const std::string& path);

}  // namespace pwr::os
