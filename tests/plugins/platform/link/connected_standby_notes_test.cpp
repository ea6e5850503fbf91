// The connected-standby note store: texts by timestamp, in the order filed.
#include "plugins/platform/link/connected_standby_notes.h"

#include <gtest/gtest.h>

namespace {

TEST(ConnectedStandbyNotesTest, NotesByTimestampInTheOrderFiled) {
    clearConnectedStandbyNotes();
    addConnectedStandbyNote(100, "first");
    addCsIssue(100, "second");
    addConnectedStandbyNote(50, "earlier");
    EXPECT_EQ(connectedStandbyNotesAt(100), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(csIssueStore().begin()->first, 50u);
    EXPECT_TRUE(connectedStandbyNotesAt(70).empty());  // a new timestamp gets an empty list
    EXPECT_EQ(csIssueStore().size(), 3u);
    clearConnectedStandbyNotes();
    EXPECT_TRUE(csIssueStore().empty());
}

}  // namespace
