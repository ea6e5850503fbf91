/*
 * Answers plug-and-play queries from the active machine model's device tree, which is fetched anew
 * for each query. Failures leave a code through setLastError: 2 for something absent, 87 for a bad
 * node or a property of the wrong kind, 122 for a text that does not fit. A caller first gets a
 * DevNode by locating an id or the root, then walks relatives or reads properties with it.
 * Property getters pass through nodeFor, which checks node and kind before the value is looked up,
 * and bounded texts leave through answerText.
 */
#include "os/pnp.h"

#include "os/device_tree.h"
#include "os/error.h"
#include "os/machine_model.h"
#include "os/model_reader.h"

namespace pwr::os {

namespace {

// The shape of a property's value. Each typed getter names the kind it serves, so asking for a
// number through the text getter is refused with 87 and not reported as a missing value.
enum class PropertyKind { Text, TextList, Number, Guid };

struct PropertyRow {
    DevNodeProperty property;
    PropertyKind kind;
};
// The one place that ties a property to its kind. A property without a row has no kind at all, so
// nodeFor refuses it with 87 in every getter; a new property needs a row here before it can be
// read.
constexpr PropertyRow kProperties[] = {
    {DevNodeProperty::DeviceDescription, PropertyKind::Text},
    {DevNodeProperty::HardwareIds, PropertyKind::TextList},
    {DevNodeProperty::Service, PropertyKind::Text},
    {DevNodeProperty::Driver, PropertyKind::Text},
    {DevNodeProperty::LocationInformation, PropertyKind::Text},
    {DevNodeProperty::BusTypeGuid, PropertyKind::Guid},
    {DevNodeProperty::BusNumber, PropertyKind::Number},
    {DevNodeProperty::Address, PropertyKind::Number},
};

// Looks for the property's row and compares kinds; a property that is not in the table matches no
// kind.
bool isKind(DevNodeProperty property, PropertyKind kind) {
    for (const auto& row : kProperties) {
        if (row.property == property) {
            return row.kind == kind;
        }
    }
    return false;
}

// The active model's tree, or null with error 2.
const DeviceTree* activeTree() {
    const MachineModel* machine = activeMachineModel();
    if (machine == nullptr) {
        setLastError(kErrorFileNotFound);
        return nullptr;
    }
    return &machine->deviceTree();
}

// The node, or null with error 87 (or 2 without a model).
const DeviceTreeNode* nodeOf(DevNode node) {
    // The tree is checked first so that a missing model keeps its error 2 and is not reported as a
    // bad node.
    const DeviceTree* tree = activeTree();
    if (tree == nullptr) {
        return nullptr;
    }
    const DeviceTreeNode* found = tree->node(node);
    if (found == nullptr) {
        setLastError(kErrorInvalidParameter);
    }
    return found;
}

// The node when it exists and the property is of the kind; else null with 87.
const DeviceTreeNode* nodeFor(DevNode node, DevNodeProperty property, PropertyKind kind) {
    const DeviceTreeNode* found = nodeOf(node);
    // The kind is tested only for a node that was found; otherwise the error nodeOf has set
    // stands.
    if (found != nullptr && !isKind(property, kind)) {
        setLastError(kErrorInvalidParameter);
        return nullptr;
    }
    return found;
}

// Copies a text that fits the buffer; else 122.
bool answerText(const std::string& text, uint32_t bufferBytes, std::string& value, uint32_t* requiredBytes) {
    const uint32_t needed = wideTextBytes(text);
    // The size is reported before the fit is tested, so a call with a buffer of 0 bytes still
    // learns how much to provide. The value itself is written only on success.
    if (requiredBytes != nullptr) {
        *requiredBytes = needed;
    }
    if (needed > bufferBytes) {
        setLastError(kErrorInsufficientBuffer);
        return false;
    }
    value = text;
    return true;
}

// Compares the part before the first backslash: "PCI\X\1" yields "PCI". An id without a backslash
// is compared whole, because substr takes npos as "to the end". The second argument must already
// be folded, which lets the caller fold it once for the whole list.
bool enumeratorMatches(const std::string& instanceId, const std::string& foldedEnumerator) {
    const std::size_t separator = instanceId.find('\\');
    return model::foldCase(instanceId.substr(0, separator)) == foldedEnumerator;
}

// A relative of a node (parent, first child or next sibling), or error 2 without one.
bool relative(DevNode node, DevNode DeviceTreeNode::*link, DevNode& out) {
    const DeviceTreeNode* found = nodeOf(node);
    if (found == nullptr) {
        return false;
    }
    // A link of 0 means that the node exists but has no such relative, hence error 2 and not 87.
    // The caller's output keeps its old value.
    if (found->*link == 0) {
        setLastError(kErrorFileNotFound);
        return false;
    }
    out = found->*link;
    return true;
}

}  // namespace

// Counts UTF-16 units, not the bytes of the string: "PCI" has 3 units, plus 1 for the terminator,
// times 2 gives 8 bytes. A character outside the basic plane counts as two units.
uint32_t wideTextBytes(const std::string& text) {
    return static_cast<uint32_t>((model::utf16(text).size() + 1) * 2);
}

// Phantom nodes are listed too, since neither the present nor the locatable flag is tested. The
// list is cleared only once a tree is there, so a failure leaves the caller's old contents.
bool getDeviceIdList(const std::string& enumerator, std::vector<std::string>& ids) {
    const DeviceTree* tree = activeTree();
    if (tree == nullptr) {
        return false;
    }
    ids.clear();
    const std::string folded = model::foldCase(enumerator);
    for (const auto& node : tree->nodes()) {
        if (enumeratorMatches(node.instanceId, folded)) {
            ids.push_back(node.instanceId);
        }
    }
    return true;
}

bool getPresentDeviceIdList(std::vector<std::string>& ids) {
    const DeviceTree* tree = activeTree();
    if (tree == nullptr) {
        return false;
    }
    ids.clear();
    for (const auto& node : tree->nodes()) {
        // Being present is not enough: a node that is not locatable is left out, which keeps each
        // listed id one that locateDevNode can find.
        if (node.present && node.locatable) {
            ids.push_back(node.instanceId);
        }
    }
    return true;
}

// Searches linearly, comparing ids without case, and takes the first match. The phantom flag lifts
// only the demand that the node is present; a node that is not locatable stays hidden either way.
bool locateDevNode(const std::string& deviceId, DevNode& node, bool phantom) {
    if (const DeviceTree* tree = activeTree()) {
        const std::string folded = model::foldCase(deviceId);
        const auto& nodes = tree->nodes();
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (nodes[i].locatable && (nodes[i].present || phantom) && model::foldCase(nodes[i].instanceId) == folded) {
                // A DevNode is the node's index plus one, because 0 stands for no node: the entry
                // at index 0 gets handle 1. This must agree with the numbering that the tree's own
                // node lookup uses.
                node = static_cast<DevNode>(i + 1);
                return true;
            }
        }
    }
    setLastError(kErrorFileNotFound);
    return false;
}

