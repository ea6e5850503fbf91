// The engine notes a pass's records a run of one message at a time: what it learns of each
// message (its first record, whether it had any, the begin readings of its plug-in) and of the
// run is what noting every record gives, whatever the order, the stamps of 0 and the messages
// left out; in order, its last record too.
#include "framework/message_readings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace pwr {
namespace {

struct Record {
    uint32_t ids;  // plug-in, metric and message id, as PluginEnvironment::idsWord gives them
    uint64_t tsc;
};

pv_driver_msg recordOf(uint32_t ids) {
    pv_driver_msg record{};
    record.plugin_id = static_cast<uint8_t>(ids & 0xFF);
    record.metric_id = static_cast<uint8_t>(ids >> 8 & 0xFF);
    record.msg_id = static_cast<uint8_t>(ids >> 16 & 0xFF);
    return record;
}

// The message's key for spanOf, as the record being dispatched names it.
uint32_t keyOf(MessageReadings& readings, uint32_t ids) {
    const pv_driver_msg record = recordOf(ids);
    readings.setCurrentRecord(&record);
    const uint32_t key = readings.current();
    readings.clearCurrent();
    return key;
}

TEST(MessageReadingsTest, RunsOfRecordsNoteWhatEachRecordNotes) {
    constexpr uint32_t kPolled = 0x000103;   // plug-in 3, metric 1, message 0: read at begin, polls and end
    constexpr uint32_t kOther = 0x010103;    // plug-in 3, metric 1, message 1: read at the polls only
    constexpr uint32_t kEvents = 0x000207;   // plug-in 7: events, never noted
    constexpr uint32_t kSecond = 0x000009;   // plug-in 9, triggers not known
    const struct Case {
        const char* name;
        std::vector<Record> records;
        bool inOrder = true;
    } cases[] = {
        {"one message", {{kPolled, 100}, {kPolled, 200}, {kPolled, 300}}},
        {"messages in turn",
         {{kPolled, 100}, {kOther, 150}, {kPolled, 200}, {kOther, 250}, {kSecond, 260}, {kPolled, 300}}},
        {"runs of each", {{kPolled, 100}, {kPolled, 110}, {kOther, 150}, {kOther, 160}, {kPolled, 200}}},
        {"stamps of 0 first", {{kPolled, 0}, {kPolled, 0}, {kPolled, 120}, {kOther, 0}, {kOther, 130}}},
        {"a stamp out of order in a run", {{kPolled, 100}, {kPolled, 400}, {kPolled, 300}, {kOther, 350}}, false},
        {"a stamp of 0 last", {{kPolled, 100}, {kPolled, 0}, {kOther, 0}}, false},
        {"events among them", {{kEvents, 50}, {kPolled, 100}, {kEvents, 120}, {kEvents, 500}, {kPolled, 200}}},
        {"only events", {{kEvents, 50}, {kEvents, 60}}},
        {"none", {}},
    };
    const std::set<uint32_t> events = {kEvents};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        MessageReadings each;
        MessageReadings runs;
        for (MessageReadings* readings : {&each, &runs}) {
            readings->forget();
            readings->setTriggers(kPolled, true, true);
            readings->setTriggers(kOther, false, false);
        }
        {
            MessageReadings::Runs noted(&runs);
            for (const Record& record : k.records) {
                if (events.count(record.ids) == 0) {
                    each.note(record.ids, record.tsc);
                }
                if (!noted.take(record.ids, record.tsc)) {
                    noted.begin(record.ids, record.tsc, events.count(record.ids) == 0);
                }
            }
        }
        EXPECT_EQ(runs.runFirst(), each.runFirst());
        if (k.inOrder) {
            EXPECT_EQ(runs.runLast(), each.runLast());
        }
        for (const uint32_t ids : {kPolled, kOther, kEvents, kSecond}) {
            SCOPED_TRACE(ids);
            const MessageReadings::Span expected = each.spanOf(keyOf(each, ids));
            const MessageReadings::Span got = runs.spanOf(keyOf(runs, ids));
            EXPECT_EQ(got.first, expected.first);
            EXPECT_EQ(got.last != 0, expected.last != 0);
            if (k.inOrder) {
                EXPECT_EQ(got.last, expected.last);
            }
            EXPECT_EQ(got.triggers, expected.triggers);
            EXPECT_EQ(runs.beginReadingsOf(keyOf(runs, ids)), each.beginReadingsOf(keyOf(each, ids)));
        }
    }
}

// The record being dispatched names its message; none is named before or after the pass.
TEST(MessageReadingsTest, TheRecordBeingDispatchedNamesItsMessage) {
    MessageReadings readings;
    readings.forget();
    EXPECT_EQ(readings.current(), 0u);
    readings.note(0x020103, 100);
    const pv_driver_msg record = recordOf(0x020103);
    readings.setCurrentRecord(&record);
    EXPECT_EQ(readings.spanOf(readings.current()).first, 100u);
    readings.clearCurrent();
    EXPECT_EQ(readings.current(), 0u);
}

}  // namespace
}  // namespace pwr
