/*
 * Pins down the stored bytes, the text dumps and the failure behaviour of the metadata records and
 * of topology changes. Metadata records go through a serializer to bytes and come back through one
 * factory, which reads a leading tag to choose the kind of record; topology changes carry no tag
 * and read themselves. Many tests cut or alter good bytes at computed offsets, so they rest on the
 * exact order and width of the stored fields. A change to the layout has to be followed in those
 * offsets and in the expected log texts.
 */
#include "framework/metadata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/topology_change.h"
#include "runtime/serializer.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pwr::Metadata;
using pwr::test::ScopedEnvironment;

// The year fills the high 16 bits, 0x07E9 being 2025, and the next two parts take one byte each.
constexpr uint32_t kCurrentVersion = 0x07E90100;  // 2025.1.0
constexpr uint32_t kOldVersion = 0x07E30000;      // 2019.0.0

// A refused record fails the calling test but does not stop it; the bytes returned are then
// whatever the serializer holds.
Bytes store(const Metadata& record) {
    pwr::Serializer s;
    EXPECT_EQ(record.serialize(s), 0);
    return s.get_buffer();
}

// The factory returns a raw pointer, or null when the bytes are refused. Wrapping it at once gives
// the caller ownership, so a failed assertion cannot leak the record.
std::unique_ptr<Metadata> load(const Bytes& bytes, uint32_t version = kCurrentVersion) {
    pwr::Serializer s(bytes);
    return std::unique_ptr<Metadata>(Metadata::deserialize(s, version));
}

// Works for anything with a stream operator, so metadata records and topology changes can both be
// compared by their text.
template <typename T>
std::string dump(const T& record) {
    std::ostringstream os;
    os << record;
    return os.str();
}

// Builds a message with every list filled. The groups hold a duplicate and the triggers are out of
// order, which lets the tests see that both come out as sorted sets. One operation has a tag and
// the other has none, to cover both forms. The caller owns the result.
pwr::MsgMetadata* makeMsg() {
    auto* msg = new pwr::MsgMetadata(3, 4, 5);
    msg->setCapName("cpu-cstate");
    msg->setCapGroups({"b", "a", "b"});
    msg->setMsgName("CORE_RESIDENCY");
    auto* op = new pwr::OperationMetadata("PKG_C6_MSR", "MSR", 8);
    op->setOrgMsgTag("0x3f9");
    msg->addMetaValue(op);
    msg->addMetaValue(new pwr::OperationMetadata("PKG_C7_MSR", "MSR", 8));
    msg->setTriggers({"POLL", "BEGIN"});
    msg->setTracepointNames({"tp"});
    return msg;
}

TEST(MetadataTest, FactoryNeedsAWholeTag) {
    // The tag takes four bytes, so three are one too few. The read after the failure shows that
    // the position has not moved.
    pwr::Serializer s(Bytes{1, 0, 0});
    EXPECT_EQ(Metadata::deserialize(s, kCurrentVersion), nullptr);
    uint8_t rest[3];
    EXPECT_EQ(s.read_from(rest, 3), 3u) << "nothing consumed";
}

