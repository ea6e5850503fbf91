// What a feature's configuration values name, checked against what they may name: the
// messages a level lists, the counters a denominator table divides by, the lists a state
// field is split into, the counters a counter table reads (by tag, or by id of a message),
// the states a residency infers, and the devices a feature watches (each once). Each value's own form is checked first by
// its kind (config_value.h); these checks read several keys of one feature together, with the
// names of the operations its messages read.
#pragma once
#include <string>
#include <vector>

#include "config/config_value.h"

namespace pwr {

// One register operation of a feature: its platform, its name as the plug-in is given it
// ("<prefix>_<name>_<keyword>") and the name of the message that reads it ("<prefix>_<message>"
// or "<message>"; empty where not known).
struct FeatureOperation {
    std::string platform;
    std::string name;
    std::string message{};
};

// True when every name a value of the feature gives is one it may give; otherwise false after
// one ERROR line for the first that is not:
// "ERROR: <feature>: <line key>=<value> <why>; the feature is not collected."
bool checkFeatureReferences(const std::string& featureName, const std::vector<FeatureConstant>& constants,
                            const std::vector<FeatureOperation>& operations);

}  // namespace pwr
