/*
 * Supplies the feature table, the instance factory and two log messages that PchPsOnTraits
 * declares for the FeatureTablePlugin template. The measuring itself is done by the
 * PchPsOnInstance objects made here.
 */
#include "plugins/internal/pch_ps_on.h"

#include "runtime/logging.h"

namespace {

constexpr const char* kPchPsOnTag = PchPsOnTraits::kComponentName;

// The name in row 0 is also PchPsOnTraits::kComponentName and stands in the name list of row 1, so
// a rename has to touch all three.
const FeatureTable kRows = {
    {0,
     {"pch-ps-on", "Platform Controller Hub power supply on wire residency", "PCH-PS-ON", "PCH-PS-ON", {}, false, ""}},
    {1,
     {"soc-pch-ps-on",
      "SOC Platform Controller Hub power supply on wire residency",
      "SOC-PCH-PS-ON",
      "SOC-PCH-PS-ON",
      {"pch-ps-on"},
      false,
      ""}},
};

}  // namespace

const FeatureTable& PchPsOnTraits::table() {
    return kRows;
}

std::unique_ptr<PchPsOnInstance> PchPsOnTraits::makeInstance(int sid, int metricId, const FeatureTableEntry& row) {
    // The instance gets no tag from the row; it builds its metric with the upper-cased feature
    // name instead.
    return std::make_unique<PchPsOnInstance>(sid, metricId, row.name, row.title, row.note);
}

void PchPsOnTraits::logInvalidMetricId(int metricId) {
    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kPchPsOnTag, "ERROR: %s: Invalid metric id %d\n", "PchPsOn::addFeatureInstance",
               metricId);
}

void PchPsOnTraits::logInvalidInstance() {
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kPchPsOnTag,
               "WARNING: Invalid PchPsOn instance in process(). Metadata for this feature may be missing or "
               "corrupted.\n");
}
