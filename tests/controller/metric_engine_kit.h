// What the tests of the metric engine build on: a message buffer filled record by record
// (one store per CPU), a system description whose plug-in list binds ids to UUIDs, and
// message metadata with operations.
#pragma once
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"

namespace pwr::test {

// A buffer of cpus stores; each add puts one record into the store of its CPU.
class MessageBufferBuilder {
  public:
    explicit MessageBufferBuilder(uint16_t cpus = 2) : m_buffer(new pwr::PVExtensibleBackingStore(), cpus) {}

    MessageBufferBuilder& add(uint16_t cpu, uint64_t tsc, uint8_t sid, uint8_t metric = 0,
                              uint8_t message = 0, std::vector<uint8_t> payload = {}) {
        m_payloads.push_back(std::make_unique<std::vector<uint8_t>>(std::move(payload)));
        pv_driver_msg record{};
        record.tsc = tsc;
        record.cpuidx = cpu;
        record.plugin_id = sid;
        record.metric_id = metric;
        record.msg_id = message;
        record.payload_len = static_cast<uint16_t>(m_payloads.back()->size());
        record.payload = m_payloads.back()->data();
        m_buffer.put_msg(&record, cpu);
        return *this;
    }
    pwr::PVBuffer& buffer() { return m_buffer; }

  private:
    pwr::PVBuffer m_buffer;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> m_payloads;
};

// A system whose plug-in list is the given (id, UUID) pairs, and whose slice takes every
// timestamp.
inline pwr::SystemMetadata systemWithPlugins(const std::map<int, std::string>& plugins) {
    pwr::SystemMetadata system;
    system.sidToUUID = plugins;
    system.platformName = "FMS=ZETA";
    system.pvaClockFreqMHz = 1000.0f;
    system.startTSC = 0;
    system.stopTSC = std::numeric_limits<uint64_t>::max();
    return system;
}

// Message metadata of a capability with (name, keyword, size) operations.
inline pwr::MsgMetadata* messageMetadata(
    int sid, int metric, int message, const std::string& capability, const std::string& name,
    const std::vector<std::tuple<std::string, std::string, uint32_t>>& operations = {},
    const PWSet<std::string>& groups = {}) {
    auto* metadata = new pwr::MsgMetadata(sid, metric, message);
    metadata->setCapName(capability);
    metadata->setMsgName(name);
    metadata->setCapGroups(groups);
    for (const auto& [operationName, keyword, size] : operations) {
        metadata->addMetaValue(new pwr::OperationMetadata(operationName, keyword, size));
    }
    return metadata;
}

// Owns a list of metadata records.
struct MetadataList {
    ~MetadataList() {
        for (pwr::Metadata* record : records) {
            delete record;
        }
    }
    std::vector<pwr::Metadata*> records;
};

}  // namespace pwr::test
