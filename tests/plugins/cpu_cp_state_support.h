// Test helpers for the CPU C-state and P-state plug-in: a fixture with a recording writer
// stream, a small topology (one package, two cores of two threads) whose entities exist,
// a 1:1 default-clock-to-TSC ratio and a fresh shared state; driver messages with u64
// payloads; and metadata records as collection writes them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "plugins/core/cpu_cp_state.h"
#include "plugins/core/cpu_cp_state_config.h"
#include "runtime/data_handle.h"
#include "runtime/entity_handle.h"

namespace pwr::test {

// A driver message that owns its payload.
struct OwnedMessage {
    pv_driver_msg record{};
    std::vector<uint8_t> bytes;
};

inline std::unique_ptr<OwnedMessage> makeMessage(uint64_t tsc, uint16_t cpu, uint8_t metricId, uint8_t msgId,
                                                 const std::vector<uint64_t>& values) {
    auto message = std::make_unique<OwnedMessage>();
    message->bytes.resize(values.size() * sizeof(uint64_t));
    for (std::size_t i = 0; i < values.size(); ++i) {
        for (std::size_t b = 0; b < sizeof(uint64_t); ++b) {
            message->bytes[i * 8 + b] = static_cast<uint8_t>(values[i] >> (8 * b));
        }
    }
    message->record.tsc = tsc;
    message->record.cpuidx = cpu;
    message->record.plugin_id = 1;
    message->record.metric_id = metricId;
    message->record.msg_id = msgId;
    message->record.payload_len = static_cast<uint16_t>(message->bytes.size());
    message->record.payload = message->bytes.empty() ? nullptr : message->bytes.data();
    return message;
}

// Message metadata of a message whose operations have these names.
inline std::unique_ptr<pwr::MsgMetadata> messageMetadata(int metricId, int msgId,
                                                         const std::vector<std::string>& operations,
                                                         const std::vector<std::string>& triggers,
                                                         const std::string& name = "HW-CPU-CSTATE_CC0") {
    auto metadata = std::make_unique<pwr::MsgMetadata>(1, metricId, msgId);
    metadata->setMsgName(name);
    for (const std::string& operation : operations) {
        metadata->addMetaValue(new pwr::OperationMetadata(operation, "MSR", 8));
    }
    PWSet<std::string> set;
    for (const std::string& trigger : triggers) {
        set.insert(trigger);
    }
    metadata->setTriggers(set);
    return metadata;
}

class CpuCPStateTest : public MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        environment->env().setDefaultClockToTSCRatio(1.0f, 1.0f);
        CPUCPStateConfig::instance().reset();
        // Package 0, cores 0 and 1, threads 0-1 and 2-3.
        for (int thread = 0; thread < 4; ++thread) {
            metadata.cpuTopology.addNode(thread, thread / 2, -1, 0);
        }
        metadata.pvaClockFreqMHz = 1.0f;
        metadata.startTSC = 1000;
        metadata.appVersion = 0x07EA0100;
        pwr::DataHandleProvider::initTopology(metadata);
    }
    void TearDown() override {
        CPUCPStateConfig::instance().reset();
        pwr::resetCPUEntityMap();
        MetricTest::TearDown();
    }

    const pwr::TNode* node(pwr::top_node_type type, int id) const {
        std::vector<const pwr::TNode*> nodes;
        metadata.cpuTopology.getAllNodesOfType(nodes, type);
        for (const pwr::TNode* n : nodes) {
            if (n->getID() == id) {
                return n;
            }
        }
        return nullptr;
    }
};

}  // namespace pwr::test
