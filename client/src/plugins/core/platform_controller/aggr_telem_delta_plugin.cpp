/*
 * Writes the log lines shared by the counter plug-ins whose traits derive from
 * AggrTelemDeltaTraits; those traits pass in the class name, the component and the wording flag.
 * Each function asks whether its level is enabled for that component before it formats, so a
 * disabled level costs no string building. The bandwidth flag selects the text, and for two of the
 * messages also the level. Nothing is stored between calls.
 */
#include "plugins/core/platform_controller/aggr_telem_delta_plugin.h"

#include "runtime/logging.h"

namespace aggr_telem_delta {

using feature_table::qualifiedName;

void logInvalidMetricId(const char* className, const char* component, int metricId) {
    if (pwr::isLogEnabled(PW_LOG_LEVEL_ERROR, component)) {
        // The temporary string from qualifiedName lives until the end of the full call, so its
        // c_str() stays valid while the line is formatted.
        pwr::logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: %s: Invalid metric id %d\n",
                          qualifiedName(className, "addFeatureInstance").c_str(), metricId);
    }
}

// The text is the same for both kinds of plug-in, but the severity is not: an error for bandwidth,
// a warning for the others. The level tested must stay the level written.
void logAddFailedInInit(const char* className, const char* component, bool bandwidth, const std::string& feature) {
    if (bandwidth) {
        if (pwr::isLogEnabled(PW_LOG_LEVEL_ERROR, component)) {
            pwr::logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: %s: the feature could not be set up\n", feature.c_str());
        }
    } else if (pwr::isLogEnabled(PW_LOG_LEVEL_WARNING, component)) {
        pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: %s: the feature could not be set up\n", feature.c_str());
    }
}

void logAddFailedInMetadata(const char* className, const char* component, bool bandwidth, int metricId) {
    // Both wordings are errors, so one check serves both branches.
    if (!pwr::isLogEnabled(PW_LOG_LEVEL_ERROR, component)) {
        return;
    }
    if (bandwidth) {
        pwr::logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: %s: Unable to add feature instance for metric id %d\n",
                          qualifiedName(className, "processMetadata").c_str(), metricId);
    } else {
        pwr::logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: Unable to add feature instance with metric id %d", metricId);
    }
}

void logInitReportsFailed(const char* className, const char* component, bool bandwidth, int metricId) {
    if (bandwidth) {
        // The metric id appears only in the bandwidth wording.
        if (pwr::isLogEnabled(PW_LOG_LEVEL_ERROR, component)) {
            pwr::logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: %s: Unable to call initReports for metric id %d\n",
                              qualifiedName(className, "initReports").c_str(), metricId);
        }
    } else if (pwr::isLogEnabled(PW_LOG_LEVEL_WARNING, component)) {
        pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: %s: initReports error",
                          qualifiedName(className, "initReports").c_str());
    }
}

void logInvalidInstance(const char* component, bool bandwidth) {
    if (!pwr::isLogEnabled(PW_LOG_LEVEL_WARNING, component)) {
        return;
    }
    pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                      bandwidth ? "WARNING: Invalid AggrTelemBW instance in process(). Metadata for this feature may be "
                                  "missing or corrupted.\n"
                                : "WARNING: Invalid AggrTelemDelta instance in process(). Metadata for this feature "
                                  "may be missing or corrupted.\n");
}

}  // namespace aggr_telem_delta
