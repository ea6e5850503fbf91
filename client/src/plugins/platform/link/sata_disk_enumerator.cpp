/*
 * Lists the SATA disks and optical drives of the machine, walking the SCSI device ids once per
 * interface class. For each id it resolves the device path, the parent controller with its driver
 * name, the port number and the PnP id, and then asks the drive itself for its identify data. The
 * parent step must precede the port step, because the driver name decides how the port is read. A
 * device that fails a step is left out and the walk goes on. The identify helpers decode the raw
 * 512-byte answer by word and bit position.
 */
#include "plugins/platform/link/sata_disk_enumerator.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "os/device_io.h"
#include "os/error.h"
#include "os/storage_io.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kSataDiskEnumeratorTag = "sata-lpm";
constexpr const char* kScsiEnumerator = "SCSI";
constexpr uint32_t kInstanceIdBufferBytes = 400;
// Room for 200 characters and a terminator at two bytes each, 402 bytes.
constexpr uint32_t kDeviceIdBufferBytes = (200 + 1) * 2;
constexpr uint32_t kPropertyBufferBytes = 4096;
// Holds the pass-through header and the 512 identify bytes right behind it, which leaves the
// header at most 48 bytes.
constexpr uint32_t kPassThroughBytes = 560;
constexpr uint32_t kIdentifyBytes = 512;
constexpr uint32_t kIdentifyTimeOutSeconds = 2;
// The two errors readOpticalGeometry accepts without a warning.
constexpr uint32_t kErrorNotReady = 21;
constexpr uint32_t kErrorIoDevice = 1117;

// Identify data is a run of little-endian 16-bit words, so word 76 is made of bytes 152 (low) and
// 153 (high).
uint16_t word(const uint8_t* identify, std::size_t index) {
    return static_cast<uint16_t>(identify[2 * index] | identify[2 * index + 1] << 8);
}

bool bit(uint16_t value, int position) {
    return ((value >> position) & 1u) != 0;
}

// Copies bytes instead of writing through a cast pointer, so the target needs no alignment.
// Callers name T explicitly, because the width of the request's field has to hold whatever type
// the constant has.
template <typename T>
void store(uint8_t* bytes, T value) {
    std::memcpy(bytes + 0, &value, sizeof(T));
}

// The number a port text holds, its base told by its prefix as strtoul reads it; empty is 0.
uint32_t portOfText(const std::string& text) {
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

}  // namespace

// ATA strings keep the first character of each pair in the high byte of a word, so the pairs are
// swapped: the bytes "BADC" give "ABCD". With an odd count the last byte is taken as it is.
std::string getIdentifyString(const uint8_t* bytes, std::size_t count) {
    std::string text;
    text.reserve(count);
    for (std::size_t i = 0; i + 1 < count; i += 2) {
        text.push_back(static_cast<char>(bytes[i + 1]));
        text.push_back(static_cast<char>(bytes[i]));
    }
    if (count % 2 != 0) {
        text.push_back(static_cast<char>(bytes[count - 1]));
    }
    // The text is cut at the first NUL before the padding is trimmed, so blanks in front of the
    // NUL go too. Leading blanks stay, and a text of blanks alone becomes empty.
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos) {
        text.resize(nul);
    }
    const std::size_t last = text.find_last_not_of(" \t\f\v\n\r");
    text.resize(last == std::string::npos ? 0 : last + 1);
    return text;
}

// Gathers scattered identify bits into one small mask, with each supported bit directly below its
// enabled bit; bit 1 stays clear. Words 76, 78 and 79 of 0x0200, 0x0008 and 0x0008 give 0x1 + 0x4
// + 0x8 = 0xD.
uint64_t identifyCapabilities(const uint8_t* identify) {
    const uint16_t sataCapabilities = word(identify, 76);
    const uint16_t supported = word(identify, 78);
    const uint16_t enabled = word(identify, 79);
    uint64_t capabilities = 0;
    capabilities |= bit(sataCapabilities, 9) ? 1u << 0 : 0;
    capabilities |= bit(supported, 3) ? 1u << 2 : 0;
    capabilities |= bit(enabled, 3) ? 1u << 3 : 0;
    capabilities |= bit(supported, 8) ? 1u << 4 : 0;
    capabilities |= bit(enabled, 8) ? 1u << 5 : 0;
    return capabilities;
}

