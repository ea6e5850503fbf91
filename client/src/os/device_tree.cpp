/*
 * Turns the machine model's PCI devices and storage drives into one tree of nodes and a flat list
 * of device interfaces. Nodes live in a vector and refer to each other by one-based number, so 0
 * can mean "none" and node n sits at index n - 1. buildDeviceTree adds the PCI nodes first,
 * because drives look up their parent among them, then the drives, and leaves the USB part to
 * addUsbNodes.
 */
#include "os/device_tree.h"

#include "os/machine_model.h"

namespace pwr::os {

namespace {

constexpr uint32_t kUsbControllerClass = 0x0C03;  // class << 8 | subclass

DeviceTreeNode pciNode(const ModelPciDevice& device) {
    DeviceTreeNode node;
    node.instanceId = device.instanceId;
    node.locatable = device.hasNode;
    if (device.hasDescription) {
        node.texts[DevNodeProperty::DeviceDescription] = device.description;
    }
    if (device.hasHardwareId) {
        node.hardwareIds = {device.hardwareId};
        node.hasHardwareIds = true;
    }
    if (device.hasBusNumber) {
        node.numbers[DevNodeProperty::BusNumber] = device.bus;
    }
    if (device.hasAddress) {
        // The device number goes in the high 16 bits and the function in the low ones: device 31,
        // function 2 gives 0x001F0002.
        node.numbers[DevNodeProperty::Address] = uint32_t{device.device} << 16 | device.function;
    }
    if (!device.service.empty()) {
        node.texts[DevNodeProperty::Service] = device.service;
    }
    if (!device.driverKey.empty()) {
        node.texts[DevNodeProperty::Driver] = device.driverKey;
    }
    node.busType = kPciBusType;
    return node;
}

DeviceTreeNode driveNode(const ModelStorageDrive& drive) {
    DeviceTreeNode node;
    node.instanceId = drive.instanceId;
    node.present = drive.present;
    if (drive.address) {
        node.numbers[DevNodeProperty::Address] = *drive.address;
    }
    if (drive.location) {
        node.texts[DevNodeProperty::LocationInformation] = *drive.location;
    }
    return node;
}

}  // namespace

DeviceTree::DeviceTree() {
    DeviceTreeNode root;
    root.instanceId = "HTREE\\ROOT\\0";
    m_nodes.push_back(std::move(root));
}

DevNode DeviceTree::addNode(DeviceTreeNode node, DevNode parent) {
    const auto id = static_cast<DevNode>(m_nodes.size() + 1);
    node.parent = parent;
    node.firstChild = 0;
    node.nextSibling = 0;
    // Tested before the append, so a parent must already exist and a node cannot be its own
    // parent. An unlinked node still gets a number and keeps its parent field.
    const bool linked = node.present && node.locatable && parent != 0 && parent <= m_nodes.size();
    m_nodes.push_back(std::move(node));
    if (linked) {
        // Taken after push_back, which may move the nodes. The walk ends at the 0 that closes the
        // sibling chain, so children keep the order they were added in.
        DevNode* link = &m_nodes[parent - 1].firstChild;
        while (*link != 0) {
            link = &m_nodes[*link - 1].nextSibling;
        }
        *link = id;
    }
    return id;
}

void DeviceTree::addInterface(const Guid& classId, DevNode node, ModelDeviceKind kind, std::size_t index) {
    // The node must have been added before. Replacement starts at 4 to spare the prefix's own
    // backslashes: "A\B\0" becomes "\\?\A#B#0" before the class is appended.
    std::string path = "\\\\?\\" + m_nodes[node - 1].instanceId;
    for (std::size_t i = 4; i < path.size(); ++i) {
        if (path[i] == '\\') {
            path[i] = '#';
        }
    }
    path += "#{" + classId.toString() + "}";
    m_interfaces.push_back(DeviceInterfaceEntry{classId, std::move(path), node, kind, index});
}

const DeviceTreeNode* DeviceTree::node(DevNode node) const {
    return node == 0 || node > m_nodes.size() ? nullptr : &m_nodes[node - 1];
}

DeviceTree buildDeviceTree(const MachineModel& machine) {
    DeviceTree tree;
    const auto& pciDevices = machine.pciDevices();
    std::vector<DevNode> pciNodes;
    for (std::size_t i = 0; i < pciDevices.size(); ++i) {
        pciNodes.push_back(tree.addNode(pciNode(pciDevices[i]), DeviceTree::kRoot));
        // The shift drops the lowest byte of the class code: 0x0C0330 gives 0x0C03.
        if (pciDevices[i].classCode >> 8 == kUsbControllerClass) {
            tree.addInterface(kUsbHostControllerInterfaceClass, pciNodes.back(), ModelDeviceKind::UsbHostController,
                              i);
        }
    }
    const auto& drives = machine.storageDrives();
    for (std::size_t i = 0; i < drives.size(); ++i) {
        // parentPciDevice is an index into the model's PCI list, which pciNodes matches entry for
        // entry.
        const DevNode parent = drives[i].parentPciDevice ? pciNodes[*drives[i].parentPciDevice] : DeviceTree::kRoot;
        const DevNode node = tree.addNode(driveNode(drives[i]), parent);
        tree.addInterface(drives[i].optical ? kCdromInterfaceClass : kDiskInterfaceClass, node,
                          ModelDeviceKind::StorageDrive, i);
    }
    addUsbNodes(tree, machine);
    return tree;
}

}  // namespace pwr::os
