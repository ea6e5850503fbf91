// The plug-ins of this library, in the order of its plug-in array. Adding a plug-in class
// is giving its row a builder.
#include "plugins/platform/platform_plugins.h"

#include <iterator>

#include "plugins/platform/acpi/acpi_calls.h"
#include "plugins/platform/cpu/hgs_feedback.h"
#include "plugins/platform/display/display_rr.h"
#include "plugins/platform/display/display_state_occ.h"
#include "plugins/platform/display/dpst.h"
#include "plugins/platform/display/panel_self_refresh.h"
#include "plugins/platform/link/cnv.h"
#include "plugins/platform/link/lpss_ltr.h"
#include "plugins/platform/link/pcie.h"
#include "plugins/platform/link/sata_lpm.h"
#include "plugins/platform/link/xhci_lpm.h"
#include "plugins/platform/pmc/cpu_pkgc_dbg.h"
#include "plugins/platform/pmc/cpu_pkgc_state_cfg.h"
#include "plugins/platform/pmc/latency_limit.h"
#include "plugins/platform/pmc/module_cstate.h"
#include "plugins/platform/pmc/pch_ip_status.h"
#include "plugins/platform/pmc/platform_ltr.h"
#include "plugins/platform/pmc/pmc_power_status.h"
#include "plugins/platform/pmc/pmc_scd_state.h"
#include "plugins/platform/pmc/s0i3.h"
#include "plugins/platform/pmc/s0i3_dbg.h"
#include "plugins/platform/pmc/s0ix_substate_dbg.h"
#include "plugins/platform/pmc/s0ix_substate_req.h"
#include "plugins/platform/pmc/s0ix_substate_res.h"
#include "plugins/platform/pmc/s0ix_substate_sts.h"
#include "plugins/platform/power/power_limits.h"
#include "plugins/platform/standby/connected_standby.h"
#include "plugins/platform/telemetry/aggr_telem_current.h"
#include "plugins/platform/telemetry/aggr_telem_gt_pstate_status.h"
#include "plugins/platform/telemetry/aggr_telem_mem_state.h"
#include "plugins/platform/telemetry/aggr_telem_pkgc_dbg.h"
#include "plugins/platform/telemetry/aggr_telem_power_limits.h"
#include "plugins/platform/telemetry/aggr_telem_pstate.h"
#include "plugins/platform/telemetry/aggr_telem_residency.h"
#include "plugins/platform/telemetry/aggr_telem_soc_ltr.h"
#include "plugins/platform/telemetry/aggr_telem_value.h"
#include "plugins/platform/telemetry/aggr_telem_volt.h"
#include "plugins/platform/typec/tcss_iom_telem.h"
#include "plugins/platform/typec/type_c_telem.h"

