// Connected-standby inputs for tests: whole event records of the operating system's session
// providers and of the trace driver (moment events with their sample records, device
// events with a name), as the collector stores them.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "os/guid.h"
#include "os/trace_event.h"
#include "plugins/core/tracing/event_callbacks.h"
#include "plugins/driver_message.h"
#include "plugins/platform/standby/cs_session.h"

namespace pwr::test::cs {

inline constexpr const pwr::os::Guid& kSessionProvider = kSessionProviderGuid;
inline constexpr const pwr::os::Guid& kIdleProvider = kKernelPowerProviderGuid;
inline constexpr const pwr::os::Guid& kTraceProvider = kTraceDriverGuid;

inline void put32(std::vector<uint8_t>& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}
inline void put16(std::vector<uint8_t>& bytes, uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// A whole record: the 112-byte event record with the user data's length, then the data.
inline std::unique_ptr<DriverMessage> wholeRecord(const pwr::os::Guid& provider, uint16_t id, uint64_t tsc,
                                                  const std::vector<uint8_t>& data, uint8_t pluginId = 2) {
    pwr::os::EventRecord record;
    record.eventHeader.size = pwr::os::kEventRecordSize;
    record.eventHeader.timeStamp = tsc;
    record.eventHeader.providerId = provider;
    record.eventHeader.eventDescriptor.id = id;
    record.userDataLength = static_cast<uint16_t>(data.size());
    std::vector<uint8_t> bytes(pwr::os::kEventRecordSize);
    std::memcpy(bytes.data(), &record, sizeof(record));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return driverMessage(tsc, {pluginId, 0, 0, 0}, std::move(bytes));
}

// One sample record: ids, the value count, the values.
struct SampleRecord {
    uint16_t msgId;
    std::vector<uint32_t> values;
};

inline std::vector<uint8_t> sampleRecords(const std::vector<SampleRecord>& records, uint16_t pluginId = 2) {
    std::vector<uint8_t> bytes;
    for (const SampleRecord& record : records) {
        put16(bytes, pluginId);
        put16(bytes, 0);
        put16(bytes, record.msgId);
        put16(bytes, static_cast<uint16_t>(record.values.size()));
        for (uint32_t value : record.values) {
            put32(bytes, value);
        }
    }
    return bytes;
}

// A moment event (5006-5010) at tsc with its sample records, the last cutBytes of them cut off.
inline std::unique_ptr<DriverMessage> moment(uint16_t id, uint64_t tsc,
                                             const std::vector<SampleRecord>& records = {},
                                             std::size_t cutBytes = 0) {
    std::vector<uint8_t> samples = sampleRecords(records);
    samples.resize(samples.size() - std::min(cutBytes, samples.size()));
    std::vector<uint8_t> data;
    put32(data, static_cast<uint32_t>(tsc >> 32));
    put32(data, static_cast<uint32_t>(tsc));
    put32(data, 0);
    put32(data, static_cast<uint32_t>(samples.size()));
    data.insert(data.end(), samples.begin(), samples.end());
    return wholeRecord(kTraceProvider, id, tsc, data);
}

// A device event (5011): type, target state, transition complete and the name (with its NUL
// unless cut).
inline std::unique_ptr<DriverMessage> device(uint64_t tsc, uint32_t type, uint32_t state, uint32_t complete,
                                             const std::u16string& name, bool terminated = true) {
    std::vector<uint8_t> data;
    for (uint32_t word :
         {type, 0u, state, complete, static_cast<uint32_t>(tsc >> 32), static_cast<uint32_t>(tsc), 64u, 0u}) {
        put32(data, word);
    }
    for (char16_t unit : name) {
        put16(data, static_cast<uint16_t>(unit));
    }
    if (terminated) {
        put16(data, 0);
    }
    return wholeRecord(kTraceProvider, 5011, tsc, data);
}

inline std::unique_ptr<DriverMessage> osEvent(const pwr::os::Guid& provider, uint16_t id, uint64_t tsc) {
    return wholeRecord(provider, id, tsc, {});
}

}  // namespace pwr::test::cs
