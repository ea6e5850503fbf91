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
#include "plugins/core/cpu/cpu_cp_state.h"
#include "plugins/core/cpu/cpu_cp_state_config.h"
#include "plugins/driver_message.h"
#include "runtime/data_handle.h"
#include "runtime/entity_handle.h"

namespace pwr::test {

using OwnedMessage = DriverMessage;

inline std::unique_ptr<OwnedMessage> makeMessage(uint64_t tsc, uint16_t cpu, uint8_t metricId, uint8_t msgId,
                                                 const std::vector<uint64_t>& values) {
    return driverMessage(tsc, {1, metricId, msgId, cpu}, wordBytes(values));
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
