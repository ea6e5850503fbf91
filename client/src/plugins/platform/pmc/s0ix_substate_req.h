// S0ix substate requirements: which IP components the PMC requires idle for each S0ix
// substate, with their PCI device/function numbers, from the PMC's LPM requirement block.
// The tables are static: the block is read once per run and reported from its metadata.
#pragma once
#include <memory>
#include <string>

#include "feature_table/feature_table_plugin.h"
#include "plugins/platform/pmc/s0ix_substate_req_instance.h"

inline constexpr const char* kS0ixSubstateReqUuid = "e02c137a-23cd-4177-b7aa-39f06ecb9550";

struct S0ixSubstateReqTraits {
    using Instance = S0ixSubstateReqInstance;
    static constexpr const char* kClassName = "S0ixSubstateReq";
    static constexpr const char* kComponentName = "s0ix-subs-req";
    static constexpr bool kForwardsReset = false;

    static const FeatureTable& table();
    static std::unique_ptr<Instance> makeInstance(int sid, int metricId, const FeatureTableEntry& row);
    static void logInvalidMetricId(int metricId);
    static void logAddFailedInInit(const std::string& feature);
    static void logAddFailedInMetadata(int metricId);
    static void logInitReportsFailed(int) {}
    static void logInvalidInstance();
    // No dynamic check, not with VTIO, METRIC-ENABLED.
    static void configureCapability(pwr::MetricPluginCapability* capability);
};

class S0ixSubstateReq : public FeatureTablePlugin<S0ixSubstateReqTraits> {
  public:
    S0ixSubstateReq();

    // Writes each ready instance's tables, die by die, and finalises the die's metric.
    int finalizeReports() override;
};
