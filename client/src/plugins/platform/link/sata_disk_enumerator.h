// The SATA drives of the machine: the disks and optical drives of the "SCSI" enumerator that
// offer a disk or optical-drive interface, the PCI storage controller and the controller
// port each hangs on, and what each drive's IDENTIFY data tells of its link power
// management. The SATA link-power plug-in runs the enumeration once at collection set-up.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "os/guid.h"
#include "os/pnp.h"

struct SataDiskInfo {
    uint32_t parentBus = 0;
    uint32_t parentDevice = 0;
    uint32_t parentFunction = 0;
    uint32_t port = 0;
    std::string diskName;
    std::string controllerName;
    std::string serialNumber;
    std::string devicePathString;
    std::string pnpDeviceId;
    // Bit 0 host-initiated PM supported, 2 device-initiated PM supported, 3 enabled, 4 device
    // sleep supported, 5 enabled.
    uint64_t capabilities = 0;
    uint8_t diskType = 0;  // 0 rotating, 1 solid state, 2 optical
    uint64_t userAddressableSectors = 0;
    uint32_t bytesPerSector = 0;
    bool mediaPresent = false;
};

class SataDiskEnumerator {
  public:
    static constexpr uint8_t kIdentifyDevice = 0xEC;
    static constexpr uint8_t kIdentifyPacketDevice = 0xA1;
    static constexpr uint8_t kOpticalDrive = 2;

    // Replaces the list with every drive found, disks first; false when none was found.
    bool enumerateSataDisks();
    // Every drive that offers an interface of the class and answers the command.
    std::vector<SataDiskInfo> enumerateStorageDevices(const pwr::os::Guid& interfaceClass, uint8_t command);
    // The path of the first present interface of the class whose device is the node.
    bool getDevicePath(const pwr::os::Guid& interfaceClass, pwr::os::DevNode node, std::string& path);
    // The PCI location, description and driver service of the drive's parent; a parent that
    // is not on the PCI bus leaves them as they were and succeeds.
    bool getParentInfo(pwr::os::DevNode node, uint32_t& bus, uint32_t& device, uint32_t& function,
                       std::string& controllerName, std::string& driverName);
    // The controller port of the drive, by the controller's driver.
    bool getPortNumber(pwr::os::DevNode node, const std::string& driverName, uint32_t& port);
    bool getPnpDeviceId(pwr::os::DevNode node, std::string& id);

    const std::vector<SataDiskInfo>& disks() const { return m_disks; }

  private:
    // Sends the IDENTIFY command; false (logged) when the drive cannot be opened or does not
    // answer. `identify` receives the 512 data bytes, zero where the drive answered none.
    bool readIdentifyData(const std::string& path, uint8_t command, uint8_t* identify);
    // The optical drive's medium size and sector size.
    void readOpticalGeometry(SataDiskInfo& disk);

    std::vector<SataDiskInfo> m_disks;
};

// IDENTIFY text: the bytes swapped in pairs, cut at the first NUL, trailing white space gone.
std::string getIdentifyString(const uint8_t* bytes, std::size_t count);
// The link power-management bits of IDENTIFY data (512 bytes).
uint64_t identifyCapabilities(const uint8_t* identify);
// The sector count and logical sector size a disk's IDENTIFY data reports.
uint64_t identifySectorCount(const uint8_t* identify);
uint32_t identifyBytesPerSector(const uint8_t* identify);
