// The machine model's device tree, built once when the model is read: the nodes the
// plug-and-play services walk (os/pnp.h) and the device interfaces they list, each
// interface with the kind of device an open of its path gives (os/model_device_io.h).
// Internal to libPVOS.
//
// Node 1 is the root. The PCI functions hang on the root in model order; each storage
// drive hangs on its PCI function (or on the root); the USB nodes come from addUsbNodes.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os/guid.h"
#include "os/pnp.h"

namespace pwr::os {

class MachineModel;

struct DeviceTreeNode {
    std::string instanceId;
    DevNode parent = 0;
    DevNode firstChild = 0;
    DevNode nextSibling = 0;
    // A node that is not present (a phantom) is found only by a phantom locate and is in
    // no child list; one that is not locatable is only listed by its enumerator.
    bool present = true;
    bool locatable = true;
    std::map<DevNodeProperty, std::string> texts;  // one text each
    std::vector<std::string> hardwareIds;          // with the property HardwareIds, when hasHardwareIds
    bool hasHardwareIds = false;
    std::map<DevNodeProperty, uint32_t> numbers;
    std::optional<Guid> busType;
};

// What opening an interface path gives.
enum class ModelDeviceKind { StorageDrive, UsbHostController, UsbHub };

struct DeviceInterfaceEntry {
    Guid classId;
    std::string path;  // "\\?\..."
    DevNode node = 0;
    ModelDeviceKind kind = ModelDeviceKind::StorageDrive;
    std::size_t index = 0;  // the entry of the model's list behind it (drive, PCI device, ...)
};

class DeviceTree {
  public:
    DeviceTree();

    // Appends a node as the last child of parent (a present, locatable node; others are
    // kept out of the child lists). Returns the new node.
    DevNode addNode(DeviceTreeNode node, DevNode parent);
    // The interface path of a node's interface of a class: "\\?\" + its instance id with
    // "\" as "#", "#{class}".
    void addInterface(const Guid& classId, DevNode node, ModelDeviceKind kind, std::size_t index);

    static constexpr DevNode kRoot = 1;
    // Null for a node that does not exist.
    const DeviceTreeNode* node(DevNode node) const;
    // Nodes in the order they were added (node n at n - 1).
    const std::vector<DeviceTreeNode>& nodes() const { return m_nodes; }
    const std::vector<DeviceInterfaceEntry>& interfaces() const { return m_interfaces; }

  private:
    std::vector<DeviceTreeNode> m_nodes;
    std::vector<DeviceInterfaceEntry> m_interfaces;
};

DeviceTree buildDeviceTree(const MachineModel& machine);

// The USB part of the tree (root hubs and the devices on their ports) and of the
// interfaces; in os/usb_device_io.cpp.
void addUsbNodes(DeviceTree& tree, const MachineModel& machine);

}  // namespace pwr::os