uint64_t identifySectorCount(const uint8_t* identify) {
    uint64_t sectors = 0;
    // Words 100 to 103 hold the 48-bit address count, lowest word first, so the loop runs
    // downwards to shift the highest in first. Word 101 of 1 with the others 0 gives 65536.
    for (int i = 3; i >= 0; --i) {
        sectors = sectors << 16 | word(identify, 100 + static_cast<std::size_t>(i));
    }
    // A drive without the 48-bit count leaves it 0; the older count in words 60 and 61 is used
    // then.
    if (sectors == 0) {
        sectors = uint64_t{word(identify, 61)} << 16 | word(identify, 60);
    }
    return sectors;
}

// Bit 12 of word 106 says that the drive states its own logical sector size; otherwise it is 512
// bytes. The size in words 117 and 118 counts 16-bit words, hence the doubling: 2048 becomes 4096
// bytes.
uint32_t identifyBytesPerSector(const uint8_t* identify) {
    if (!bit(word(identify, 106), 12)) {
        return 512;
    }
    const uint32_t words = uint32_t{word(identify, 118)} << 16 | word(identify, 117);
    return words * 2;
}

// Refills m_disks, disks first and optical drives after them. One empty kind is only logged; false
// comes back when neither kind yields a device.
bool SataDiskEnumerator::enumerateSataDisks() {
    m_disks.clear();
    std::vector<SataDiskInfo> disks = enumerateStorageDevices(pwr::os::kDiskInterfaceClass, kIdentifyDevice);
    if (disks.empty()) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiskEnumeratorTag, "DEBUG: No disk found during sata enumeration \n");
    }
    m_disks.insert(m_disks.end(), disks.begin(), disks.end());
    // Optical drives are packet devices and answer a different identify command from disks, so
    // each interface class is paired with its own.
    std::vector<SataDiskInfo> optical = enumerateStorageDevices(pwr::os::kCdromInterfaceClass, kIdentifyPacketDevice);
    if (optical.empty()) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiskEnumeratorTag, "DEBUG: No cdroms found during sata enumeration \n");
    }
    m_disks.insert(m_disks.end(), optical.begin(), optical.end());
    if (m_disks.empty()) {
        PW_WARNING("WARNING: No disk/cdroms found during sata enumeration \n");
        return false;
    }
    return true;
}

std::vector<SataDiskInfo> SataDiskEnumerator::enumerateStorageDevices(const pwr::os::Guid& interfaceClass,
                                                                      uint8_t command) {
    std::vector<SataDiskInfo> found;
    std::vector<std::string> ids;
    // A failed listing returns the empty list, which the caller cannot tell from a machine without
    // such devices.
    if (!pwr::os::getDeviceIdList(kScsiEnumerator, ids)) {
        return found;
    }
    const bool optical = interfaceClass == pwr::os::kCdromInterfaceClass;
    for (const std::string& id : ids) {
        pwr::os::DevNode node = 0;
        SataDiskInfo disk;
        // Both passes see the same ids. This is where the kind is sorted out, as a device without
        // a path in the asked interface class is dropped.
        if (!pwr::os::locateDevNode(id, node) || !getDevicePath(interfaceClass, node, disk.devicePathString)) {
            continue;
        }
        std::string driverName;
        if (!getParentInfo(node, disk.parentBus, disk.parentDevice, disk.parentFunction, disk.controllerName,
                           driverName)) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiskEnumeratorTag,
                       "DEBUG: Failed to get ParentInfo, Moving to the next device if present\n");
            continue;
        }
        if (!getPortNumber(node, driverName, disk.port)) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiskEnumeratorTag,
                       "DEBUG: Failed to get Port number, Moving to the next device if present\n");
            continue;
        }
        if (!getPnpDeviceId(node, disk.pnpDeviceId)) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiskEnumeratorTag,
                       "DEBUG: Failed to get PnP Device ID, Moving to the next device if present\n");
            continue;
        }
        uint8_t identify[kIdentifyBytes];
        if (!readIdentifyData(disk.devicePathString, command, identify)) {
            continue;
        }
        // Word offsets turned into bytes: the model name fills words 27 to 46 (40 characters) and
        // the serial number words 10 to 19 (20 characters).
        disk.diskName = getIdentifyString(identify + 2 * 27, 40);
        disk.serialNumber = getIdentifyString(identify + 2 * 10, 20);
        disk.capabilities = identifyCapabilities(identify);
        if (optical) {
            disk.diskType = kOpticalDrive;
            readOpticalGeometry(disk);
        } else {
            // Word 217 is the rotation rate, where the value 1 means a medium that does not
            // rotate. Any other value, including 0 for not reported, gives type 0.
            disk.diskType = word(identify, 217) == 1 ? 1 : 0;
            disk.userAddressableSectors = identifySectorCount(identify);
            disk.bytesPerSector = identifyBytesPerSector(identify);
            disk.mediaPresent = true;
        }
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kSataDiskEnumeratorTag,
                   "INFO: parentBus: %llu, parentDevice: %llu, parentFunction: %llu, port: %u, diskName: %s, "
                   "controllerName: %s, serialNumber: %s, devicePathString: %s, pnpDeviceId: %s, capabilities: "
                   "%u, diskType: %llu, userAddressableSectors: %llu,  bytesPerSector: %u, mediaPresent: %u\n",
                   static_cast<unsigned long long>(disk.parentBus), static_cast<unsigned long long>(disk.parentDevice),
                   static_cast<unsigned long long>(disk.parentFunction), disk.port, disk.diskName.c_str(),
                   disk.controllerName.c_str(), disk.serialNumber.c_str(), disk.devicePathString.c_str(),
                   disk.pnpDeviceId.c_str(), static_cast<unsigned>(disk.capabilities),
                   static_cast<unsigned long long>(disk.diskType),
                   static_cast<unsigned long long>(disk.userAddressableSectors), disk.bytesPerSector,
                   static_cast<unsigned>(disk.mediaPresent));
        // Moved last, since the log line above still reads the strings.
        found.push_back(std::move(disk));
    }
    return found;
}

