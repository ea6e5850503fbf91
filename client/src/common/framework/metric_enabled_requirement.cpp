/*
 * Scans the options in order, each matching key overwriting the answer, which starts as false so
 * that options without a match do not satisfy the requirement.
 */
#include "framework/metric_enabled_requirement.h"

#include "config/config_value.h"
#include "runtime/logging.h"

namespace pwr {

bool MetricEnabledRequirement::isPluginRequirementSatisfied_i(const SystemMetadata&,
                                                              const OptionPairs& options) const {
    bool enabled = false;
    for (const auto& [key, value] : options) {
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "REQ. VALUE Key: " << key << ", Value: " << value << std::endl;
        if (key.find("METRIC-ENABLED") == std::string::npos) {
            continue;
        }
        // An unreadable value ends the scan at once, even after an earlier TRUE.
        if (!readFeatureSwitch(key, value, enabled)) {
            return false;
        }
    }
    return enabled;
}

}  // namespace pwr
