/*
 * Drives a WriterStream with two recording writers behind it and checks what reaches them, what
 * the caller gets back and what is logged. Messages enter through pushMessage or pushTextMessage,
 * through the environment's registered stream, or by replay from the id registry once addStream
 * has been called. The fixture owns the stream, so a test that deletes it has to leave a new one
 * for TearDown. The later tests cover lifetime: a deleted stream must drop out of both the
 * environment and the registry, and a second run must start without the first run's ids.
 */
#include "framework/writer_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/framework/framework_test_access.h"
#include "common/framework/recording_writer.h"
#include "common/runtime/data_model_test_support.h"
#include "runtime/data_handle.h"
#include "runtime/quantity.h"
#include "runtime/table_message.h"
#include "runtime/writer_message.h"
#include "support/test_support.h"

namespace {

using pwr::MessageType;
using pwr::test::RecordingWriter;
using pwr::test::ScopedEnvironment;
using Access = PluginFrameworkTestAccess;

// A message of any claimed type that is none of the message classes.
class OddMessage : public pwr::WriterMessage {
  public:
    explicit OddMessage(MessageType type) : m_type(type) {}
    MessageType getMessageType() const override { return m_type; }

  private:
    MessageType m_type;
};

// Stands in for a finished metric container, which the stream only passes on.
alignas(16) const unsigned char kMetricStandIn[64] = {};
// Only the address has meaning here: tests pass it on and compare it. The bytes behind it are not
// a Metric object, so a writer or stream that read through it would have undefined behaviour.
const pwr::Metric* metricStandIn() {
    return reinterpret_cast<const pwr::Metric*>(kMetricStandIn);
}

// A table of one field over one entity, its cell set.
std::unique_ptr<pwr::TableMessage> filledTable() {
    const pwr::EntityHandle* cpu = pwr::EntityHandle::create("CPU0", nullptr);
    auto table = std::make_unique<pwr::TableMessage>("T", nullptr);
    table->addField("F", pwr::DataType::UINT, false);
    table->addEntity(cpu);
    // Field and entity are added first, so that the table is created with its one column and one
    // row before the cell is set.
    table->createTable();
    // This one filled cell is what makes validBegin differ from validEnd, which the tests use to
    // tell a full table from a reset one.
    table->setFieldValue(cpu, 0, uint64_t{3});
    return table;
}

// Two recording writers A and B behind one stream, as the writer manager sets it up.
class WriterStreamTest : public pwr::test::DataModelTest {
  protected:
    void SetUp() override {
        DataModelTest::SetUp();
        writers = {&a, &b};
        stream = Access::newStream(writers);
    }
    void TearDown() override {
        // The stream goes before the base teardown, and before the writers, which as members live
        // until the fixture itself is destroyed.
        Access::deleteStream(stream);
        DataModelTest::TearDown();
    }

