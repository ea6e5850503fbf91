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

// The events go into the record and come back from its stored form, whatever else the list
// holds; a record stored again takes the place of the one there.
TEST(SystemStateRecordTest, EventsComeBackFromTheStoredRecord) {
    const std::map<uint64_t, uint32_t> events = {{10, 4}, {20, 1}, {~uint64_t{0}, 5}};
    Records records;
    records.list.push_back(new pwr::CollectorMetadata("DATA-FILE"));
    pwr::SystemStateRecord::store({{1, 4}}, records.list);
    pwr::SystemStateRecord::store(events, records.list);
    ASSERT_EQ(records.list.size(), 2u);

    pwr::Serializer stored;
    for (const pwr::Metadata* record : records.list) {
        ASSERT_EQ(record->serialize(stored), 0);
    }
    pwr::Serializer reading(stored.get_buffer());
    Records read;
    while (pwr::Metadata* record = pwr::Metadata::deserialize(reading, 0x20000)) {
        read.list.push_back(record);
    }
    std::map<uint64_t, uint32_t> back;
    EXPECT_EQ(pwr::SystemStateRecord::read(read.list, back), 0u);
    EXPECT_EQ(back, events);

    // More events than one record's list holds go into as many records as they need.
    std::map<uint64_t, uint32_t> many;
    for (uint64_t i = 0; i < 70000; ++i) {
        many[i] = i % 2 == 0 ? 4 : 1;
    }
    pwr::SystemStateRecord::store(many, records.list);
    pwr::Serializer large;
    for (const pwr::Metadata* record : records.list) {
        ASSERT_EQ(record->serialize(large), 0);
    }
    pwr::Serializer readingLarge(large.get_buffer());
    Records readLarge;
    while (pwr::Metadata* record = pwr::Metadata::deserialize(readingLarge, 0x20000)) {
        readLarge.list.push_back(record);
    }
    std::map<uint64_t, uint32_t> backLarge;
    EXPECT_EQ(pwr::SystemStateRecord::read(readLarge.list, backLarge), 0u);
    EXPECT_EQ(backLarge, many);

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
