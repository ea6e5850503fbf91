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

bool lacks(bool present) {
    if (!present) {
        setLastError(kErrorFileNotFound);
    }
    return !present;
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
    const ModelPciDevice* device = deviceOf(node);
    if (device == nullptr) {
        return false;
    }
    switch (property) {
        case DevNodeProperty::DeviceDescription:
            if (lacks(device->hasDescription)) {
                return false;
            }
            values = {device->description};
            return true;
        case DevNodeProperty::HardwareIds:
            if (lacks(device->hasHardwareId)) {
                return false;
            }
            values = {device->hardwareId};
            return true;
        default:
            setLastError(kErrorInvalidParameter);
            return false;
    }
}

bool getDevNodeNumberProperty(DevNode node, DevNodeProperty property, uint32_t& value) {
    const ModelPciDevice* device = deviceOf(node);
    if (device == nullptr) {
        return false;
    }
    switch (property) {
        case DevNodeProperty::BusNumber:
            if (lacks(device->hasBusNumber)) {
                return false;
            }
            value = device->bus;
            return true;
        case DevNodeProperty::Address:
            if (lacks(device->hasAddress)) {
                return false;
            }
            value = uint32_t{device->device} << 16 | device->function;
            return true;
        default:
            setLastError(kErrorInvalidParameter);
            return false;
    }
}

}  // namespace pwr::os
