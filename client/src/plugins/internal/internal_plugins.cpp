// The plug-ins of this library, in the order of its plug-in array.
#include "plugins/internal/internal_plugins.h"

#include <iterator>

#include "plugins/internal/aggr_telem_gt_rcstate_status.h"
#include "plugins/internal/aggr_telem_pkg_cstate_status.h"
#include "plugins/internal/pch_ivr_state.h"
#include "plugins/internal/pch_ps_on.h"
#include "plugins/internal/slps0_config.h"

namespace {

// Row order is the order of the plug-in array, so a row inserted in the middle shifts the
// positions after it.
constexpr PluginTableRow kInternalPlugins[] = {
    {"PCHIvrState", kPCHIvrStateUuid, &buildPlugin<PCHIvrState>},
    {"AggrTelemGTRCstateStatus", kAggrTelemGTRCstateStatusUuid, &buildPlugin<AggrTelemGTRCstateStatus>},
    {"AggrTelemPkgCstateStatus", kAggrTelemPkgCstateStatusUuid, &buildPlugin<AggrTelemPkgCstateStatus>},
    {"SLPS0Config", kSLPS0ConfigUuid, &buildPlugin<SLPS0Config>},
    {"PchPsOn", kPchPsOnUuid, &buildPlugin<PchPsOn>},
};
// Adding or removing a row stops the build until this count is changed too.
static_assert(std::size(kInternalPlugins) == 5);

}  // namespace

const PluginTableRow* internalPluginTable(std::size_t& rowCount) {
    // The returned pointer refers to static storage, so the caller must not free it.
    rowCount = std::size(kInternalPlugins);
    return kInternalPlugins;
}
