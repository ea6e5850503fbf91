// The plug-ins of this library, in the order of its plug-in array. Adding a plug-in class
// is giving its row a builder.
#include "plugins/platform/platform_plugins.h"

#include <iterator>

#include "plugins/platform/cpu/hgs_feedback.h"
#include "plugins/platform/display/display_rr.h"
#include "plugins/platform/display/display_state_occ.h"
#include "plugins/platform/display/dpst.h"
#include "plugins/platform/display/panel_self_refresh.h"
#include "plugins/platform/link/cnv.h"
#include "plugins/platform/link/lpss_ltr.h"
#include "plugins/platform/pmc/cpu_pkgc_dbg.h"
#include "plugins/platform/pmc/module_cstate.h"
#include "plugins/platform/pmc/pch_ip_status.h"
#include "plugins/platform/pmc/pmc_power_status.h"
#include "plugins/platform/pmc/pmc_scd_state.h"
#include "plugins/platform/pmc/s0ix_substate_res.h"
#include "plugins/platform/pmc/s0ix_substate_sts.h"
#include "plugins/platform/power/power_limits.h"
#include "plugins/platform/telemetry/aggr_telem_mem_state.h"
#include "plugins/platform/telemetry/aggr_telem_pstate.h"
#include "plugins/platform/telemetry/aggr_telem_residency.h"
#include "plugins/platform/telemetry/aggr_telem_value.h"
#include "plugins/platform/telemetry/aggr_telem_volt.h"
#include "plugins/platform/typec/tcss_iom_telem.h"
#include "plugins/platform/typec/type_c_telem.h"

namespace {

constexpr PluginTableRow kPlatformPlugins[] = {
    {"ACPICalls", "1285758a-aa45-427a-bfa9-e7ccf534f841", nullptr},
    {"ConnectedStandby", "9c5a9500-260a-11e7-9598-0800200c9a66", nullptr},
    {"DisplayRR", kDisplayRRUuid, &buildPlugin<DisplayRR>},
    {"DPST", kDpstUuid, &buildPlugin<DPST>},
    {"HGSFeedback", kHGSFeedbackUuid, &buildPlugin<HGSFeedback>},
    {"S0ixSubstateRes", kS0ixSubstateResUuid, &buildPlugin<S0ixSubstateRes>},
    {"S0ixSubstateSts", kS0ixSubstateStsUuid, &buildPlugin<S0ixSubstateSts>},
    {"S0ixSubstateDbg", "ca9212e8-d804-4b5e-b8e9-946d287239f8", nullptr},
    {"S0ixSubstateReq", "e02c137a-23cd-4177-b7aa-39f06ecb9550", nullptr},
    {"TcssIOMTelem", kTcssIOMTelemUuid, &buildPlugin<TcssIOMTelem>},
    {"CPUPkgCStateCfg", "41fc060b-fada-4685-a09f-cf25161964a7", nullptr},
    {"AggrTelemPkgCDbg", "8b375d62-499b-4176-8f35-be706257dc90", nullptr},
    {"AggrTelemGTPstateStatus", "3a301df3-1950-482f-a840-87f45cd70661", nullptr},
    {"AggrTelemCurrent", "df5ca54a-a6ef-4f74-b904-fc921b9bc2d7", nullptr},
    {"AggrTelemPowerLimits", "037f2f71-c636-4a9d-8693-f32ea401e6b6", nullptr},
    {"AggrTelemResidency", kAggrTelemResidencyUuid, &buildPlugin<AggrTelemResidency>},
    {"AggrTelemValue", kAggrTelemValueUuid, &buildPlugin<AggrTelemValue>},
    {"AggrTelemVolt", kAggrTelemVoltUuid, &buildPlugin<AggrTelemVolt>},
    {"AggrTelemPState", kAggrTelemPStateUuid, &buildPlugin<AggrTelemPState>},
    {"AggrTelemSocLtr", "f9387cf9-6be5-4b8d-ba5d-fcf423426f39", nullptr},
    {"AggrTelemMemState", kAggrTelemMemStateUuid, &buildPlugin<AggrTelemMemState>},
    {"XHCILPM", "05b4e780-df48-11e6-9598-0800200c9a66", nullptr},
    {"CNV", kCnvUuid, &buildPlugin<CNV>},
    {"CPUPkgCDbg", kCPUPkgCDbgUuid, &buildPlugin<CPUPkgCDbg>},
    {"LatencyLimit", "00a94f5f-b2ea-4434-8476-9935d8dddd70", nullptr},
    {"LPSSLTR", kLpssLtrUuid, &buildPlugin<LPSSLTR>},
    {"ModuleCState", kModuleCStateUuid, &buildPlugin<ModuleCState>},
    {"PanelSelfRefresh", kPanelSelfRefreshUuid, &buildPlugin<PanelSelfRefresh>},
    {"PCHIPStatus", kPCHIPStatusUuid, &buildPlugin<PCHIPStatus>},
    {"PCIe", "1f89f8a8-ca2c-40cd-8467-a36f72bb78b9", nullptr},
    {"PlatformLTR", "a3db7c21-6c1d-421b-8aa7-51c74ea843e2", nullptr},
    {"PMCSCDState", kPMCSCDStateUuid, &buildPlugin<PMCSCDState>},
    {"PMCPowerStatus", kPMCPowerStatusUuid, &buildPlugin<PMCPowerStatus>},
    {"S0i3", "cbde95f0-1a44-11e7-9598-0800200c9a66", nullptr},
    {"S0i3Dbg", "1f446cfc-649a-44a7-b57d-4864572d4523", nullptr},
    {"SataLPM", "786bd360-3068-4844-8d83-2d0f15e2f924", nullptr},
    {"TypeCTelem", kTypeCTelemUuid, &buildPlugin<TypeCTelem>},
    {"PowerLimits", kPowerLimitsUuid, &buildPlugin<PowerLimits>},
    {"DisplayStateOcc", kDisplayStateOccUuid, &buildPlugin<DisplayStateOcc>},
};
static_assert(std::size(kPlatformPlugins) == 39);

}  // namespace

const PluginTableRow* platformPluginTable(std::size_t& rowCount) {
    rowCount = std::size(kPlatformPlugins);
    return kPlatformPlugins;
}