// The tree is fetched only to fail with error 2 when there is no model; the handle itself is a
// constant.
bool locateRootDevNode(DevNode& node) {
    if (activeTree() == nullptr) {
        return false;
    }
    node = DeviceTree::kRoot;
    return true;
}

bool getParentDevNode(DevNode node, DevNode& parent) {
    return relative(node, &DeviceTreeNode::parent, parent);
}

bool getChildDevNode(DevNode node, DevNode& child) {
    return relative(node, &DeviceTreeNode::firstChild, child);
}

bool getSiblingDevNode(DevNode node, DevNode& sibling) {
    return relative(node, &DeviceTreeNode::nextSibling, sibling);
}

bool getDevNodeStatus(DevNode node) {
    const DeviceTreeNode* found = nodeOf(node);
    if (found == nullptr) {
        return false;
    }
    // A phantom is a valid handle, so it passes nodeOf and is told apart here with error 2, not
    // 87.
    if (!found->present) {
        setLastError(kErrorFileNotFound);
        return false;
    }
    return true;
}

// No required size is handed out here; on 122 a caller has only the error to go by.
bool getDevNodeId(DevNode node, uint32_t bufferBytes, std::string& id) {
    const DeviceTreeNode* found = nodeOf(node);
    return found != nullptr && answerText(found->instanceId, bufferBytes, id, nullptr);
}

