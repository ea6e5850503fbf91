// Writes the result file of the south-complex D0ix case: run.pv2 in the current directory, a
// collection of sc-dstate that no machine of this system can make (it needs an SCU version),
// recorded by the core library's SCDResidency as plug-in id 1: twelve devices, all present,
// two D0ix blocks; the start at 1 ms and the dump 1 s later, every device counting 3 in D0i0
// and 1 in D0i3 (75 % and 25 %).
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

constexpr const char* kSCDResidencyUUID = "c8a9ac70-152e-11e5-b939-0800200c9a66";
constexpr uint32_t kDevices = 12;
constexpr uint32_t kD0ixBlocks = 2;

pwr::MsgMetadata* message(int id, const char* name, int operations) {
    auto* metadata = new pwr::MsgMetadata(1, 1, id);
    metadata->setCapName("sc-dstate");
    metadata->setCapGroups({"sys"});
    metadata->setMsgName(name);
    for (int i = 0; i < operations; ++i) {
        metadata->addMetaValue(new pwr::OperationMetadata(name, "IPC", kDevices * kD0ixBlocks * 4));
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
    system.scuVersion = 0x0103;
    system.pvaClockFreqMHz = 10.0f;
    system.startTSC = 10000;
    system.stopTSC = 10020000;
    system.sidToUUID = {{1, kSCDResidencyUUID}};
    system.cpuTopology.addNode(0, 0, 0, 0);

    auto* devices = new pwr::MetricMetadata(1, -1);
    devices->addValue("DEV-COUNT", "12");
    devices->addValue("DEV-MAP", "4095");
    devices->addValue("D0IX-COUNT", "2");
    std::vector<pwr::Metadata*> metadata = {message(0, "SC-DSTATE-START", 2), message(1, "SC-DSTATE-STOP-POLL", 1),
                                            devices};

    std::vector<uint32_t> dump(kDevices * kD0ixBlocks, 1);
    for (uint32_t device = 0; device < kDevices; ++device) {
        dump[device] = 3;
    }
    pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), 1);
    put(buffer, 10000, 0, counters(std::vector<uint32_t>(2 * kDevices * kD0ixBlocks, 0)));
    put(buffer, 10010000, 1, counters(dump));

    PVA2ResultFile writer;
    const int result = writer.writeContinuousResult("run.pv2", system, metadata, buffer);
    for (pwr::Metadata* record : metadata) {
        delete record;
    }
    g_pluginEnvironment = nullptr;
    return result == 0 ? 0 : 1;
}
