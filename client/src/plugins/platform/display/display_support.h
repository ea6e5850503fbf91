// What the display plug-ins share: their log tags, the substring match of their configuration
// keys, the notes they give the user and the way they read a little-endian word of a sample.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

inline constexpr const char* kDisplayStateLogTag = "display-state";
inline constexpr const char* kDisplayRRLogTag = "display-rr";
inline constexpr const char* kPanelSrrLogTag = "panel-srr";
inline constexpr const char* kDpstLogTag = "dpst";

namespace display {

// The key holds the text anywhere.
inline bool contains(const std::string& key, const char* text) {
    return key.find(text) != std::string::npos;
}

// The 32-bit little-endian word at the byte offset; the caller has checked the length.
inline uint32_t wordAt(const uint8_t* payload, std::size_t offset) {
    uint32_t word = 0;
    std::memcpy(&word, payload + offset, sizeof(word));
    return word;
}

// Writes the text and a line end through the debug logger at level 0, whatever the verbosity.
void writeToDebugLogger(const std::string& text);

// A note that the feature cannot be collected: written as writeToDebugLogger does, and queued
// for the list of messages printed at the end of the run.
void giveUserNote(const std::string& text);

}  // namespace display