TEST(MetadataTest, UnknownTagIsReportedOnStandardError) {
    // Unlike a tag that is cut short, a whole tag of an unknown kind is consumed before it is
    // refused, so the next read gives 0xAA.
    pwr::Serializer s(Bytes{7, 0, 0, 0, 0xAA});
    testing::internal::CaptureStderr();
    EXPECT_EQ(Metadata::deserialize(s, kCurrentVersion), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: unsupported Metadata Data Type 7\n");
    uint8_t next = 0;
    EXPECT_EQ(s.read_from(&next, 1), 1u);
    EXPECT_EQ(next, 0xAA) << "the tag stays consumed";
}

TEST(MetadataTest, MetricMetadataBinaryFormAndRoundTrip) {
    pwr::MetricMetadata empty(7, 9);
    // The 14 bytes are the tag 1, the plug-in and metric ids in four bytes each, low byte first,
    // and a two-byte count of 0.
    EXPECT_EQ(store(empty), (Bytes{1, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 0, 0}));

    pwr::MetricMetadata metric(7, 9);
    metric.addValue("PKG_COUNTER0_X", "31:0");
    metric.addValue("PKG_COUNTER0_X", "");  // keys may repeat; values may be empty
    auto back = load(store(metric));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->getType(), Metadata::METRIC_METADATA);
    const auto& read = static_cast<const pwr::MetricMetadata&>(*back);
    EXPECT_EQ(read.getPluginID(), 7);
    EXPECT_EQ(read.getMetricID(), 9);
    EXPECT_EQ(read.getValues(), metric.getValues());
    // storedSize is worked out apart from serialize, so the two have to be kept in step when the
    // layout changes.
    EXPECT_EQ(empty.storedSize(), store(empty).size());
    EXPECT_EQ(metric.storedSize(), store(metric).size());
}

// The stored size counts a string too long for its form whole, where the stored bytes cut it.
TEST(MetadataTest, MetricMetadataStoredSizeCountsLongStringsWhole) {
    pwr::MetricMetadata metric(1, 0);
    metric.addValue("e,SCALE", std::string(100000, '1'));
    // The header with its count takes 14 bytes, then the key 2 + 7 and the value 2 + 100000, which
    // makes 100025. Counting the value whole lets the size exceed the limit checked below, where a
    // size taken after cutting would hide the excess.
    EXPECT_EQ(metric.storedSize(), 14u + 2 + 7 + 2 + 100000);
    EXPECT_GT(metric.storedSize(), pwr::MetricMetadata::kMaxStoredSize);
}

// An empty key, value or name is stored as it is and reads back as empty.
TEST(MetadataTest, CollectorMetadataWithEmptyValueReadsBack) {
    pwr::CollectorMetadata collector("file-collector");
    collector.addValue("PATH", "");
    collector.addValue("", "x");
    auto back = load(store(collector));
    ASSERT_NE(back, nullptr);
    const auto& read = static_cast<const pwr::CollectorMetadata&>(*back);
    EXPECT_EQ(read.getName(), "file-collector");
    EXPECT_EQ(read.getValues(), collector.getValues());
}

TEST(MetadataTest, MsgMetadataRoundTrip) {
    std::unique_ptr<pwr::MsgMetadata> msg(makeMsg());
    EXPECT_EQ(msg->getCapGroups(), (pwr::PWSet<std::string>{"a", "b"}));
    auto back = load(store(*msg));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->getType(), Metadata::MSG_METADATA);
    const auto& read = static_cast<const pwr::MsgMetadata&>(*back);
    EXPECT_EQ(read.getPluginID(), 3);
    EXPECT_EQ(read.getMetricID(), 4);
    EXPECT_EQ(read.getMsgID(), 5);
    EXPECT_EQ(dump(read), dump(*msg));
    // The dump does not print tracepoint names, so comparing the texts would miss a loss here.
    EXPECT_EQ(read.getTracepointNames(), msg->getTracepointNames());
    ASSERT_EQ(read.getMetaValues().size(), 2u);
    EXPECT_EQ(read.getMetaValues()[0]->getOrgMsgTag(), "0x3f9");
    EXPECT_EQ(read.getMetaValues()[1]->getOrgMsgTag(), "") << "an empty tag reads back empty";
}

