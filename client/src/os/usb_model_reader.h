// Reading the "usb" section of a machine model. Internal to libPVOS.
#pragma once
#include <string>
#include <vector>

#include "os/model_reader.h"
#include "os/usb_model.h"

namespace pwr::os {
struct ModelPciDevice;
}  // namespace pwr::os

namespace pwr::os::model {

// Each controller must be one of the USB host controller functions (class 0x0C03xx) of
// pciDevices.
UsbModel readUsb(const Json& section, const std::string& path, const std::vector<ModelPciDevice>& pciDevices);

}  // namespace pwr::os::model
