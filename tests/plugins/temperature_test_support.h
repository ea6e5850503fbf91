// Test helpers for the temperature plug-ins: a fixture with a recording writer stream, one
// package of two cores with two threads each whose entities exist, and a fresh shared
// temperature handler; driver messages that own their payload bytes.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metric_test_support.h"
#include "framework/driver_interface.h"
#include "metrics/thermal_sample_handler.h"
#include "plugins/driver_message.h"
#include "runtime/data_handle.h"
#include "runtime/entity_handle.h"

namespace pwr::test {

inline std::unique_ptr<DriverMessage> payloadMessage(uint64_t tsc, uint16_t cpu, uint8_t msgId,
                                                     const std::vector<uint8_t>& bytes) {
    return driverMessage(tsc, {3, 0, msgId, cpu}, bytes);
}

// A message whose payload is one little-endian 64-bit value.
inline std::unique_ptr<DriverMessage> valueMessage(uint64_t tsc, uint16_t cpu, uint8_t msgId,
                                                   uint64_t value) {
    return payloadMessage(tsc, cpu, msgId, littleEndian(value));
}

class TemperatureTest : public MetricTest {
  protected:
    void SetUp() override {
        MetricTest::SetUp();
        pwr::ThermalSampleHandler::freeInstance();
        // Package 0, cores 0 and 1, threads 0-1 and 2-3.
        for (int thread = 0; thread < 4; ++thread) {
            metadata.cpuTopology.addNode(thread, thread / 2, -1, 0);
        }
        metadata.startTSC = 1;
        pwr::DataHandleProvider::initTopology(metadata);
    }
    void TearDown() override {
        pwr::ThermalSampleHandler::freeInstance();
        pwr::resetCPUEntityMap();
        MetricTest::TearDown();
    }

    // Every element of every delivered temperature point, "entity/-=value@duration", with
    // the point's timestamp in front: "1000 CPU/Package_0/Core_0/-=65@999".
    std::vector<std::string> temperatures() const {
        std::vector<std::string> out;
        for (const RecordedPoint& point : stream.points) {
            for (const std::string& element : point.elements) {
                out.push_back(std::to_string(point.timestamp) + " " + element);
            }
        }
        return out;
    }
};

}  // namespace pwr::test
