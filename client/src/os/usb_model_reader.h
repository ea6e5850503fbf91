// Reading the "usb" section of a machine model. Internal to libPVOS.
#pragma once
#include <string>

#include "os/model_reader.h"
#include "os/usb_model.h"

namespace pwr::os::model {

UsbModel readUsb(const Json& section, const std::string& path);

}  // namespace pwr::os::model
