// How often platform components entered power states or changed limit reasons, read from
// aggregated telemetry counters. One feature per row of the table; each requested feature
// gets a delta worker counting occurrences.
#pragma once
#include <memory>

#include "plugins/core/platform_controller/aggr_telem_delta_plugin.h"

// The delta worker with an occurrence count quantity of its own.
class AggrTelemCountInstance : public AggrTelemDeltaInstance {
  public:
    AggrTelemCountInstance(int pluginSid, int metricId, const std::string& name, const std::string& title,
                           const std::string& tag, const std::string& note);
};

struct AggrTelemCountTraits : AggrTelemDeltaTraits<AggrTelemCountTraits, false> {
    using Instance = AggrTelemCountInstance;
    static constexpr const char* kClassName = "AggrTelemCount";
    static constexpr const char* kComponentName = "aggr-telem-count";

    static const FeatureTable& table();
    static std::unique_ptr<Instance> makeInstance(int sid, int metricId, const FeatureTableEntry& row);
};

class AggrTelemCount : public FeatureTablePlugin<AggrTelemCountTraits> {
  public:
    AggrTelemCount();
};
