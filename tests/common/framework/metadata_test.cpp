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

constexpr uint32_t kCurrentVersion = 0x07E90100;  // 2025.1.0
constexpr uint32_t kOldVersion = 0x07E30000;      // 2019.0.0, before operation records had a tag

Bytes store(const Metadata& record) {
    pwr::Serializer s;
    EXPECT_EQ(record.serialize(s), 0);
    return s.get_buffer();
}

std::unique_ptr<Metadata> load(const Bytes& bytes, uint32_t version = kCurrentVersion) {
    pwr::Serializer s(bytes);
    return std::unique_ptr<Metadata>(Metadata::deserialize(s, version));
}

template <typename T>
std::string dump(const T& record) {
    std::ostringstream os;
    os << record;
    return os.str();
}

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
    pwr::Serializer s(Bytes{1, 0, 0});
    EXPECT_EQ(Metadata::deserialize(s, kCurrentVersion), nullptr);
    uint8_t rest[3];
    EXPECT_EQ(s.read_from(rest, 3), 3u) << "nothing consumed";
}

TEST(MetadataTest, UnknownTagIsReportedOnStandardError) {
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
    EXPECT_EQ(read.getTracepointNames(), msg->getTracepointNames());
    ASSERT_EQ(read.getMetaValues().size(), 2u);
    EXPECT_EQ(read.getMetaValues()[0]->getOrgMsgTag(), "0x3f9");
    EXPECT_EQ(read.getMetaValues()[1]->getOrgMsgTag(), "") << "an empty tag reads back empty";
}

TEST(MetadataTest, TextDumps) {
    std::unique_ptr<pwr::MsgMetadata> msg(makeMsg());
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

// Operation records written before the tag existed end after the size; the version of the
// writing program tells the two forms apart.
TEST(MetadataTest, OlderOperationRecordsHaveNoTag) {
    pwr::Serializer old;
    const int32_t ids[3] = {3, 4, 5};
    const int32_t opTag = 3;
    const uint32_t size = 8;
    const uint16_t one = 1;
    const uint16_t none = 0;
    const int32_t msgTag = 0;
    old.write_to(&msgTag, 4);
    old.write_to(ids, sizeof(ids));
    old.serialize_string("cap");
    old.write_to(&none, 2);
    old.serialize_string("MSG");
    old.write_to(&one, 2);
    old.write_to(&opTag, 4);
    old.serialize_string("OP");
    old.serialize_string("MSR");
    old.write_to(&size, 4);
    old.write_to(&one, 2);  // one trigger
    old.serialize_string("POLL");
    old.write_to(&none, 2);
    const Bytes bytes = old.get_buffer();

    auto back = load(bytes, kOldVersion);
    ASSERT_NE(back, nullptr);
    const auto& msg = static_cast<const pwr::MsgMetadata&>(*back);
    ASSERT_EQ(msg.getMetaValues().size(), 1u);
    EXPECT_EQ(msg.getMetaValues()[0]->getOrgMsgTag(), "");
    EXPECT_EQ(msg.getTriggers(), (pwr::PWSet<std::string>{"POLL"}));

    ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    EXPECT_EQ(load(bytes, kCurrentVersion), nullptr) << "read as the current form the record is damaged";
}

// A message record whose nested operation record cannot be read is refused whole.
TEST(MetadataTest, FailedNestedOperationFailsTheMessage) {
    std::unique_ptr<pwr::MsgMetadata> msg(makeMsg());
    const Bytes good = store(*msg);
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // The first nested record starts after tag, ids, cap name, groups, msg name and count.
    const size_t firstOp = 4 + 12 + (2 + 10) + (2 + 3 + 3) + (2 + 14) + 2;
    std::vector<Case> cases;
    Bytes otherKind = good;
    otherKind[firstOp] = 1;  // a metric record where an operation record belongs
    cases.push_back({"record of another kind", otherKind});
    Bytes badTag = good;
    badTag[firstOp] = 9;
    cases.push_back({"unknown tag", badTag});
    Bytes longName = good;
    longName[firstOp + 4] = 0xFF;  // the operation's name runs past the end
    cases.push_back({"damaged operation", longName});
    for (const Case& c : cases) {
        ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        testing::internal::CaptureStderr();
        EXPECT_EQ(load(c.bytes), nullptr) << c.name;
        testing::internal::GetCapturedStderr();
        EXPECT_NE(env.debug().text().find("while deserializing msg metadata message!"), std::string::npos)
            << c.name;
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
    const Case cases[] = {{6, "plugin ID"}, {10, "metric ID"}, {13, "map size"}, {16, "key"}, {20, "value"}};
    for (const Case& c : cases) {
        ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        EXPECT_EQ(load(Bytes(bytes.begin(), bytes.begin() + c.length)), nullptr) << c.field;
        EXPECT_EQ(env.debug().text(), std::string("WARNING: ERROR reading ") + c.field +
                                          " while deserializing metric metadata message!\n");
    }
}

// Every prefix of a stored record is refused, and only the whole record is read.
TEST(MetadataTest, EveryPrefixOfARecordIsRefused) {
    std::unique_ptr<pwr::MsgMetadata> msg(makeMsg());
    pwr::CollectorMetadata collector("c");
    collector.addValue("k", "v");
    pwr::OperationMetadata op("n", "o", 1);
    op.setOrgMsgTag("t");
    const Metadata* records[] = {msg.get(), &collector, &op};
    ScopedEnvironment env(PW_LOG_LEVEL_FATAL);
    for (const Metadata* record : records) {
        const Bytes bytes = store(*record);
        for (size_t length = 0; length < bytes.size(); ++length) {
            EXPECT_EQ(load(Bytes(bytes.begin(), bytes.begin() + length)), nullptr)
                << "type " << record->getType() << " cut at " << length;
        }
        EXPECT_NE(load(bytes), nullptr);
    }
}

TEST(MetadataTest, RecordTooLongForItsFormIsNotWritten) {
    ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    pwr::CollectorMetadata collector(std::string(70000, 'n'));
    pwr::Serializer s;
    pwr::MetricMetadata before(1, 1);
    ASSERT_EQ(before.serialize(s), 0);
    EXPECT_EQ(collector.serialize(s), -1);
    EXPECT_NE(env.debug().text().find("not written"), std::string::npos);
    EXPECT_EQ(s.get_buffer().size(), 14u) << "nothing of the refused record";
}

TEST(TopologyChangeTest, FromDriverRecordAndNames) {
    struct Case {
        uint32_t action;
        uint64_t coresPerModule;
        const char* name;
        int module;
    };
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
    const Case cases[] = {{7, "timestamp"}, {11, "type"},   {13, "cpu id"},
                          {15, "core id"},  {17, "pkg id"}, {21, "module id"}};
    for (const Case& c : cases) {
        ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        pwr::Serializer r(Bytes(bytes.begin(), bytes.begin() + c.length));
        pwr::TopologyChange back;
        EXPECT_EQ(back.deserialize(r), -1);
        EXPECT_EQ(env.debug().text(),
                  std::string("WARNING: couldn't extract ") + c.field +
                      " for topology change!\nWARNING: error extracting topology changes!\n");
    }
}

}  // namespace
