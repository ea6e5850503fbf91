/*
 * Converts between a map of state events and collector records in a metadata list. Storing first
 * deletes the records that already carry the reserved name and then appends new ones, while
 * reading walks the matching records and merges their pairs into the caller's map. Both sides
 * recognise a record by the same test of class and name, so other metadata in the list stays
 * untouched.
 */
#include "framework/system_state_record.h"

#include <charconv>
#include <string>

#include "framework/metadata.h"
#include "runtime/serializer.h"

namespace pwr {

namespace {

bool isStateRecord(const Metadata* record) {
    const auto* collector = dynamic_cast<const CollectorMetadata*>(record);
    return collector != nullptr && collector->getName() == kSystemStatesRecordName;
}

// A whole decimal number of the type, nothing before or after it.
template <typename T>
bool decimal(const std::string& text, T& value) {
    // from_chars skips no white space and takes no plus sign, so " 12", "+12" and "12x" are
    // refused, as is a number too large for T.
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return !text.empty() && error == std::errc() && stop == end;
}

}  // namespace

void SystemStateRecord::store(const std::map<uint64_t, uint32_t>& events, std::vector<Metadata*>& metadata) {
    for (Metadata*& record : metadata) {
        if (isStateRecord(record)) {
            delete record;
            // Nulled here and erased after the loop, so the vector keeps its size while it is
            // iterated.
            record = nullptr;
        }
    }
    std::erase(metadata, nullptr);
    if (events.empty()) {
        return;
    }
    // A stored list holds at most kMaxCount entries: more events take more records.
    CollectorMetadata* record = nullptr;
    std::size_t entries = 0;
    for (const auto& [timestamp, state] : events) {
        // With a limit of 65,535, event 65,536 opens a second record.
        if (record == nullptr || entries == Serializer::kMaxCount) {
            record = new CollectorMetadata(kSystemStatesRecordName);
            metadata.push_back(record);
            entries = 0;
        }
        record->addValue(std::to_string(timestamp), std::to_string(state));
        ++entries;
    }
}

std::size_t SystemStateRecord::read(const std::vector<Metadata*>& metadata, std::map<uint64_t, uint32_t>& events) {
    std::size_t skipped = 0;
    for (const Metadata* record : metadata) {
        if (!isStateRecord(record)) {
            continue;
        }
        for (const auto& [key, value] : static_cast<const CollectorMetadata*>(record)->getValues()) {
            uint64_t timestamp = 0;
            uint32_t state = 0;
            if (decimal(key, timestamp) && decimal(value, state)) {
                // A later entry with the same timestamp replaces the earlier one, even one the
                // caller passed in.
                events[timestamp] = state;
            } else {
                ++skipped;
            }
        }
    }
    return skipped;
}

}  // namespace pwr
