// Names of the chips the system finds: short device codes (PCH, platforms) become display
// names, and telemetry (PMT) endpoint GUIDs become a device code and a device type. The two
// tables are filled when the library is loaded and never change.
#pragma once
#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "runtime/fms.h"

namespace pwr {

class Device {
  public:
    enum PMT_DEVICE_TYPE : int32_t {
        PMT_DEVICE_INTEGRATED = 0,       // client SoC or CPU die, or a server endpoint
        PMT_DEVICE_DISCRETE_GFX = 1,     // a discrete graphics device
        PMT_DEVICE_MULTI_TILE_ROOT = 2,  // the root endpoint of a multi-tile discrete device
        PMT_DEVICE_MULTI_TILE = 3,       // a tile endpoint of a multi-tile discrete device
        PMT_DEVICE_UNKNOWN = 5,          // a GUID the table does not hold
    };

    // The display name of a device code, or "Unsupported" (exact, case-sensitive match).
    static std::string deviceStringLookup(const std::string& code);
    // The device code of a telemetry GUID, or "0x" and the GUID in lower-case hexadecimal.
    // A GUID that the environment emulates is looked up as the emulated GUID.
    static std::string pmtDeviceStringLookup(uint32_t guid);
    // The device type of a telemetry GUID (the same substitution), PMT_DEVICE_UNKNOWN when
    // the table does not hold it.
    static PMT_DEVICE_TYPE pmtDeviceTypeLookup(uint32_t guid);
    // Every device code with its display name, in code order.
    static const std::map<std::string, std::string>& getDeviceMap();
};

// "0x" family "." "0x" model "." "0x" stepping in lower-case hexadecimal (0x6.0x8e.0xa); the
// stream is left in decimal mode.
std::ostream& operator<<(std::ostream& os, const FMS& fms);

}  // namespace pwr