    RecordingWriter a{"writer-a"};
    RecordingWriter b{"writer-b"};
    // The stream works on this very set and not on a copy: a writer inserted after SetUp is
    // reached too, as the flush test shows.
    WriterStream::WriterSet writers;
    WriterStream* stream = nullptr;
};

TEST_F(WriterStreamTest, ATableArrivesOnceAtEachWriterAndComesBackReset) {
    const pwr::EntityHandle* cpu = pwr::EntityHandle::create("CPU0", nullptr);
    pwr::TableMessage table("Residency", nullptr);
    ASSERT_EQ(table.addField("C6", pwr::DataType::REAL, false), 0);
    ASSERT_EQ(table.addEntity(cpu), 0);
    ASSERT_EQ(table.createTable(), 0);

    // The second round refills the same table without another createTable, so the reset has to
    // clear the cells but keep the layout.
    for (double value : {12.5, 40.0}) {
        ASSERT_EQ(table.setFieldValue(cpu, 0, value), 0);
        EXPECT_EQ(stream->pushMessage(table), 0);
        EXPECT_EQ(table.validBegin(), table.validEnd());
    }
    for (const RecordingWriter* writer : {&a, &b}) {
        ASSERT_EQ(writer->pushes.size(), 2u);
        for (const RecordingWriter::Push& push : writer->pushes) {
            EXPECT_EQ(push.type, MessageType::Table);
            EXPECT_EQ(push.text, "Residency");
            EXPECT_EQ(push.validCells, 1u);  // the writer saw the filled cell
        }
    }
}

TEST_F(WriterStreamTest, EachKindReachesItsOverload) {
    ScopedEnvironment scope;
    // HeaderTextMessage takes no stream argument; setMessage finds its way to the writers through
    // the environment, so the stream must be registered first.
    scope.env().setWriterStream(stream);
    pwr::HeaderTextMessage header;
    EXPECT_EQ(header.setMessage("Version"), 0);
    EXPECT_EQ(stream->pushTextMessage("plain"), 0);
    pwr::IdMessage ids;
    EXPECT_EQ(stream->pushMessage(ids), 0);
    // A type without a delivery path is skipped with result 0, unlike a known type carried by the
    // wrong class, which gives 1.
    OddMessage unknown(static_cast<MessageType>(7));
    EXPECT_EQ(stream->pushMessage(unknown), 0);

    ASSERT_EQ(a.pushes.size(), 3u);  // the type-7 message reaches nobody
    EXPECT_EQ(a.pushes[0].type, MessageType::HeaderText);
    EXPECT_EQ(a.pushes[0].text, "Version");
    EXPECT_EQ(a.pushes[1].type, MessageType::Text);
    EXPECT_EQ(a.pushes[1].text, "plain");
    EXPECT_EQ(a.pushes[2].type, MessageType::Id);
    EXPECT_EQ(b.pushes.size(), 3u);
}

TEST_F(WriterStreamTest, AMessageNotOfItsTypesClassIsRefusedWithAWarningNotAnException) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    for (MessageType type : {MessageType::Table, MessageType::Id, MessageType::Text, MessageType::System,
                             MessageType::MetricContainerInfo, MessageType::HeaderText}) {
        OddMessage odd(type);
        // Starts at the success value, so the 1 checked below must have come from the call.
        int status = 0;
        ASSERT_NO_THROW(status = stream->pushMessage(odd));
        EXPECT_EQ(status, 1) << static_cast<int>(type);
    }
    EXPECT_TRUE(a.pushes.empty());
    EXPECT_NE(scope.debug().text().find("is not of its type's class; not delivered"), std::string::npos);
}

// A writer answers -1 for a kind it does not write, and reports its own failures.
TEST_F(WriterStreamTest, AWritersResultIsIgnoredAndEveryWriterHasTheMessage) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    scope.env().setWriterStream(stream);
    // One writer fails and the other succeeds, yet the stream answers 0 to each of the three
    // pushes below.
    a.result = -1;
    b.result = 0;
    EXPECT_EQ(stream->pushTextMessage("summary"), 0);
    pwr::HeaderTextMessage header;
    EXPECT_EQ(header.setMessage("Version"), 0);
    std::unique_ptr<pwr::TableMessage> table = filledTable();
    EXPECT_EQ(stream->pushMessage(*table), 0);
    EXPECT_EQ(table->validBegin(), table->validEnd());  // reset all the same
    EXPECT_EQ(a.pushes.size(), 3u);
    EXPECT_EQ(b.pushes.size(), 3u);
    // The log stays empty because the stream adds no warning of its own about a writer's -1.
    EXPECT_EQ(scope.debug().text(), "");
}

class WriterStreamWithoutWritersTest : public pwr::test::DataModelTest {};

