// The 16-byte records of an aggregated-telemetry sample, little-endian: u32 telemetry GUID
// of the endpoint, u16 its PCI location, u16 endpoint id, u64 raw counter value; and the
// change of a bit field of a counter between two readings.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "framework/pmt_helpers.h"
#include "runtime/counter_width.h"

namespace telemetry {

inline constexpr std::size_t kRecordBytes = 16;

struct Record {
    uint32_t guid = 0;
    uint16_t pciLocation = 0;
    uint16_t endpointId = 0;
    uint64_t raw = 0;
};

// The record at `bytes`, which holds at least kRecordBytes.
inline Record readRecord(const uint8_t* bytes) {
    Record record;
    std::memcpy(&record.guid, bytes, 4);
    std::memcpy(&record.pciLocation, bytes + 4, 2);
    std::memcpy(&record.endpointId, bytes + 6, 2);
    std::memcpy(&record.raw, bytes + 8, 8);
    return record;
}

// The raw counter value of the record at `bytes`.
inline uint64_t readRaw(const uint8_t* bytes) {
    uint64_t raw = 0;
    std::memcpy(&raw, bytes + 8, 8);
    return raw;
}

// The bits of the field msb:lsb; 64 for a range the wrong way round (read as 0).
inline unsigned fieldWidth(uint8_t msb, uint8_t lsb) {
    return msb >= lsb ? static_cast<unsigned>(msb - lsb) + 1u : 64u;
}

// The low `width` bits set; all 64 from a width of 64 on.
inline uint64_t widthMask(unsigned width) {
    return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
}

// How far the field msb:lsb counted from `before` to `now`, across a wrap of the field: the
// difference modulo 2^(msb - lsb + 1).
inline uint64_t fieldDelta(uint64_t now, uint64_t before, uint8_t msb, uint8_t lsb) {
    return pwr::CounterWidth(fieldWidth(msb, lsb), 0.0)
        .delta(pwr::extractBitRangeValue(now, msb, lsb), pwr::extractBitRangeValue(before, msb, lsb));
}

}  // namespace telemetry
