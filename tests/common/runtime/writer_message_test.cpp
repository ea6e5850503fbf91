/*
 * Checks the messages that carry text and table notes to a writer stream. A message takes its id
 * when it is constructed, and setting the text of a text message pushes it to the stream held by
 * the environment. That stream therefore has to be set before the message is made, or the
 * constructor logs an error and the text is kept but not delivered.
 */
#include "runtime/writer_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_model_test_support.h"
#include "support/test_support.h"

namespace {

using pwr::test::RecordingWriterStream;
using pwr::test::ScopedEnvironment;

using WriterMessageTest = pwr::test::DataModelTest;

// The first message of a process has id 1 (unique_id_test.cpp checks it in a process of
// its own); each later one takes the next id.
TEST_F(WriterMessageTest, MessagesAreNumberedInOrderAndCopiesKeepTheirId) {
    pwr::IdMessage first;
    pwr::MetricContainerInfoMessage second;
    EXPECT_NE(first.getMessageId(), 0u);
    // The check is relative because earlier tests in the same process may have taken ids. It also
    // shows that both message types draw from one sequence.
    EXPECT_EQ(second.getMessageId(), first.getMessageId() + 1);
    const pwr::IdMessage copy(first);
    EXPECT_EQ(copy.getMessageId(), first.getMessageId());
    EXPECT_EQ(first.getMetricContainerId(), 0u);
    EXPECT_EQ(first.setMetricContainerId(9), 0);
    EXPECT_EQ(first.getMetricContainerId(), 9u);
}

TEST_F(WriterMessageTest, ParentsAreASet) {
    pwr::IdMessage message;
    // Id 0 is among those tried, so an unset parent that defaulted to 0 would be caught.
    for (uint32_t id = 0; id < 8; ++id) {
        EXPECT_FALSE(message.isChildOf(id));
    }
    message.addParentMessage(4);
    message.addParentMessage(4);
    EXPECT_TRUE(message.isChildOf(4));
    EXPECT_FALSE(message.isChildOf(5));
}

TEST(TextNotesTest, NotesKeepTheirLocationAndOrder) {
    pwr::TextNotes notes;
    // The initial entry shows both outcomes: a get that finds no notes leaves the vector as it
    // was, and one that finds some replaces its content instead of appending.
    std::vector<std::string> out = {"untouched"};
    EXPECT_FALSE(notes.getPreTableNotes(out));
    EXPECT_EQ(out, std::vector<std::string>{"untouched"});
    EXPECT_EQ(notes.addPreTableNote("one"), 0);
    EXPECT_EQ(notes.addPreTableNote("two"), 0);
    EXPECT_TRUE(notes.getPreTableNotes(out));
    EXPECT_EQ(out, (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(notes.getPostTableNotes(out));
    // The copy is taken before the post-table note is added, so it must not see that note.
    const pwr::TextNotes copy = notes;
    notes.addPostTableNote("after");
    EXPECT_FALSE(copy.getPostTableNotes(out));
}

TEST(MetricContainerInfoMessageTest, HeaderIsFramedByRulesAsLongAsItself) {
    pwr::MetricContainerInfoMessage message;
    EXPECT_EQ(message.getMessageType(), pwr::MessageType::MetricContainerInfo);
    EXPECT_EQ(message.setContainerHeader("CPU"), 0);
    EXPECT_EQ(message.getContainerHeader(), "===\nCPU\n===");
    message.setContainerHeader("");
    // An empty header has rules of length 0, which leaves just the two line breaks.
    EXPECT_EQ(message.getContainerHeader(), "\n\n");
    EXPECT_EQ(message.getTextInfo(), nullptr);
    EXPECT_EQ(message.getStaticTableRowInfo(), nullptr);
    EXPECT_EQ(message.getTimelineTableToDisplay(), 0);
}

TEST_F(WriterMessageTest, ATextMessageWithoutAStreamReportsAnErrorInsteadOfThrowing) {
    ScopedEnvironment scope(PW_LOG_LEVEL_ERROR);
    // Declared outside the macro because ASSERT_NO_THROW runs its statement in a block of its own,
    // and the pointer is needed afterwards.
    pwr::TextMessage* message = nullptr;
    ASSERT_NO_THROW(message = new pwr::TextMessage());
    EXPECT_EQ(scope.errors().text(), "ERROR: Writer stream is not initialized\n");
    // The result 1 tells that nothing was delivered, yet the text can still be read back.
    EXPECT_EQ(message->setMessage("lost"), 1);
    EXPECT_EQ(message->getMessage(), "lost");
    delete message;
}

TEST_F(WriterMessageTest, SettingTheTextDeliversTheMessage) {
    ScopedEnvironment scope;
    RecordingWriterStream stream;
    scope.env().setWriterStream(stream.stream());
    pwr::HeaderTextMessage header;
    EXPECT_EQ(header.setMessage("first"), 0);
    stream.result = -1;
    EXPECT_EQ(header.setMessage("second"), 0);  // a writer reports its own failures
    ASSERT_EQ(stream.pushes.size(), 2u);
    EXPECT_EQ(stream.pushes[0].type, pwr::MessageType::HeaderText);
    // The id belongs to the message object, so two deliveries of one object share it while their
    // texts differ.
    EXPECT_EQ(stream.pushes[1].messageId, stream.pushes[0].messageId);
    EXPECT_EQ(stream.pushes[1].text, "second");
    EXPECT_EQ(scope.errors().text(), "");
}

}  // namespace
