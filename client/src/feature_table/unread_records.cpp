/*
 * Finds zeroed records in a telemetry sample and words the error for them. A sample is a flat run
 * of 16-byte records, with the GUID in bytes 0 to 3 and the endpoint id in bytes 6 and 7. leftOut
 * locates and tests one record, then has message build the text, which asks askedEndpoint for the
 * configured endpoint. The set of positions already said is the only state kept between samples,
 * until clear() empties it.
 */
#include "feature_table/unread_records.h"

#include <cstring>
#include <vector>

#include "framework/device.h"
#include "framework/plugin_environment.h"
#include "runtime/logging.h"

namespace telemetry {

bool recordWasRead(const uint8_t* bytes) {
    uint32_t guid = 0;
    // Copied instead of cast, because a record inside a byte payload need not be aligned for a
    // 32-bit read.
    std::memcpy(&guid, bytes, sizeof(guid));
    return guid != 0;
}

bool UnreadRecords::askedEndpoint(const uint8_t* payload, std::size_t records, std::size_t ordinal,
                                  uint16_t& endpointId) {
    if (g_pluginEnvironment == nullptr) {
        return false;
    }
    // The first record with a nonzero GUID decides for the whole sample. If that GUID has too few
    // endpoints the search ends with false, without trying later records.
    for (std::size_t r = 0; r < records; ++r) {
        uint32_t guid = 0;
        std::memcpy(&guid, payload + r * kUnreadRecordBytes, sizeof(guid));
        if (guid == 0) {
            continue;
        }
        const std::vector<_pv_aggregator_info> endpoints = g_pluginEnvironment->getLoadedPMTEndpoints(guid);
        if (ordinal >= endpoints.size()) {
            return false;
        }
        endpointId = endpoints[ordinal].endpointId;
        return true;
    }
    return false;
}

std::string UnreadRecords::message(const uint8_t* payload, std::size_t records, std::size_t perCounter,
                                   std::size_t counter, std::size_t ordinal, const std::string& counterName,
                                   const char* lost) const {
    uint16_t asked = 0;
    // When this is false, `asked` is still 0 and must not be shown as an endpoint, so the text
    // gives the position instead.
    const bool known = askedEndpoint(payload, records, ordinal, asked);
    const std::string endpoint =
        known ? "endpoint " + std::to_string(asked) : "the endpoint at position " + std::to_string(ordinal);
    std::string text = "ERROR: " + m_feature + ": The telemetry record of counter " + counterName + " of " +
                       endpoint + " cannot be read; " + (lost == nullptr ? endpoint : std::string(lost)) +
                       " is left out of the report";
    // Tiles are numbered in the order their endpoints are first read: with one left out,
    // the numbers of the others are not those of their endpoints' places.
    std::string tiles;
    int tile = 0;
    // The second condition does not depend on i: the counter's whole block must lie inside the
    // sample or no tile is listed. Counter 1 with 4 records per counter needs at least 8 records.
    for (std::size_t i = 0; i < perCounter && (counter + 1) * perCounter <= records; ++i) {
        const uint8_t* record = payload + (counter * perCounter + i) * kUnreadRecordBytes;
        uint32_t guid = 0;
        uint16_t endpointId = 0;
        std::memcpy(&guid, record, sizeof(guid));
        std::memcpy(&endpointId, record + 6, sizeof(endpointId));
        if (guid == 0 || pwr::Device::pmtDeviceTypeLookup(guid) != pwr::Device::PMT_DEVICE_MULTI_TILE) {
            continue;
        }
        // The number advances only for multi-tile records that were read. If the records of
        // endpoints 0, 1 and 2 are expected and the middle one is zeroed, the text says Tile_0 is
        // endpoint 0, Tile_1 is endpoint 2.
        tiles += (tiles.empty() ? "" : ", ") + std::string("Tile_") + std::to_string(tile++) + " is endpoint " +
                 std::to_string(endpointId);
    }
    if (!tiles.empty()) {
        text += "; the tiles read are numbered in order: " + tiles;
    }
    return text;
}

bool UnreadRecords::leftOut(const uint8_t* payload, std::size_t records, std::size_t perCounter,
                            std::size_t counter, std::size_t ordinal, const std::string& counterName,
                            const char* lost) {
    const std::size_t index = counter * perCounter + ordinal;
    // Counter 2, 4 records per counter and ordinal 1 give index 9, at byte 144. A position past
    // the end also returns false, so false alone does not prove that the record exists.
    if (index >= records || recordWasRead(payload + index * kUnreadRecordBytes)) {
        return false;
    }
    // Counter 2 with ordinal 1 becomes 0x200000001. Keys stay distinct as long as the ordinal fits
    // in 32 bits.
    const uint64_t key = (uint64_t{counter} << 32) | ordinal;
    if (m_said.count(key) == 0) {
        // Marked before the log level is tested, so a position met while errors are not logged is
        // not reported later either, unless clear() is called.
        m_said.insert(key);
        if (pwr::isLogEnabled(PW_LOG_LEVEL_ERROR, m_feature.c_str())) {
            const std::string text = message(payload, records, perCounter, counter, ordinal, counterName, lost);
            pwr::logFormatted(PW_LOG_LEVEL_ERROR, "%s\n", text.c_str());
        }
    }
    return true;
}

}  // namespace telemetry
