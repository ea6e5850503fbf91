// The machine model's storage drives (its "storage" section): the disks and optical drives
// the storage stack lists under the "SCSI" enumerator, where each hangs, and what each
// answers to the ATA IDENTIFY commands and the optical-drive geometry request.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pwr::os {

struct ModelDriveGeometry {
    uint64_t cylinders = 0;
    uint32_t tracksPerCylinder = 0;
    uint32_t sectorsPerTrack = 0;
    uint32_t bytesPerSector = 0;
};

struct ModelStorageDrive {
    bool optical = false;    // an optical drive (else a disk)
    std::string instanceId;  // "SCSI\..."
    // The PCI function it hangs on (an index into the model's PCI devices); none: the
    // drive hangs on the root of the device tree.
    std::optional<std::size_t> parentPciDevice;
    std::optional<uint32_t> address;  // the address property (none: the node lacks it)
    std::optional<std::string> location;
    bool present = true;  // false: a phantom node, listed only among all interfaces
    // The IDENTIFY data the drive answers (at most 512 bytes; a damaged drive answers
    // fewer); none: the drive answers no IDENTIFY command.
    std::optional<std::vector<uint8_t>> identify;
    // What the optical-drive geometry request answers: a geometry, or the error.
    std::optional<ModelDriveGeometry> geometry;
    uint32_t geometryError = 21;  // used when there is no geometry
};

}  // namespace pwr::os

