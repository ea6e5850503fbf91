/*
 * Keeps the notes in one function-local static map, built on the first call of csIssueStore,
 * through which the other functions reach it.
 */
#include "plugins/platform/link/connected_standby_notes.h"

ConnectedStandbyNotes& csIssueStore() {
    static ConnectedStandbyNotes store;
    return store;
}

std::vector<std::string>& connectedStandbyNotesAt(uint64_t timestamp) {
    return csIssueStore()[timestamp];
}

void addConnectedStandbyNote(uint64_t timestamp, const std::string& text) {
    connectedStandbyNotesAt(timestamp).push_back(text);
}

void clearConnectedStandbyNotes() {
    csIssueStore().clear();
}
