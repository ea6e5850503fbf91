// S0ix substate status: for every IP block that the PMC watches, whether its status bit was
// ever seen set during the run. One worker per requested status block.
#pragma once
#include <memory>
#include <string>

#include "feature_table/feature_table_plugin.h"
#include "plugins/platform/pmc/s0ix_substate_sts_instance.h"

inline constexpr const char* kS0ixSubstateStsUuid = "e5ffaf81-01ba-4303-88e9-25d20bcb31ce";

struct S0ixSubstateStsTraits {
    using Instance = S0ixSubstateStsInstance;
    static constexpr const char* kClassName = "S0ixSubstateSts";
    static constexpr const char* kComponentName = "s0ix-subs-status";
    static constexpr bool kForwardsReset = true;

    static const FeatureTable& table();
    static std::unique_ptr<Instance> makeInstance(int sid, int metricId, const FeatureTableEntry& row);
    static void logInvalidMetricId(int metricId);
    static void logAddFailedInInit(const std::string& feature);
    static void logAddFailedInMetadata(int metricId);
    static void logInitReportsFailed(int) {}
    static void logInvalidInstance();
    // The METRIC-ENABLED requirement only.
    static void configureCapability(pwr::MetricPluginCapability* capability);
};

class S0ixSubstateSts : public FeatureTablePlugin<S0ixSubstateStsTraits> {
  public:
    S0ixSubstateSts();
};
