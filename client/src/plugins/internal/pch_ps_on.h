// PCH PS_ON residency: one worker per requested PS_ON feature.
#pragma once
#include <memory>
#include <string>

#include "feature_table/feature_table_plugin.h"
#include "plugins/internal/pch_ps_on_instance.h"

inline constexpr const char* kPchPsOnUuid = "ec8a4890-a9d5-4fbd-9cc4-b3e2295c5412";

struct PchPsOnTraits {
    using Instance = PchPsOnInstance;
    static constexpr const char* kClassName = "PchPsOn";
    static constexpr const char* kComponentName = "pch-ps-on";
    static constexpr bool kForwardsReset = false;

    static const FeatureTable& table();
    static std::unique_ptr<Instance> makeInstance(int sid, int metricId, const FeatureTableEntry& row);
    static void logInvalidMetricId(int metricId);
    static void logAddFailedInInit(const std::string&) {}
    static void logAddFailedInMetadata(int) {}
    static void logInitReportsFailed(int) {}
    static void logInvalidInstance();
};

class PchPsOn : public FeatureTablePlugin<PchPsOnTraits> {
  public:
    PchPsOn() : FeatureTablePlugin<PchPsOnTraits>(kPchPsOnUuid) {}

    // The first sample after a resume (also the stop's, within a sleep that lasts past it)
    // counts from the last sample before the sleep: the counters run on across it.
    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override {
        if (reason == RESET_FROM_STATE_1) {
            return 0;
        }
        return FeatureTablePlugin<PchPsOnTraits>::reset(reason, timestamp, system);
    }
};
