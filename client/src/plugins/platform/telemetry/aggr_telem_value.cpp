/*
 * Lists the features that report plain sampled values and builds a worker for a requested one. The
 * shared plug-in frame works with the common part of each row, which table() extracts.
 * makeInstance() takes the name, title, note and tag from that part and goes back to the full row,
 * by metric id, only for the quantity type.
 */
#include "plugins/platform/telemetry/aggr_telem_value.h"

#include <map>

#include "plugins/platform/telemetry/feature_rows.h"

namespace {

// The number that closes each row is its quantity type: 1 makes the first two features
// percentages, 0 makes the other three frequencies.
const std::map<int, ValueFeatureRow> kValueRows = {
    {0,
     {{"core-util",
       "Core utilization values ",
       "Core Utilization",
       "PMT-CORE-UTIL",
       {"sys"},
       false,
       "Note: Utilization of 100% is 0x80"},
      1}},
    {1,
     {{"core-scale",
       "Core scalability values",
       "Core Scalability",
       "PMT-CORE-SCALE",
       {"sys"},
       false,
       "Note: Percentage is calculated as unstalled clocks divided by total active clocks."},
      1}},
    {2,
     {{"core-max-freq",
       "Maximum allowed clock frequency values (P-Alpha)",
       "Maximum Allowed Clock Frequency (P-Alpha) Per Core",
       "PMT-CORE-MAX-FREQ",
       {"core-freq-select-rsn"},
       false,
       ""},
      0}},
    {3,
     {{"core-auto-freq",
       "Autonomous Frequency Target Per Core",
       "Autonomous Frequency Target Per Core",
       "PMT-CORE-AUTO-FREQ",
       {"core-freq-select-rsn"},
       false,
       ""},
      0}},
    {4,
     {{"pe-freq",
       "Power efficient (PE) frequency for IA and GT (floor for autonomous control)",
       "Power Efficient (PE) Frequency",
       "PMT-PE-FREQ",
       {"core-freq-select-rsn"},
       false,
       "Note: Power efficient frequency value is used as the floor for autonomous control."},
      0}},
};

}  // namespace

const FeatureTable& AggrTelemValueTraits::table() {
    // Extracted at the first call and kept, so the returned reference stays valid.
    static const FeatureTable table = frameRowsOf(kValueRows);
    return table;
}

std::unique_ptr<AggrTelemValueInstance> AggrTelemValueTraits::makeInstance(int sid, int metricId,
                                                                           const FeatureTableEntry& row) {
    // at() throws for an id that has no row, so metricId must come from the same table.
    return std::make_unique<AggrTelemValueInstance>(sid, metricId, row.name, row.title,
                                                    kValueRows.at(metricId).quantityType, row.note, row.tag);
}

AggrTelemValue::AggrTelemValue() : FeatureTablePlugin(kAggrTelemValueUuid) {}
