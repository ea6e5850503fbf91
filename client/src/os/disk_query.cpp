#include "os/disk_query.h"

namespace pwr::os {

bool runDiskQuery(const std::string& /*commandLine*/) {
    return false;
}

}  // namespace pwr::os
