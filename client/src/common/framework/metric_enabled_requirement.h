// A requirement that the configuration enables a metric explicitly: an option whose key
// contains METRIC-ENABLED with the value TRUE. The last valid such option decides.
#pragma once
#include "framework/plugin_requirement.h"

namespace pwr {

class MetricEnabledRequirement : public PluginRequirement {
  public:
    MetricEnabledRequirement() : PluginRequirement("MetricEnabledRequirement", false) {}

  protected:
    // The system is not looked at. A METRIC-ENABLED value other than TRUE or FALSE (exact,
    // upper case) is an ERROR and leaves the answer as it was.
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                        const OptionPairs& options) const override;
};

}  // namespace pwr
