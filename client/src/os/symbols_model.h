// Reading the "images" section of a machine model. Internal to libPVOS.
#pragma once
#include <string>
#include <vector>

#include "os/model_reader.h"
#include "os/symbols.h"

namespace pwr::os::model {

std::vector<ModelImage> readModelImages(const Json& section, const std::string& path);

}  // namespace pwr::os::model
