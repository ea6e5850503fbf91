// Devices of loaded drivers: "\\.\name" opens the device that a driver registered under
// that name (kernel_driver.h); "\\.\name\rest" opens it with "rest" handed to the driver.
// Devices of the machine model open by name as well: a storage drive or USB host
// controller by its interface path ("\\?\...", os/pnp.h), a USB hub by "\\.\" + its hub
// name; their requests are answered from the model (os/model_device_io.h, os/storage_io.h),
// and they neither read nor write (1).
// A device exists while its driver is loaded in this process, or while the service
// database records its service as running (service.h), in which case the driver is
// loaded on first use. Errors are Windows-numbered (error.h).
//
// Each open handle is a file of the driver's own. An open is checked against the
// device's security descriptor first: the caller, an administrator unless a test says
// otherwise, needs read and write access. Requests that the machine model tells the
// driver to refuse ("drivers": {"<service>": {"refuse": [...]}}) fail with 31 without
// reaching the driver.
#pragma once
#include <cstdint>
#include <string>

namespace pwr::os {

using DeviceHandle = void*;
inline DeviceHandle const kInvalidDeviceHandle = reinterpret_cast<DeviceHandle>(~uintptr_t{0});

// True for a path that names a device ("\\.\...").
bool isDevicePath(const std::string& path);

// Opens a device. kInvalidDeviceHandle with the last error set: 2 when no loaded driver
// has the device, 5 when its security descriptor denies the caller read and write
// access, or the driver's own answer to the open (5 for a device that refuses).
DeviceHandle openDevice(const std::string& path);

// One I/O control request. False with the last error set to the driver's answer (1 for a
// code the driver does not know), 31 for a code the machine model refuses, or 6 for a
// handle that is not open. bytesReturned may be null; when given it receives the output
// bytes written (0 on failure).
bool deviceIoControl(DeviceHandle device, uint32_t code, const void* input, uint32_t inputSize, void* output,
                     uint32_t outputSize, uint32_t* bytesReturned);

// Reads up to `size` bytes of the device's file, or writes them. False with the last
// error set (1 for a driver that neither reads nor writes, 6 for a handle that is not
// open); `transferred` (may be null) receives the bytes moved.
bool readDevice(DeviceHandle device, void* buffer, uint32_t size, uint32_t* transferred);
bool writeDevice(DeviceHandle device, const void* buffer, uint32_t size, uint32_t* transferred);

// Closes a handle; false (error 6) for one that is not open.
bool closeDevice(DeviceHandle device);

// Opens the device and closes it again: 0, or the error of the open.
uint32_t queryDevice(const std::string& path);

// Whether a caller with (or without) administrator rights gets read and write access
// under a security descriptor text; a null or empty text grants it.
bool securityDescriptorGrants(const char* descriptor, bool administrator);

// For tests: the caller of later opens is an administrator (the default) or not.
void setCallerIsAdministrator(bool administrator);

}  // namespace pwr::os