bool getDevNodeTextProperty(DevNode node, DevNodeProperty property, uint32_t bufferBytes, std::string& value,
                            uint32_t* requiredBytes) {
    const DeviceTreeNode* found = nodeFor(node, property, PropertyKind::Text);
    if (found == nullptr) {
        return false;
    }
    // The property is known to be a text by now, so a missing entry means that this node does not
    // carry it: error 2.
    const auto text = found->texts.find(property);
    if (text == found->texts.end()) {
        setLastError(kErrorFileNotFound);
        return false;
    }
    return answerText(text->second, bufferBytes, value, requiredBytes);
}

// The output list is replaced only on success. Hardware ids come from their own list; any other
// property goes through the bounded getter and is wrapped as a list of one.
bool getDevNodeTextProperty(DevNode node, DevNodeProperty property, std::vector<std::string>& values) {
    if (property != DevNodeProperty::HardwareIds) {
        std::string text;
        // The largest possible bound switches the size check off, since the needed size is itself
        // a uint32_t and cannot exceed it. A property that is not a text still fails with 87 in
        // there.
        if (!getDevNodeTextProperty(node, property, UINT32_MAX, text)) {
            return false;
        }
        values = {text};
        return true;
    }
    const DeviceTreeNode* found = nodeFor(node, property, PropertyKind::TextList);
    if (found == nullptr) {
        return false;
    }
    // The flag, not the length of the list, tells whether the property exists, so a node that has
    // it with no ids answers with an empty list and success.
    if (!found->hasHardwareIds) {
        setLastError(kErrorFileNotFound);
        return false;
    }
    values = found->hardwareIds;
    return true;
}

// Kind and presence are separate tests: 87 comes from nodeFor, 2 from the lookup below it.
bool getDevNodeNumberProperty(DevNode node, DevNodeProperty property, uint32_t& value) {
    const DeviceTreeNode* found = nodeFor(node, property, PropertyKind::Number);
    if (found == nullptr) {
        return false;
    }
    const auto number = found->numbers.find(property);
    if (number == found->numbers.end()) {
        setLastError(kErrorFileNotFound);
        return false;
    }
    value = number->second;
    return true;
}

bool getDevNodeGuidProperty(DevNode node, DevNodeProperty property, Guid& value) {
    const DeviceTreeNode* found = nodeFor(node, property, PropertyKind::Guid);
    if (found == nullptr) {
        return false;
    }
    // The node holds a single optional GUID, which answers for every property of kind Guid. A
    // second GUID property in the table would get the bus type as well, unless this getter learns
    // to tell them apart.
    if (!found->busType) {
        setLastError(kErrorFileNotFound);
        return false;
    }
    value = *found->busType;
    return true;
}

bool getDeviceInterfaceList(const Guid& classId, bool presentOnly, std::vector<std::string>& paths) {
    const DeviceTree* tree = activeTree();
    if (tree == nullptr) {
        return false;
    }
    paths.clear();
    for (const auto& entry : tree->interfaces()) {
        // The node lookup is dereferenced without a test, so each interface entry must name a node
        // that the tree holds. The class is compared first, and with presentOnly false the node is
        // not looked up at all.
        if (entry.classId == classId && (!presentOnly || tree->node(entry.node)->present)) {
            paths.push_back(entry.path);
        }
    }
    return true;
}

// Finds the interface by its path without regard to case and takes the first match; a device that
// is not present still answers.
bool getDeviceInterfaceInstanceId(const std::string& path, uint32_t bufferBytes, std::string& instanceId,
                                  uint32_t& propertyType) {
    const DeviceTree* tree = activeTree();
    if (tree == nullptr) {
        return false;
    }
    const std::string folded = model::foldCase(path);
    for (const auto& entry : tree->interfaces()) {
        if (model::foldCase(entry.path) == folded) {
            // The type is set before the text is measured, so it is filled in even when the call
            // then fails with 122.
            propertyType = kDevicePropertyTypeString;
            return answerText(tree->node(entry.node)->instanceId, bufferBytes, instanceId, nullptr);
        }
    }
    setLastError(kErrorFileNotFound);
    return false;
}

}  // namespace pwr::os