TEST(MetadataTest, TextDumps) {
    std::unique_ptr<pwr::MsgMetadata> msg(makeMsg());
    // The groups are each followed by a space, even the last, and the triggers are each led by a
    // tab. The tag part is left out for the operation that has no tag.
    EXPECT_EQ(dump(*msg),
              "Msg Metadata Plugin ID: 3\n"
              "Msg Metadata Metric ID: 4\n"
              "Msg Metadata MSG ID: 5\n"
              "Msg Metadata Switch name: cpu-cstate\n"
              "Msg Metadata group names: a b \n"
              "Msg Metadata Msg name: CORE_RESIDENCY\n"
              "\tOperation Meta: Name = PKG_C6_MSR, Operation = MSR, Size = 8, Org msg tag = 0x3f9\n"
              "\tOperation Meta: Name = PKG_C7_MSR, Operation = MSR, Size = 8\n"
              "Msg Metadata triggers: \tBEGIN\tPOLL\n");
    pwr::MetricMetadata metric(1, 2);
    metric.addValue("k", "v");
    EXPECT_EQ(dump(metric),
              "Metric Metadata plugin ID: 1\nMetric Metadata metric ID: 2\n"
              "\tMetric Metadata payload[0]: key = k, value = v\n");
    pwr::CollectorMetadata collector("c");
    collector.addValue("k", "v");
    collector.addValue("k2", "v2");
    EXPECT_EQ(dump(collector),
              "Collector Meta: Name = c\n\tCollector Metadata payload[0]: key = k, value = v\n"
              "\tCollector Metadata payload[1]: key = k2, value = v2\n");
}

// A message holding one operation record and one trigger, with the operation's stored bytes
// given as they are.
Bytes messageAround(const Bytes& operation) {
    // Written by hand instead of through MsgMetadata, so that operation bytes which do not form a
    // good record can be put in the middle. The order has to follow the message's stored form:
    // ids, cap name, groups, message name, operations, triggers and tracepoint names, each list
    // led by a 16-bit count.
    pwr::Serializer w;
    const int32_t head[4] = {0, 3, 4, 5};  // tag, plug-in, metric and message ids
    const uint16_t one = 1;
    const uint16_t none = 0;
    w.write_to(head, sizeof(head));
    w.serialize_string("cap");
    w.write_to(&none, 2);
    w.serialize_string("MSG");
    w.write_to(&one, 2);
    w.write_to(operation.data(), operation.size());
    w.write_to(&one, 2);  // one trigger
    w.serialize_string("POLL");
    w.write_to(&none, 2);
    return w.get_buffer();
}

// The operation record's tag is read whatever version the data is said to come from.
TEST(MetadataTest, OperationRecordsReadTheSameUnderEveryVersion) {
    pwr::OperationMetadata op("OP", "MSR", 8);
    op.setOrgMsgTag("0x3f9");
    const Bytes message = messageAround(store(op));
    // The version is passed to the factory but must make no difference here, not even when it is
    // 0.
    for (const uint32_t version : {kOldVersion, kCurrentVersion, 0u}) {
        ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        testing::internal::CaptureStderr();
        auto back = load(message, version);
        const std::string errors = testing::internal::GetCapturedStderr();
        ASSERT_NE(back, nullptr) << std::hex << version;
        const auto& msg = static_cast<const pwr::MsgMetadata&>(*back);
        ASSERT_EQ(msg.getMetaValues().size(), 1u);
        ASSERT_NE(msg.getMetaValues()[0], nullptr);
        EXPECT_EQ(msg.getMetaValues()[0]->getOrgMsgTag(), "0x3f9") << std::hex << version;
        EXPECT_EQ(msg.getTriggers(), (pwr::PWSet<std::string>{"POLL"}));
        // Standard error and the debug log are joined so that one check shows both stayed silent.
        EXPECT_EQ(errors + env.debug().text(), "") << std::hex << version;
    }
}

