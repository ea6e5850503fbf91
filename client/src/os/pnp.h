// Plug-and-play device enumeration, answered by the machine model's PCI devices: the
// device ids of an enumerator, the device node of an id, and the node's properties.
// Without a machine model there is no device list (error 2).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pwr::os {

using DevNode = uint32_t;  // 0 is no node

enum class DevNodeProperty : uint32_t {
    DeviceDescription = 1,  // text
    HardwareIds = 2,        // list of texts, the most specific first
    BusNumber = 22,         // number
    Address = 29,           // number: device << 16 | function for a PCI device
};

// The device ids of the enumerator ("PCI"; compared without ASCII case), in the system's
// order; an enumerator without devices gives an empty list. False with error 2 when no
// device list exists.
bool getDeviceIdList(const std::string& enumerator, std::vector<std::string>& ids);

// The node of a listed device id. False with error 2 when it has none.
bool locateDevNode(const std::string& deviceId, DevNode& node);

// A text property (one text, or the list of hardware ids). False with error 2 when the
// node lacks it, 87 for a property that is not text or a node that does not exist.
bool getDevNodeTextProperty(DevNode node, DevNodeProperty property, std::vector<std::string>& values);

// A number property. False with error 2 when the node lacks it, 87 for a property that
// is not a number or a node that does not exist.
bool getDevNodeNumberProperty(DevNode node, DevNodeProperty property, uint32_t& value);

}  // namespace pwr::os
