/*
 * Keeps the table of latency tolerance features and builds a worker for a requested row. The
 * shared plug-in frame sees only the `entry` part of each row, through table(). makeInstance()
 * goes back to the full row by metric id, to fetch the table titles and the histogram flag that
 * the frame's row has no place for.
 */
#include "plugins/platform/telemetry/aggr_telem_soc_ltr.h"

#include <map>

#include "plugins/platform/telemetry/feature_rows.h"
#include "runtime/logging.h"

namespace {

// The key is the metric id that the frame gets from table() and that makeInstance() looks up here.
// Row 2 has an empty summary title, so its worker publishes thresholds but no Min/Max table.
const std::map<int, SocLtrFeatureRow> kSocLtrRows = {
    {0,
     {{"soc-ltr", "Latency Tolerance Reporting Values", "SOC LTR Values", "PMT-SOC-LTR", {}, false, ""},
      "SOC LTR Thresholds",
      "SOC LTR Values Summary - Sampled: Min/Max",
      true}},
    {1,
     {{"dgfx-soc-ltr",
       "Discrete Graphics Latency Tolerance Reporting Values",
       "Discrete Graphics SOC LTR Values",
       "PMT-DGFX-SOC-LTR",
       {"dgfx"},
       false,
       ""},
      "Discrete Graphics SOC LTR Thresholds",
      "Discrete Graphics SOC LTR Values Summary - Sampled: Min/Max",
      true}},
    {2,
     {{"cdie-ltr",
       "Compute Die (CDie) Latency Tolerance Reporting Values",
       "Compute Die (CDie) C-State LTR Values",
       "PMT-CDIE-LTR",
       {"sys"},
       false,
       ""},
      "Compute Die (CDie) C-State LTR Thresholds",
      "",
      false}},
};

}  // namespace

const FeatureTable& AggrTelemSocLtrTraits::table() {
    // Built at the first call and kept, since callers get a reference to it.
    static const FeatureTable table = frameRowsOf(kSocLtrRows);
    return table;
}

std::unique_ptr<AggrTelemSocLtrInstance> AggrTelemSocLtrTraits::makeInstance(int sid, int metricId,
                                                                             const FeatureTableEntry& row) {
    // at() throws for an id without a row, so metricId must be a key of the table.
    const SocLtrFeatureRow& full = kSocLtrRows.at(metricId);
    return std::make_unique<AggrTelemSocLtrInstance>(sid, metricId, row.name, row.title, full.thresholdsTitle,
                                                     full.summaryTitle, full.latencyHistogram);
}

void AggrTelemSocLtrTraits::logInvalidMetricId(int metricId) {
    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kComponentName, "ERROR: %s: Invalid metric id %d\n",
               "AggrTelemSocLtr::addFeatureInstance", metricId);
}

void AggrTelemSocLtrTraits::logInvalidInstance() {
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kComponentName,
               "WARNING: Invalid AggrTelemSocLTR instance in process(). Metadata for this feature may be missing or "
               "corrupted.\n");
}

// The thresholds come from the set-up's reading: their table needs no sample.
AggrTelemSocLtr::AggrTelemSocLtr() : FeatureTablePlugin(kAggrTelemSocLtrUuid) { setReportsWithoutMessages(); }