// An operation record that ends right after its size reads with an empty tag.
TEST(MetadataTest, OperationRecordWithoutTagReadsWithAnEmptyTag) {
    const Bytes whole = store(pwr::OperationMetadata("OP", "MSR", 8));
    // A record without a tag still ends in the tag's two-byte length. Dropping those two bytes
    // leaves a record that stops right after its size.
    const Bytes noTag(whole.begin(), whole.end() - 2);
    for (const uint32_t version : {kOldVersion, kCurrentVersion}) {
        ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        auto back = load(noTag, version);
        ASSERT_NE(back, nullptr) << std::hex << version;
        const auto& op = static_cast<const pwr::OperationMetadata&>(*back);
        EXPECT_EQ(op.getName(), "OP");
        EXPECT_EQ(op.getOperation(), "MSR");
        EXPECT_EQ(op.getSize(), 8u);
        EXPECT_EQ(op.getOrgMsgTag(), "");
        EXPECT_EQ(env.debug().text(), "WARNING: couldn't extract org msg tag!\n");
    }
    // The missing tag is only worth a warning, so at error level the same bytes still read and
    // nothing is logged.
    ScopedEnvironment quiet(PW_LOG_LEVEL_ERROR);
    EXPECT_NE(load(noTag), nullptr);
    EXPECT_EQ(quiet.debug().text(), "");
}

// A nested operation record that cannot be read leaves an empty entry and the message reads
// on from where it stopped; a nested record of another kind fails the message. Neither logs.
TEST(MetadataTest, FailedNestedOperationLeavesAnEmptyEntry) {
    // Tag 3 is the kind of an operation record, so the factory accepts it and the failure comes
    // later, in the name.
    const int32_t opTag = 3;
    Bytes nameRunsPastTheEnd(4);
    std::memcpy(nameRunsPastTheEnd.data(), &opTag, 4);
    // These two bytes give the name a length of 65535, far more than the message has left. The
    // reader has then consumed the tag and the length and no more, which is why the trigger count
    // that follows is still found in its place.
    nameRunsPastTheEnd.push_back(0xFF);
    nameRunsPastTheEnd.push_back(0xFF);
    {
        ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        auto back = load(messageAround(nameRunsPastTheEnd));
        ASSERT_NE(back, nullptr);
        const auto& msg = static_cast<const pwr::MsgMetadata&>(*back);
        ASSERT_EQ(msg.getMetaValues().size(), 1u);
        EXPECT_EQ(msg.getMetaValues()[0], nullptr);
        EXPECT_EQ(msg.getTriggers(), (pwr::PWSet<std::string>{"POLL"})) << "read on after the failed record";
        EXPECT_EQ(env.debug().text(), "");
        // Written again, the empty entry is left out.
        auto again = load(store(msg));
        ASSERT_NE(again, nullptr);
        EXPECT_TRUE(static_cast<const pwr::MsgMetadata&>(*again).getMetaValues().empty());
    }

    std::unique_ptr<pwr::MsgMetadata> msg(makeMsg());
    const Bytes good = store(*msg);
    // The first nested record starts after tag, ids, cap name, groups, msg name and count.
    const size_t firstOp = 4 + 12 + (2 + 10) + (2 + 3 + 3) + (2 + 14) + 2;
    struct Case {
        const char* name;
        uint8_t tag;
    };
    // Tag 1 is a kind the factory knows, a metric record, but not one allowed inside a message;
    // tag 9 is no kind at all. Tags are stored low byte first, so replacing one byte is enough to
    // change them.
    const Case cases[] = {{"record of another kind", 1}, {"unknown tag", 9}};
    for (const Case& c : cases) {
        Bytes bytes = good;
        bytes[firstOp] = c.tag;
        ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        // Standard error is captured and dropped, since this test is about the result and the
        // debug log.
        testing::internal::CaptureStderr();
        EXPECT_EQ(load(bytes), nullptr) << c.name;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(env.debug().text(), "") << c.name;
    }
}

