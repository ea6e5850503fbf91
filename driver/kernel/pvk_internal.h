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

}  // namespace pvk::detail
