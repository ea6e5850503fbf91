#include "framework/metadata_io.h"

namespace pwr::metadata_io {

bool readCount(Serializer& s, uint16_t& count) {
    return readValue(s, count);
}

bool writeStringSet(Serializer& s, const PWSet<std::string>& set) {
    if (!s.serialize_count(set.size())) {
        return false;
    }
    for (const std::string& text : set) {
        if (!s.serialize_string(text)) {
            return false;
        }
    }
    return true;
}

bool readStringSet(Serializer& s, PWSet<std::string>& set) {
    uint16_t count = 0;
    if (!readCount(s, count)) {
        return false;
    }
    std::string text;
    for (uint16_t i = 0; i < count; ++i) {
        if (!s.read_string(text)) {
            return false;
        }
        set.insert(text);
    }
    return true;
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
        out.push_back(std::move(pair));
    }
    return true;
}

}  // namespace pwr::metadata_io
