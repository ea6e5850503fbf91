/*
 * Supplies the fixed data and the hooks with which the generic feature-table plugin serves S0ix
 * substate debug residencies. The table has one general row, one for the SoC and one for the IOE,
 * each under its own metric ID. An instance is built from the name, title and tag of its row. The
 * log hooks only word the messages, all under one tag, and the plugin class itself adds nothing
 * but its UUID to the template base.
 */
#include "plugins/platform/pmc/s0ix_substate_dbg.h"

#include "framework/plugin_capability.h"
#include "framework/plugin_requirement.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kS0ixSubstateDbgTag = S0ixSubstateDbgTraits::kComponentName;

// The rows are filled by position, so the order of the values must follow the row type's fields.
// The SoC and IOE rows also list the general row's name, "s0ix-subs-dbg", among their strings;
// renaming that row means changing all three.
const FeatureTable kRows = {
    {0,
     {"s0ix-subs-dbg",
      "Residency for meeting S0ix requirements that block entry to S0ix.y states",
      "S0ix Substate Debug",
      "S0IX-SUBS-DBG",
      {"sys", "sstate"},
      false,
      ""}},
    {1,
     {"soc-s0ix-subs-dbg",
      "SoC Residency for meeting S0ix requirements that block entry to S0ix.y states",
      "SoC S0ix Substate Debug",
      "SOC-S0IX-SUBS-DBG",
      {"sys", "sstate", "s0ix-subs-dbg"},
      false,
      ""}},
    {2,
     {"ioe-s0ix-subs-dbg",
      "IOE Residency for meeting S0ix requirements that block entry to S0ix.y states",
      "IOE S0ix Substate Debug",
      "IOE-S0IX-SUBS-DBG",
      {"sys", "sstate", "s0ix-subs-dbg"},
      false,
      ""}},
};

}  // namespace

const FeatureTable& S0ixSubstateDbgTraits::table() {
    return kRows;
}

std::unique_ptr<S0ixSubstateDbgInstance> S0ixSubstateDbgTraits::makeInstance(int sid, int metricId,
                                                                              const FeatureTableEntry& row) {
    return std::make_unique<S0ixSubstateDbgInstance>(sid, metricId, row.name, row.title, row.tag);
}

void S0ixSubstateDbgTraits::logInvalidMetricId(int) {
    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kS0ixSubstateDbgTag, "ERROR: Non-existent metricID found!\n");
}

void S0ixSubstateDbgTraits::logAddFailedInInit(const std::string& feature) {
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kS0ixSubstateDbgTag, "WARNING: %s: the feature could not be set up\n",
               feature.c_str());
}

void S0ixSubstateDbgTraits::logAddFailedInMetadata(int) {
    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kS0ixSubstateDbgTag, "ERROR: Unknown metricID\n");
}

void S0ixSubstateDbgTraits::logInvalidInstance() {
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kS0ixSubstateDbgTag,
               "WARNING: Invalid S0ixSubstateDbg Instance in process(). Metadata for this feature may be missing or "
               "corrupted.\n");
}

// Sets up the capability itself and is given no row, so nothing here can differ between the three
// features.
void S0ixSubstateDbgTraits::configureCapability(pwr::MetricPluginCapability* capability) {
    capability->disableDynamicCheck();
    capability->addPluginRequirement(new pwr::VTIODisablePluginRequirement(capability->getName()));
}

S0ixSubstateDbg::S0ixSubstateDbg() : FeatureTablePlugin<S0ixSubstateDbgTraits>(kS0ixSubstateDbgUuid) {}

