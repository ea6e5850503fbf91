// The plug-ins of this library, in the order of its plug-in array. Adding a plug-in class
// is giving its row a builder.
#include "plugins/core/core_plugins.h"

#include <iterator>

#include "plugins/core/collection/aplog_collector.h"
#include "plugins/core/platform_controller/aggr_telem_bw.h"
#include "plugins/core/platform_controller/aggr_telem_count.h"
#include "plugins/core/platform_controller/aggr_telem_power.h"
#include "plugins/core/platform_controller/aggr_telem_thermals.h"
#include "plugins/core/power/big_core_bw.h"
#include "plugins/core/collection/constant_collector.h"
#include "plugins/core/cpu/core_temperature.h"
#include "plugins/core/cpu/cpu_cp_state.h"
#include "plugins/core/collection/dumpsys_collector.h"
#include "plugins/core/tracing/etl_collector.h"
#include "plugins/core/collection/file_collector.h"
#include "plugins/core/platform_controller/flexible_telemetry.h"
#include "plugins/core/platform_controller/north_complex_dstate.h"
#include "plugins/core/platform_controller/res_occ_telem.h"
#include "plugins/core/platform_controller/scd_residency.h"
#include "plugins/core/graphics/graphics_concurrency.h"
#include "plugins/core/graphics/graphics_state.h"
#include "plugins/core/os_traced/os_cpu_cp_state.h"
#include "plugins/core/cpu/hwp.h"
#include "plugins/core/collection/kernel_collector.h"
#include "plugins/core/cpu/msr_dumper.h"
#include "plugins/core/platform_controller/pch_active.h"
#include "plugins/core/platform_controller/pch_slps0_dbg.h"
#include "plugins/core/power/power.h"
#include "plugins/core/power/ps_temperature.h"
#include "plugins/core/results/pva2_result_file.h"
#include "plugins/core/results/pvw2_result_file.h"
#include "plugins/core/results/qdx.h"
#include "plugins/core/power/soc_temperature.h"
#include "plugins/core/cpu/throt_reason.h"
#include "plugins/core/results/window_topology_plugin.h"

