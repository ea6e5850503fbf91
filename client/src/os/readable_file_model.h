// Reading the "files" section of a machine model. Internal to libPVOS.
#pragma once
#include <string>
#include <vector>

#include "os/model_reader.h"
#include "os/readable_file.h"

namespace pwr::os::model {

// The root directory ("/") holding the section's paths.
ModelFileNode readModelFiles(const Json& section, const std::string& path);

// Appends, in path order, the paths of the model's files and directories that an absolute
// pattern matches, its wildcards (fnmatch(3), a leading "." matched only explicitly) applying
// within each path component. A relative pattern matches nothing.
void expandModelGlob(const ModelFileNode& root, const std::string& pattern, std::vector<std::string>& out);

}  // namespace pwr::os::model
