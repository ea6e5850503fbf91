// The USB side of a machine model (the "usb" section, format in sim/README.md): for each
// XHCI controller function its root hub, and below every hub the devices on its ports,
// with what the hub requests report of each (speed, driver key, BOS descriptor) and the
// device description its device node carries. The device tree holds a node for each root
// hub (a child of its controller's PCI node) and each device (a child of its hub's node);
// the USB requests of usb_requests.h answer from it.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pwr::os {

struct UsbModelPort;

// A hub: the root hub of a controller or a hub on a port.
struct UsbModelHub {
    std::optional<std::string> name;  // the hub's device name ("\\.\" + name opens it)
    std::string driverKey;            // a root hub's node's (a hub on a port has the port's)
    uint32_t portCount = 0;           // bNumberOfPorts
    std::vector<UsbModelPort> ports;  // the connected ports, in increasing port number
};

struct UsbModelPort {
    uint32_t port = 0;                  // 1 to the hub's port count
    uint8_t speed = 0;                  // 0 low, 1 full, 2 high, 3 super
    bool superSpeed = false;            // operating at SuperSpeed or higher (the V2 query's flag)
    std::optional<std::string> driverKey;
    bool driverKeyTerminated = true;    // false: the driver key is answered without its NUL
    std::optional<std::string> description;
    std::optional<std::vector<uint8_t>> bos;  // the BOS descriptor and its capabilities
    std::unique_ptr<UsbModelHub> hub;         // set for a hub
};

struct UsbModelController {
    uint8_t bus = 0;
    uint8_t device = 0;
    uint8_t function = 0;
    UsbModelHub rootHub;
};

struct UsbModel {
    std::vector<UsbModelController> controllers;

    // The controller of the PCI function, or null.
    const UsbModelController* controller(uint32_t bus, uint32_t device, uint32_t function) const;
    // The hub of that device name (a root hub or a hub on a port), or null.
    const UsbModelHub* hub(const std::string& name) const;
};

}  // namespace pwr::os
