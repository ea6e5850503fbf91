// Aggregated-telemetry sample payloads for the platform plug-ins' tests: 16-byte records of
// GUID, PCI location (bus 3), endpoint id and raw value, and the operation metadata that
// gives the counters' order.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/metadata.h"

namespace pwr::test {

inline constexpr uint32_t kSocGuid = 0x1a067102;   // an integrated endpoint
inline constexpr uint32_t kTileGuid = 0xfdc76194;  // a tile of a multi-tile graphics card

struct TelemetryRecord {
    uint32_t guid;
    uint16_t endpointId;
    uint64_t raw;
};

inline std::vector<uint8_t> telemetryPayload(const std::vector<TelemetryRecord>& records,
                                             std::size_t extraBytes = 0) {
    std::vector<uint8_t> bytes;
    for (const TelemetryRecord& r : records) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(r.guid >> (8 * i)));
        bytes.push_back(3);
        bytes.push_back(0);
        bytes.push_back(static_cast<uint8_t>(r.endpointId));
        bytes.push_back(static_cast<uint8_t>(r.endpointId >> 8));
        for (int i = 0; i < 8; ++i)
            bytes.push_back(static_cast<uint8_t>(r.raw >> (8 * i)));
    }
    bytes.resize(bytes.size() + extraBytes, 0xEE);
    return bytes;
}

// The message metadata of a feature whose samples carry these counters, in this order.
inline std::unique_ptr<pwr::MsgMetadata> counterOrder(int metricId,
                                                      const std::vector<std::string>& counters) {
    auto record = std::make_unique<pwr::MsgMetadata>(1, metricId, 0);
    for (const std::string& name : counters) {
        record->addMetaValue(new pwr::OperationMetadata("PMT_" + name + "_READ", "AGGR-TELEM", 16));
    }
    return record;
}

}  // namespace pwr::test
