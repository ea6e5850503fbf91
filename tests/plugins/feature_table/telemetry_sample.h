// Aggregated-telemetry sample payloads for tests: 16-byte records {u32 GUID, u16 PCI
// location, u16 entity index, u64 raw value}, little-endian.
#pragma once
#include <cstdint>
#include <vector>

namespace pwr::test {

constexpr uint32_t kSocGuid = 0x1a067102;   // an integrated endpoint
constexpr uint32_t kRootGuid = 0xfdc76193;  // the root endpoint of a multi-tile graphics card
constexpr uint32_t kTileGuid = 0xfdc76194;  // a tile of that card
constexpr uint16_t kPci3 = 3;               // bus 3, device 0, function 0

struct TelemetryRecord {
    uint32_t guid;
    uint16_t entityIndex;
    uint64_t raw;
};

// The records, then `extraBytes` bytes of 0xEE.
inline std::vector<uint8_t> telemetryPayload(const std::vector<TelemetryRecord>& records,
                                             std::size_t extraBytes = 0) {
    std::vector<uint8_t> bytes;
    for (const TelemetryRecord& r : records) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(r.guid >> (8 * i)));
        bytes.push_back(kPci3);
        bytes.push_back(0);
        bytes.push_back(static_cast<uint8_t>(r.entityIndex));
        bytes.push_back(static_cast<uint8_t>(r.entityIndex >> 8));
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(r.raw >> (8 * i)));
    }
    bytes.resize(bytes.size() + extraBytes, 0xEE);
    return bytes;
}

}  // namespace pwr::test
