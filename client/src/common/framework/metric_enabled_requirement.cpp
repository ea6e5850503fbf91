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
        std::string why;
        if (!readConfigChoice(value, {"TRUE", "FALSE"}, why)) {
            PW_ERROR("ERROR: %s=%s %s; the feature is not collected.\n",
                     configConstantLineKey(FeatureConstant{"", key, value}).c_str(), value.c_str(), why.c_str());
            return false;
        }
        enabled = value.find("TRUE") != std::string::npos;
    }
    return enabled;
}

}  // namespace pwr
