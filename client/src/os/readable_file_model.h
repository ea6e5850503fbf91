// Reading the "files" section of a machine model. Internal to libPVOS.
#pragma once
#include <string>

#include "os/model_reader.h"
#include "os/readable_file.h"

namespace pwr::os::model {

// The root directory ("/") holding the section's paths.
ModelFileNode readModelFiles(const Json& section, const std::string& path);

}  // namespace pwr::os::model
