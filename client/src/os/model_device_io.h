// Devices of the machine model that are opened by name rather than through a driver: a
// storage drive or a USB host controller by its interface path ("\\?\..." from
// getDeviceInterfaceList), a USB hub by "\\.\" + its hub name. Their I/O control requests
// are answered from the model, by the kind of device the handle is. Internal to libPVOS.
//
// Adding requests: a kind's control function (below) answers every code sent to a handle
// of that kind; modelDeviceControl only picks the function by kind.
#pragma once
#include <cstdint>
#include <string>

#include "os/device_tree.h"

namespace pwr::os {

class MachineModel;

struct UsbModelHub;

// What an open handle is: the kind and what of the model stands behind it (the entry of
// the drives or of the PCI devices of a host controller; the hub). The model outlives
// every handle.
struct ModelDeviceFile {
    const MachineModel* machine = nullptr;
    ModelDeviceKind kind = ModelDeviceKind::StorageDrive;
    std::size_t index = 0;
    const UsbModelHub* hub = nullptr;
};

// One I/O control request on a model device: 0 with `returned` set to the output bytes
// written (never more than outputSize), or a Windows-numbered error (1 for a code the
// kind does not know, 122 for an output buffer too small, 87 for a bad input).
using ModelDeviceControl = uint32_t (*)(const ModelDeviceFile& file, uint32_t code, const void* input,
                                        uint32_t inputSize, void* output, uint32_t outputSize, uint32_t& returned);

// Storage drives: ATA pass-through (IDENTIFY) and the optical-drive geometry
// (os/storage_device_io.cpp).
uint32_t storageDriveControl(const ModelDeviceFile& file, uint32_t code, const void* input, uint32_t inputSize,
                             void* output, uint32_t outputSize, uint32_t& returned);
// USB host controllers and hubs (os/usb_device_io.cpp).
uint32_t usbHostControllerControl(const ModelDeviceFile& file, uint32_t code, const void* input, uint32_t inputSize,
                                  void* output, uint32_t outputSize, uint32_t& returned);
uint32_t usbHubControl(const ModelDeviceFile& file, uint32_t code, const void* input, uint32_t inputSize,
                       void* output, uint32_t outputSize, uint32_t& returned);

// The hub the model names `name` (what follows "\\.\"; os/usb_device_io.cpp). False
// when the model has none.
bool findUsbHub(const MachineModel& machine, const std::string& name, ModelDeviceFile& file);

// Opens a model device by its path: an interface path, or "\\.\" + a hub name. False when
// the model has no such device (the caller then tries the drivers' devices).
bool openModelDevice(const MachineModel& machine, const std::string& path, ModelDeviceFile& file);

// Answers a request by the handle's kind.
uint32_t modelDeviceControl(const ModelDeviceFile& file, uint32_t code, const void* input, uint32_t inputSize,
                            void* output, uint32_t outputSize, uint32_t& returned);

}  // namespace pwr::os
