// Residencies read from aggregated telemetry: power-limit-exceeded time, package, die, core,
// ring, media, graphics, vision and imaging unit C- and D-states, performance-limit reasons,
// last-level-cache states and OS-requested package C-states. One feature per row of the
// table; each requested feature gets a residency worker.
#pragma once
#include <cstdint>
#include <memory>

#include "feature_table/feature_table_plugin.h"
#include "plugins/platform/telemetry/aggr_telem_res_instance.h"

inline constexpr const char* kAggrTelemResidencyUuid = "2b16a846-1524-4f9b-8c55-9808f9cb205c";

// A row of this plug-in's table: the frame's row and the worker the feature gets (0 the
// residency worker, 1 the variant that only logs its samples).
struct ResidencyFeatureRow {
    FeatureTableEntry entry;
    uint8_t instanceType = 0;
};

struct AggrTelemResidencyTraits {
    using Instance = AggrTelemResInstance;
    static constexpr const char* kClassName = "AggrTelemResidency";
    static constexpr const char* kComponentName = "aggr-telem-res";
    // Resets reach every worker, which takes the sample of the reset as a new baseline.
    static constexpr bool kForwardsReset = true;

    static const FeatureTable& table();
    static std::unique_ptr<Instance> makeInstance(int sid, int metricId, const FeatureTableEntry& row);
    static void logInvalidMetricId(int metricId);
    static void logAddFailedInInit(const std::string&) {}
    static void logAddFailedInMetadata(int) {}
    static void logInitReportsFailed(int) {}
    static void logInvalidInstance();
};

class AggrTelemResidency : public FeatureTablePlugin<AggrTelemResidencyTraits> {
  public:
    AggrTelemResidency();
};
