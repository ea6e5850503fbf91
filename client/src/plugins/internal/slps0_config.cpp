/*
 * Supplies the three-row feature table, the instance factory and two log messages that
 * SLPS0ConfigTraits declares for the FeatureTablePlugin template. The SLPS0ConfigInstance objects
 * made here do the work for each feature.
 */
#include "plugins/internal/slps0_config.h"

#include "runtime/logging.h"

namespace {

constexpr const char* kSlps0ConfigTag = SLPS0ConfigTraits::kComponentName;

// The name in row 0 also stands in the name lists of rows 1 and 2 and equals
// SLPS0ConfigTraits::kComponentName, so these have to change together. The leading numbers must
// stay distinct.
const FeatureTable kSlps0ConfigRows = {
    {0,
     {"pch-slps0-cfg",
      "Connected Standby Requirements",
      "PCH SLP_S0 Control Configuration",
      "SLPS0-CONFIG",
      {"pch", "pch-all"},
      false,
      ""}},
    {1,
     {"soc-pch-slps0-cfg",
      "SoC Connected Standby Requirements",
      "SoC PCH SLP_S0 Control Configuration",
      "SOC-SLPS0-CONFIG",
      {"pch", "pch-all", "pch-slps0-cfg"},
      false,
      ""}},
    {2,
     {"ioe-pch-slps0-cfg",
      "IOE Connected Standby Requirements",
      "IOE PCH SLP_S0 Control Configuration",
      "IOE-SLPS0-CONFIG",
      {"pch", "pch-all", "pch-slps0-cfg"},
      false,
      ""}},
};

}  // namespace

const FeatureTable& SLPS0ConfigTraits::table() {
    return kSlps0ConfigRows;
}

std::unique_ptr<SLPS0ConfigInstance> SLPS0ConfigTraits::makeInstance(int sid, int metricId,
                                                                     const FeatureTableEntry& row) {
    // Here the row's tag is handed on as well, which PchPsOnTraits::makeInstance does not do.
    return std::make_unique<SLPS0ConfigInstance>(sid, metricId, row.name, row.title, row.tag, row.note);
}

void SLPS0ConfigTraits::logInvalidMetricId(int metricId) {
    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kSlps0ConfigTag, "ERROR: %s: Invalid metric id %d\n", "SLPS0Config::addFeatureInstance",
               metricId);
}

void SLPS0ConfigTraits::logInvalidInstance() {
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kSlps0ConfigTag,
               "WARNING: Invalid SLPS0Config instance in process(). Metadata for this feature may be missing or "
               "corrupted.\n");
}
