// The residency and memory-controller state workers over metadata and telemetry samples of
// any content. Each input is one post-processing run of one worker: message metadata naming
// its counters, metric metadata with its settings and counter fields, initReports, samples
// (with resets among them), finalizeReports. Whatever the bytes, nothing reads outside a
// payload or past the counters, and nothing is indexed outside its table.
//
// Input: a flags byte (bit 0: the memory-controller state worker; bit 1: a default state;
// bit 2: entity attributes in the field names), a counter count, a field count and per field
// a counter index, a name fragment, msb and lsb (or, with the fragment's top bit, a key text
// and a value text); a scale byte; then samples until the input ends: a timestamp step (two
// bytes), a reset byte (a reason below 6 is handed to reset first for the sample's
// timestamp; from 0xF0 on, one more counter or field reaches the worker first), a record count and per record
// an endpoint id byte, a device byte and a raw value of eight bytes, and an odd tail length (0-15 bytes of
// the payload beyond its records).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "metric_fuzz_support.h"
#include "plugins/platform/telemetry/aggr_telem_mem_state_instance.h"
#include "plugins/platform/telemetry/aggr_telem_res_instance.h"
#include "runtime/data_handle.h"
#include "runtime/entity_handle.h"
#include "runtime/unique_id.h"

namespace {

const char* const kFieldNames[] = {"RATIO-LOW", "RATIO-HIGH",    "SR", "CKE", "C1",
                                   "C6",        "RATIO-HIGH-SR", "PC2"};
const char* const kAttributes[] = {"CORE0:", "CORE1:", ":", ""};
// Integrated, discrete, multi-tile root, tile, and a GUID no table knows.
const uint32_t kGuids[] = {0x1a067102, 0xfdc76193, 0xfdc76194, 0x12345678};

// Both workers offer the same calls; the run drives either.
template <class Worker>
void run(Worker& worker, fuzz::Input& in, uint8_t flags, const pwr::SystemMetadata& system,
         WriterStream* stream) {
    const int counters = 1 + in.byte() % 4;
    pwr::MsgMetadata order(1, 0, 0);
    for (int k = 0; k < counters; ++k) {
        order.addMetaValue(
            new pwr::OperationMetadata("PMT_COUNTER" + std::to_string(k) + "_READ", "AGGR-TELEM", 16));
    }
    worker.processMetadata(&order);
    pwr::MetricMetadata settings(1, 0);
    const int fields = in.byte() % 9;
    for (int f = 0; f < fields; ++f) {
        const int counter = in.byte() % (counters + 1);
        const uint8_t fragment = in.byte();
        if ((fragment & 0x80) != 0) {
            const std::string key = in.text(24);
            settings.addValue(key, in.text(24));
            continue;
        }
        const std::string name = std::string((flags & 4) != 0 ? kAttributes[fragment % 4] : "") +
                                 kFieldNames[(fragment >> 2) % std::size(kFieldNames)];
        const int msb = in.byte() % 70;
        const int lsb = in.byte() % 70;
        settings.addValue("X_" + name + "-COUNTER" + std::to_string(counter) + "_B",
                          std::to_string(msb) + ":" + std::to_string(lsb));
    }
    const uint8_t scale = in.byte();
    settings.addValue("X_CFG_CALC-SCALE", std::to_string(scale / 16.0));
    settings.addValue("X_CFG_MULTIPLIER", std::to_string(scale % 3));
    settings.addValue("X_CFG_TOP-LEVEL-ENTITY", "SoC");
    if ((flags & 2) != 0) {
        settings.addValue("X_CFG_DEFAULT-STATE", "C0");
        settings.addValue("X_CFG_DEFAULT-STATE-POSITION", std::to_string(scale % 4));
    }
    worker.processMetadata(&settings);
    worker.initReports(stream, system);
    uint64_t tsc = 1000;
    while (!in.empty()) {
        tsc += uint64_t{in.byte()} | (uint64_t{in.byte()} << 8);
        const uint8_t reset = in.byte();
        if (reset >= 0xF0) {
            // Metadata between samples: one more counter, or one more field of a counter.
            if ((reset & 1) != 0) {
                pwr::MsgMetadata more(1, 0, 0);
                more.addMetaValue(new pwr::OperationMetadata(
                    "PMT_COUNTER" + std::to_string(reset & 7) + "_READ", "AGGR-TELEM", 16));
                worker.processMetadata(&more);
            } else {
                pwr::MetricMetadata more(1, 0);
                more.addValue(std::string("X_") + ((flags & 4) != 0 ? "CORE1:" : "") +
                                  kFieldNames[reset & 7] + "-COUNTER" + std::to_string((reset >> 1) & 3) +
                                  "_B",
                              "47:40");
                worker.processMetadata(&more);
            }
        }
        if constexpr (std::is_same_v<Worker, AggrTelemResInstance>) {
            if (reset < 6) {
                worker.reset(reset, tsc, system);
            }
        }
        const int records = in.byte() % 12;
        std::vector<uint8_t> payload;
        for (int r = 0; r < records; ++r) {
            const uint16_t endpoint = in.byte() % 4;
            const uint32_t guid = kGuids[in.byte() % std::size(kGuids)];
            uint8_t record[16] = {};
            std::memcpy(record, &guid, 4);
            record[4] = 3;
            std::memcpy(record + 6, &endpoint, 2);
            for (int i = 8; i < 16; ++i) {
                record[i] = in.byte();
            }
            payload.insert(payload.end(), record, record + 16);
        }
        payload.resize(payload.size() + in.byte() % 16, 0xEE);
        // The payload lives in a buffer of exactly its length, so reading past it is caught.
        std::unique_ptr<uint8_t[]> exact(payload.empty() ? nullptr : new uint8_t[payload.size()]);
        if (!payload.empty()) {
            std::memcpy(exact.get(), payload.data(), payload.size());
        }
        pv_driver_msg message{};
        message.tsc = tsc;
        message.plugin_id = 1;
        message.payload = exact.get();
        message.payload_len = static_cast<uint16_t>(payload.size());
        worker.process(system, &message);
    }
    worker.process(system, nullptr);
    worker.finalizeReports();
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
    const uint8_t flags = in.byte();
    if ((flags & 1) != 0) {
        AggrTelemMemStateInstance worker(1, 0, "mem-state", "Memory Controller State", "", "PMT-MEM-STATE");
        run(worker, in, flags, system, process.stream);
    } else {
        AggrTelemResInstance worker(1, 0, "test-res", "Test Residency", "");
        run(worker, in, flags, system, process.stream);
    }
    pwr::resetCPUEntityMap();
    pwr::UniqueId::destroy();
    return 0;
}
