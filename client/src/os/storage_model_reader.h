// Reading the machine model's "storage" section. Internal to libPVOS.
#pragma once
#include <string>
#include <vector>

#include "os/model_reader.h"
#include "os/storage_model.h"

namespace pwr::os {
struct ModelPciDevice;
}

namespace pwr::os::model {

// The "storage" section; a drive's parent names one of the PCI devices ("0:23.0").
std::vector<ModelStorageDrive> readStorage(const Json& section, const std::string& path,
                                           const std::vector<ModelPciDevice>& pciDevices);

}  // namespace pwr::os::model