TEST_F(WriterStreamWithoutWritersTest, RefusesMessagesAndLeavesATableAlone) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    WriterStream* stream = Access::newStreamWithoutWriters();
    std::unique_ptr<pwr::TableMessage> table = filledTable();
    // Without writers a message gives -1, while a metric gives 1; callers that test for one exact
    // value would miss the other.
    EXPECT_EQ(stream->pushMessage(*table), -1);
    // The refusal leaves the cell valid, so the caller still has its data; the reset belongs to a
    // push that had writers.
    EXPECT_NE(table->validBegin(), table->validEnd());
    EXPECT_EQ(stream->pushMessage(metricStandIn()), 1);
    EXPECT_EQ(Access::flush(*stream), 0);
    EXPECT_FALSE(stream->isSupportedTableClass(0));
    // The whole log is compared, so an extra line from the flush or the class query would fail
    // here.
    EXPECT_EQ(scope.debug().text(),
              "WARNING: No plugins setup for stream\n"
              "WARNING: No plugins setup for writer stream.\n");
    Access::deleteStream(stream);
}

TEST_F(WriterStreamTest, AMetricContainerGoesToEveryWriterAndEachRefusalIsWarnedAbout) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    EXPECT_EQ(stream->pushMessage(static_cast<const pwr::Metric*>(nullptr)), 1);
    EXPECT_EQ(scope.debug().text(), "WARNING: Error pushing null Metric object to Writer stream.\n");
    scope.debug().clear();

    EXPECT_EQ(stream->pushMessage(metricStandIn()), 0);
    // The earlier push gave 0 with both writers accepting; now one refusal turns the stream's
    // result into 1.
    a.metricResult = 1;
    EXPECT_EQ(stream->pushMessage(metricStandIn()), 1);
    EXPECT_EQ(scope.debug().text(), "WARNING: Unable to push Metric object to writer plugin\n");
    // The accepting writer has both containers, the second one included, so a refusal by its
    // neighbour does not cost it the delivery.
    ASSERT_EQ(b.metrics.size(), 2u);
    EXPECT_EQ(b.metrics[1], metricStandIn());
    EXPECT_EQ(a.metrics.size(), 2u);
}

TEST_F(WriterStreamTest, FlushClosesEveryWriterAndReportsAnyFailure) {
    RecordingWriter c{"writer-c"};
    writers.insert(&c);
    // The writer's 2 comes back from flush as 1: the stream reports that something failed, not the
    // writer's own code.
    b.closeResult = 2;
    EXPECT_EQ(Access::flush(*stream), 1);
    EXPECT_EQ(a.closes, 1);
    EXPECT_EQ(b.closes, 1);
    EXPECT_EQ(c.closes, 1);
    b.closeResult = 0;
    // A failure is not remembered; the result reflects the closes of this flush.
    EXPECT_EQ(Access::flush(*stream), 0);
}

TEST_F(WriterStreamTest, OnlyTheClassesOfOpenedWritersAreSupported) {
    EXPECT_FALSE(stream->isSupportedTableClass(0));
    // The gap at 1 shows that support is membership in the set, not a range up to the highest
    // class.
    Access::setSupportedTableClasses(*stream, {0, 2});
    EXPECT_TRUE(stream->isSupportedTableClass(0));
    EXPECT_TRUE(stream->isSupportedTableClass(2));
    EXPECT_FALSE(stream->isSupportedTableClass(1));
}

