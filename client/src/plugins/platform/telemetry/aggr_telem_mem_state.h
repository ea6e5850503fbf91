// The memory controller's low-power state residency read from aggregated telemetry: one
// feature, whose worker reports the share of DCLK cycles in self refresh, clock-enable power
// down and active.
#pragma once
#include <memory>

#include "feature_table/feature_table_plugin.h"
#include "plugins/platform/telemetry/aggr_telem_mem_state_instance.h"
#include "plugins/platform/telemetry/value_family.h"

inline constexpr const char* kAggrTelemMemStateUuid = "186ad42d-58ae-4621-a0aa-3b67a57b1843";

struct AggrTelemMemStateTraits : ValueFamilyTraits<AggrTelemMemStateTraits> {
    using Instance = AggrTelemMemStateInstance;
    static constexpr const char* kClassName = "AggrTelemMemState";
    static constexpr const char* kComponentName = "aggr-telem-mem-state";
    static constexpr bool kForwardsReset = false;

    static const FeatureTable& table();
    static std::unique_ptr<Instance> makeInstance(int sid, int metricId, const FeatureTableEntry& row);
    // This plug-in words these messages its own way.
    static void logInvalidMetricId(int metricId);
    static void logAddFailedInMetadata(int metricId);
    static void logInitReportsFailed(int metricId);
};

class AggrTelemMemState : public FeatureTablePlugin<AggrTelemMemStateTraits> {
  public:
    AggrTelemMemState();
};
