// What the pieces of pvk share: the loaded driver's service name and the machine the
// register services read. Internal to pvk.
#pragma once
#include <string>

namespace pvk::detail {

// Set by the adapter at the module's entry, cleared at its unload.
void beginDriver(const char* serviceName);
const std::string& serviceName();
std::string registryPath();

// Forgets the register state, mappings and pool counts of an earlier load.
void resetServices();
// Frees what the services hold for the driver (registers, mappings, the debug log's file):
// the module's last act at its unload, since the module may be unmapped right after.
void releaseServices();

}  // namespace pvk::detail
