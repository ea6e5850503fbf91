// A requirement that the configuration enables a metric explicitly: an option whose key
// contains METRIC-ENABLED with the value TRUE. The last such option decides; one that is
// neither TRUE nor FALSE refuses the metric.
#pragma once
#include "framework/plugin_requirement.h"

namespace pwr {

class MetricEnabledRequirement : public PluginRequirement {
  public:
    MetricEnabledRequirement() : PluginRequirement("MetricEnabledRequirement", false) {}

  protected:
    // The system is not looked at. A METRIC-ENABLED value other than TRUE or FALSE (upper
    // case) is not met, after an ERROR line naming the key and the value.
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                        const OptionPairs& options) const override;
};

}  // namespace pwr
