/*
 * Turns the device manager's list of PCI ids into PCIDeviceNode records. enumeratePCIDevices finds
 * the node behind each id, reads its description, bus number, address and hardware id through the
 * helpers above it, and appends a record. A device without a location is skipped, while one
 * without readable ids is kept with zeros. The naming methods need only the record itself and fall
 * back from one text to the next when texts are empty.
 */
#include "pci_devices/pci_enumeration.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include "pci_devices/pci_device_list.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kEnumeratorTag = "pci-utils";
constexpr const char* kIdTag = "pci-enum";
constexpr const char* kPciEnumerator = "PCI";

}  // namespace

std::string getDevNodeName(pwr::os::DevNode node) {
    std::vector<std::string> texts;
    // A successful read may still give no texts, and front() on an empty vector is undefined.
    if (!pwr::os::getDevNodeTextProperty(node, pwr::os::DevNodeProperty::DeviceDescription, texts) ||
        texts.empty()) {
        return "Unknown Device";
    }
    return texts.front();
}

// Zero means success here, unlike the bool helpers around it, so callers compare with 0.
int getDevNodeAddress(pwr::os::DevNode node, uint32_t* address) {
    if (!pwr::os::getDevNodeNumberProperty(node, pwr::os::DevNodeProperty::Address, *address)) {
        PW_WARNING("WARNING: Failed to retrieve address for the device\n");
        return 1;
    }
    return 0;
}

bool getDevNodeVendorDeviceIds(pwr::os::DevNode node, unsigned* vendor, unsigned* device) {
    std::vector<std::string> ids;
    if (!pwr::os::getDevNodeTextProperty(node, pwr::os::DevNodeProperty::HardwareIds, ids) || ids.empty()) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kIdTag, "WARNING: Couldn't retrieve description string\n");
        return false;
    }
    const std::string& hardwareId = ids.front();
    PW_LOG_TAG(PW_LOG_LEVEL_INFO, kIdTag, "INFO: Device hardware IDs = %s\n", hardwareId.c_str());
    // %x stops at the first character that is not a hexadecimal digit, so
    // "PCI\VEN_8086&DEV_1533&SUBSYS_..." gives 0x8086 and 0x1533 and the rest is ignored. With a
    // result of 1 the vendor has been written although the function fails.
    if (std::sscanf(hardwareId.c_str(), "PCI\\VEN_%x&DEV_%x", vendor, device) == 2) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kIdTag, "INFO: vendor = %x, device = %x\n", *vendor, *device);
        return true;
    }
    PW_WARNING("WARNING: Invalid description string %s, no vendor or device ID found\n", hardwareId.c_str());
    return false;
}

