/*
 * Moves counted lists of strings between a Serializer and containers: the count goes first, then
 * the strings, and the first failed step ends the call with false. Nothing is rolled back, so
 * entries read before a failure stay in the caller's container.
 */
#include "framework/metadata_io.h"

namespace pwr::metadata_io {

bool readCount(Serializer& s, uint16_t& count) {
    return readValue(s, count);
}

namespace {

template <typename Add>
bool readStringsWith(Serializer& s, Add add) {
    uint16_t count = 0;
    if (!readCount(s, count)) {
        return false;
    }
    // One string is reused for every read, so add has to copy the text rather than keep a
    // reference.
    std::string text;
    for (uint16_t i = 0; i < count; ++i) {
        if (!s.read_string(text)) {
            return false;
        }
        add(text);
    }
    return true;
}

}  // namespace

bool readStrings(Serializer& s, PWSet<std::string>& set) {
    return readStringsWith(s, [&set](const std::string& text) { set.insert(text); });
}

bool readStrings(Serializer& s, std::vector<std::string>& list) {
    return readStringsWith(s, [&list](const std::string& text) { list.push_back(text); });
}

bool writeStringPairs(Serializer& s, const StringPairs& pairs) {
    if (!s.serialize_count(pairs.size())) {
        return false;
    }
    for (const auto& pair : pairs) {
        if (!s.serialize_string(pair.first) || !s.serialize_string(pair.second)) {
            return false;
        }
    }
    return true;
}

bool readStringPairs(Serializer& s, StringPairs& out, const char*& fail) {
    uint16_t count = 0;
    if (!readCount(s, count)) {
        fail = "map size";
        return false;
    }
    for (uint16_t i = 0; i < count; ++i) {
        std::pair<std::string, std::string> pair;
        if (!s.read_string(pair.first)) {
            fail = "key";
            return false;
        }
        if (!s.read_string(pair.second)) {
            fail = "value";
            return false;
        }
        // Appended only once both halves are read: if the third value of three fails, out gains
        // two pairs.
        out.push_back(std::move(pair));
    }
    return true;
}

}  // namespace pwr::metadata_io
