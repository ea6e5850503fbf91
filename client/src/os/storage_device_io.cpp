// Requests to a storage drive of the machine model, opened by its interface path.
#include <algorithm>
#include <cstring>

#include "os/byte_fields.h"
#include "os/error.h"
#include "os/machine_model.h"
#include "os/model_device_io.h"
#include "os/storage_io.h"

namespace pwr::os {

namespace {

constexpr uint32_t kErrorIoDevice = 1117;
constexpr uint8_t kIdentifyDevice = 0xEC;
constexpr uint8_t kIdentifyPacketDevice = 0xA1;
constexpr uint8_t kStatusReady = 0x50;  // drive ready, seek complete
constexpr uint32_t kRemovableMedia = 11;

// Answers one IDENTIFY command from the model's data. The transfer length, data offset and command
// are read and checked before the output is touched, so a caller may pass one buffer as both input
// and output.
uint32_t ataPassThrough(const ModelStorageDrive& drive, const void* input, uint32_t inputSize, void* output,
                        uint32_t outputSize, uint32_t& returned) {
    if (input == nullptr || inputSize < kAtaPassThroughHeaderBytes) {
        return kErrorInvalidParameter;
    }
    const auto* in = static_cast<const uint8_t*>(input);
    if (loadField<uint16_t>(in + kAtaLengthOffset) != kAtaPassThroughHeaderBytes) {
        return kErrorInvalidParameter;
    }
    const uint32_t transferLength = loadField<uint32_t>(in + kAtaDataTransferLengthOffset);
    const uint64_t dataOffset = loadField<uint64_t>(in + kAtaDataBufferOffsetOffset);
    // The offset is compared with outputSize first, so that outputSize - dataOffset cannot wrap.
    // An offset that passes is at least 48, which also proves that the output has room for the
    // header.
    if (dataOffset < kAtaPassThroughHeaderBytes || dataOffset > outputSize || transferLength > outputSize - dataOffset) {
        return kErrorInsufficientBuffer;
    }
    const uint8_t command = in[kAtaCommandOffset];
    // A disk answers only the first command and an optical drive only the packet one; a drive
    // without IDENTIFY data fails the same way.
    if (!drive.identify || command != (drive.optical ? kIdentifyPacketDevice : kIdentifyDevice)) {
        return kErrorIoDevice;
    }
    auto* out = static_cast<uint8_t*>(output);
    std::memmove(out, in, kAtaPassThroughHeaderBytes);
    // A drive holding 100 bytes that is asked for 512 answers 100, and the other 412 are zeroed.
    // Only the answered bytes count in the header and in returned.
    const auto answered = static_cast<uint32_t>(std::min<std::size_t>(drive.identify->size(), transferLength));
    std::memcpy(out + dataOffset, drive.identify->data(), answered);
    std::memset(out + dataOffset + answered, 0, transferLength - answered);
    storeField<uint32_t>(out + kAtaDataTransferLengthOffset, answered);
    out[kAtaCommandOffset + 1] = kStatusReady;
    returned = static_cast<uint32_t>(dataOffset) + answered;
    return kSuccess;
}

// The order of the checks decides the error: a disk is refused first, then a short buffer, and the
// drive's own geometryError comes out only when the buffer is large enough.
uint32_t driveGeometry(const ModelStorageDrive& drive, void* output, uint32_t outputSize, uint32_t& returned) {
    if (!drive.optical) {
        return kErrorInvalidFunction;
    }
    if (outputSize < kDiskGeometryExMinimumBytes) {
        return kErrorInsufficientBuffer;
    }
    if (!drive.geometry) {
        return drive.geometryError;
    }
    const ModelDriveGeometry& g = *drive.geometry;
    auto* out = static_cast<uint8_t*>(output);
    std::memset(out, 0, kDiskGeometryExMinimumBytes);
    storeField<uint64_t>(out + kGeometryCylindersOffset, g.cylinders);
    storeField<uint32_t>(out + kGeometryMediaTypeOffset, kRemovableMedia);
    storeField<uint32_t>(out + kGeometryTracksPerCylinderOffset, g.tracksPerCylinder);
    storeField<uint32_t>(out + kGeometrySectorsPerTrackOffset, g.sectorsPerTrack);
    storeField<uint32_t>(out + kGeometryBytesPerSectorOffset, g.bytesPerSector);
    // The 64-bit cylinders make the whole product 64-bit: 1000 * 255 * 63 * 2048 is 32901120000,
    // which 32 bits cannot hold. The model reader has already refused geometries whose product
    // overflows.
    storeField<uint64_t>(out + kGeometryDiskSizeOffset, g.cylinders * g.tracksPerCylinder * g.sectorsPerTrack * g.bytesPerSector);
    returned = kDiskGeometryExMinimumBytes;
    return kSuccess;
}

}  // namespace

uint32_t storageDriveControl(const ModelDeviceFile& file, uint32_t code, const void* input, uint32_t inputSize,
                             void* output, uint32_t outputSize, uint32_t& returned) {
    // The machine and index are used as they come, so the file must refer to a drive in the
    // model's list.
    const ModelStorageDrive& drive = file.machine->storageDrives()[file.index];
    switch (code) {
        case kIoctlAtaPassThrough:
            return ataPassThrough(drive, input, inputSize, output, outputSize, returned);
        case kIoctlCdromGetDriveGeometryEx:
            return driveGeometry(drive, output, outputSize, returned);
        default:
            return kErrorInvalidFunction;
    }
}

}  // namespace pwr::os
