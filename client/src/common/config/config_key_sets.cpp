#include "config/config_key_sets.h"

#include <algorithm>
#include <map>
#include <set>

#include "runtime/logging.h"

namespace pwr {

namespace {

std::string keySetTrimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
}

bool refuseKeySet(const std::string& featureName, const FeatureConstant& constant, const std::string& why) {
    PW_ERROR("ERROR: %s: %s=%s %s; the feature is not collected.\n", featureName.c_str(),
             configConstantLineKey(constant).c_str(), constant.value.c_str(), why.c_str());
    return false;
}

// A key a plug-in cannot do without: the feature is refused when none of its constants has it.
struct RequiredKey {
    const char* prefix;
    const char* key;
    const char* meaning;  // what the value is to the plug-in
};
const RequiredKey kRequiredKeys[] = {
    {"PCH-PS-ON", "RTCCLOCK", "the clock its counter counts in"},
};

bool checkRequiredKeys(const std::string& featureName, const std::vector<FeatureConstant>& constants) {
    for (const RequiredKey& required : kRequiredKeys) {
        bool ofPrefix = false;
        bool given = false;
        for (const FeatureConstant& constant : constants) {
            const ConstantKeyParts parts = constantKeyParts(constant.key);
            ofPrefix = ofPrefix || parts.prefix == required.prefix;
            given = given || (parts.prefix == required.prefix && parts.key == required.key);
        }
        if (ofPrefix && !given) {
            PW_ERROR("ERROR: %s: the configuration gives no %s, %s; the feature is not collected.\n",
                     featureName.c_str(), required.key, required.meaning);
            return false;
        }
    }
    return true;
}

// The keys that locate one register together: a tag that gives one of them gives all of them,
// and no other.
struct KeyGroup {
    const char* tag;
    const char* meaning;
    std::vector<std::string> keys;
};
const KeyGroup kKeyGroups[] = {
    {"MSE-BME-ENABLE", "the register that enables SSRAM reads", {"BUS", "DEVICE", "FUNCTION", "OFFSET", "MASK"}},
};

std::string keyGroupText(const std::vector<std::string>& keys) {
    std::string text;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == keys.size() ? " and " : ", ") + keys[i];
    }
    return text;
}

bool checkKeyGroups(const std::string& featureName, const std::vector<FeatureConstant>& constants) {
    for (const KeyGroup& group : kKeyGroups) {
        std::set<std::string> given;
        const FeatureConstant* first = nullptr;
        for (const FeatureConstant& constant : constants) {
            const ConstantKeyParts parts = constantKeyParts(constant.key);
            if (parts.tag != group.tag) {
                continue;
            }
            if (std::find(group.keys.begin(), group.keys.end(), parts.key) == group.keys.end()) {
                return refuseKeySet(featureName, constant,
                                    "is no key of " + std::string(group.meaning) + " (" + keyGroupText(group.keys) + ")");
            }
            given.insert(parts.key);
            first = first == nullptr ? &constant : first;
        }
        if (first == nullptr) {
            continue;
        }
        for (const std::string& key : group.keys) {
            if (given.count(key) == 0) {
                const std::size_t at = configConstantLineKey(*first).rfind('_');
                PW_ERROR("ERROR: %s: %s_%s is not given: %s is located by its %s together; the feature is not "
                         "collected.\n",
                         featureName.c_str(), configConstantLineKey(*first).substr(0, at).c_str(), key.c_str(),
                         group.meaning, keyGroupText(group.keys).c_str());
                return false;
            }
        }
    }
    return true;
}

// A map whose keys name what its values code ("<prefix>_<...>-MAP_<name>=<code>"): a code names one
// thing, so each is given once in its map.
bool isCodeMapTag(const std::string& tag) {
    const bool endsInMap = tag.size() > 4 && tag.compare(tag.size() - 4, 4, "-MAP") == 0;
    return endsInMap || tag.rfind("MAP-", 0) == 0;
}

bool checkMapCodes(const std::string& featureName, const std::vector<FeatureConstant>& constants) {
    std::map<std::pair<std::string, std::string>, std::map<uint64_t, const FeatureConstant*>> maps;
    for (const FeatureConstant& constant : constants) {
        const ConstantKeyParts parts = constantKeyParts(constant.key);
        uint64_t code = 0;
        std::string why;
        if (!isCodeMapTag(parts.tag) || parts.key == "VALUE" ||
            !readConfigWholeNumber(constant.value, UINT64_MAX, code, why)) {
            continue;
        }
        auto& codes = maps[{constant.platform, parts.prefix + "_" + parts.tag}];
        const auto [at, added] = codes.emplace(code, &constant);
        if (!added) {
            return refuseKeySet(featureName, constant,
                                "gives the code " + keySetTrimmed(constant.value) + " of " +
                                    configConstantLineKey(*at->second) + ": a code of a map names one thing");
        }
    }
    return true;
}

