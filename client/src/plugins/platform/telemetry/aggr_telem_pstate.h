// Operating frequencies (P-states) of SoC blocks read from aggregated telemetry: one feature
// per row of the table, each a sampled value in MHz.
#pragma once
#include <memory>

#include "feature_table/aggr_telem_value_instance.h"
#include "feature_table/feature_table_plugin.h"
#include "plugins/platform/telemetry/value_family.h"

inline constexpr const char* kAggrTelemPStateUuid = "91497ab3-78f6-4708-9955-985f24178bdc";

// The value worker in MHz.
class AggrTelemPStateInstance : public AggrTelemValueInstance {
  public:
    AggrTelemPStateInstance(int pluginSid, int metricId, const std::string& name, const std::string& title,
                            const std::string& note, const std::string& tag);
};

struct AggrTelemPStateTraits : ValueFamilyTraits<AggrTelemPStateTraits> {
    using Instance = AggrTelemPStateInstance;
    static constexpr const char* kClassName = "AggrTelemPState";
    static constexpr const char* kComponentName = "aggr-telem-pstate";
    static constexpr bool kForwardsReset = false;

    static const FeatureTable& table();
    static std::unique_ptr<Instance> makeInstance(int sid, int metricId, const FeatureTableEntry& row);
};

class AggrTelemPState : public FeatureTablePlugin<AggrTelemPStateTraits> {
  public:
    AggrTelemPState();
};
