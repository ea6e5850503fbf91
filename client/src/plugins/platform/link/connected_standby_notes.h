// The connected-standby notes of this library: texts that the link and latency metrics file
// under a sample's timestamp (a port found active, a latency found low during a
// connected-standby trace), which the connected-standby metric reads under its events'
// timestamps. One store per library, ordered by timestamp; texts of one timestamp keep the
// order in which they were filed.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

using ConnectedStandbyNotes = std::map<uint64_t, std::vector<std::string>>;

// The library's store.
ConnectedStandbyNotes& csIssueStore();

// The texts filed under the timestamp; a new timestamp gets an empty list.
std::vector<std::string>& connectedStandbyNotesAt(uint64_t timestamp);

// Appends a copy of the text to the list of the timestamp.
void addConnectedStandbyNote(uint64_t timestamp, const std::string& text);

// The same, as the connected-standby metric names it.
inline void addCsIssue(uint64_t timestamp, const std::string& text) {
    addConnectedStandbyNote(timestamp, text);
}

// A word of a connected-standby reading that reads all ones is said under the feature the user
// asked for, with what it costs the analysis.
inline constexpr const char* kConnectedStandbyFeature = "connected-standby";
inline constexpr const char* kConnectedStandbyReadingsLeftOut =
    "the connected-standby moments that read so are analysed without it";

// Empties the store: a post-processing starts without the notes of an earlier one.
void clearConnectedStandbyNotes();
