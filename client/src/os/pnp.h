// Plug-and-play device enumeration, answered by the machine model's device tree
// (os/device_tree.h): the device ids of an enumerator or of every present node, the node
// of an id and its place in the tree (root, parent, first child, next sibling, status,
// device id), the node's properties, and the device interfaces of a class with their
// instance-id property. Without a machine model there is no device list (error 2).
//
// Texts are read into the caller's buffer of UTF-16 characters: an answer takes
// wideTextBytes of it, and one that does not fit fails with 122 (insufficient buffer)
// and tells the bytes it needs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "os/guid.h"

namespace pwr::os {

using DevNode = uint32_t;  // 0 is no node

enum class DevNodeProperty : uint32_t {
    DeviceDescription = 0x01,    // text
    HardwareIds = 0x02,          // list of texts, the most specific first
    Service = 0x05,              // text: the node's driver service
    Driver = 0x0A,               // text: the node's driver key
    LocationInformation = 0x0E,  // text
    BusTypeGuid = 0x14,          // GUID
    BusNumber = 0x16,            // number
    Address = 0x1D,              // number: device << 16 | function for a PCI device
};

// Bus types and device interface classes.
inline constexpr Guid kPciBusType = {0xC8EBDFB0, 0xB510, 0x11D0, {0x80, 0xE5, 0x00, 0xA0, 0xC9, 0x25, 0x42, 0xE3}};
inline constexpr Guid kDiskInterfaceClass = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr Guid kCdromInterfaceClass = {
    0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr Guid kUsbHostControllerInterfaceClass = {
    0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};

// The type of a string property (the only type the interface instance id has).
inline constexpr uint32_t kDevicePropertyTypeString = 0x12;

// The bytes a text takes in a buffer of UTF-16 characters, its terminator included.
uint32_t wideTextBytes(const std::string& text);

// The device ids of the enumerator (the part of the id before the first "\": "PCI",
// "SCSI"; compared without ASCII case), in the system's order; an enumerator without
// devices gives an empty list. False with error 2 when no device list exists.
bool getDeviceIdList(const std::string& enumerator, std::vector<std::string>& ids);
// The ids of every present node, the root first.
bool getPresentDeviceIdList(std::vector<std::string>& ids);

// The node of a listed device id; a phantom locate also finds nodes that are not present.
// False with error 2 when it has none.
bool locateDevNode(const std::string& deviceId, DevNode& node, bool phantom = false);
// The root of the tree.
bool locateRootDevNode(DevNode& node);

// The node's parent, first child and next sibling (present nodes only). False with error
// 2 when there is none, 87 for a node that does not exist.
bool getParentDevNode(DevNode node, DevNode& parent);
bool getChildDevNode(DevNode node, DevNode& child);
bool getSiblingDevNode(DevNode node, DevNode& sibling);
// Whether the node is in the tree: false with error 2 for a phantom, 87 for no node.
bool getDevNodeStatus(DevNode node);
// The node's device id, in a buffer of bufferBytes.
bool getDevNodeId(DevNode node, uint32_t bufferBytes, std::string& id);

// A text property in a buffer of bufferBytes (0 asks for the size alone: false with 122
// and requiredBytes set). False with error 2 when the node lacks it, 87 for a property
// that is not text or a node that does not exist, 122 when it does not fit.
bool getDevNodeTextProperty(DevNode node, DevNodeProperty property, uint32_t bufferBytes, std::string& value,
                            uint32_t* requiredBytes = nullptr);
// A text property as a list (one text, or the list of hardware ids), without a bound.
bool getDevNodeTextProperty(DevNode node, DevNodeProperty property, std::vector<std::string>& values);

// A number property. False with error 2 when the node lacks it, 87 for a property that
// is not a number or a node that does not exist.
bool getDevNodeNumberProperty(DevNode node, DevNodeProperty property, uint32_t& value);
// A GUID property (BusTypeGuid), with the same errors.
bool getDevNodeGuidProperty(DevNode node, DevNodeProperty property, Guid& value);

// The paths of the interfaces of a class: of present devices only, or of all. False with
// error 2 without a device list.
bool getDeviceInterfaceList(const Guid& classId, bool presentOnly, std::vector<std::string>& paths);
// An interface's instance-id property (the device id of its node) in a buffer of
// bufferBytes, and the property's type. False with error 2 for a path no interface has.
bool getDeviceInterfaceInstanceId(const std::string& path, uint32_t bufferBytes, std::string& instanceId,
                                  uint32_t& propertyType);

}  // namespace pwr::os
