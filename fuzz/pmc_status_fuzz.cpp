// The module C-state, PMC power status, PCH IP status, package C-state debug and configuration,
// south-complex device state, S0i3 residency and debug, and PCH IP latency limit plug-ins over
// metadata and samples of any content.
// Each input is one post-processing run of every plug-in: metadata records, then initReports,
// then resets, late metadata and samples, then finalizeReports. Whatever the bytes, nothing
// reads outside a payload, no element is used that was not made, and failures are results,
// not crashes.
//
// Input: a count byte of metadata records, each
//   kind (bit 0: message or metric metadata), an item count, then per item (message metadata)
//   an operation name: a fragment index and a text of a length byte and its bytes; (metric
//   metadata) a key and a value, each a fragment index and a text;
// then events until the input ends: a control byte (bit 7: a reset of reason control % 8 at
// the next timestamp; bit 6: a metadata record as above), a timestamp step, and a payload of
// a length byte (0-63) and its bytes.
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "metric_fuzz_support.h"
#include "plugins/platform/pmc/cpu_pkgc_dbg.h"
#include "plugins/platform/pmc/cpu_pkgc_state_cfg.h"
#include "plugins/platform/pmc/latency_limit.h"
#include "plugins/platform/pmc/module_cstate.h"
#include "plugins/platform/pmc/pch_ip_status.h"
#include "plugins/platform/pmc/pmc_power_status.h"
#include "plugins/platform/pmc/pmc_scd_state.h"
#include "plugins/platform/pmc/s0i3.h"
#include "plugins/platform/pmc/s0i3_dbg.h"
#include "runtime/unique_id.h"

