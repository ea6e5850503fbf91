// SLP_S0 debug: which IP blocks ever kept the platform out of SLP_S0 (blocking reasons) or
// woke it (wakeup reasons) during a run, from the PCH's SLP_S0 debug registers sampled at
// every poll. One feature per row of the table, each carried out by a PCHSlpS0DbgInstance.
#pragma once
#include <memory>
#include <string>

#include "feature_table/feature_table_plugin.h"
#include "plugins/core/platform_controller/pch_feature_tables.h"
#include "plugins/core/platform_controller/pch_slps0_dbg_instance.h"

struct PCHSlpS0DbgTraits {
    using Instance = PCHSlpS0DbgInstance;
    static constexpr const char* kClassName = "PCHSlpS0Dbg";
    static constexpr const char* kComponentName = kPchSlpS0DbgComponentName;
    static constexpr bool kForwardsReset = false;

    static const FeatureTable& table() { return pchSlpS0DbgTable(); }
    static std::unique_ptr<Instance> makeInstance(int sid, int metricId, const FeatureTableEntry& row);
    static void logInvalidMetricId(int metricId);
    static void logAddFailedInInit(const std::string&) {}
    static void logAddFailedInMetadata(int) {}
    static void logInitReportsFailed(int) {}
    static void logInvalidInstance() {}
};

class PCHSlpS0Dbg : public FeatureTablePlugin<PCHSlpS0DbgTraits> {
  public:
    PCHSlpS0Dbg();
};
