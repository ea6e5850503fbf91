/*
 * Builds the USB model from its JSON section and finds controllers and hubs in it. Reading
 * descends from readUsb through readHub and readPort, which call each other for hubs on ports, and
 * a broken rule throws a FieldError with the path of the offending value. One set of hub names is
 * passed through the whole descent, so a name is unique across controllers. The PCI devices must
 * be read first, as each controller is checked against them. The lookups return pointers into the
 * model, valid only while it lives and its lists stay unchanged.
 */
#include "os/usb_model.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "os/machine_model.h"
#include "os/usb_model_reader.h"

namespace pwr::os {

namespace {

constexpr std::size_t kMaxUsbControllers = 64;
constexpr std::size_t kMaxHubPorts = 255;
constexpr int kMaxHubDepth = 7;  // the root hub and five tiers of hubs below it, and one spare
constexpr std::size_t kMaxUsbText = 1024;
constexpr std::size_t kMaxBosBytes = 4096;

// Searches depth first, testing a hub before the hubs on its ports. A hub without a name never
// matches, but the hubs below it are still searched.
const UsbModelHub* findHub(const UsbModelHub& hub, const std::string& name) {
    if (hub.name.has_value() && *hub.name == name) {
        return &hub;
    }
    for (const UsbModelPort& port : hub.ports) {
        if (port.hub != nullptr) {
            if (const UsbModelHub* found = findHub(*port.hub, name)) {
                return found;
            }
        }
    }
    return nullptr;
}

}  // namespace

// The first match is the only one in a model built by readUsb, which refuses two controllers at
// one PCI function.
const UsbModelController* UsbModel::controller(uint32_t bus, uint32_t device, uint32_t function) const {
    for (const UsbModelController& candidate : controllers) {
        if (candidate.bus == bus && candidate.device == device && candidate.function == function) {
            return &candidate;
        }
    }
    return nullptr;
}

const UsbModelHub* UsbModel::hub(const std::string& name) const {
    for (const UsbModelController& candidate : controllers) {
        if (const UsbModelHub* found = findHub(candidate.rootHub, name)) {
            return found;
        }
    }
    return nullptr;
}

namespace model {

namespace {

// Declared ahead because readPort and readHub call each other.
UsbModelHub readHub(const Json& value, const std::string& path, int depth, std::set<std::string>& names);

// The hub's port count must be settled before this is called, since the port number is checked
// against it. The depth is that of the hub the port belongs to.
UsbModelPort readPort(const Json& value, const std::string& path, uint32_t portCount, int depth,
                      std::set<std::string>& names) {
    expectObject(value, path,
                 {"port", "speed", "superSpeed", "driverKey", "driverKeyTerminated", "description", "bos", "hub"});
    UsbModelPort port;
    port.port = static_cast<uint32_t>(readUnsigned(requiredMember(value, path, "port"), fieldPath(path, "port"),
                                                   kMaxHubPorts));
    // Ports count from 1: on a hub of 4 ports, both 0 and 5 are refused.
    if (port.port == 0 || port.port > portCount) {
        throw FieldError(fieldPath(path, "port"), "not a port of the hub (1 to " + std::to_string(portCount) + ")");
    }
    port.speed = static_cast<uint8_t>(readUnsigned(requiredMember(value, path, "speed"), fieldPath(path, "speed"), 3));
    if (const Json* flag = optionalMember(value, "superSpeed")) {
        if (!flag->is_boolean()) {
            throw FieldError(fieldPath(path, "superSpeed"), "expected true or false");
        }
        port.superSpeed = flag->get<bool>();
    }
    if (const Json* key = optionalMember(value, "driverKey")) {
        port.driverKey = readString(*key, fieldPath(path, "driverKey"), kMaxUsbText);
    }
    if (const Json* flag = optionalMember(value, "driverKeyTerminated")) {
        if (!flag->is_boolean()) {
            throw FieldError(fieldPath(path, "driverKeyTerminated"), "expected true or false");
        }
        port.driverKeyTerminated = flag->get<bool>();
    }
    if (const Json* description = optionalMember(value, "description")) {
        port.description = readString(*description, fieldPath(path, "description"), kMaxUsbText);
    }
    if (const Json* bos = optionalMember(value, "bos")) {
        port.bos = readHexBytes(*bos, fieldPath(path, "bos"), kMaxBosBytes);
    }
    if (const Json* hub = optionalMember(value, "hub")) {
        // The hub on the port is one tier deeper, and it shares the set of names so that a name
        // used elsewhere is noticed.
        port.hub = std::make_unique<UsbModelHub>(readHub(*hub, fieldPath(path, "hub"), depth + 1, names));
    }
    return port;
}

UsbModelHub readHub(const Json& value, const std::string& path, int depth, std::set<std::string>& names) {
    // Checked before anything is read, so it also bounds the recursion. The root hub has depth 1;
    // a hub at depth 7 is accepted and one at depth 8 is refused.
    if (depth > kMaxHubDepth) {
        throw FieldError(path, "hubs nested deeper than " + std::to_string(kMaxHubDepth));
    }
    // A hub on a port has the driver key of its port.
    if (depth == 1) {
        expectObject(value, path, {"name", "driverKey", "portCount", "ports"});
    } else {
        expectObject(value, path, {"name", "portCount", "ports"});
    }
    UsbModelHub hub;
    if (const Json* name = optionalMember(value, "name")) {
        hub.name = readString(*name, fieldPath(path, "name"), kMaxUsbText);
        // UsbModel::hub finds a hub by its name alone, so a second hub of the same name could
        // never be reached. Hubs that leave the name out skip this check, and there may be several
        // of them.
        if (hub.name->empty() || !names.insert(*hub.name).second) {
            throw FieldError(fieldPath(path, "name"), "empty, or the name of another hub");
        }
    }
    if (const Json* key = optionalMember(value, "driverKey")) {
        hub.driverKey = readString(*key, fieldPath(path, "driverKey"), kMaxUsbText);
    }
    // A hub may leave out its ports; it then has an empty list, and a port count of 0 unless one
    // is given.
    const Json* ports = optionalMember(value, "ports");
    if (ports != nullptr) {
        expectArray(*ports, fieldPath(path, "ports"), kMaxHubPorts);
    }
    // A first pass finds the highest port number, the default for the port count: ports 1, 3 and 6
    // give 6. Entries of the wrong form are passed over here, because readPort reads each one
    // again and reports the error with its path.
    uint32_t highest = 0;
    if (ports != nullptr) {
        for (const Json& port : *ports) {
            if (port.is_object() && port.contains("port") && port["port"].is_number_unsigned()) {
                highest = std::max(highest, std::min<uint32_t>(port["port"].get<uint32_t>(), kMaxHubPorts));
            }
        }
    }
    hub.portCount = highest;
    // A given count replaces the default. It may be larger, leaving ports with nothing connected;
    // when it is smaller, as 4 with a port 6 listed, readPort refuses that port.
    if (const Json* count = optionalMember(value, "portCount")) {
        hub.portCount =
            static_cast<uint32_t>(readUnsigned(*count, fieldPath(path, "portCount"), kMaxHubPorts));
    }
    if (ports != nullptr) {
        for (std::size_t i = 0; i < ports->size(); ++i) {
            UsbModelPort port = readPort((*ports)[i], indexPath(fieldPath(path, "ports"), i), hub.portCount, depth,
                                         names);
            // Each number must exceed the one before, which rules out duplicates too: 1, 3, 3
            // fails at the third entry. It also keeps the port ids in the device tree distinct
            // within a hub.
            if (!hub.ports.empty() && port.port <= hub.ports.back().port) {
                throw FieldError(fieldPath(indexPath(fieldPath(path, "ports"), i), "port"),
                                 "ports must be listed in increasing order");
            }
            // A port owns the hub on it through a unique_ptr, so it can be moved but not copied.
            hub.ports.push_back(std::move(port));
        }
    }
    return hub;
}

}  // namespace

UsbModel readUsb(const Json& section, const std::string& path, const std::vector<ModelPciDevice>& pciDevices) {
    expectObject(section, path, {"controllers"});
    UsbModel usb;
    const Json& controllers = requiredMember(section, path, "controllers");
    const std::string listPath = fieldPath(path, "controllers");
    expectArray(controllers, listPath, kMaxUsbControllers);
    // Declared outside the loop so that hub names are compared across all controllers, not just
    // within one.
    std::set<std::string> names;
    std::set<std::tuple<uint8_t, uint8_t, uint8_t>> places;
    for (std::size_t i = 0; i < controllers.size(); ++i) {
        const std::string at = indexPath(listPath, i);
        expectObject(controllers[i], at, {"bus", "device", "function", "rootHub"});
        UsbModelController controller;
        // The limits 255, 31 and 7 are the ranges of a PCI address, and all fit the 8-bit fields
        // they are cast to.
        controller.bus = static_cast<uint8_t>(readUnsigned(requiredMember(controllers[i], at, "bus"),
                                                           fieldPath(at, "bus"), 255));
        controller.device = static_cast<uint8_t>(readUnsigned(requiredMember(controllers[i], at, "device"),
                                                              fieldPath(at, "device"), 31));
        controller.function = static_cast<uint8_t>(readUnsigned(requiredMember(controllers[i], at, "function"),
                                                                fieldPath(at, "function"), 7));
        if (!places.emplace(controller.bus, controller.device, controller.function).second) {
            throw FieldError(at, "a second controller at the same PCI function");
        }
        // The shift drops the programming interface byte, leaving class and subclass: 0x0C0330
        // becomes 0x0C03 and passes, as does a USB controller with another interface.
        const bool hostController = std::any_of(pciDevices.begin(), pciDevices.end(), [&](const ModelPciDevice& pci) {
            return pci.bus == controller.bus && pci.device == controller.device && pci.function == controller.function &&
                   (pci.classCode >> 8) == 0x0C03;
        });
        if (!hostController) {
            throw FieldError(at, "expected the place of a USB host controller (class 0x0C03xx) of the pciDevices");
        }
        // Depth 1 marks the root hub, the only one allowed a driver key of its own.
        controller.rootHub = readHub(requiredMember(controllers[i], at, "rootHub"), fieldPath(at, "rootHub"), 1, names);
        usb.controllers.push_back(std::move(controller));
    }
    return usb;
}

}  // namespace model

}  // namespace pwr::os