// The state a residency gives the time its counters leave (DEFAULT-STATE, INFERRED-STATE) or a
// status word's state (TCCOLD-STATE): none is a state a counter counts, and no two are one.
const char* const kApartStateKeys[] = {"DEFAULT-STATE", "INFERRED-STATE", "TCCOLD-STATE"};

// The state a counter of the feature counts, from its tag: "<IP>-COUNTER<n>" with a BITS key (the
// state after the IP name's last ':'), or "<state>-X-RES" of a Type-C residency; "" for none.
std::string countedStateOf(const ConstantKeyParts& parts) {
    const std::size_t counter = parts.tag.rfind("-COUNTER");
    if (parts.key == "BITS" && counter != std::string::npos && counter > 0) {
        const std::string number = parts.tag.substr(counter + 8);
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) {
            const std::string ip = parts.tag.substr(0, counter);
            return ip.substr(ip.rfind(':') == std::string::npos ? 0 : ip.rfind(':') + 1);
        }
    }
    const std::size_t residency = parts.tag.find("-X-RES");
    if (residency != std::string::npos && residency > 0 && residency + 6 == parts.tag.size()) {
        return parts.tag.substr(0, residency);
    }
    return std::string();
}

bool checkStatesApart(const std::string& featureName, const std::vector<FeatureConstant>& constants) {
    std::map<std::string, std::set<std::string>> counted;  // by prefix
    for (const FeatureConstant& constant : constants) {
        const ConstantKeyParts parts = constantKeyParts(constant.key);
        const std::string state = countedStateOf(parts);
        if (!state.empty()) {
            counted[parts.prefix].insert(state);
        }
    }
    std::map<std::string, std::map<std::string, const FeatureConstant*>> named;  // by prefix, then state
    for (const FeatureConstant& constant : constants) {
        const ConstantKeyParts parts = constantKeyParts(constant.key);
        if (std::none_of(std::begin(kApartStateKeys), std::end(kApartStateKeys),
                         [&parts](const char* key) { return parts.key == key; })) {
            continue;
        }
        const std::string state = keySetTrimmed(constant.value);
        if (counted[parts.prefix].count(state) != 0) {
            return refuseKeySet(featureName, constant,
                                "names " + state + ", a state a counter counts: the time the counted states leave " +
                                    "goes to a state of its own");
        }
        const auto [at, added] = named[parts.prefix].emplace(state, &constant);
        if (!added && constantKeyParts(at->second->key).key != parts.key) {
            return refuseKeySet(featureName, constant,
                                "names " + state + ", the state " + configConstantLineKey(*at->second) + " names");
        }
    }
    return true;
}

// The S0ix substate debug counters: each reads its own bits of the blocker or breaker block (a
// counter is named by the block and its offset and bits; two at one place would be one counter
// read twice under two names).
bool checkDebugCounterPlaces(const std::string& featureName, const std::vector<FeatureConstant>& constants) {
    struct Place {
        bool blocker;
        uint64_t offset;
        unsigned msb;
        unsigned lsb;
        const FeatureConstant* constant;
    };
    std::vector<Place> places;
    for (const FeatureConstant& constant : constants) {
        const ConstantKeyParts parts = constantKeyParts(constant.key);
        Place place{parts.tag.find("Block") != std::string::npos, 0, 0, 0, &constant};
        std::string why;
        if (parts.prefix != "S0IX-SUBS-DBG" || parts.key != "COUNTER" ||
            !readConfigCounterField(constant.value, place.offset, place.msb, place.lsb, why)) {
            continue;
        }
        for (const Place& other : places) {
            if (other.blocker == place.blocker && other.offset == place.offset && other.lsb <= place.msb &&
                place.lsb <= other.msb) {
                return refuseKeySet(featureName, constant,
                                    "reads the bits " + configConstantLineKey(*other.constant) + "=" +
                                        other.constant->value + " reads: each counter has bits of its own");
            }
        }
        places.push_back(place);
    }
    return true;
}

}  // namespace

bool checkFeatureKeySets(const std::string& featureName, const std::vector<FeatureConstant>& constants) {
    return checkRequiredKeys(featureName, constants) && checkKeyGroups(featureName, constants) &&
           checkMapCodes(featureName, constants) && checkStatesApart(featureName, constants) &&
           checkDebugCounterPlaces(featureName, constants);
}

}  // namespace pwr
