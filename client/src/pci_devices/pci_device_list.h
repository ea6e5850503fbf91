// The PCI device list of this binary: the platform's PCI functions, shared by every user in
// the binary. It starts empty and never fills itself: a user that finds it empty fills it with
// enumeratePCIDevices, so that the device manager is asked once while it lists devices.
#pragma once
#include <cstdint>
#include <deque>
#include <string>

#include "pci_devices/pci_enumeration.h"

std::deque<PCIDeviceNode>& getPCIDeviceList();

// "bus:device:function" in decimal: 0:28:4.
std::string formatBDF(uint16_t bus, uint16_t device, uint16_t function);
