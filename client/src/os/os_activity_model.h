// Reading the "osActivity" section of a machine model. Internal to libPVOS.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "os/model_reader.h"
#include "os/os_activity.h"
#include "os/symbols.h"

namespace pwr::os::model {

// images: the model's "images" section, which gives the size of an activity image that
// does not state its own.
OsActivityModel readOsActivity(const Json& section, const std::string& path, uint32_t processorCount,
                               const std::vector<ModelImage>& images);

}  // namespace pwr::os::model
