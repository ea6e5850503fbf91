// The PCI devices of the machine, listed through the device manager: ids, bus, device and
// function numbers, and each device's description.
#pragma once
#include <cstdint>
#include <deque>
#include <string>

#include "os/pnp.h"

// One enumerated PCI device. The enumeration fills the ids, the location and deviceName
// (the device's description); the other texts are for the device-link reports.
struct PCIDeviceNode {
    // The name reports show: the first text that is not empty of deviceName, subclassName,
    // className and vendorName, else "Unknown device name (bus:device:function)".
    std::string getShortName() const;
    // One line: "bus:device.function [sub]class [classsubclass]: vendor device [vendor:device]",
    // the numbers in hexadecimal.
    std::string getName() const;
    // The device-name pair the PCIe reports use: the bus:device:function text and the short name.
    void getBDFAndShortName(std::string& key, std::string& name) const;

    uint16_t vendorId = 0;
    uint16_t deviceId = 0;
    uint16_t busNumber = 0;
    uint16_t deviceNumber = 0;
    uint16_t functionNumber = 0;
    uint16_t classCode = 0;  // 0 from the enumeration
    uint16_t subClassCode = 0;
    std::string className;
    std::string subclassName;
    std::string vendorName;
    std::string deviceName;
    std::string otherName;
};

// Appends one record per device that has a bus number and an address, in the device
// manager's order. 0, also when devices were skipped; 1 when the device list is not
// available (nothing appended).
int enumeratePCIDevices(std::deque<PCIDeviceNode>& devices);

// The device's description, or "Unknown Device".
std::string getDevNodeName(pwr::os::DevNode node);
// The device's address (device number << 16 | function number); 0 or 1 after a warning.
int getDevNodeAddress(pwr::os::DevNode node, uint32_t* address);
// The vendor and device ids from the device's first hardware id ("PCI\VEN_xxxx&DEV_xxxx...").
bool getDevNodeVendorDeviceIds(pwr::os::DevNode node, unsigned* vendor, unsigned* device);