namespace {

const char* const kOperations[] = {"MODULE-CSTATE_Module0-C1_MMIO",
                                   "MODULE-CSTATE_Module1-C6_MMIO",
                                   "MODULE-CSTATE_ModuleX-C6_MMIO",
                                   "MODULE-CSTATE_Module0C1_MMIO",
                                   "PMC-POWER-STATUS_PMC-POWERGATED_MMIO",
                                   "PMC-POWER-STATUS_PMC-D3_MMIO",
                                   "PMC-POWER-STATUS_PMC-D0i3_MMIO",
                                   "PCH-IP-STATUS_REG0-PG0_MMIO",
                                   "PCH-IP-STATUS_REG1-PG1_MMIO",
                                   "PCH-IP-STATUS_REG2-P-ACK2_MMIO",
                                   "CPU-PKGC-DBG_BLK:1:PCIE-LTR_MMIO",
                                   "CPU-PKGC-DBG_BLK:2:DMI_MMIO",
                                   "CPU-PKGC-DBG_BLK:x_MMIO",
                                   "CPU-PKGC-CFG_CONFIG-CONTROL_MSR",
                                   "CPU-PKGC-CFG_PC3_MSR",
                                   "S0I3-SSTATE_RES-PCS-S0i3_TELEM",
                                   "S0I3-SSTATE_OCC-S0i3-Total_TELEM",
                                   "S0I3-SSTATE_RES-Total_TELEM",
                                   "LAT-LIM-RES_IP0_MMIO",
                                   "NONAME",
                                   "_",
                                   "-",
                                   ""};
const char* const kKeys[] = {"X_CALC-SCALE",
                             "X_INFERRED-STATE",
                             "MAP-PMC-POWERGATED_ISH",
                             "MAP-PMC-D3_XHCI",
                             "MAP-PMC-D0i3_",
                             "PMC-D3",
                             "MAP-REG0-PG0_SATA",
                             "MAP-REG1-PG1_CSME-ROM",
                             "CSME-AGENT_@Agent-27-31",
                             "CSME-AGENT_@Agent-32-34",
                             "CSME-AGENT_@Agent-46",
                             "CSME-AGENT_CSME",
                             "X_TABLE:BLOCKERS:T_IDS",
                             "X_TABLE:BLOCKERS:H_IDS",
                             "X_TABLE-HIDE-ZERO-ENTRY:BLOCKERS:H_V",
                             "X_MASK:BLOCKERS_V",
                             "X_DESCRIPTION:BLOCKERS:1_V",
                             "X_PkgC-State-Limit_STARTING-BIT",
                             "X_PkgC-State-Limit_MASK",
                             "X_PkgC-State-Limit-MAP_C10",
                             "X_Max-PkgC-State-MAP_C8",
                             "X_SUPPRESS_SUPPRESS-MIN-MAX",
                             "X_CONFIG-CONTROL_MSR",
                             "X_POWER-CTL_MSR",
                             "X_CALC-MASK",
                             "ENTITY-LIST_0",
                             "ENTITY-LIST_",
                             "X_BLOCKERS:USB_MASK",
                             "X_BLOCKERS:PCIE_STARTING-BIT",
                             "X_BLOCKERS:_MASK",
                             ""};
const char* const kValues[] = {"1,2", "2,7,1",      "0xFFFF", "100",  "C0",  "0", "40",
                               "70",  "0xFFFFFFFF", "-1",     "1e40", "nan", ""};

// What the metadata records are drawn from.
const fuzz::MetadataVocabulary kWords{
    {std::begin(kOperations), std::end(kOperations)},
    {std::begin(kKeys), std::end(kKeys)},
    {std::begin(kValues), std::end(kValues)},
    "MMIO",
    8,
    16,
    {},
    "BLOCKERS",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MetricProcess process;
    pwr::UniqueId::initialize();
    fuzz::Input in(data, size);
    pwr::SystemMetadata system;
    system.pvaClockFreqMHz = 10.0f;
    system.startTSC = 100;
    {
        ModuleCState moduleCState;
        PMCPowerStatus pmcPowerStatus;
        PCHIPStatus pchIpStatus;
        CPUPkgCDbg cpuPkgCDbg;
        PMCSCDState pmcScdState;
        CPUPkgCStateCfg cpuPkgCStateCfg;
        S0i3 s0i3;
        S0i3Dbg s0i3Dbg;
        LatencyLimit latencyLimit;
        const std::vector<MetricPlugin*> plugins = {&moduleCState, &pmcPowerStatus, &pchIpStatus,
                                                    &cpuPkgCDbg,   &pmcScdState,    &cpuPkgCStateCfg,
                                                    &s0i3,         &s0i3Dbg,        &latencyLimit};
        fuzz::startRun(plugins, in, kWords, process.stream, system);
        pv_driver_msg message{};
        uint64_t tsc = 1000;
        while (!in.empty()) {
            const uint8_t control = in.byte();
            tsc += uint64_t{in.byte()} + 1;
            std::unique_ptr<pwr::Metadata> record;
            if ((control & 0x40) != 0) {
                record = fuzz::readMetadata(in, kWords, 1);
            }
            // The payload in a buffer of exactly its length, so that reading past it is caught.
            const size_t length = in.byte() % 64;
            std::unique_ptr<uint8_t[]> payload(length == 0 ? nullptr : new uint8_t[length]);
            for (size_t i = 0; i < length; ++i) {
                payload[i] = in.byte();
            }
            message.tsc = tsc;
            message.payload_len = static_cast<uint16_t>(length);
            message.payload = payload.get();
            for (MetricPlugin* plugin : plugins) {
                if ((control & 0x80) != 0) {
                    plugin->reset(static_cast<Plugin::ResetReason>(control % 8), tsc, system);
                }
                if (record != nullptr) {
                    plugin->processMetadata(record.get());
                }
                plugin->process(system, &message);
            }
        }
        for (MetricPlugin* plugin : plugins) {
            plugin->process(system, nullptr);
            plugin->finalizeReports();
        }
    }
    pwr::UniqueId::destroy();
    return 0;
}
