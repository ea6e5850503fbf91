// Temperatures read from aggregated telemetry counters: of a discrete graphics card, its
// package, tiles, high-bandwidth memory and GT, and of the SoC domain. One feature per row
// of the table; each requested feature gets a sampled-value worker.
#pragma once
#include <memory>

#include "feature_table/aggr_telem_value_instance.h"
#include "feature_table/feature_table_plugin.h"

// The value worker under a type name of its own.
class AggrTelemThermalsInstance : public AggrTelemValueInstance {
  public:
    using AggrTelemValueInstance::AggrTelemValueInstance;
};

struct AggrTelemThermalsTraits {
    using Instance = AggrTelemThermalsInstance;
    static constexpr const char* kClassName = "AggrTelemThermals";
    static constexpr const char* kComponentName = "aggr-telem-thermals";
    // Counter resets keep the base behaviour: the sample is consumed there.
    static constexpr bool kForwardsReset = false;

    static const FeatureTable& table();
    static std::unique_ptr<Instance> makeInstance(int sid, int metricId, const FeatureTableEntry& row);
    static void logInvalidMetricId(int metricId);
    static void logAddFailedInInit(const std::string& feature);
    static void logAddFailedInMetadata(int metricId);
    static void logInitReportsFailed(int metricId);
    static void logInvalidInstance();
};

class AggrTelemThermals : public FeatureTablePlugin<AggrTelemThermalsTraits> {
  public:
    AggrTelemThermals();
};
