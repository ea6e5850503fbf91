// Checks of a feature's constants that read several keys together, by what the plug-in makes of
// them: the keys a plug-in cannot do without, the keys of one register location given whole, the
// codes of a map each once, the states a residency infers or defaults to kept apart from those
// its counters count, and counters read from distinct bits. Run by checkFeatureConstants, so a
// collection and pvconfig-dump refuse the same values with the same line.
#pragma once
#include <string>
#include <vector>

#include "config/config_value.h"

namespace pwr {

// True when every check holds; otherwise false after one ERROR line for the first that does not:
// "ERROR: <feature>: <line key>... <why>; the feature is not collected."
bool checkFeatureKeySets(const std::string& featureName, const std::vector<FeatureConstant>& constants);

}  // namespace pwr
