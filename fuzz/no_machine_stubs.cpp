// Fuzz targets run without a machine: the system services that the plug-ins' set-up and the
// system description link to answer "not found".
#include <cstdint>
#include <string>

#include "os/file_version.h"
#include "os/registry.h"
#include "os/system.h"

namespace pwr::os {
bool enumDisplayDevice(const std::string&, uint32_t, DisplayDevice&) {
    return false;
}
uint32_t regQueryValue(const std::string&, const std::string&, RegistryValue&) {
    return 2;
}
uint32_t getSystemFirmwareTable(uint32_t, uint32_t, void*, uint32_t) {
    return 0;
}
bool readFileVersion(const std::string&, FileVersion&) {
    return false;
}
}  // namespace pwr::os
