// The handle's record getters: the option records as new null-terminated arrays, the system
// record and the collection-info record.
#include <cstdio>
#include <vector>

#include "lib/api_handle.h"

namespace pwr::lib {

// Collects the records of a map, all or by name, into a new null-terminated array that the list
// keeps, and returns the bare pointer. Each call adds another array and frees none, so pointers
// handed out earlier stay valid. Record must convert implicitly to Interface, which lets the same
// features serve as Info or as FeatureInfo.
template <typename Interface, typename Record, typename Map>
const Interface** _APIHandle::keepArray(std::list<std::unique_ptr<const Interface*[]>>& kept, const Map& map,
                                        const char** names, bool continuousOnly) {
    std::vector<const Interface*> chosen;
    const auto take = [&](const Record* record) {
        if (!continuousOnly || record->isContinuous()) {
            // The conversion to the interface happens here, pointer by pointer. Info is a virtual
            // base, so its address can differ from the record's, and an array of record pointers
            // could not simply be cast.
            chosen.push_back(record);
        }
    };
    if (names == nullptr) {
        for (const auto& [name, record] : map) {
            take(record);
        }
    } else {
        // The result follows the order of the names, not of the map. A name that is not found is
        // skipped without a message, and a repeated name repeats its record: with only "a" known,
        // the list "a", "x", "a", null gives a, a, null. The list must end with null, or the loop
        // runs past it.
        for (const char** name = names; *name != nullptr; ++name) {
            const auto found = map.find(*name);
            if (found != map.end()) {
                take(found->second);
            }
        }
    }
    // One slot more than the records, for the closing null: three records take four slots. When
    // nothing matches, the caller still gets an array, whose first entry is null.
    auto array = std::make_unique<const Interface*[]>(chosen.size() + 1);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        array[i] = chosen[i];
    }
    array[chosen.size()] = nullptr;
    // Moving the unique_ptr moves only ownership; the array stays at its address, so the pointer
    // returned below holds while the list keeps the entry.
    kept.push_back(std::move(array));
    return kept.back().get();
}

namespace {

// A name list that is missing, or an out argument that is, cannot be answered.
bool checkArguments(const void* argument, const char* operation, const char* what = "no place for the result") {
    if (argument == nullptr) {
        std::fprintf(stderr, "ERROR: %s: %s\n", operation, what);
        return false;
    }
    return true;
}

}  // namespace

int _APIHandle::getCollectionOptions(const Info*** out, bool continuousOnly) {
    const CallLock call(*this, "getCollectionOptions");
    // The checks stop at the first that fails, and the out argument is then left unwritten.
    if (!call.held() || !usable("getCollectionOptions") || !checkArguments(out, "getCollectionOptions")) {
        return -1;
    }
    std::fprintf(stderr, "%s is partly TODO\n",
                 "int __cdecl pwr::lib::_APIHandle::getCollectionOptions(const struct Info ***,bool)");
    *out = keepArray<Info, _FeatureInfo>(infoArrays, features, nullptr, continuousOnly);
    return 0;
}

int _APIHandle::getPostProcessingOptions(const Info*** out, bool continuousOnly) {
    const CallLock call(*this, "getPostProcessingOptions");
    if (!call.held() || !usable("getPostProcessingOptions") || !checkArguments(out, "getPostProcessingOptions")) {
        return -1;
    }
    std::fprintf(stderr, "%s is partly TODO\n",
                 "int __cdecl pwr::lib::_APIHandle::getPostProcessingOptions(const struct Info ***,bool)");
    *out = keepArray<Info, _OutputformatInfo>(infoArrays, outputFormats, nullptr, continuousOnly);
    return 0;
}

int _APIHandle::getAllFeatureOptions(const FeatureInfo*** out, bool continuousOnly) {
    const CallLock call(*this, "getAllFeatureOptions");
    if (!call.held() || !usable("getAllFeatureOptions") || !checkArguments(out, "getAllFeatureOptions")) {
        return -1;
    }
    *out = keepArray<FeatureInfo, _FeatureInfo>(featureArrays, features, nullptr, continuousOnly);
    return 0;
}

int _APIHandle::getAllOutputFormatOptions(const OutputformatInfo*** out, bool continuousOnly) {
    const CallLock call(*this, "getAllOutputFormatOptions");
    if (!call.held() || !usable("getAllOutputFormatOptions") || !checkArguments(out, "getAllOutputFormatOptions")) {
        return -1;
    }
    *out = keepArray<OutputformatInfo, _OutputformatInfo>(outputFormatArrays, outputFormats, nullptr,
                                                          continuousOnly);
    return 0;
}

int _APIHandle::getFeatureOptions(const char** names, const FeatureInfo*** out, bool continuousOnly) {
    const CallLock call(*this, "getFeatureOptions");
    // A null name list is refused here because keepArray would take it as a request for every
    // record.
    if (!call.held() || !usable("getFeatureOptions") || !checkArguments(out, "getFeatureOptions") ||
        !checkArguments(names, "getFeatureOptions", "no list of names")) {
        return -1;
    }
    *out = keepArray<FeatureInfo, _FeatureInfo>(featureArrays, features, names, continuousOnly);
    return 0;
}

int _APIHandle::getOutputFormatOptions(const char** names, const OutputformatInfo*** out, bool continuousOnly) {
    const CallLock call(*this, "getOutputFormatOptions");
    if (!call.held() || !usable("getOutputFormatOptions") || !checkArguments(out, "getOutputFormatOptions") ||
        !checkArguments(names, "getOutputFormatOptions", "no list of names")) {
        return -1;
    }
    *out = keepArray<OutputformatInfo, _OutputformatInfo>(outputFormatArrays, outputFormats, names,
                                                          continuousOnly);
    return 0;
}

// Hands out the one system record itself, so no array is built or kept, and repeated calls give
// the same pointer while that record is set.
int _APIHandle::getSystemInfo(const SystemInfo** out) {
    const CallLock call(*this, "getSystemInfo");
    if (!call.held() || !usable("getSystemInfo") || !checkArguments(out, "getSystemInfo")) {
        return -1;
    }
    if (systemInfo == nullptr) {
        std::fprintf(stderr, "ERROR: no target system information discovered\n");
        return -1;
    }
    *out = systemInfo;
    return 0;
}

// Null comes back only when the call lock was not obtained; usable() is not consulted here.
CollectionInfo* _APIHandle::createCollectionInfo() {
    const CallLock call(*this, "createCollectionInfo");
    if (!call.held()) {
        return nullptr;
    }
    // Every call makes a separate record on the heap, so its address does not change as more are
    // added. The handle owns it.
    collectionInfos.push_back(std::make_unique<CollectionInfo_i>());
    return collectionInfos.back().get();
}

}  // namespace pwr::lib