// Records are added behind those already in the list, so a second call on the same list would
// enter the devices twice.
int enumeratePCIDevices(std::deque<PCIDeviceNode>& devices) {
    std::vector<std::string> deviceIds;
    if (!pwr::os::getDeviceIdList(kPciEnumerator, deviceIds)) {
        return 1;
    }
    for (const std::string& deviceId : deviceIds) {
        pwr::os::DevNode node = 0;
        if (!pwr::os::locateDevNode(deviceId, node)) {
            PW_LOG_STREAM(PW_LOG_LEVEL_WARNING) << "Failed to find a Device Node:" << deviceId
                                                << ". Ignoring it and continuing to next node" << std::endl;
            continue;
        }
        const std::string description = getDevNodeName(node);
        uint32_t bus = 0;
        uint32_t firstAddress = 0;
        uint32_t secondAddress = 0;
        bool located = pwr::os::getDevNodeNumberProperty(node, pwr::os::DevNodeProperty::BusNumber, bus);
        if (!located) {
            PW_WARNING("WARNING: Failed to retrieve bus number for the device.\n");
        } else {
            // The address is read only when the bus number is known, and a failed first read skips
            // the second, so its warning appears once per device.
            located =
                getDevNodeAddress(node, &firstAddress) == 0 && getDevNodeAddress(node, &secondAddress) == 0;
        }
        if (!located) {
            // Shown at every verbosity: the device is missing from every PCIe report.
            pwr::logFormatted(
                PW_LOG_LEVEL_WARNING,
                "WARNING : Failed to retrieve BDF for pcie device : %s.                         This "
                "device will be ignored in all pcie reports.\n",
                description.c_str());
            continue;
        }
        unsigned vendor = 0;
        unsigned device = 0;
        if (!getDevNodeVendorDeviceIds(node, &vendor, &device)) {
            // The failed call may have stored a vendor without a device, so both are cleared to
            // keep half a pair out of the record.
            vendor = 0;
            device = 0;
        }
        PCIDeviceNode record;
        record.vendorId = static_cast<uint16_t>(vendor);
        record.deviceId = static_cast<uint16_t>(device);
        record.busNumber = static_cast<uint16_t>(bus);
        // The high half of the address is the device number and the low half the function:
        // 0x001C0004 gives device 28, function 4.
        record.deviceNumber = static_cast<uint16_t>(firstAddress >> 16);
        record.functionNumber = static_cast<uint16_t>(secondAddress & 0xFFFF);
        record.deviceName = description;
        PW_LOG_STREAM_TAG(PW_LOG_LEVEL_INFO, kEnumeratorTag)
            << "Added to m_devices : " << description << " at B:D:F" << record.busNumber << ":"
            << record.deviceNumber << ":" << record.functionNumber << ":" << std::endl;
        // The record is moved from, so the log line that reads its fields has to come first.
        devices.push_back(std::move(record));
    }
    return 0;
}

std::string PCIDeviceNode::getShortName() const {
    PW_LOG_STREAM_TAG(PW_LOG_LEVEL_INFO, kEnumeratorTag) << "Short Name Device Name: " << deviceName << std::endl;
    PW_LOG_STREAM_TAG(PW_LOG_LEVEL_INFO, kEnumeratorTag) << "Short Name Subclass Name: " << subclassName << std::endl;
    PW_LOG_STREAM_TAG(PW_LOG_LEVEL_INFO, kEnumeratorTag) << "Short Name Class Name: " << className << std::endl;
    PW_LOG_STREAM_TAG(PW_LOG_LEVEL_INFO, kEnumeratorTag) << "Short Name Vendor Name: " << vendorName << std::endl;
    // The order of this list is the order of preference. Pointers avoid copying the four strings.
    for (const std::string* name : {&deviceName, &subclassName, &className, &vendorName}) {
        if (!name->empty()) {
            return *name;
        }
    }
    return "Unknown device name (" + formatBDF(busNumber, deviceNumber, functionNumber) + ")";
}

std::string PCIDeviceNode::getName() const {
    std::ostringstream text;
    // std::hex stays in force for the whole stream, so the codes and ids below are hexadecimal
    // too.
    text << std::hex << busNumber << ":" << deviceNumber << "." << functionNumber << " ";
    if (!subclassName.empty()) {
        text << subclassName << " ";
    } else if (!className.empty()) {
        text << className << " ";
    }
    // The two codes are printed without padding or separator. A record straight from the
    // enumeration, at 0:28:4 with ids 8086 and 1533 and the name X, gives "0:1c.4 [00]:  X
    // [8086:1533]", with two spaces because vendorName is empty.
    text << "[" << classCode << subClassCode << "]: " << vendorName << " ";
    text << (deviceName.empty() ? "Device" : deviceName);
    text << " [" << vendorId << ":" << deviceId << "]";
    return text.str();
}

void PCIDeviceNode::getBDFAndShortName(std::string& key, std::string& name) const {
    // The key is decimal, so device 28 is "28" here but "1c" in getName; the two texts cannot be
    // compared.
    key = formatBDF(busNumber, deviceNumber, functionNumber);
    PW_LOG_STREAM_TAG(PW_LOG_LEVEL_INFO, kEnumeratorTag) << "Short Name BDF: " << key << std::endl;
    name = getShortName();
}
