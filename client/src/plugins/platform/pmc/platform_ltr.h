// Platform latency tolerance: the LTR that the PCH's IP blocks request from the PMC, the
// aggregates the PMC derives from them, and which blocks the PMC ignores. One worker per
// requested feature (PCH, IOE, SoC).
#pragma once
#include <memory>
#include <string>

#include "feature_table/feature_table_plugin.h"
#include "plugins/platform/pmc/platform_ltr_instance.h"

inline constexpr const char* kPlatformLTRUuid = "a3db7c21-6c1d-421b-8aa7-51c74ea843e2";

struct PlatformLTRTraits {
    using Instance = PlatformLTRInstance;
    static constexpr const char* kClassName = "PlatformLTR";
    static constexpr const char* kComponentName = "platform-ltr";
    static constexpr bool kForwardsReset = true;

    static const FeatureTable& table();
    static std::unique_ptr<Instance> makeInstance(int sid, int metricId, const FeatureTableEntry& row);
    static void logInvalidMetricId(int metricId);
    static void logAddFailedInInit(const std::string& feature);
    static void logAddFailedInMetadata(int metricId);
    static void logInitReportsFailed(int) {}
    static void logInvalidInstance();
};

class PlatformLTR : public FeatureTablePlugin<PlatformLTRTraits> {
  public:
    PlatformLTR();
};
