// S0ix substate residency: how long the platform (or its SoC or IOE die) stayed in each
// S0ix.y substate, from the PMC's residency counters in its PWRM register window. One worker
// per requested feature.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "feature_table/feature_table_plugin.h"
#include "plugins/platform/pmc/s0ix_substate_res_instance.h"

inline constexpr const char* kS0ixSubstateResUuid = "861e59c0-57a0-11e8-b566-0800200c9a66";

struct S0ixSubstateResTraits {
    using Instance = S0ixSubstateResInstance;
    static constexpr const char* kClassName = "S0ixSubstateRes";
    static constexpr const char* kComponentName = "s0ix-subs-res";
    static constexpr bool kForwardsReset = true;

    static const FeatureTable& table();
    static std::unique_ptr<Instance> makeInstance(int sid, int metricId, const FeatureTableEntry& row);
    static void logInvalidMetricId(int metricId);
    static void logAddFailedInInit(const std::string& feature);
    static void logAddFailedInMetadata(int metricId);
    static void logInitReportsFailed(int) {}
    static void logInvalidInstance();
    // METRIC-ENABLED requirement, then no dynamic check.
    static void configureCapability(pwr::MetricPluginCapability* capability);
};

class S0ixSubstateRes : public FeatureTablePlugin<S0ixSubstateResTraits> {
  public:
    // Records of this metric id come from the substate status feature of older result files.
    static constexpr int kOlderStatusMetricId = 1;

    S0ixSubstateRes();

    int processMetadata(const pwr::Metadata* metadata) override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;

  protected:
    void beginRun_i(pwr::RunPhase phase) override;

  private:
    bool m_olderVersionNoted = false;  // the once-per-run line on older status records is written
};
