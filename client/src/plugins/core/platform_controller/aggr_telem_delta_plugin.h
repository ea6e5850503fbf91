// What the telemetry counter plug-ins (bandwidth, counts, power) share on the feature-table
// frame: their workers hear of counter resets, and their messages, which the bandwidth
// plug-in words differently from the other two.
#pragma once
#include <string>

#include "feature_table/feature_table_plugin.h"
#include "plugins/core/platform_controller/aggr_telem_delta_instance.h"

namespace aggr_telem_delta {

void logInvalidMetricId(const char* className, const char* component, int metricId);
void logAddFailedInInit(const char* className, const char* component, bool bandwidth, const std::string& feature);
void logAddFailedInMetadata(const char* className, const char* component, bool bandwidth, int metricId);
void logInitReportsFailed(const char* className, const char* component, bool bandwidth, int metricId);
void logInvalidInstance(const char* component, bool bandwidth);

}  // namespace aggr_telem_delta

// Traits of a counter plug-in: Self gives kClassName, kComponentName, Instance, table() and
// makeInstance(); kBandwidth selects the bandwidth plug-in's wording.
template <class Self, bool kBandwidth>
struct AggrTelemDeltaTraits {
    static constexpr bool kForwardsReset = true;

    static void logInvalidMetricId(int metricId) {
        aggr_telem_delta::logInvalidMetricId(Self::kClassName, Self::kComponentName, metricId);
    }
    static void logAddFailedInInit(const std::string& feature) {
        aggr_telem_delta::logAddFailedInInit(Self::kClassName, Self::kComponentName, kBandwidth, feature);
    }
    static void logAddFailedInMetadata(int metricId) {
        aggr_telem_delta::logAddFailedInMetadata(Self::kClassName, Self::kComponentName, kBandwidth, metricId);
    }
    static void logInitReportsFailed(int metricId) {
        aggr_telem_delta::logInitReportsFailed(Self::kClassName, Self::kComponentName, kBandwidth, metricId);
    }
    static void logInvalidInstance() { aggr_telem_delta::logInvalidInstance(Self::kComponentName, kBandwidth); }
};
