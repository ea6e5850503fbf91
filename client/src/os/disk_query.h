// The storage query that some platforms run so that drives behind a VMD controller show in its
// configuration window.
#pragma once
#include <string>

namespace pwr::os {

// No such query exists here: nothing is run and the answer is false, which the caller logs.
bool runDiskQuery(const std::string& commandLine);

}  // namespace pwr::os
