// Latency tolerance (LTR) values that telemetry aggregators report: the SoC's, a discrete
// graphics device's and the compute die's C-state LTR. One feature per row of the table; each
// feature's worker publishes its LTR metric (with the latency histogram where the row asks
// for it), its thresholds table and, where the row has a summary title, its Min/Max table.
#pragma once
#include <memory>
#include <string>

#include "feature_table/feature_table_plugin.h"
#include "plugins/platform/telemetry/aggr_telem_soc_ltr_instance.h"

inline constexpr const char* kAggrTelemSocLtrUuid = "f9387cf9-6be5-4b8d-ba5d-fcf423426f39";

// A row of this plug-in's table: the frame's row, the titles of the two summary tables (no
// Min/Max table when its title is empty) and whether the metric gets the latency histogram.
struct SocLtrFeatureRow {
    FeatureTableEntry entry;
    std::string thresholdsTitle;
    std::string summaryTitle;
    bool latencyHistogram = false;
};

struct AggrTelemSocLtrTraits {
    using Instance = AggrTelemSocLtrInstance;
    static constexpr const char* kClassName = "AggrTelemSocLtr";
    static constexpr const char* kComponentName = "aggr-telem-soc-ltr";
    // The sample of a reset reaches the worker like any other.
    static constexpr bool kForwardsReset = true;

    static const FeatureTable& table();
    static std::unique_ptr<Instance> makeInstance(int sid, int metricId, const FeatureTableEntry& row);
    static void logInvalidMetricId(int metricId);
    static void logAddFailedInInit(const std::string&) {}
    static void logAddFailedInMetadata(int) {}
    static void logInitReportsFailed(int) {}
    static void logInvalidInstance();
};

class AggrTelemSocLtr : public FeatureTablePlugin<AggrTelemSocLtrTraits> {
  public:
    AggrTelemSocLtr();
};
