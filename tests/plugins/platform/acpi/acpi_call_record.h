// Whole event records of ACPI control-method calls, as the replay hands them to the plug-in:
// the 112-byte event record, then a u16 count of UTF-16 units and the units of the path. Used
// by the plug-in's tests, its benchmark and its fuzz target.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "os/trace_event.h"
#include "plugins/platform/acpi/acpi_method_call.h"

namespace acpi::test {

// The record of a call of the path by the process. `count` is the count the user data give
// (the path's length when negative); the record's user-data length is the user data's own.
inline std::vector<uint8_t> callRecord(uint32_t processId, const std::u16string& path, int count = -1,
                                       uint16_t eventId = kMethodCallEventId,
                                       const pwr::os::Guid& provider = kKernelAcpiProvider) {
    std::vector<uint8_t> user(2 + path.size() * 2);
    const auto units = static_cast<uint16_t>(count < 0 ? path.size() : static_cast<std::size_t>(count));
    std::memcpy(user.data(), &units, 2);
    if (!path.empty()) {
        std::memcpy(user.data() + 2, path.data(), path.size() * 2);
    }
    pwr::os::EventRecord record;
    record.eventHeader.size = pwr::os::kEventRecordSize;
    record.eventHeader.processId = processId;
    record.eventHeader.providerId = provider;
    record.eventHeader.eventDescriptor.id = eventId;
    record.userDataLength = static_cast<uint16_t>(user.size());
    std::vector<uint8_t> bytes(sizeof(record) + user.size());
    std::memcpy(bytes.data(), &record, sizeof(record));
    std::memcpy(bytes.data() + sizeof(record), user.data(), user.size());
    return bytes;
}

// Stamps the record with the timestamp.
inline void stamp(std::vector<uint8_t>& record, uint64_t tsc) {
    std::memcpy(record.data() + offsetof(pwr::os::EventRecord, eventHeader.timeStamp), &tsc, sizeof(tsc));
}

}  // namespace acpi::test
