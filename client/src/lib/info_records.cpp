/*
 * Builds each record on the first request for its kind and name, returns that same object
 * afterwards, and answers text queries with pointers into storage the record keeps.
 */
#include "lib/info_records.h"

#include <cstring>

namespace pwr::lib {

// Presence is tested by comparing this pointer, not the characters, so a stored text that reads
// "<N/A>" still counts as present.
const char* const kNotAvailable = "<N/A>";

_Info::_Info(int kind, const std::string& name, const std::string& description) : id(kind) {
    store(kNameKey, name);
    store(kDescriptionKey, description);
}

_Info::~_Info() = default;

void _Info::store(int key, const std::string& value) {
    // Never replacing a text keeps the pointers that text() has handed out valid for as long as
    // the record lives.
    if (texts.count(key) != 0) {
        return;
    }
    std::shared_ptr<char[]> copy(new char[value.size() + 1]);
    std::memcpy(copy.get(), value.c_str(), value.size() + 1);
    texts.emplace(key, std::move(copy));
}

const char* _Info::text(int key) const {
    const auto found = texts.find(key);
    return found != texts.end() ? found->second.get() : kNotAvailable;
}

_FeatureInfo::_FeatureInfo(const std::string& name, const std::string& description)
    : _Info(kFeatureRecord, name, description) {}

_OutputformatInfo::_OutputformatInfo(const std::string& name, const std::string& description)
    : _Info(kOutputFormatRecord, name, description) {}

_SystemInfo::_SystemInfo() : _Info(kSystemRecord, "System", "System") {}

namespace {

template <typename Record, typename... Args>
Record* findOrMake(std::map<std::pair<int, std::string>, std::unique_ptr<_Info>>& records, int kind,
                   const std::string& name, Args&&... args) {
    // A new pair gets an empty slot, filled below. A later call finds it filled and ignores its
    // arguments, so the first description stays. The kind in the key is what makes the cast to
    // Record valid.
    std::unique_ptr<_Info>& slot = records[{kind, name}];
    if (slot == nullptr) {
        slot = std::make_unique<Record>(std::forward<Args>(args)...);
    }
    return static_cast<Record*>(slot.get());
}

}  // namespace

_FeatureInfo* RecordTable::getFeature(const std::string& name, const std::string& description) {
    return findOrMake<_FeatureInfo>(records, kFeatureRecord, name, name, description);
}

_OutputformatInfo* RecordTable::getOutputFormat(const std::string& name, const std::string& description) {
    return findOrMake<_OutputformatInfo>(records, kOutputFormatRecord, name, name, description);
}

_SystemInfo* RecordTable::getSystem() {
    return findOrMake<_SystemInfo>(records, kSystemRecord, "System");
}

}  // namespace pwr::lib