// Sends the identify command through the ATA pass-through call. The caller's 512-byte buffer is
// written only on success, so its content must not be used after false.
bool SataDiskEnumerator::readIdentifyData(const std::string& path, uint8_t command, uint8_t* identify) {
    const pwr::os::DeviceHandle handle = pwr::os::openDevice(path);
    if (handle == pwr::os::kInvalidDeviceHandle) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiskEnumeratorTag,
                   "DEBUG: Failed to get handle of the device, Moving to the next device if present \n");
        return false;
    }
    uint8_t request[kPassThroughBytes] = {};
    uint8_t answer[kPassThroughBytes] = {};
    store<uint16_t>(request + pwr::os::kAtaLengthOffset, pwr::os::kAtaPassThroughHeaderBytes);
    store<uint16_t>(request + pwr::os::kAtaFlagsOffset, pwr::os::kAtaFlagsDataIn);
    store<uint32_t>(request + pwr::os::kAtaDataTransferLengthOffset, kIdentifyBytes);
    store<uint32_t>(request + pwr::os::kAtaTimeOutOffset, kIdentifyTimeOutSeconds);
    // The data is to be placed directly behind the header in the same buffer, which is why the
    // copy below starts at the header's size. The two have to change together.
    store<uint64_t>(request + pwr::os::kAtaDataBufferOffsetOffset, pwr::os::kAtaPassThroughHeaderBytes);
    request[pwr::os::kAtaCommandOffset] = command;
    const bool answered = pwr::os::deviceIoControl(handle, pwr::os::kIoctlAtaPassThrough, request, sizeof(request),
                                                   answer, sizeof(answer), nullptr);
    // Closed before the result is tested, so the failure path does not leak the handle.
    pwr::os::closeDevice(handle);
    if (!answered) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiskEnumeratorTag,
                   "DEBUG: Failed to get identifydata values to get disk name and other config info \n");
        return false;
    }
    std::memcpy(identify, answer + pwr::os::kAtaPassThroughHeaderBytes, kIdentifyBytes);
    return true;
}

