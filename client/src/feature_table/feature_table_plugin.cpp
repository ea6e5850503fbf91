/*
 * Turns the rows of a static table into capabilities and supplies the log lines of the plug-in
 * template. The template's constructor calls addCapabilities, which fills the name-to-id map that
 * initializeCollection later searches. The log functions serve its slots when a lookup fails or a
 * worker throws, and each tests level and component before any text is formatted.
 */
#include "feature_table/feature_table_plugin.h"

#include "framework/plugin_capability.h"
#include "runtime/line_reader.h"

namespace feature_table {

void addCapabilities(const FeatureTable& table, const std::function<void(pwr::MetricPluginCapability*)>& add,
                     std::map<std::string, int>& featureIds) {
    for (const auto& [id, row] : table) {
        // The capability gets only the low 8 bits of the id while featureIds keeps the whole int,
        // so the two agree for ids 0 to 255.
        auto* capability =
            new pwr::MetricPluginCapability(row.name, row.description, row.tag, static_cast<uint8_t>(id));
        // Each group is copied because trim changes its argument in place and the table is const.
        for (std::string group : row.groups) {
            pwr::LineReader::trim(group);
            capability->addGroupName(group);
        }
        if (row.hidden) {
            capability->setHidden();
        }
        // Handed over only once groups and the hidden flag are set, so the callback sees a
        // finished capability.
        add(capability);
        // If two rows share a name, the higher id stays, since the map is walked in ascending
        // order.
        featureIds[row.name] = id;
    }
}

std::string qualifiedName(const char* className, const char* method) {
    return std::string(className) + "::" + method;
}

void logMetricIdNotFound(const char* className, const char* component, const std::string& feature) {
    if (pwr::isLogEnabled(PW_LOG_LEVEL_ERROR, component)) {
        // The class is no name a user knows: the line names the feature.
        static_cast<void>(className);
        pwr::logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: %s: its plug-in has no such feature to set up\n",
                          feature.c_str());
    }
}

void logUnknownMetadataType(const char* component) {
    if (pwr::isLogEnabled(PW_LOG_LEVEL_ERROR, component)) {
        pwr::logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: Unknown metadata type received\n");
    }
}

void logNoInstanceForMessage(const char* className, const char* component, int metricId) {
    if (pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG, component)) {
        pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: %s: Invalid metric id %d.\n",
                          qualifiedName(className, "process").c_str(), metricId);
    }
}

void logWorkerException(const char* className, const char* component, const char* slot, const char* what) {
    if (pwr::isLogEnabled(PW_LOG_LEVEL_ERROR, component)) {
        pwr::logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: %s: %s\n", qualifiedName(className, slot).c_str(), what);
    }
}

}  // namespace feature_table