TEST_F(WriterStreamTest, AddingTheStreamReplaysEveryAnnouncedIdInOrderToEachWriter) {
    const pwr::Field* first = pwr::Field::create(pwr::Description("First", ""));
    const pwr::EntityHandle* system = pwr::EntityHandle::create("SYSTEM", nullptr);
    // The two handles made before this call arrive together in one replay message; the one made
    // after it is announced by itself, giving two pushes per writer.
    ASSERT_EQ(pwr::DataHandleProvider::addStream(stream), 0);
    const pwr::Field* later = pwr::Field::create(pwr::Description("Later", ""));

    for (const RecordingWriter* writer : {&a, &b}) {
        ASSERT_EQ(writer->pushes.size(), 2u);
        const std::vector<uint64_t>& replayed = writer->pushes[0].ids;
        ASSERT_EQ(replayed.size(), 14u);  // the twelve standard quantities, then ours
        EXPECT_EQ(replayed[0], pwr::Quantity::frequency()->getId());
        // The standard quantities have consecutive ids: if the first were 5, the twelfth would be
        // 16.
        for (uint64_t i = 0; i < 12; ++i) {
            EXPECT_EQ(replayed[i], replayed[0] + i);
        }
        EXPECT_EQ(replayed[12], first->getId());
        EXPECT_EQ(replayed[13], system->getId());
        EXPECT_EQ(writer->pushes[1].ids, std::vector<uint64_t>{later->getId()});
    }
}

TEST_F(WriterStreamTest, ADeletedStreamHearsNothingMoreFromTheRegistryOrTheEnvironment) {
    ScopedEnvironment scope;
    scope.env().setWriterStream(stream);
    pwr::DataHandleProvider::addStream(stream);
    ASSERT_EQ(a.pushes.size(), 1u);

    Access::deleteStream(stream);
    stream = Access::newStream(writers);  // for TearDown; never attached
    EXPECT_EQ(scope.env().getWriterStream(), nullptr);
    // Were the deleted stream still in the registry, this creation would push through a dangling
    // pointer.
    pwr::Field::create(pwr::Description("After the stream", ""));
    // The new stream shares the writers but is not attached, so the count stays at the one replay.
    EXPECT_EQ(a.pushes.size(), 1u);
}

TEST_F(WriterStreamTest, ATextMessageThatOutlivesItsStreamIsRefused) {
    ScopedEnvironment scope(PW_LOG_LEVEL_ERROR);
    scope.env().setWriterStream(stream);
    pwr::TextMessage message;
    EXPECT_EQ(message.setMessage("one"), 0);

    Access::deleteStream(stream);
    stream = Access::newStream(writers);  // for TearDown; never registered
    // The message object is still alive, but the environment no longer has a stream; the call
    // returns 1 and logs an error instead of reaching the old one.
    EXPECT_EQ(message.setMessage("two"), 1);
    EXPECT_EQ(scope.errors().text(), "ERROR: Writer stream is not initialized\n");
    ASSERT_EQ(a.pushes.size(), 1u);
    EXPECT_EQ(a.pushes[0].text, "one");
}

TEST_F(WriterStreamTest, ASecondRunInTheProcessStartsFromAnEmptyRegistry) {
    // Ids go on: nothing of the first run is named again by the second.
    uint64_t lastId = 0;
    uint32_t lastMessageId = 0;
    for (int run = 0; run < 2; ++run) {
        RecordingWriter writer;
        const WriterStream::WriterSet set{&writer};
        WriterStream* runStream = Access::newStream(set);
        pwr::Field::create(pwr::Description("Column", ""));
        pwr::DataHandleProvider::addStream(runStream);
        ASSERT_EQ(writer.pushes.size(), 1u) << run;
        // Twelve standard quantities plus this run's one field. The second run gets 13 again,
        // since the first run's ids were dropped in between.
        ASSERT_EQ(writer.pushes[0].ids.size(), 13u) << run;
        if (run > 0) {
            // The smallest replayed id is compared with the previous run's last: if run one ended
            // at 13, run two must begin at 14 or above.
            EXPECT_GT(writer.pushes[0].ids.front(), lastId);
            EXPECT_GT(writer.pushes[0].messageId, lastMessageId);
        }
        lastId = writer.pushes[0].ids.back();
        lastMessageId = writer.pushes[0].messageId;
        // The stream is deleted while its writer and set are still in scope, and before the
        // registry it was added to is destroyed.
        Access::deleteStream(runStream);
        pwr::UniqueId::destroy();
    }
}

}  // namespace
