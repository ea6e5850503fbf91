/*
 * Supplies the feature-table frame with the temperature features, a factory for their workers and
 * the plug-in's own log messages. The factory turns a table row into a value worker that carries
 * the temperature quantity. The messages do not come from the shared counter traits: they have
 * their own wording and leave out the metric id, and all of them pass through one level check
 * bound to this component.
 */
#include "plugins/core/platform_controller/aggr_telem_thermals.h"

#include "runtime/logging.h"
#include "runtime/quantity.h"

namespace {

// Rows 1 to 4 also list "dgfx-temp", which is the name of row 0, so a change to that name has to
// be made in those rows too.
const FeatureTable kThermalsTable = {
    {0, {"dgfx-temp", "Discrete Graphics temperature statistics", "Discrete Graphics Temperatures",
         "PMT-DGFX-TEMP", {"dgfx", "temp"}, false, ""}},
    {1, {"dgfx-pkg-temp", "Discrete Graphics package temperature statistics",
         "Discrete Graphics Package Temperatures", "PMT-DGFX-PKG-TEMP", {"dgfx", "dgfx-temp", "temp"}, false, ""}},
    {2, {"dgfx-tile-temp", "Discrete Graphics tile temperature statistics", "Discrete Graphics Tile Temperatures",
         "PMT-DGFX-TILE-TEMP", {"dgfx", "dgfx-temp", "temp"}, false, ""}},
    {3, {"dgfx-hbm-temp", "Discrete Graphics High Bandwidth Memory temperature statistics",
         "Discrete Graphics High Bandwidth Memory Temperatures", "PMT-DGFX-HBM-TEMP", {"dgfx", "dgfx-temp", "temp"},
         false, ""}},
    {4, {"dgfx-gt-temp", "Discrete Graphics GT temperature statistics", "Discrete Graphics GT Temperatures",
         "PMT-DGFX-GT-TEMP", {"dgfx", "dgfx-temp", "temp"}, false, ""}},
    {5, {"soc-temp", "SoC domain temperature statistics", "SoC Domain Temperatures", "PMT-SOC-TEMP", {"temp"},
         false, ""}},
};

// Binds the component name in one place, so that every message here is switched by the same
// component.
bool enabled(PWLogLevel level) {
    return pwr::isLogEnabled(level, AggrTelemThermalsTraits::kComponentName);
}

}  // namespace

const FeatureTable& AggrTelemThermalsTraits::table() {
    return kThermalsTable;
}

std::unique_ptr<AggrTelemThermalsInstance> AggrTelemThermalsTraits::makeInstance(int sid, int metricId,
                                                                                const FeatureTableEntry& row) {
    // The quantity comes before the note, and the note before the tag. The power worker takes tag
    // before note, and since both are strings a mix-up would compile.
    return std::make_unique<AggrTelemThermalsInstance>(sid, metricId, row.name, row.title,
                                                       pwr::Quantity::temperature(), row.note, row.tag);
}

// The parameter is unnamed because the text does not give the id; it stays in the signature
// declared for the traits.
void AggrTelemThermalsTraits::logInvalidMetricId(int) {
    if (enabled(PW_LOG_LEVEL_ERROR)) {
        pwr::logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: Non-existent metricID found!\n");
    }
}

void AggrTelemThermalsTraits::logAddFailedInInit(const std::string& feature) {
    // A failed set-up is only a warning, whereas a failure in metadata below is an error.
    if (enabled(PW_LOG_LEVEL_WARNING)) {
        pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: %s: the feature could not be set up\n", feature.c_str());
    }
}

void AggrTelemThermalsTraits::logAddFailedInMetadata(int) {
    if (enabled(PW_LOG_LEVEL_ERROR)) {
        pwr::logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: Unknown metricID\n");
    }
}

// Deliberately does nothing: a failed initReports leaves no message from these traits.
void AggrTelemThermalsTraits::logInitReportsFailed(int) {}

void AggrTelemThermalsTraits::logInvalidInstance() {
    if (enabled(PW_LOG_LEVEL_WARNING)) {
        pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                          "WARNING: Invalid AggrTelemThermals instance in process(). Metadata for this feature may be "
                          "missing or corrupted.\n");
    }
}

AggrTelemThermals::AggrTelemThermals() : FeatureTablePlugin("a9097ae4-5b96-458a-94b1-216a97a74b5c") {}
