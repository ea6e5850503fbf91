/*
 * Carries configuration into the recording and reads status values back out of telemetry samples.
 * At collection start the option pairs are copied into a metadata record for later decoding. For
 * each sample, aggrTelemStatusValue must report Read before its value is used, and
 * aggrTelemStatusFieldIsRead then judges one bit field of it.
 */
#include "plugins/internal/aggr_telem_status_plugin.h"

#include <cstring>

#include "framework/driver_interface.h"
#include <exception>
#include <memory>

#include "framework/plugin_capability.h"

AggrTelemStatusPlugin::AggrTelemStatusPlugin(const char* uuid, const char* className, const char* name,
                                             const char* description, const char* tag)
    : SingleCapabilityPlugin(uuid, className) {
    auto capability = std::make_unique<pwr::MetricPluginCapability>(name, description, tag, kMetricId);
    capability->setHidden();
    addCapability(capability.release());
}

int AggrTelemStatusPlugin::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                                const std::string&, const pwr::OptionPairs& options,
                                                const pwr::SystemMetadata&) {
    try {
        auto record = std::make_unique<pwr::MetricMetadata>(ensureImpl().pluginSid(), kMetricId);
        for (const auto& [key, value] : options) {
            record->addValue(key, value);
        }
        // Until this release the unique_ptr owns the record, so an exception from addValue frees
        // it and leaves the metadata list as it was.
        metadata.push_back(record.release());
        return 0;
    } catch (const std::exception& error) {
        return warnException("initializeCollection", error.what());
    }
}

StatusReading aggrTelemStatusValue(const pv_driver_msg& message, uint64_t& value, telemetry::UnreadRecords& unread,
                                   pwr::UnreadWords& allOnes) {
    constexpr std::size_t kRecord = 16;
    if (message.payload == nullptr || message.payload_len < kRecord) {
        return StatusReading::NoRecord;
    }
    if (unread.leftOut(message.payload, message.payload_len / kRecord, 1, 0, 0, "COUNTER0", "the status")) {
        return StatusReading::NotRead;
    }
    // memcpy reads the eight bytes without needing an aligned payload. On the earlier returns
    // value is untouched, and on the next one it holds all ones, so callers must check the result
    // first.
    std::memcpy(&value, message.payload + 8, sizeof(value));
    if (pwr::readsAllOnes(value)) {
        allOnes.say(0, "telemetry record of the status");
        return StatusReading::NotRead;
    }
    return StatusReading::Read;
}

bool aggrTelemStatusFieldIsRead(const pv_driver_msg& message, uint64_t value, const std::string& field, uint8_t msb,
                                uint8_t lsb, pwr::UnreadFields& fields) {
    if (pwr::telemetryFieldIsRead(value, msb, lsb, kStatusFieldAllOnes)) {
        return true;
    }
    uint32_t guid = 0;
    uint16_t endpoint = 0;
    // The GUID lies in bytes 0 to 3 and the endpoint in bytes 6 and 7; for a shorter payload both
    // are reported as 0.
    if (message.payload != nullptr && message.payload_len >= 16) {
        std::memcpy(&guid, message.payload, 4);
        std::memcpy(&endpoint, message.payload + 6, 2);
    }
    fields.sayField(0, value, field, "COUNTER0", guid, endpoint, msb, lsb);
    return false;
}