TEST(MetadataTest, MetricMetadataCutShortNamesTheField) {
    pwr::MetricMetadata metric(1, 2);
    metric.addValue("key", "value");
    const Bytes bytes = store(metric);
    struct Case {
        size_t length;
        const char* field;
    };
    // The ids end at bytes 8 and 12 and the count at 14. Length 16 keeps the key's length but none
    // of its characters, and 20 stops halfway through the length of the value. Each cut therefore
    // names the first field that is not whole.
    const Case cases[] = {{6, "plugin ID"}, {10, "metric ID"}, {13, "map size"}, {16, "key"}, {20, "value"}};
    for (const Case& c : cases) {
        ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        EXPECT_EQ(load(Bytes(bytes.begin(), bytes.begin() + c.length)), nullptr) << c.field;
        EXPECT_EQ(env.debug().text(), std::string("WARNING: ERROR reading ") + c.field +
                                          " while deserializing metric metadata message!\n");
    }
}

// Every prefix of a stored record is refused, except that an operation record reads once its
// size is whole (its tag is optional).
TEST(MetadataTest, EveryPrefixOfARecordIsRefused) {
    std::unique_ptr<pwr::MsgMetadata> msg(makeMsg());
    pwr::CollectorMetadata collector("c");
    collector.addValue("k", "v");
    pwr::OperationMetadata op("n", "o", 1);
    op.setOrgMsgTag("t");
    struct Case {
        const Metadata* record;
        size_t firstReadable;  // shortest prefix that reads
    };
    const Bytes full = store(*msg);
    // An operation reads from 4 + 3 + 3 + 4 = 14 bytes on, although its full form has 17. Lengths
    // 15 and 16 cut the tag itself and must still read.
    const Case cases[] = {
        {msg.get(), full.size()},
        {&collector, store(collector).size()},
        {&op, 4 + 3 + 3 + 4},  // tag, name, operation, size
    };
    // Nearly every cut would log a warning, so the level is raised to keep them out.
    ScopedEnvironment env(PW_LOG_LEVEL_FATAL);
    for (const Case& c : cases) {
        const Bytes bytes = store(*c.record);
        // The loop includes the full length, so the whole record is shown to read as well.
        for (size_t length = 0; length <= bytes.size(); ++length) {
            EXPECT_EQ(load(Bytes(bytes.begin(), bytes.begin() + length)) != nullptr,
                      length >= c.firstReadable)
                << "type " << c.record->getType() << " cut at " << length;
        }
    }
}

// A list too long for its 16-bit count drops the record; a string too long for its 16-bit
// length is cut and the record kept.
TEST(MetadataTest, RecordWithTooLongListIsNotWritten) {
    ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    pwr::MetricMetadata metric(1, 1);
    // One entry more than a 16-bit count can hold, which is 65535.
    for (int i = 0; i < 65536; ++i) {
        metric.addValue("k", "v");
    }
    pwr::Serializer s;
    pwr::MetricMetadata before(1, 1);
    // A good record goes in first, so the size check below shows that a refusal adds nothing and
    // leaves earlier records as they were.
    ASSERT_EQ(before.serialize(s), 0);
    EXPECT_EQ(metric.serialize(s), -1);
    EXPECT_NE(env.debug().text().find("not written"), std::string::npos);
    EXPECT_EQ(s.get_buffer().size(), 14u) << "nothing of the refused record";
}

TEST(MetadataTest, RecordWithTooLongStringIsWrittenWithTheStringCut) {
    ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    pwr::CollectorMetadata collector(std::string(70000, 'n'));
    collector.addValue("k", "v");
    pwr::Serializer s;
    ASSERT_EQ(collector.serialize(s), 0);
    // The second record shows that the stored length matches the 65535 bytes really written. With
    // a length that did not match, the reader would lose its place and fail here.
    ASSERT_EQ(pwr::MetricMetadata(2, 3).serialize(s), 0);
    EXPECT_EQ(env.debug().text(),
              "WARNING: string of 70000 bytes is too long to serialize -- writing its first 65535 bytes!\n");
    pwr::Serializer r(s.get_buffer());
    std::unique_ptr<Metadata> first(Metadata::deserialize(r, kCurrentVersion));
    std::unique_ptr<Metadata> second(Metadata::deserialize(r, kCurrentVersion));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const auto& read = static_cast<const pwr::CollectorMetadata&>(*first);
    EXPECT_EQ(read.getName(), std::string(65535, 'n'));
    EXPECT_EQ(read.getValues(), collector.getValues());
    EXPECT_EQ(second->getPluginID(), 2) << "the next record follows the cut string";
}

