// The USB part of the machine model's devices: the root hubs and the devices on their
// ports in the device tree, the hubs opened by name, and the requests of host controllers
// and hubs (answered by os/usb_requests.h).
#include "os/error.h"
#include "os/machine_model.h"
#include "os/model_device_io.h"
#include "os/usb_requests.h"

namespace pwr::os {

namespace {

// Every root hub node gets this same text, as the model holds a description for ports but none for
// root hubs.
constexpr const char* kRootHubDescription = "USB Root Hub (USB 3.0)";

// The instance id of the device on a port of the hub whose node's id is `hubId`.
std::string portInstanceId(const std::string& hubId, uint32_t port) {
    // Ids grow by one suffix per tier: port 3 of USB\ROOT_HUB30\0&20&0 gives
    // USB\ROOT_HUB30\0&20&0&3, and port 2 of a hub there appends &2 to that.
    return hubId + "&" + std::to_string(port);
}

DevNode nodeWithId(const DeviceTree& tree, const std::string& instanceId) {
    const auto& nodes = tree.nodes();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].instanceId == instanceId) {
            // A DevNode is the node's index plus one, so the first node is 1 and 0 is free to mean
            // that no node has the id.
            return static_cast<DevNode>(i + 1);
        }
    }
    return 0;
}

// Adds a hub's ports depth first: a port's node goes into the tree before those below it, because
// its handle is the parent they are added under.
void addPortNodes(DeviceTree& tree, const UsbModelHub& hub, const std::string& hubId, DevNode hubNode) {
    for (const UsbModelPort& port : hub.ports) {
        DeviceTreeNode node;
        node.instanceId = portInstanceId(hubId, port.port);
        if (port.driverKey.has_value()) {
            node.texts[DevNodeProperty::Driver] = *port.driverKey;
        }
        if (port.description.has_value()) {
            node.texts[DevNodeProperty::DeviceDescription] = *port.description;
        }
        node.numbers[DevNodeProperty::Address] = port.port;
        const DevNode added = tree.addNode(std::move(node), hubNode);
        if (port.hub != nullptr) {
            // The node was moved into the tree above, so its id is built again here rather than
            // read from it.
            addPortNodes(tree, *port.hub, portInstanceId(hubId, port.port), added);
        }
    }
}

}  // namespace

// Runs once the PCI nodes are in the tree, since each controller's node is looked up there by its
// instance id.
void addUsbNodes(DeviceTree& tree, const MachineModel& machine) {
    if (!machine.usb().has_value()) {
        return;
    }
    const auto& pciDevices = machine.pciDevices();
    for (const UsbModelController& controller : machine.usb()->controllers) {
        DevNode controllerNode = 0;
        for (const ModelPciDevice& device : pciDevices) {
            if (device.bus == controller.bus && device.device == controller.device &&
                device.function == controller.function && device.hasNode) {
                controllerNode = nodeWithId(tree, device.instanceId);
            }
        }
        // Without a node for the controller there is no parent to hang on, so its root hub and
        // everything below it stay out of the tree.
        if (controllerNode == 0) {
            continue;
        }
        DeviceTreeNode root;
        root.instanceId = "USB\\ROOT_HUB30\\" + std::to_string(controller.bus) + "&" +
                          std::to_string(controller.device) + "&" + std::to_string(controller.function);
        if (!controller.rootHub.driverKey.empty()) {
            root.texts[DevNodeProperty::Driver] = controller.rootHub.driverKey;
        }
        root.texts[DevNodeProperty::DeviceDescription] = kRootHubDescription;
        // Copied before the move below, because the ids of the ports are built from it.
        const std::string rootId = root.instanceId;
        const DevNode rootNode = tree.addNode(std::move(root), controllerNode);
        addPortNodes(tree, controller.rootHub, rootId, rootNode);
    }
}

// On false the file is left as it was. On true it points into the machine's model, which must
// outlive it.
bool findUsbHub(const MachineModel& machine, const std::string& name, ModelDeviceFile& file) {
    const UsbModelHub* hub = machine.usb().has_value() ? machine.usb()->hub(name) : nullptr;
    if (hub == nullptr) {
        return false;
    }
    file = ModelDeviceFile{&machine, ModelDeviceKind::UsbHub, 0, hub};
    return true;
}

uint32_t usbHostControllerControl(const ModelDeviceFile& file, uint32_t code, const void* input, uint32_t inputSize,
                                  void* output, uint32_t outputSize, uint32_t& returned) {
    const auto& pciDevices = file.machine->pciDevices();
    if (file.index >= pciDevices.size()) {
        return kErrorInvalidHandle;
    }
    const ModelPciDevice& device = pciDevices[file.index];
    const auto& usb = file.machine->usb();
    // Stays null when the model has no USB section or lists no controller at this PCI function;
    // the request is still passed on with that null.
    const UsbModelController* controller =
        usb.has_value() ? usb->controller(device.bus, device.device, device.function) : nullptr;
    const UsbRequestResult result =
        answerUsbControllerRequest(controller, device.driverKey, code, input, inputSize, output, outputSize);
    // The byte count is handed back on failure as well as on success.
    returned = result.returned;
    return result.ok ? 0 : result.error;
}

uint32_t usbHubControl(const ModelDeviceFile& file, uint32_t code, const void* input, uint32_t inputSize,
                       void* output, uint32_t outputSize, uint32_t& returned) {
    if (file.hub == nullptr) {
        return kErrorInvalidHandle;
    }
    const UsbRequestResult result = answerUsbHubRequest(*file.hub, code, input, inputSize, output, outputSize);
    returned = result.returned;
    return result.ok ? 0 : result.error;
}

}  // namespace pwr::os
