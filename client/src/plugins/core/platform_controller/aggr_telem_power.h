// Energy counters of the platform, the compute die and discrete graphics, read from
// aggregated telemetry and reported as power. One feature per row of the table; each
// requested feature gets a delta worker of energy.
#pragma once
#include <memory>

#include "plugins/core/platform_controller/aggr_telem_delta_plugin.h"

class AggrTelemPowerInstance : public AggrTelemDeltaInstance {
  public:
    AggrTelemPowerInstance(int pluginSid, int metricId, const std::string& name, const std::string& title,
                           const std::string& tag, const std::string& note);

    // Components are the descriptors; a discrete graphics feature groups its entities by
    // device unless its configuration names the group.
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
};

struct AggrTelemPowerTraits : AggrTelemDeltaTraits<AggrTelemPowerTraits, false> {
    using Instance = AggrTelemPowerInstance;
    static constexpr const char* kClassName = "AggrTelemPower";
    static constexpr const char* kComponentName = "aggr-telem-power";

    static const FeatureTable& table();
    static std::unique_ptr<Instance> makeInstance(int sid, int metricId, const FeatureTableEntry& row);
};

class AggrTelemPower : public FeatureTablePlugin<AggrTelemPowerTraits> {
  public:
    AggrTelemPower();
};