TEST(TopologyChangeTest, FromDriverRecordAndNames) {
    struct Case {
        uint32_t action;
        uint64_t coresPerModule;
        const char* name;
        int module;
    };
    // The module is the core id divided by the cores per module, rounded down: core 5 gives 2 for
    // 2, 1 for 4 and 5 for 1. With 0 cores per module there is no division and the module is -1.
    // An action without a name, such as 9, is shown as NOP.
    const Case cases[] = {
        {1, 2, "OFFLINE", 2}, {2, 0, "ONLINE PREPARE", -1}, {3, 4, "ONLINE", 1}, {9, 1, "NOP", 5}};
    for (const Case& c : cases) {
        const pv_driver_topology_change record{1234, c.action, 6, 5, 1};
        const pwr::TopologyChange change(record, c.coresPerModule);
        EXPECT_EQ(change.getActionName(), c.name);
        EXPECT_EQ(change.getModuleID(), c.module);
        pwr::Serializer s;
        change.serialize(s);
        const Bytes bytes = s.get_buffer();
        ASSERT_EQ(bytes.size(), pwr::TopologyChange::kStoredSize);
        uint32_t storedAction = 0;
        // The action follows the eight-byte timestamp. Reading it from the bytes shows that 9 is
        // kept as a number, though its name is NOP.
        std::memcpy(&storedAction, bytes.data() + 8, 4);
        EXPECT_EQ(storedAction, c.action) << "stored as given";
        pwr::Serializer r(bytes);
        pwr::TopologyChange back;
        ASSERT_EQ(back.deserialize(r), 0);
        EXPECT_EQ(dump(back), dump(change));
    }
    const pwr::TopologyChange change(pv_driver_topology_change{1234, 2, 6, 5, 1}, 2);
    EXPECT_EQ(dump(change),
              "Top Change:\n\ttsc = 1234\n\ttype = ONLINE PREPARE\n\tlogicalProcID = 6\n\tcoreID = 5\n"
              "\tmoduleID = 2\n\tpkgID = 1\n");
    // A default change has to look like one with no known action and no known module.
    const pwr::TopologyChange none;
    EXPECT_EQ(none.getActionName(), "NOP");
    EXPECT_EQ(none.getModuleID(), -1);
}

TEST(TopologyChangeTest, CutShortNamesTheField) {
    const pwr::TopologyChange change(pv_driver_topology_change{1, 1, 2, 3, 4}, 0);
    pwr::Serializer s;
    change.serialize(s);
    const Bytes bytes = s.get_buffer();
    struct Case {
        size_t length;
        const char* field;
    };
    // Each length ends before the named field is whole: 7 stops inside the eight-byte timestamp,
    // and 11 leaves three of the four bytes of the type.
    const Case cases[] = {{7, "timestamp"}, {11, "type"},   {13, "cpu id"},
                          {15, "core id"},  {17, "pkg id"}, {21, "module id"}};
    for (const Case& c : cases) {
        ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        pwr::Serializer r(Bytes(bytes.begin(), bytes.begin() + c.length));
        pwr::TopologyChange back;
        EXPECT_EQ(back.deserialize(r), -1);
        // Each failure logs two lines, the first naming the field and the second saying that the
        // extraction failed.
        EXPECT_EQ(env.debug().text(),
                  std::string("WARNING: couldn't extract ") + c.field +
                      " for topology change!\nWARNING: error extracting topology changes!\n");
    }
}

}  // namespace