void SataDiskEnumerator::readOpticalGeometry(SataDiskInfo& disk) {
    // The values for a drive without a medium are set first, so that the early return leaves a
    // valid record. The caller keeps the drive in its list in that case.
    disk.mediaPresent = false;
    disk.bytesPerSector = 0;
    disk.userAddressableSectors = 0;
    const pwr::os::DeviceHandle handle = pwr::os::openDevice(disk.devicePathString);
    uint8_t geometry[pwr::os::kDiskGeometryExBytes] = {};
    const bool answered =
        handle != pwr::os::kInvalidDeviceHandle &&
        pwr::os::deviceIoControl(handle, pwr::os::kIoctlCdromGetDriveGeometryEx, nullptr, 0, geometry,
                                 sizeof(geometry), nullptr);
    // Fetched before the handle is closed, because closing may replace the thread's last error.
    const uint32_t error = answered ? 0 : pwr::os::getLastError();
    if (handle != pwr::os::kInvalidDeviceHandle) {
        pwr::os::closeDevice(handle);
    }
    if (!answered) {
        // These two errors are expected, for instance from an empty drive, and pass quietly;
        // others are worth a warning.
        if (error != kErrorNotReady && error != kErrorIoDevice) {
            PW_WARNING("WARNING: Failed to get CDROM information. \n");
        }
        return;
    }
    uint64_t cylinders = 0;
    uint32_t tracks = 0;
    uint32_t sectors = 0;
    std::memcpy(&cylinders, geometry + pwr::os::kGeometryCylindersOffset, sizeof(cylinders));
    std::memcpy(&tracks, geometry + pwr::os::kGeometryTracksPerCylinderOffset, sizeof(tracks));
    std::memcpy(&sectors, geometry + pwr::os::kGeometrySectorsPerTrackOffset, sizeof(sectors));
    std::memcpy(&disk.bytesPerSector, geometry + pwr::os::kGeometryBytesPerSectorOffset, sizeof(disk.bytesPerSector));
    disk.mediaPresent = true;
    // The 64-bit cylinder count comes first, so the whole product is computed in 64 bits. 1000
    // cylinders of 255 tracks with 63 sectors make 16065000 sectors.
    disk.userAddressableSectors = cylinders * tracks * sectors;
}

// Works backwards: it lists the paths of the interface class, finds the device node behind each
// one and compares it with the wanted node. The path is written only on a match.
bool SataDiskEnumerator::getDevicePath(const pwr::os::Guid& interfaceClass, pwr::os::DevNode node,
                                       std::string& path) {
    std::vector<std::string> paths;
    if (!pwr::os::getDeviceInterfaceList(interfaceClass, true, paths)) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiskEnumeratorTag,
                   "DEBUG: Failed to read Device Interface List size in getDevicePath function \n");
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiskEnumeratorTag, "DEBUG: Failed to read Device Interface List in  getDevicePath function \n");
        return false;
    }
    for (const std::string& candidate : paths) {
        std::string instanceId;
        uint32_t type = 0;
        if (!pwr::os::getDeviceInterfaceInstanceId(candidate, kInstanceIdBufferBytes, instanceId, type)) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiskEnumeratorTag,
                       "DEBUG: Failed to read Device Interface Property: InstanceID in getDevicePath function \n");
            return false;
        }
        if (type != pwr::os::kDevicePropertyTypeString) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiskEnumeratorTag,
                       "DEBUG: Failed to read Device Interface Property as String in getDevicePath function \n");
            return false;
        }
        pwr::os::DevNode interfaceNode = 0;
        if (!pwr::os::locateDevNode(instanceId, interfaceNode, true)) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiskEnumeratorTag, "DEBUG: Failed to read InstanceID in getDevicePath function \n");
            return false;
        }
        if (interfaceNode == node) {
            path = candidate;
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiskEnumeratorTag, "DEBUG: Device Path found: %s\n", path.c_str());
            return true;
        }
    }
    return false;
}

bool SataDiskEnumerator::getParentInfo(pwr::os::DevNode node, uint32_t& bus, uint32_t& device, uint32_t& function,
                                       std::string& controllerName, std::string& driverName) {
    pwr::os::DevNode parent = 0;
    std::string parentId;
    if (!pwr::os::getDevNodeStatus(node)) {
        PW_WARNING("WARNING: device node is not in the device tree\n");
        return false;
    }
    if (!pwr::os::getParentDevNode(node, parent)) {
        PW_WARNING("WARNING: Failed to get device node parent\n");
        return false;
    }
    if (!pwr::os::getDevNodeId(parent, kDeviceIdBufferBytes, parentId)) {
        PW_WARNING("WARNING: Failed to get parent device id\n");
        return false;
    }
    std::vector<std::string> ids;
    if (!pwr::os::getPresentDeviceIdList(ids)) {
        PW_WARNING("WARNING: Failed to get Device List Size\n");
        return false;
    }
    // The parent is looked up again among the present devices, and 0 stands for not found. A
    // parent that is not in that list fails the device.
    pwr::os::DevNode match = 0;
    for (const std::string& id : ids) {
        pwr::os::DevNode candidate = 0;
        if (pwr::os::locateDevNode(id, candidate) && candidate == parent) {
            match = candidate;
            break;
        }
    }
    if (match == 0) {
        return false;
    }
    pwr::os::Guid busType;
    if (!pwr::os::getDevNodeGuidProperty(match, pwr::os::DevNodeProperty::BusTypeGuid, busType)) {
        PW_WARNING("WARNING: Failed to get bus type for the device\n");
        return false;
    }
    // A parent that is not on the PCI bus still counts as success, but the bus, device, function
    // and both names keep the caller's values. The driver name is then still empty, and
    // getPortNumber takes its branch for other drivers.
    if (busType != pwr::os::kPciBusType) {
        return true;
    }
    uint32_t address = 0;
    if (!pwr::os::getDevNodeNumberProperty(match, pwr::os::DevNodeProperty::BusNumber, bus)) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiskEnumeratorTag, "DEBUG: Failed to retrieve bus for the device\n");
        return false;
    }
    if (!pwr::os::getDevNodeNumberProperty(match, pwr::os::DevNodeProperty::Address, address)) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiskEnumeratorTag, "DEBUG: Failed to retrieve address for the device\n");
        return false;
    }
    // For a PCI device the address holds the device number in the upper half and the function in
    // the lower: 0x00170000 is device 23, function 0.
    device = address >> 16;
    function = address & 0xFFFF;
    if (!pwr::os::getDevNodeTextProperty(match, pwr::os::DevNodeProperty::DeviceDescription, kPropertyBufferBytes,
                                         controllerName)) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiskEnumeratorTag, "DEBUG: Failed to retrieve descriptor for the device\n");
        return false;
    }
    if (!pwr::os::getDevNodeTextProperty(match, pwr::os::DevNodeProperty::Service, kPropertyBufferBytes,
                                         driverName)) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiskEnumeratorTag, "DEBUG: Failed to retrieve driver name for the device\n");
        return false;
    }
    return true;
}