namespace {

// Holds a fixed table with one row per platform plug-in, pairing a name and an id with the address
// of a function that builds the class, and hands that table out through one accessor. Nothing is
// built here: the rows store only function addresses, so no plug-in constructor runs until a
// caller goes through a row. The table is constexpr, so it is ready before any run-time
// initialisation and needs no set-up call or lock. The name and id are written again in the class
// itself, as CPUPkgCDbg's constructor shows by passing the same pair to its base, so a change to
// either belongs in both places.
constexpr PluginTableRow kPlatformPlugins[] = {
    {"ACPICalls", kACPICallsUuid, &buildPlugin<ACPICalls>},
    {"ConnectedStandby", kConnectedStandbyUuid, &buildPlugin<ConnectedStandby>},
    {"DisplayRR", kDisplayRRUuid, &buildPlugin<DisplayRR>},
    {"DPST", kDpstUuid, &buildPlugin<DPST>},
    {"HGSFeedback", kHGSFeedbackUuid, &buildPlugin<HGSFeedback>},
    {"S0ixSubstateRes", kS0ixSubstateResUuid, &buildPlugin<S0ixSubstateRes>},
    {"S0ixSubstateSts", kS0ixSubstateStsUuid, &buildPlugin<S0ixSubstateSts>},
    {"S0ixSubstateDbg", kS0ixSubstateDbgUuid, &buildPlugin<S0ixSubstateDbg>},
    {"S0ixSubstateReq", kS0ixSubstateReqUuid, &buildPlugin<S0ixSubstateReq>},
    {"TcssIOMTelem", kTcssIOMTelemUuid, &buildPlugin<TcssIOMTelem>},
    {"CPUPkgCStateCfg", kCPUPkgCStateCfgUuid, &buildPlugin<CPUPkgCStateCfg>},
    {"AggrTelemPkgCDbg", kAggrTelemPkgCDbgUuid, &buildPlugin<AggrTelemPkgCDbg>},
    {"AggrTelemGTPstateStatus", kAggrTelemGTPstateStatusUuid, &buildPlugin<AggrTelemGTPstateStatus>},
    {"AggrTelemCurrent", kAggrTelemCurrentUuid, &buildPlugin<AggrTelemCurrent>},
    {"AggrTelemPowerLimits", kAggrTelemPowerLimitsUuid, &buildPlugin<AggrTelemPowerLimits>},
    {"AggrTelemResidency", kAggrTelemResidencyUuid, &buildPlugin<AggrTelemResidency>},
    {"AggrTelemValue", kAggrTelemValueUuid, &buildPlugin<AggrTelemValue>},
    {"AggrTelemVolt", kAggrTelemVoltUuid, &buildPlugin<AggrTelemVolt>},
    {"AggrTelemPState", kAggrTelemPStateUuid, &buildPlugin<AggrTelemPState>},
    {"AggrTelemSocLtr", kAggrTelemSocLtrUuid, &buildPlugin<AggrTelemSocLtr>},
    {"AggrTelemMemState", kAggrTelemMemStateUuid, &buildPlugin<AggrTelemMemState>},
    {"XHCILPM", kXhciLpmUuid, &buildPlugin<XHCILPM>},
    {"CNV", kCnvUuid, &buildPlugin<CNV>},
    {"CPUPkgCDbg", kCPUPkgCDbgUuid, &buildPlugin<CPUPkgCDbg>},
    {"LatencyLimit", kLatencyLimitUuid, &buildPlugin<LatencyLimit>},
    {"LPSSLTR", kLpssLtrUuid, &buildPlugin<LPSSLTR>},
    {"ModuleCState", kModuleCStateUuid, &buildPlugin<ModuleCState>},
    {"PanelSelfRefresh", kPanelSelfRefreshUuid, &buildPlugin<PanelSelfRefresh>},
    {"PCHIPStatus", kPCHIPStatusUuid, &buildPlugin<PCHIPStatus>},
    {"PCIe", kPcieUuid, &buildPlugin<PCIe>},
    {"PlatformLTR", kPlatformLTRUuid, &buildPlugin<PlatformLTR>},
    {"PMCSCDState", kPMCSCDStateUuid, &buildPlugin<PMCSCDState>},
    {"PMCPowerStatus", kPMCPowerStatusUuid, &buildPlugin<PMCPowerStatus>},
    {"S0i3", kS0i3Uuid, &buildPlugin<S0i3>},
    {"S0i3Dbg", kS0i3DbgUuid, &buildPlugin<S0i3Dbg>},
    {"SataLPM", kSataLpmUuid, &buildPlugin<SataLPM>},
    {"TypeCTelem", kTypeCTelemUuid, &buildPlugin<TypeCTelem>},
    {"PowerLimits", kPowerLimitsUuid, &buildPlugin<PowerLimits>},
    {"DisplayStateOcc", kDisplayStateOccUuid, &buildPlugin<DisplayStateOcc>},
};
// The array takes its length from its initialisers, so a row added or dropped by accident would
// otherwise compile unnoticed. With a fortieth row the test becomes 40 == 39 and the build stops
// until the number is changed on purpose. Only the count is checked: two rows swapped, or one
// replaced by a copy of another, still pass, so the order has to be compared by eye.
static_assert(std::size(kPlatformPlugins) == 39);

}  // namespace

// The returned pointer carries no length, so the count travels beside it in rowCount. The rows
// have static storage: they stay valid for the whole run, the caller must not free them, and
// repeated calls give the same address.
const PluginTableRow* platformPluginTable(std::size_t& rowCount) {
    // Counts rows, not bytes, and overwrites whatever the caller had stored. It has to be taken
    // from the array itself, since std::size does not accept a plain pointer.
    rowCount = std::size(kPlatformPlugins);
    // The array decays to a pointer to its first row, so the valid indexes run from 0 to rowCount
    // - 1, here 0 to 38.
    return kPlatformPlugins;
}
