// Which feature a continuous point belongs to: the metadata of a continuous collection names each
// container's feature switch tag, which is the feature's name, its name under the telemetry
// prefix, or a tag several features share.
#pragma once
#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>

namespace pwr::test {

// Feature switch tags that are not a feature's own name: a container several features fill,
// or a tag of its own.
inline const std::map<std::string, std::set<std::string>>& sharedTags() {
    static const std::map<std::string, std::set<std::string>> tags = {
        {"temp", {"core-temp", "soc-temp", "skin-temp", "pmic-temp"}},
        {"slps0-config", {"pch-slps0-cfg"}},
        {"pch-ip-active", {"pch-ip-active", "pch-ip-active-all"}},
    };
    return tags;
}

// Features whose values go to the log, not into reports: they give no points.
inline bool reportsInLog(const std::string& feature) {
    return feature == "dump-msr";
}

// Features offered on demo-sleep whose report stands on their set-up values: their points at the
// begin readings (the values in force there) are their report, though they measured no time.
inline bool reportsOnItsSetUp(const std::string& feature) {
    return feature == "s0ix-subs-req";
}

// Whether a feature switch tag of the continuous metadata is the feature's: its name, its name
// under the telemetry prefix, or a tag it shares.
inline bool tagOf(const std::string& feature, const std::string& tag) {
    std::string name = tag;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == feature || name == "pmt-" + feature) {
        return true;
    }
    const auto shared = sharedTags().find(name);
    return shared != sharedTags().end() && shared->second.count(feature) != 0;
}

}  // namespace pwr::test
