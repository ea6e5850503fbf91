// System information: firmware tables, the OS version record, display devices and the
// processors of the machine. Firmware tables, the OS version and displays exist only on
// the machine model; processor counts and relations are the host's without one.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "os/thread.h"

namespace pwr::os {

// Copies the firmware table of the provider ("ACPI", "RSMB", "FIRM" as a big-endian
// number) with the id (an ACPI signature as a little-endian number; 0 for SMBIOS) into
// the buffer when it is large enough. Returns the table's size in bytes (also when the
// buffer is null or too small, without copying), or 0 with last error 2 when there is
// no such table.
uint32_t getSystemFirmwareTable(uint32_t provider, uint32_t tableId, void* buffer, uint32_t bufferSize);

// The operating system's version record.
struct OsVersionInfo {
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    uint32_t buildNumber = 0;
    uint32_t platformId = 0;
    std::string csdVersion;  // service pack text
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    uint16_t suiteMask = 0;
    uint8_t productType = 0;  // 1 workstation, 2 domain controller, 3 server
};

// Fills the record from the machine model; false (last error 2, record zeroed) without one.
bool getVersionInfo(OsVersionInfo& out);

// A display adapter or a monitor.
struct DisplayDevice {
    std::string deviceName;
    std::string deviceString;
    uint32_t stateFlags = 0;
    std::string deviceId;
    std::string deviceKey;
};

// Display adapter number `index` (device empty), or monitor number `index` of the
// adapter named by device. False (last error 259) past the last one.
bool enumDisplayDevice(const std::string& device, uint32_t index, DisplayDevice& out);

// The number of active logical processors of all groups.
uint32_t activeProcessorCount();

// Processor cores and packages: one record per core or package with the processors
// that belong to it, as group masks.
enum class ProcessorRelation { Core, Package };
struct ProcessorRelationRecord {
    uint8_t flags = 0;  // kProcessorRelationSmt for a core with more than one thread
    std::vector<GroupAffinity> groupMasks;
};
inline constexpr uint8_t kProcessorRelationSmt = 1;

// False (last error set) when the relations cannot be read.
bool getProcessorRelations(ProcessorRelation relation, std::vector<ProcessorRelationRecord>& out);

}  // namespace pwr::os
