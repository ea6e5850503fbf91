// Writes the result file of the whole-program cases of post-processing: run.pv2 in the
// current directory, recorded with the test plug-in library's metric plug-in as plug-in
// id 1. Its feature cpu-c-state has four messages: a 16-byte telemetry read, an 8-byte
// MMIO read, a file read and an ETW event, each recorded once.
//
// Built with PAVRIT_ETL_RESULT, it writes the same run as run.etl instead: the info log of
// the metadata and the records as a collector section in the run_sections.pv2 companion.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "plugins/core/results/pva2_result_file.h"
#include "plugins/core/results/pvw2_result_file.h"
#include "plugins/core/collection/section_descriptor.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kLibraryMetricUUID = "5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4e01";

pwr::MsgMetadata* message(int id, const std::string& name, const std::string& operation,
                          const std::string& keyword, uint32_t size) {
    auto* metadata = new pwr::MsgMetadata(1, 1, id);
    metadata->setCapName("cpu-c-state");
    metadata->setCapGroups({"cpu"});
    metadata->setMsgName(name);
    metadata->addMetaValue(
        new pwr::OperationMetadata("CPU-C-STATE_" + operation + "_" + keyword, keyword, size));
    return metadata;
}

void put(pwr::PVBuffer& buffer, uint64_t tsc, uint16_t cpu, uint8_t id, std::vector<uint8_t> payload) {
    pv_driver_msg record{};
    record.tsc = tsc;
    record.cpuidx = cpu;
    record.plugin_id = 1;
    record.metric_id = 1;
    record.msg_id = id;
    record.payload_len = static_cast<uint16_t>(payload.size());
    record.payload = payload.data();
    buffer.put_msg(&record, cpu);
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
    system.pvaClockFreqMHz = 1000.0f;
    system.startTSC = 1000;
    system.stopTSC = 10000000;
    system.sidToUUID = {{1, kLibraryMetricUUID}};
    // Two CPUs of one core.
    system.cpuTopology.addNode(0, 0, 0, 0);
    system.cpuTopology.addNode(1, 0, 0, 0);

    std::vector<pwr::Metadata*> metadata = {
        message(0, "PKG_TELEMETRY", "PKG", "TELEM", 16), message(1, "UNCORE_REGS", "UNCORE", "MMIO", 8),
        message(2, "THERMAL", "TEMP", "FILE", 0), message(3, "IDLE_EVENTS", "IDLE", "ETW", 0)};
    auto* metric = new pwr::MetricMetadata(1, 1);
    metric->addValue("residency", "package");
    metadata.push_back(metric);

    const std::string path = "temp";
    std::vector<uint8_t> file = {1, 0, static_cast<uint8_t>(path.size() + 1), 0};
    file.insert(file.end(), path.begin(), path.end());
    file.insert(file.end(), {0, 6, 0, '4', '1', '5', '0', '0', 0});

    pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), 2);
    put(buffer, 2000, 0, 0, {0xef, 0xbe, 0xad, 0xde, 0, 0, 0, 0, 0x2a, 0, 0, 0, 0, 0, 0, 0});
    put(buffer, 2500, 1, 1, {0x00, 0x10, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00});
    put(buffer, 3000, 0, 2, file);
    put(buffer, 3500, 1, 3, {1, 2, 3, 4});
    put(buffer, 1252000, 0, 0, {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0});

#ifdef PAVRIT_ETL_RESULT
    // The records as one globally sorted collector section, as a collector leaves it.
    std::vector<uint8_t> body;
    buffer.reset();
    while (const pv_driver_msg* record = buffer.nextMessage()) {
        const auto* header = reinterpret_cast<const uint8_t*>(record);
        body.insert(body.end(), header, header + pwr::kDriverMsgHeaderSize);
        body.insert(body.end(), record->payload, record->payload + record->payload_len);
    }
    const SectionDescriptor descriptor = makeSectionDescriptor(body.size(), SortedGlobally, "");
    FILE* section = std::fopen("records.tmp", "wb");
    std::fwrite(&descriptor, 1, sizeof(descriptor), section);
    std::fwrite(body.data(), 1, body.size(), section);
    std::fclose(section);
    PVW2ResultFile writer;
    const int result = writer.writeResultFile("run.etl", system, metadata, {"records.tmp"});
    std::remove("records.tmp");
#else
    PVA2ResultFile writer;
    const int result = writer.writeContinuousResult("run.pv2", system, metadata, buffer);
#endif
    for (pwr::Metadata* record : metadata) {
        delete record;
    }
    g_pluginEnvironment = nullptr;
    return result == 0 ? 0 : 1;
}
