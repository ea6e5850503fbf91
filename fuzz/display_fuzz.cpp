// The display plug-ins over metadata and samples of any content. Each input is one
// post-processing run of one of DisplayStateOcc, DisplayRR, PanelSelfRefresh and DPST: metadata
// records (metric records of pairs, or message records of an id), initReports, samples with
// resets among them, finalizeReports. Whatever the bytes, nothing reads outside a payload or
// past a table, and no value count, length or number stops the run.
//
// Input: a plug-in byte (its low two bits), a record count and per record a kind byte (bit 0:
// a message record of the next byte's id; else a pair count and per pair a key, chosen from the
// plug-ins' keys by a byte or, with its top bit, a text, and a value text); then samples until
// the input ends: a timestamp step (one byte; 0 repeats the timestamp), a reset byte (a reason
// below 6 is handed to reset for the sample's timestamp), a message id byte, a CPU byte, a
// payload length byte (at most 40) and that many payload bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/driver_interface.h"
#include "os/file_version.h"
#include "os/registry.h"
#include "os/system.h"
#include "framework/metadata.h"
#include "framework/plugin.h"
#include "framework/system_metadata.h"
#include "metric_fuzz_support.h"
#include "plugins/platform/display/display_rr.h"
#include "plugins/platform/display/display_state_occ.h"
#include "plugins/platform/display/dpst.h"
#include "plugins/platform/display/panel_self_refresh.h"
#include "runtime/data_handle.h"
#include "runtime/entity_handle.h"
#include "runtime/unique_id.h"

// The fuzz target runs without a machine or a driver. The replay program links the whole
// product, whose own services serve instead (and find no machine there either).
#ifndef PAVRIT_FUZZ_REPLAY
// The target runs without a machine: the system services that the DPST set-up's display
// enumeration links to answer "not found".
namespace pwr::os {
bool enumDisplayDevice(const std::string&, uint32_t, DisplayDevice&) {
    return false;
}
uint32_t regQueryValue(const std::string&, const std::string&, RegistryValue&) {
    return 2;
}
uint32_t getSystemFirmwareTable(uint32_t, uint32_t, void*, uint32_t) {
    return 0;
}
bool readFileVersion(const std::string&, FileVersion&) {
    return false;
}
}  // namespace pwr::os
#endif  // PAVRIT_FUZZ_REPLAY

namespace {

const char* const kKeys[] = {
    "DISPLAY_CAP",         "DISPLAY_COUNTERS",     "LINK-RATE",        "HTOTAL-EDP-VALUE", "VTOTAL-EDP-VALUE",
    "LINKM1-EDP-VALUE",    "LINKN1-EDP-VALUE",     "VMAX-EDP-VALUE",   "VMIN-EDP-VALUE",   "VRR-STATUS-EDP-VALUE",
    "DDI-CLK-RAW-VALUE",   "DPLL-DIV",             "VERSION",          "DPST_ENABLED",     "SBLC-PWM-FREQ1",
    "SBLC-PWM-FREQ2",      "DISPLAY-INFO0",        "DISPLAY-INFO1",
};
const char* const kValues[] = {"DC5", "DC6", "DC6V", "ENABLE", "DCxCO", "GEN13", "0", "1", "0x40000000",
                               "0x0897077F", "0x04640437", "11", "40", "0.1", "5400", "1000", "A:B:true\n:2",
                               "A:B:C", "0xFFFFFFFF", "inf", "nan", "-3", "x"};

std::unique_ptr<MetricPlugin> pluginOf(uint8_t selector) {
    switch (selector & 3) {
        case 0:
            return std::make_unique<DisplayStateOcc>();
        case 1:
            return std::make_unique<DisplayRR>();
        case 2:
            return std::make_unique<PanelSelfRefresh>();
        default:
            return std::make_unique<DPST>();
    }
}

std::string choose(fuzz::Input& in, const char* const* table, std::size_t count) {
    const uint8_t pick = in.byte();
    return (pick & 0x80) != 0 ? in.text(32) : std::string(table[pick % count]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MetricProcess process;
    pwr::UniqueId::initialize();
    fuzz::Input in(data, size);
    pwr::SystemMetadata system;
    system.cpuTopology.addNode(0, 0, -1, 0);
    system.pvaClockFreqMHz = 10.0f;
    system.startTSC = 100;
    pwr::DataHandleProvider::initTopology(system);
    {
        std::unique_ptr<MetricPlugin> plugin = pluginOf(in.byte());
        plugin->setSID(1);
        const int records = in.byte() % 6;
        for (int r = 0; r < records; ++r) {
            if ((in.byte() & 1) != 0) {
                pwr::MsgMetadata record(1, 0, in.byte() % 5);
                plugin->processMetadata(&record);
                continue;
            }
            pwr::MetricMetadata record(1, 0);
            const int pairs = in.byte() % 16;
            for (int p = 0; p < pairs; ++p) {
                const std::string key = choose(in, kKeys, std::size(kKeys));
                record.addValue(key, choose(in, kValues, std::size(kValues)));
            }
            plugin->processMetadata(&record);
        }
        plugin->initReports(process.stream, system);
        uint64_t tsc = 1000;
        while (!in.empty()) {
            tsc += in.byte();
            const uint8_t reset = in.byte();
            if (reset < 6) {
                plugin->reset(Plugin::ResetReason(reset), tsc, system);
            }
            const uint8_t msgId = in.byte() % 4;
            const uint16_t cpu = in.byte();
            const std::vector<uint8_t> payload = in.bytes(in.byte() % 41);
            // The payload lives in a buffer of exactly its length, so reading past it is caught.
            std::unique_ptr<uint8_t[]> exact(payload.empty() ? nullptr : new uint8_t[payload.size()]);
            if (!payload.empty()) {
                std::memcpy(exact.get(), payload.data(), payload.size());
            }
            pv_driver_msg message{};
            message.tsc = tsc;
            message.cpuidx = cpu;
            message.plugin_id = 1;
            message.msg_id = msgId;
            message.payload = exact.get();
            message.payload_len = static_cast<uint16_t>(payload.size());
            plugin->process(system, &message);
        }
        plugin->process(system, nullptr);
        plugin->finalizeReports();
    }
    pwr::resetCPUEntityMap();
    pwr::UniqueId::destroy();
    return 0;
}
