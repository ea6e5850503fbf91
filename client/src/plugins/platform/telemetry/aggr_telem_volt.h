// Voltages of SoC blocks and of a discrete graphics card read from aggregated telemetry: one
// feature per row of the table, each a sampled value in mV.
#pragma once
#include <memory>

#include "feature_table/aggr_telem_value_instance.h"
#include "feature_table/feature_table_plugin.h"
#include "plugins/platform/telemetry/value_family.h"

inline constexpr const char* kAggrTelemVoltUuid = "5bb22465-473c-4cdb-b848-cd3b95a44053";

// The value worker in mV.
class AggrTelemVoltInstance : public AggrTelemValueInstance {
  public:
    AggrTelemVoltInstance(int pluginSid, int metricId, const std::string& name, const std::string& title,
                          const std::string& note, const std::string& tag);
};

struct AggrTelemVoltTraits : ValueFamilyTraits<AggrTelemVoltTraits> {
    using Instance = AggrTelemVoltInstance;
    static constexpr const char* kClassName = "AggrTelemVolt";
    static constexpr const char* kComponentName = "aggr-telem-voltage";
    static constexpr bool kForwardsReset = false;

    static const FeatureTable& table();
    static std::unique_ptr<Instance> makeInstance(int sid, int metricId, const FeatureTableEntry& row);
};

class AggrTelemVolt : public FeatureTablePlugin<AggrTelemVoltTraits> {
  public:
    AggrTelemVolt();
};
