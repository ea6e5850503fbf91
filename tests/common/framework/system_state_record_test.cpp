#include "framework/system_state_record.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "framework/metadata.h"
#include "runtime/serializer.h"

namespace {

// The list owns its records.
struct Records {
    std::vector<pwr::Metadata*> list;
    ~Records() {
        for (pwr::Metadata* record : list) {
            delete record;
        }
    }
};

// The events as they come back from the stored form of the list.
std::map<uint64_t, uint32_t> readBack(const Records& records) {
    pwr::Serializer stored;
    for (const pwr::Metadata* record : records.list) {
        EXPECT_EQ(record->serialize(stored), 0);
    }
    pwr::Serializer reading(stored.get_buffer());
    Records read;
    while (pwr::Metadata* record = pwr::Metadata::deserialize(reading, 0x20000)) {
        read.list.push_back(record);
    }
    std::map<uint64_t, uint32_t> back;
    EXPECT_EQ(pwr::SystemStateRecord::read(read.list, back), 0u);
    return back;
}

// The events go into the record and come back from its stored form, whatever else the list
// holds; a record stored again takes the place of the one there, and more events than one
// record's list holds go into as many records as they need.
TEST(SystemStateRecordTest, EventsComeBackFromTheStoredRecord) {
    std::map<uint64_t, uint32_t> many;
    for (uint64_t i = 0; i < 70000; ++i) {
        many[i] = i % 2 == 0 ? 4 : 1;
    }
    const struct {
        const char* name;
        std::map<uint64_t, uint32_t> events;
        bool split;  // into more than one record
    } cases[] = {
        {"a few, one at the end of time", {{10, 4}, {20, 1}, {~uint64_t{0}, 5}}, false},
        {"more than one record holds", many, true},
    };
    Records records;
    records.list.push_back(new pwr::CollectorMetadata("DATA-FILE"));
    pwr::SystemStateRecord::store({{1, 4}}, records.list);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pwr::SystemStateRecord::store(c.events, records.list);
        EXPECT_EQ(readBack(records), c.events);
        // The other entry of the list stays, beside the record or records of the events.
        EXPECT_EQ(records.list.size() > 2, c.split) << records.list.size();
    }

    // No events: no record.
    pwr::SystemStateRecord::store({}, records.list);
    EXPECT_EQ(records.list.size(), 1u);
}

// An entry that is not a time and a state is skipped and counted; the others are kept.
TEST(SystemStateRecordTest, EntriesThatAreNotNumbersAreSkipped) {
    Records records;
    auto* record = new pwr::CollectorMetadata(pwr::kSystemStatesRecordName);
    record->addValue("100", "4");
    record->addValue("", "1");
    record->addValue("200x", "1");
    record->addValue("-300", "1");
    record->addValue("400", "4294967296");
    record->addValue("18446744073709551616", "1");
    record->addValue("500", "1");
    records.list.push_back(record);
    std::map<uint64_t, uint32_t> events;
    EXPECT_EQ(pwr::SystemStateRecord::read(records.list, events), 5u);
    EXPECT_EQ(events, (std::map<uint64_t, uint32_t>{{100, 4}, {500, 1}}));
}

}  // namespace
