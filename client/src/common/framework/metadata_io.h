// Reading and writing the fields of stored metadata records through pwr::Serializer. Every
// reader is bounded by the bytes left and reports a missing field with false.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/pw_set.h"
#include "runtime/serializer.h"

namespace pwr::metadata_io {

// A number as its raw little-endian bytes.
template <typename T>
void writeValue(Serializer& s, const T& value) {
    s.write_to(&value, sizeof(value));
}

template <typename T>
bool readValue(Serializer& s, T& value) {
    return s.read_from(&value, sizeof(value)) == sizeof(value);
}

// A uint16 list count.
bool readCount(Serializer& s, uint16_t& count);

// A count and the strings of a set or list, in its order. False when a string or the count
// is too long (the caller drops what was written).
template <typename Strings>
bool writeStrings(Serializer& s, const Strings& texts) {
    if (!s.serialize_count(texts.size())) {
        return false;
    }
    for (const std::string& text : texts) {
        if (!s.serialize_string(text)) {
            return false;
        }
    }
    return true;
}
// Reads a count and adds that many strings to the set (a string already present is
// dropped) or appends them to the list.
bool readStrings(Serializer& s, PWSet<std::string>& set);
bool readStrings(Serializer& s, std::vector<std::string>& list);

using StringPairs = std::vector<std::pair<std::string, std::string>>;
// A count and each pair as two strings.
bool writeStringPairs(Serializer& s, const StringPairs& pairs);
// Appends the pairs of count and pairs to out. The fail argument receives the part that
// could not be read: "map size", "key" or "value".
bool readStringPairs(Serializer& s, StringPairs& out, const char*& fail);

}  // namespace pwr::metadata_io
