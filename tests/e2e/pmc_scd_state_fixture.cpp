// Writes the result file of the south-complex device state case: run.pv2 in the current
// directory, as the platform library's PMCSCDState records sc-dstate (plug-in id 1, metric 1):
// four samples 100 ms apart of the island word 0x00010001 (USB disabled), D0ix word 1
// alternating 0x1 and 0x40001 (DMA in D0i3 always, USB every second sample) and word 2 0x7
// (SMB, GMM, ISH in D0i3).
#include <cstdint>
#include <vector>

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "plugins/core/results/pva2_result_file.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kPMCSCDStateUUID = "a3db7c21-6c1d-431b-8aa7-51c7fea834e2";

pwr::MsgMetadata* message(int id, const char* name, int operations) {
    auto* metadata = new pwr::MsgMetadata(1, 1, id);
    metadata->setCapName("sc-dstate");
    metadata->setCapGroups({"sys"});
    metadata->setMsgName(name);
    for (int i = 0; i < operations; ++i) {
        metadata->addMetaValue(new pwr::OperationMetadata(name, "MMIO", 4));
    }
    return metadata;
}

void put(pwr::PVBuffer& buffer, uint64_t tsc, uint8_t id, std::vector<uint8_t> payload) {
    pv_driver_msg record{};
    record.tsc = tsc;
    record.plugin_id = 1;
    record.metric_id = 1;
    record.msg_id = id;
    record.payload_len = static_cast<uint16_t>(payload.size());
    record.payload = payload.data();
    buffer.put_msg(&record, 0);
}

// Little-endian 32-bit counters.
std::vector<uint8_t> counters(const std::vector<uint32_t>& values) {
    std::vector<uint8_t> bytes;
    for (uint32_t value : values) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
    }
    return bytes;
}

}  // namespace

int main() {
    pwr::StderrLogger errors;
    PluginEnvironment environment;
    environment.setErrorLogger(&errors);
    environment.setDebugLogger(&errors);
    g_pluginEnvironment = &environment;

    pwr::SystemMetadata system;
    system.appVersion = (2026u << 16) | (1u << 8);
    system.platformName = "FMS=VESSAMOR";
    system.hostName = "fixture";
    system.pvaClockFreqMHz = 10.0f;
    system.startTSC = 10000;
    system.stopTSC = 4010000;
    system.sidToUUID = {{1, kPMCSCDStateUUID}};
    system.cpuTopology.addNode(0, 0, 0, 0);

    std::vector<pwr::Metadata*> metadata = {message(0, "SC-DSTATE", 3)};

    pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), 1);
    for (uint64_t k = 0; k < 4; ++k) {
        put(buffer, 10000 + k * 1000000, 0, counters({0x00010001u, k % 2 == 0 ? 0x1u : 0x40001u, 0x7u}));
    }

    PVA2ResultFile writer;
    const int result = writer.writeContinuousResult("run.pv2", system, metadata, buffer);
    for (pwr::Metadata* record : metadata) {
        delete record;
    }
    g_pluginEnvironment = nullptr;
    return result == 0 ? 0 : 1;
}
