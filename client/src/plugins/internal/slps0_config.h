// SLP_S0 configuration: which conditions are enabled to allow SLP_S0 and which are required
// for it, one worker per requested feature.
#pragma once
#include <memory>
#include <string>

#include "feature_table/feature_table_plugin.h"
#include "plugins/internal/slps0_config_instance.h"

inline constexpr const char* kSLPS0ConfigUuid = "30761400-e454-11e7-8f1a-0800200c9a66";

// Static parameters for the FeatureTablePlugin template, resolved at compile time; a signature
// changed here has to match what the template uses.
struct SLPS0ConfigTraits {
    using Instance = SLPS0ConfigInstance;
    static constexpr const char* kClassName = "SLPS0Config";
    static constexpr const char* kComponentName = "pch-slps0-cfg";
    // PchPsOnTraits has false here, and its instance class declares no reset method.
    static constexpr bool kForwardsReset = true;

    static const FeatureTable& table();
    static std::unique_ptr<Instance> makeInstance(int sid, int metricId, const FeatureTableEntry& row);
    static void logInvalidMetricId(int metricId);
    // Empty bodies: these three failures get no message from the traits, while the two invalid
    // cases are logged.
    static void logAddFailedInInit(const std::string&) {}
    static void logAddFailedInMetadata(int) {}
    static void logInitReportsFailed(int) {}
    static void logInvalidInstance();
};

// Unlike PchPsOn it doesn't override reset, so a resume gets no special treatment here.
class SLPS0Config : public FeatureTablePlugin<SLPS0ConfigTraits> {
  public:
    SLPS0Config() : FeatureTablePlugin<SLPS0ConfigTraits>(kSLPS0ConfigUuid) {}
};
