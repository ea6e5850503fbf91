/*
 * Supplies what the feature-table plug-in needs for memory controller state residency: a one-row
 * table, a factory that turns a row into its worker, and the wording of three failure messages.
 * The measuring itself is done by the worker; the plug-in class adds only its UUID.
 */
#include "plugins/platform/telemetry/aggr_telem_mem_state.h"

#include "runtime/logging.h"

namespace {

const FeatureTable kMemStateTable = {
    {0,
     {"mem-state",
      "Memory Controller Low Power State Residency",
      "Memory Controller State",
      "PMT-MEM-STATE",
      {"memss"},
      false,
      ""}},
};

bool enabled(PWLogLevel level) {
    return pwr::isLogEnabled(level, AggrTelemMemStateTraits::kComponentName);
}

}  // namespace

const FeatureTable& AggrTelemMemStateTraits::table() {
    return kMemStateTable;
}

std::unique_ptr<AggrTelemMemStateInstance> AggrTelemMemStateTraits::makeInstance(
    int sid, int metricId, const FeatureTableEntry& row) {
    // The row's four texts must stay in the constructor's order (name, title, note, tag): all are
    // strings, so a swap would still compile.
    return std::make_unique<AggrTelemMemStateInstance>(sid, metricId, row.name, row.title, row.note, row.tag);
}

void AggrTelemMemStateTraits::logInvalidMetricId(int metricId) {
    if (enabled(PW_LOG_LEVEL_ERROR)) {
        pwr::logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: %s: Invalid metric id %d\n",
                          feature_table::qualifiedName(kClassName, "addFeatureInstance").c_str(), metricId);
    }
}

void AggrTelemMemStateTraits::logAddFailedInMetadata(int metricId) {
    if (enabled(PW_LOG_LEVEL_ERROR)) {
        pwr::logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: Unable to add feature instance with metric id %d",
                          metricId);
    }
}

// The metric id is left unnamed because this message does not print it.
void AggrTelemMemStateTraits::logInitReportsFailed(int) {
    if (enabled(PW_LOG_LEVEL_WARNING)) {
        pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: %s: initReports error",
                          feature_table::qualifiedName(kClassName, "initReports").c_str());
    }
}

AggrTelemMemState::AggrTelemMemState() : FeatureTablePlugin(kAggrTelemMemStateUuid) {
}
