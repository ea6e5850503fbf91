#include "framework/metric_enabled_requirement.h"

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
        if (value == "TRUE") {
            enabled = true;
        } else if (value == "FALSE") {
            enabled = false;
        } else {
            PW_ERROR("ERROR: invalid METRIC-ENABLED value %s received: MUST be TRUE or FALSE\n",
                     value.c_str());
        }
    }
    return enabled;
}

}  // namespace pwr
