// The storage requests a drive opened by its interface path answers (os/device_io.h):
// ATA pass-through and the optical-drive geometry, with their buffer layouts.
#pragma once
#include <cstdint>

namespace pwr::os {

inline constexpr uint32_t kIoctlAtaPassThrough = 0x4D02C;
inline constexpr uint32_t kIoctlCdromGetDriveGeometryEx = 0x24050;

// The pass-through header, at the start of the input and of the output: its length
// (u16, must be 48), flags (u16; 2 data in), data transfer length (u32), time-out in
// seconds (u32), data buffer offset (u64, from the start of the output), and the task
// file, whose command register is byte 46 (the status register after the command, 47).
// The drive's data follows at the data buffer offset; the output header's transfer
// length tells the bytes the drive answered.
inline constexpr uint32_t kAtaPassThroughHeaderBytes = 48;
inline constexpr uint32_t kAtaLengthOffset = 0;
inline constexpr uint32_t kAtaFlagsOffset = 2;
inline constexpr uint16_t kAtaFlagsDataIn = 2;
inline constexpr uint32_t kAtaDataTransferLengthOffset = 8;
inline constexpr uint32_t kAtaTimeOutOffset = 12;
inline constexpr uint32_t kAtaDataBufferOffsetOffset = 24;
inline constexpr uint32_t kAtaCommandOffset = 46;

// The geometry answer: cylinders (u64), media type (u32), tracks per cylinder, sectors per
// track and bytes per sector (u32 each), the disk size in bytes (u64). A drive without a
// medium fails with 21 (not ready) or 1117 (I/O device error).
inline constexpr uint32_t kDiskGeometryExBytes = 40;
inline constexpr uint32_t kDiskGeometryExMinimumBytes = 32;
inline constexpr uint32_t kGeometryCylindersOffset = 0;
inline constexpr uint32_t kGeometryMediaTypeOffset = 8;
inline constexpr uint32_t kGeometryTracksPerCylinderOffset = 12;
inline constexpr uint32_t kGeometrySectorsPerTrackOffset = 16;
inline constexpr uint32_t kGeometryBytesPerSectorOffset = 20;
inline constexpr uint32_t kGeometryDiskSizeOffset = 24;

}  // namespace pwr::os
