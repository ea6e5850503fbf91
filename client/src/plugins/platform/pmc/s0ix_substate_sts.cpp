/*
 * Gives the S0ix substate status plug-in its feature rows and the hooks that the
 * FeatureTablePlugin template is parameterised with. table() exposes four fixed rows, and
 * makeInstance() turns one of them into the worker object that does the reading and decoding. The
 * log hooks only write messages under the component's tag, and the plug-in class itself adds
 * nothing but its UUID.
 */
#include "plugins/platform/pmc/s0ix_substate_sts.h"

#include "framework/metric_enabled_requirement.h"
#include "framework/plugin_capability.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kS0ixSubstateStsTag = S0ixSubstateStsTraits::kComponentName;

// The last two fields are the same for every row, so they are filled in here. The groups come by
// value so that the list can be moved into the entry.
FeatureTableEntry row(const char* name, const char* description, const char* title, const char* tag,
                      std::vector<std::string> groups) {
    return {name, description, title, tag, std::move(groups), false, ""};
}

// Rows 1 to 3 list "s0ix-subs-status" among their groups, so that name is both row 0's own name
// and a group of the other three; a rename has to cover both uses.
const FeatureTable kS0ixSubstateStsRows = {
    {0, row("s0ix-subs-status", "IP status for S0ix requirements that block entry or cause wake from S0ix.y states",
            "S0ix Substate Status", "S0IX-SUBS-STATUS", {"sys", "sstate"})},
    {1, row("soc-s0ix-subs-status",
            "SoC IP status for S0ix requirements that block entry or cause wake from S0ix.y states",
            "SoC S0ix Substate Status", "SOC-S0IX-SUBS-STATUS", {"sys", "sstate", "s0ix-subs-status"})},
    {2, row("ioe-s0ix-subs-status",
            "IOE IP status for S0ix requirements that block entry or cause wake from S0ix.y states",
            "IOE S0ix Substate Status", "IOE-S0IX-SUBS-STATUS", {"sys", "sstate", "s0ix-subs-status"})},
    {3, row("ext-s0ix-subs-status",
            "Extended PCH IP status for S0ix requirements that block entry or cause wake from S0ix.y states",
            "Extended PCH S0ix Substate Status", "EXT-S0IX-SUBS-STATUS", {"sys", "sstate", "s0ix-subs-status"})},
};

}  // namespace

const FeatureTable& S0ixSubstateStsTraits::table() {
    return kS0ixSubstateStsRows;
}

// The worker gets the row's name, title and tag, but not its description or groups. It also uses
// the name as its log tag.
std::unique_ptr<S0ixSubstateStsInstance> S0ixSubstateStsTraits::makeInstance(int sid, int metricId,
                                                                              const FeatureTableEntry& entry) {
    return std::make_unique<S0ixSubstateStsInstance>(sid, metricId, entry.name, entry.title, entry.tag);
}

void S0ixSubstateStsTraits::logInvalidMetricId(int) {
    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kS0ixSubstateStsTag, "ERROR: Non-existent metricID found!\n");
}

void S0ixSubstateStsTraits::logAddFailedInInit(const std::string& feature) {
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kS0ixSubstateStsTag, "WARNING: %s: the feature could not be set up\n",
               feature.c_str());
}

void S0ixSubstateStsTraits::logAddFailedInMetadata(int) {
    PW_LOG_TAG(PW_LOG_LEVEL_ERROR, kS0ixSubstateStsTag, "ERROR: Unknown metricID\n");
}

void S0ixSubstateStsTraits::logInvalidInstance() {
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kS0ixSubstateStsTag,
               "WARNING: Invalid S0ixSubstateStatus Instance in process(). Metadata for this feature may be missing "
               "or corrupted.\n");
}

void S0ixSubstateStsTraits::configureCapability(pwr::MetricPluginCapability* capability) {
    capability->addPluginRequirement(new pwr::MetricEnabledRequirement());
}

S0ixSubstateSts::S0ixSubstateSts() : FeatureTablePlugin<S0ixSubstateStsTraits>(kS0ixSubstateStsUuid) {}

