// S0ix substate debug: how much of the time each PMC requirement blocked entry into an S0ix
// substate, or broke it, from the PMC's debug counters in SSRAM. One worker per requested
// feature.
#pragma once
#include <memory>
#include <string>

#include "feature_table/feature_table_plugin.h"
#include "plugins/platform/pmc/s0ix_substate_dbg_instance.h"

inline constexpr const char* kS0ixSubstateDbgUuid = "ca9212e8-d804-4b5e-b8e9-946d287239f8";

struct S0ixSubstateDbgTraits {
    using Instance = S0ixSubstateDbgInstance;
    static constexpr const char* kClassName = "S0ixSubstateDbg";
    static constexpr const char* kComponentName = "s0ix-subs-dbg";
    static constexpr bool kForwardsReset = true;

    static const FeatureTable& table();
    static std::unique_ptr<Instance> makeInstance(int sid, int metricId, const FeatureTableEntry& row);
    static void logInvalidMetricId(int metricId);
    static void logAddFailedInInit(const std::string& feature);
    static void logAddFailedInMetadata(int metricId);
    static void logInitReportsFailed(int) {}
    static void logInvalidInstance();
    // No dynamic check, then the feature is refused while VT-IO is on.
    static void configureCapability(pwr::MetricPluginCapability* capability);
};

class S0ixSubstateDbg : public FeatureTablePlugin<S0ixSubstateDbgTraits> {
  public:
    S0ixSubstateDbg();
};