// The driver name selects the source: the location text for one driver, the address number for the
// rest. The port is written only when true is returned.
bool SataDiskEnumerator::getPortNumber(pwr::os::DevNode node, const std::string& driverName, uint32_t& port) {
    if (driverName == "Dravmol") {
        std::string location;
        if (!pwr::os::getDevNodeTextProperty(node, pwr::os::DevNodeProperty::LocationInformation,
                                             kPropertyBufferBytes, location)) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiskEnumeratorTag, "DEBUG: Failed to retrieve location information for the device\n");
            return false;
        }
        if (location.empty()) {
            return false;
        }
        // Static, so the expressions are compiled once and not for each drive. They are tried in
        // order and have to match the whole text, so the first one accepts nothing but a bare
        // number.
        static const std::regex kPatterns[] = {std::regex(R"((\d+)$)"),
                                               std::regex(R"(Channel (\d+), Target (\d+), Lun (\d+)$)"),
                                               std::regex(R"(Bus Number (\d+), Target Id (\d+), LUN (\d+)$)")};
        for (const std::regex& pattern : kPatterns) {
            std::smatch groups;
            if (!std::regex_match(location, groups, pattern)) {
                continue;
            }
            std::string text = groups[1].str();
            // A first number of 0 hands over to the second one: "Bus Number 0, Target Id 3, LUN 0"
            // gives port 3, while bus number 2 would give 2. The bare-number pattern has no second
            // group, so "0" becomes an empty text and port 0.
            if (std::strtoull(text.c_str(), nullptr, 10) == 0) {
                text = groups.size() > 2 ? groups[2].str() : std::string();
            }
            port = portOfText(text);
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiskEnumeratorTag, "DEBUG: port no for Dravmol driver : %u\n", port);
            return true;
        }
        return false;
    }
    uint32_t address = 0;
    if (!pwr::os::getDevNodeNumberProperty(node, pwr::os::DevNodeProperty::Address, address)) {
        PW_WARNING("WARNING: Failed to retrieve address for the device\n");
        return false;
    }
    // With msahci the address is the port itself; other drivers have it in the upper half, so
    // 0x00020000 means port 2.
    if (driverName == "msahci") {
        port = address;
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiskEnumeratorTag, "DEBUG: port no for msahci driver : %u\n", port);
    } else {
        port = address >> 16;
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiskEnumeratorTag, "DEBUG: port no for other drivers : %u\n", port);
    }
    return true;
}

// The node's status is checked first, so that a device which has left the device tree is reported
// as such and not as a failed id read.
bool SataDiskEnumerator::getPnpDeviceId(pwr::os::DevNode node, std::string& id) {
    if (!pwr::os::getDevNodeStatus(node)) {
        PW_WARNING("WARNING: Device node is not in the device tree. !\n");
        return false;
    }
    if (!pwr::os::getDevNodeId(node, kDeviceIdBufferBytes, id)) {
        PW_WARNING("WARNING: Failed to get device ID for device node. !\n");
        return false;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kSataDiskEnumeratorTag, "DEBUG: PNP device ID found: %s\n", id.c_str());
    return true;
}