namespace {

// A row's position is part of its meaning: kKernelCollectorRow in the header is 19, which counted
// from 0 is PVKernelCollector here. A row inserted or removed above it shifts that index, so the
// constant has to move with it. Five rows (Wakelock, TimerResolution, ACPIDstate, OSGPUCState,
// ACPISState) have a null builder. They hold their places, so the rows after them keep their
// numbers, and a caller must test the builder before calling it. Several identifiers differ in a
// few digits only, such as those of CoreTemperature and SOCTemperature. CoreTemperature's matches
// the kUUID its own source passes to its base class, so change both together.
constexpr PluginTableRow kCorePlugins[] = {
    {"PVA2ResultFile", "6a2e7530-4d66-11e4-916c-0800200c9a66", &buildPlugin<PVA2ResultFile>},
    {"PVFileCollector", "a77fc8d0-4d66-11e4-916c-0800200c9a66", &buildPlugin<PVFileCollector>},
    {"CONSTANTCollector", "60951310-9822-11e4-bd06-0800200c9a66", &buildPlugin<CONSTANTCollector>},
    {"MSRDumper", "5700b950-4f0a-11e4-916c-0800200c9a66", &buildPlugin<MSRDumper>},
    {"CoreTemperature", "152760f0-4d67-11e4-916c-0800200c9a66", &buildPlugin<CoreTemperature>},
    {"SOCTemperature", "152760f0-4d67-11e4-916c-0800200c9091", &buildPlugin<SOCTemperature>},
    {"GraphicsState", "d7d3be49-62c8-4f43-bf23-f14b1f099585", &buildPlugin<GraphicsState>},
    {"CPUCPState", "3b925830-5316-11e4-916c-0800200c9a66", &buildPlugin<CPUCPState>},
    {"NorthComplexDstate", "152760f0-4d67-11e4-916c-0800200c9a69", &buildPlugin<NorthComplexDstate>},
    {"PSTemperature", "152760f0-4d67-11a8-916c-0800200c9187", &buildPlugin<PSTemperature>},
    {"PVDumpsysCollector", "a77fc8d0-4d66-11e4-916c-0800200c9a87", &buildPlugin<PVDumpsysCollector>},
    {"SCDResidency", "c8a9ac70-152e-11e5-b939-0800200c9a66", &buildPlugin<SCDResidency>},
    {"Wakelock", "152760f0-4d67-11e4-916c-0800200c3966", nullptr},
    {"ThrotReason", "1edf3880-f8ea-11e6-9598-0800200c9a66", &buildPlugin<ThrotReason>},
    {"HWP", "52477340-fa2f-11e6-9598-0800200c9a66", &buildPlugin<HWP>},
    {"CPUGPUConcurrency", "b4320210-0b68-11e7-9598-0800200c9a66", &buildPlugin<CPUGPUConcurrency>},
    {"FlexibleTelemetry", "d8131092-0176-4746-9faf-de53e56fc88e", &buildPlugin<FlexibleTelemetry>},
    {"PCHActive", "449e9f74-764f-4c95-99d4-b00877dbd443", &buildPlugin<PCHActive>},
    {"PCHSlpS0Dbg", "69c763e0-2e91-11e7-9598-0800200c9a66", &buildPlugin<PCHSlpS0Dbg>},
    {"PVKernelCollector", "6a2e7531-4d66-11e4-916c-0800200c9a66", &buildPlugin<PVKernelCollector>},
    {"PVAplogCollector", "a77fc8d0-4d66-11e4-916c-0800200c5a17", &buildPlugin<PVAplogCollector>},
    {"ResOccTelem", "aa078e00-2133-11e7-9598-0800200c9a66", &buildPlugin<ResOccTelem>},
    {"BigCoreBW", "a3db7c21-6d2e-431b-8aa7-51c7fea834e2", &buildPlugin<BigCoreBW>},
    {"Power", "d0c4dc5c-32ca-484b-a99f-c13d8229fe2a", &buildPlugin<Power>},
    {"AggrTelemPower", "2653f4c8-c129-4cb3-ac76-43d53b984b5c", &buildPlugin<AggrTelemPower>},
    {"AggrTelemThermals", "a9097ae4-5b96-458a-94b1-216a97a74b5c", &buildPlugin<AggrTelemThermals>},
    {"AggrTelemBW", "2f03b11d-115c-4589-9bf4-83ba79294e3c", &buildPlugin<AggrTelemBW>},
    {"AggrTelemCount", "0bda59e3-76f0-4c63-9110-04d2a2f19fe8", &buildPlugin<AggrTelemCount>},
    {"PVW2ResultFile", "50288369-5da7-4789-950f-32842b910422", &buildPlugin<PVW2ResultFile>},
    {"QDX", "08c615c0-65a8-11e7-9598-0800200c9a66", &buildPlugin<QDX>},
    {"WindowTopologyPlugin", "8e8ef160-2db2-11e6-bdf4-0800200c9a66", &buildPlugin<WindowTopologyPlugin>},
    {"EtlCollector", "a5d12b50-0683-11e6-a837-0800200c9a66", &buildPlugin<EtlCollector>},
    {"TimerResolution", "1711FFBB-AD49-4D5B-821C-0A7979283958", nullptr},
    {"ACPIDstate", "9961be20-f3c7-11e6-9598-0800200c9a66", nullptr},
    {"OsCpuCPState", "17cfc310-d18b-11e6-9598-0800200c9a66", &buildPlugin<OsCpuCPState>},
    {"OSGPUCState", "eba108e0-fed4-11e6-9598-0800200c9a66", nullptr},
    {"ACPISState", "900151c0-0f2d-11e7-9598-0800200c9a66", nullptr},
};
// The array takes its length from its initialiser, so a row dropped or added by mistake would
// otherwise compile unnoticed. Deleting the Wakelock row, for example, leaves 36 and stops the
// build here. Only the count is checked: two rows swapped still make 37, so the order has to be
// kept by hand.
static_assert(std::size(kCorePlugins) == 37);

}  // namespace

// The table has internal linkage, so other source files reach it through this function. The rows
// are constants with static storage: the pointer stays valid for the whole run, the caller must
// not free it, and it can be used even while other static objects are still being constructed.
const PluginTableRow* corePluginTable(std::size_t& rowCount) {
    // Purely an output: whatever the caller had stored there is overwritten, with 37 for the table
    // as it stands.
    rowCount = std::size(kCorePlugins);
    // The array decays to a pointer to its first row and its length is lost, which is why the
    // count travels separately. Valid indexes run from 0 to rowCount - 1, here 36.
    return kCorePlugins;
}
