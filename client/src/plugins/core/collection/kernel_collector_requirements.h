// What the kernel-driver collector needs of the collection driver before it offers a
// capability or an operation: a known driver version (at least 0x20700 for a continuous
// collection) and, for an operation, the driver collector that serves it.
#pragma once
#include <string>

#include "framework/plugin_requirement.h"

// The driver collector of the name must exist (an empty name: the version rule only).
class PVKernelCollectorRequirement : public pwr::PluginRequirement {
  public:
    explicit PVKernelCollectorRequirement(const std::string& collectorName)
        : pwr::PluginRequirement("PVKernelRequirement", false), collectorName(collectorName) {}

  protected:
    bool isPluginRequirementSatisfied_i(const pwr::SystemMetadata& system,
                                        const pwr::OptionPairs& options) const override;

  private:
    std::string collectorName;
};

// With needsAggregatorDriver, the driver must have the "TA" or the "PMT" collector.
class AggrTelemRequirement : public pwr::PluginRequirement {
  public:
    explicit AggrTelemRequirement(bool needsAggregatorDriver)
        : pwr::PluginRequirement("AggrTelemRequirement", false), needsAggregatorDriver(needsAggregatorDriver) {}

  protected:
    bool isPluginRequirementSatisfied_i(const pwr::SystemMetadata& system,
                                        const pwr::OptionPairs& options) const override;

  private:
    bool needsAggregatorDriver;
};

// The driver version the continuous collection needs at least.
inline constexpr uint64_t kContinuousDriverVersion = 0x20700;
