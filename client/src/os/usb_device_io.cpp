// The USB part of the machine model's devices: the root hubs and the devices on their
// ports in the device tree, the hubs opened by name, and the requests of host controllers
// and hubs. The model has no USB section yet: there are no hubs, and every request is
// unknown.
#include "os/error.h"
#include "os/model_device_io.h"

namespace pwr::os {

void addUsbNodes(DeviceTree& /*tree*/, const MachineModel& /*machine*/) {}

bool findUsbHub(const MachineModel& /*machine*/, const std::string& /*name*/, ModelDeviceFile& /*file*/) {
    return false;
}

uint32_t usbHostControllerControl(const ModelDeviceFile& /*file*/, uint32_t /*code*/, const void* /*input*/,
                                  uint32_t /*inputSize*/, void* /*output*/, uint32_t /*outputSize*/,
                                  uint32_t& /*returned*/) {
    return kErrorInvalidFunction;
}

uint32_t usbHubControl(const ModelDeviceFile& /*file*/, uint32_t /*code*/, const void* /*input*/,
                       uint32_t /*inputSize*/, void* /*output*/, uint32_t /*outputSize*/, uint32_t& /*returned*/) {
    return kErrorInvalidFunction;
}

}  // namespace pwr::os
