/*
 * Holds the log lines that several plug-ins share as plain functions, so that the header's
 * template only has to pass in names. Each function first asks whether its level is enabled for
 * the component and then writes one message. They keep no state and return nothing, so what
 * follows a failure is up to the caller.
 */
#include "plugins/platform/telemetry/value_family.h"

#include "feature_table/feature_table_plugin.h"
#include "runtime/logging.h"

namespace value_family {

void logNonExistentMetricId(const char* component) {
    if (pwr::isLogEnabled(PW_LOG_LEVEL_ERROR, component)) {
        pwr::logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: Non-existent metricID found!\n");
    }
}

void logAddFailedInInit(const char* className, const char* component, const std::string& feature) {
    if (pwr::isLogEnabled(PW_LOG_LEVEL_WARNING, component)) {
        pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: %s: the feature could not be set up\n", feature.c_str());
    }
}

void logUnknownMetricId(const char* component) {
    if (pwr::isLogEnabled(PW_LOG_LEVEL_ERROR, component)) {
        pwr::logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: Unknown metricID\n");
    }
}

// The component only selects the log filter; the class name is what appears in the text.
void logInvalidInstance(const char* className, const char* component) {
    if (pwr::isLogEnabled(PW_LOG_LEVEL_WARNING, component)) {
        pwr::logFormatted(
            PW_LOG_LEVEL_WARNING,
            "WARNING: Invalid %s instance in process(). Metadata for this feature may be missing or "
            "corrupted.\n",
            className);
    }
}

}  // namespace value_family
