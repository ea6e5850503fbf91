/*
 * Holds the one shared device list as a function-local static, created on the first call.
 */
#include "pci_devices/pci_device_list.h"

std::deque<PCIDeviceNode>& getPCIDeviceList() {
    static std::deque<PCIDeviceNode> devices;
    return devices;
}

std::string formatBDF(uint16_t bus, uint16_t device, uint16_t function) {
    return std::to_string(bus) + ":" + std::to_string(device) + ":" + std::to_string(function);
}
