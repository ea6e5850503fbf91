// The platform-controller register metrics (SLP_S0 debug, flexible telemetry, north-complex
// D-states, south-complex D0ix residency, PMC IP residency and occurrences) over metadata and
// driver messages of any content. Each input is one post-processing run of one plug-in:
// metadata records, then initReports, then resets and messages, then the end of the data and
// finalizeReports. Whatever the keys, sizes and payloads, nothing reads outside a payload and
// nothing is indexed outside its table.
//
// Input: a byte choosing the plug-in (modulo 5); a count byte of metadata records, each a kind
// byte (bit 0: message or metric metadata), a metric id byte, a message id byte and an item
// count, then per item (message metadata) an operation name of a fragment index and a text,
// and a size byte (the value width); (metric metadata) a key of a fragment index and a text,
// and a value of a fragment index and a text; then messages until the input ends: a control
// byte (bit 7: a reset of reason control % 8 at the message's timestamp), a metric id byte, a
// message id byte, a timestamp step byte, a payload length byte and that many payload bytes.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "metric_fuzz_support.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "os/device_io.h"
#include "plugins/core/platform_controller/flexible_telemetry.h"
#include "plugins/core/platform_controller/north_complex_dstate.h"
#include "plugins/core/platform_controller/pch_slps0_dbg.h"
#include "plugins/core/platform_controller/res_occ_telem.h"
#include "plugins/core/platform_controller/scd_residency.h"
#include "runtime/unique_id.h"

// The fuzz target runs without a machine or a driver. The replay program links the whole
// product, whose own services serve instead (and find no machine there either).
#ifndef PAVRIT_FUZZ_REPLAY
// Set-up is not fuzzed: no driver answers here, and level-0 lines go nowhere.
bool pwr::os::deviceIoControl(DeviceHandle, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*) {
    return false;
}
void writeToDebugLogger(const char*, ...) {}
#endif  // PAVRIT_FUZZ_REPLAY

namespace {

const char* const kOperations[] = {
    "PCH-SLPS0-DBG_DBG0_REG_MMIO", "PCH-SLPS0-DBG_WAKE2_REG_MMIO", "F_CPU-MAX-CNT_MMIO", "F_VR1_MMIO",
    "F_EC0-EDRAM_MMIO",            "NC-DSTATE_PWRGT_CONFIGDB",     "NC-DSTATE_VEDSSPM0_CONFIGDB",
    "NC-DSTATE_GUNITSSPM_CONFIGDB", "RES-D3_XHCI_TELEM",          "_",
    ""};
const char* const kKeys[] = {"PCH-SLPS0-DBG_DBG0_XHCI",      "PCH-SLPS0-DBG_WAKE1_LAN",   "PCH-SLPS0-DBG_DBG2",
                             "NC-DSTATE_MAXSS_VALUE",        "NC-DSTATE_MAXD0ix_VALUE",   "NC-DSTATE_DEVNAME",
                             "NC-DSTATE_PWRGT-DEVBIT",       "NC-DSTATE_NCPMSSS-DEVBIT",  "NC-DSTATE_VEDSHIFT_VALUE",
                             "NC-DSTATE_GUNSHIFT_VALUE",     "DEV-COUNT",                 "DEV-MAP",
                             "D0IX-COUNT",                   "RES-D3_CALC_CALC-SCALE",    "RES-D3_CALC_CALC-MASK",
                             ""};
const char* const kValues[] = {"0", "1", "3", "4", "12", "33", "4095", "4097", "0xFFFFFFFF", "0xFFFFFFFFFFFFFFFF",
                               "0.032768", "-1", "GFX", ""};

template <size_t N>
std::string pick(const char* const (&table)[N], fuzz::Input& in) {
    const uint8_t index = in.byte();
    return table[index % N] + in.text(16);
}

std::unique_ptr<pwr::Metadata> readMetadata(fuzz::Input& in) {
    const uint8_t kind = in.byte();
    const int metricId = static_cast<int8_t>(in.byte());
    const int msgId = in.byte();
    const int items = in.byte() % 12;
    if ((kind & 1) == 0) {
        auto message = std::make_unique<pwr::MsgMetadata>(3, metricId, msgId);
        for (int i = 0; i < items; ++i) {
            std::string name = pick(kOperations, in);
            message->addMetaValue(new pwr::OperationMetadata(name, "MMIO", in.byte() % 12));
        }
        return message;
    }
    auto metric = std::make_unique<pwr::MetricMetadata>(3, metricId);
    for (int i = 0; i < items; ++i) {
        std::string key = pick(kKeys, in);
        metric->addValue(key, pick(kValues, in));
    }
    return metric;
}

std::unique_ptr<MetricPlugin> makePlugin(uint8_t choice) {
    switch (choice % 5) {
        case 0:
            return std::make_unique<PCHSlpS0Dbg>();
        case 1:
            return std::make_unique<FlexibleTelemetry>();
        case 2:
            return std::make_unique<NorthComplexDstate>();
        case 3:
            return std::make_unique<SCDResidency>();
        default:
            return std::make_unique<ResOccTelem>();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MetricProcess process;
    pwr::UniqueId::initialize();
    fuzz::Input in(data, size);
    pwr::SystemMetadata system;
    system.pvaClockFreqMHz = 10.0f;
    system.startTSC = 100;
    {
        std::unique_ptr<MetricPlugin> plugin = makePlugin(in.byte());
        plugin->setSID(3);
        const int records = in.byte() % 8;
        for (int i = 0; i < records; ++i) {
            std::unique_ptr<pwr::Metadata> record = readMetadata(in);
            plugin->processMetadata(record.get());
        }
        plugin->initReports(process.stream, system);
        pv_driver_msg message{};
        message.plugin_id = 3;
        uint64_t tsc = 1000;
        while (!in.empty()) {
            const uint8_t control = in.byte();
            message.metric_id = in.byte();
            message.msg_id = in.byte();
            tsc += in.byte();
            message.tsc = tsc;
            if ((control & 0x80) != 0) {
                plugin->reset(static_cast<Plugin::ResetReason>(control % 8), tsc, system);
            }
            std::vector<uint8_t> payload = in.bytes(in.byte());
            // The payload lives in a buffer of exactly its length, so reading past it is caught.
            std::unique_ptr<uint8_t[]> exact(payload.empty() ? nullptr : new uint8_t[payload.size()]);
            if (!payload.empty()) {
                std::memcpy(exact.get(), payload.data(), payload.size());
            }
            message.payload = exact.get();
            message.payload_len = static_cast<uint16_t>(payload.size());
            plugin->process(system, &message);
        }
        plugin->process(system, nullptr);
        plugin->finalizeReports();
    }
    pwr::UniqueId::destroy();
    return 0;
}
