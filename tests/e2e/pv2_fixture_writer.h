// What the programs writing a whole-program case's recorded result share: a quiet plug-in
// environment, the system description of a one-processor machine recorded with one metric
// plug-in as plug-in id 1 at a 10 MHz clock, the metadata, the records and the writing of
// the .pv2 file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "plugins/core/results/pva2_result_file.h"
#include "runtime/logging.h"

namespace fixture {

class Pv2FixtureWriter {
  public:
    // The recording runs from startTsc to stopTsc; the plug-in of id 1 has the UUID.
    Pv2FixtureWriter(const std::string& uuid, uint64_t startTsc, uint64_t stopTsc) {
        m_environment.setErrorLogger(&m_errors);
        m_environment.setDebugLogger(&m_errors);
        g_pluginEnvironment = &m_environment;
        system.appVersion = (2026u << 16) | (1u << 8);
        system.platformName = "FMS=VESSAMOR";
        system.hostName = "fixture";
        system.pvaClockFreqMHz = 10.0f;
        system.startTSC = startTsc;
        system.stopTSC = stopTsc;
        system.sidToUUID = {{1, uuid}};
        system.cpuTopology.addNode(0, 0, 0, 0);
    }
    ~Pv2FixtureWriter() {
        for (pwr::Metadata* record : metadata) {
            delete record;
        }
        g_pluginEnvironment = nullptr;
    }
    Pv2FixtureWriter(const Pv2FixtureWriter&) = delete;
    Pv2FixtureWriter& operator=(const Pv2FixtureWriter&) = delete;

    // A record of plug-in 1, metric 1, the message id, on the processor.
    void put(uint64_t tsc, uint8_t id, std::vector<uint8_t> payload, uint16_t cpu = 0) {
        pv_driver_msg record{};
        record.tsc = tsc;
        record.cpuidx = cpu;
        record.plugin_id = 1;
        record.metric_id = 1;
        record.msg_id = id;
        record.payload_len = static_cast<uint16_t>(payload.size());
        record.payload = payload.data();
        m_buffer.put_msg(&record, cpu);
    }

    // Writes the file; the process's exit code: 0 when written.
    int write(const std::string& path) {
        PVA2ResultFile writer;
        return writer.writeContinuousResult(path, system, metadata, m_buffer) == 0 ? 0 : 1;
    }

    pwr::SystemMetadata system;
    std::vector<pwr::Metadata*> metadata;  // owned

  private:
    pwr::StderrLogger m_errors;
    PluginEnvironment m_environment;
    pwr::PVBuffer m_buffer{new pwr::PVExtensibleBackingStore(), 1};
};

// Little-endian 32-bit words.
inline std::vector<uint8_t> words32(const std::vector<uint32_t>& values) {
    std::vector<uint8_t> bytes;
    for (uint32_t value : values) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
    }
    return bytes;
}

}  // namespace fixture
