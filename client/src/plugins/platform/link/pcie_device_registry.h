// What the PCIe reports share at post-processing: the device records and settings read from a
// run's metadata, the device names by bus:device:function, and the naming rules of root ports
// and end points.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "plugins/platform/link/pcie_device_record.h"

// Short device names by their "bus:device:function" text (decimal).
extern std::map<std::string, std::string> g_pcieDeviceNames;

struct PCIeDeviceRegistry {
    std::vector<PCIeDeviceRecord> deviceList;
    std::vector<PCIeDeviceRecord> gbeList;
    std::map<std::string, uint64_t> mmioRegisters;
    std::map<std::string, std::vector<uint64_t>> portBitMap;
    std::map<std::string, uint64_t> gbeBitMap;
    uint64_t dmiCapValue = 0;
    uint64_t dmiStsValue = 0;
    int32_t dmiCapStartBit = -1;
    int32_t dmiStsStartBit = -1;
    uint32_t bitShift = 0;
    uint32_t maxClkreq = 0;
    uint32_t ignorePort = 0;
    uint32_t gbeClkreqEnable = 0;

    // Back to the state at construction.
    void clear() { *this = PCIeDeviceRegistry(); }

    // The display name of deviceList[index]: root port and end point names with their
    // locations; a VMD-remapped record shows the end point's location when asked.
    std::string getLongName(uint32_t index, bool endPointBdfForVmd) const;
    // "bus/device/function", with "(PEG)" or "(NVME)".
    std::string getRootPortBDFText(uint32_t index) const;
    // "cycle router:root port", or "N/A".
    std::string getCycleRouterText(uint32_t index) const;
    // The end point's class bytes "base/sub/interface" in hexadecimal; "N/A" for a class that
    // was not read or read all ones (no end point).
    std::string getDeviceClassText(uint32_t index) const;
};

PCIeDeviceRegistry& getPCIeDeviceRegistry();

// "Yes" or "No".
std::string yesNoText(bool value);
