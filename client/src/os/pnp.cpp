#include "os/pnp.h"

#include "os/error.h"
#include "os/machine_model.h"
#include "os/model_reader.h"

namespace pwr::os {

namespace {

constexpr const char* kPciEnumerator = "pci";

// The model's device behind a node (node n is the model's device n - 1), or null with
// error 87.
const ModelPciDevice* deviceOf(DevNode node) {
    const MachineModel* machine = activeMachineModel();
    if (machine == nullptr || node == 0 || node > machine->pciDevices().size()) {
        setLastError(kErrorInvalidParameter);
        return nullptr;
    }
    return &machine->pciDevices()[node - 1];
}

// Which node property is kept where, and whether it is text.
struct PropertyRow {
    DevNodeProperty property;
    bool ModelPciDevice::*present;
    bool text;
};
constexpr PropertyRow kProperties[] = {
    {DevNodeProperty::DeviceDescription, &ModelPciDevice::hasDescription, true},
    {DevNodeProperty::HardwareIds, &ModelPciDevice::hasHardwareId, true},
    {DevNodeProperty::BusNumber, &ModelPciDevice::hasBusNumber, false},
    {DevNodeProperty::Address, &ModelPciDevice::hasAddress, false},
};

// The node's device when it has the property (of the kind asked for); else null with
// error 2 (the node lacks it) or 87.
const ModelPciDevice* deviceWith(DevNode node, DevNodeProperty property, bool text) {
    const ModelPciDevice* device = deviceOf(node);
    if (device == nullptr) {
        return nullptr;
    }
    for (const auto& row : kProperties) {
        if (row.property == property && row.text == text) {
            if (!(device->*row.present)) {
                setLastError(kErrorFileNotFound);
                return nullptr;
            }
            return device;
        }
    }
    setLastError(kErrorInvalidParameter);
    return nullptr;
}

}  // namespace

bool getDeviceIdList(const std::string& enumerator, std::vector<std::string>& ids) {
    const MachineModel* machine = activeMachineModel();
    if (machine == nullptr) {
        setLastError(kErrorFileNotFound);
        return false;
    }
    ids.clear();
    if (model::foldCase(enumerator) == kPciEnumerator) {
        for (const auto& device : machine->pciDevices()) {
            ids.push_back(device.instanceId);
        }
    }
    return true;
}

bool locateDevNode(const std::string& deviceId, DevNode& node) {
    if (const MachineModel* machine = activeMachineModel()) {
        const auto& devices = machine->pciDevices();
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (devices[i].hasNode && model::foldCase(devices[i].instanceId) == model::foldCase(deviceId)) {
                node = static_cast<DevNode>(i + 1);
                return true;
            }
        }
    }
    setLastError(kErrorFileNotFound);
    return false;
}

bool getDevNodeTextProperty(DevNode node, DevNodeProperty property, std::vector<std::string>& values) {
    const ModelPciDevice* device = deviceWith(node, property, true);
    if (device == nullptr) {
        return false;
    }
    values = {property == DevNodeProperty::DeviceDescription ? device->description : device->hardwareId};
    return true;
}

bool getDevNodeNumberProperty(DevNode node, DevNodeProperty property, uint32_t& value) {
    const ModelPciDevice* device = deviceWith(node, property, false);
    if (device == nullptr) {
        return false;
    }
    value = property == DevNodeProperty::BusNumber ? uint32_t{device->bus}
                                                   : (uint32_t{device->device} << 16 | device->function);
    return true;
}

}  // namespace pwr::os
