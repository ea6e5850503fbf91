// The accumulator of the Thread-level OS wakeup container: when that container ends, it has
// the wakeup analysis write its statistics and utilization tables.
#pragma once
#include <cstdint>

#include "metrics/accumulator.h"

class WakeupEventAccumulator : public pwr::Accumulator {
  public:
    int initialize(const pwr::Metric* metric, const pwr::SystemMetadata& metadata) override;
    int finalize(const pwr::Metric* metric) override;
    int processMessage(const pwr::Metric*) override { return 0; }

  private:
    bool m_levelPresent[6] = {};
    float m_clockMHz = 0.0f;
    uint32_t m_threadCount = 0;
    uint64_t m_startTsc = 0;
    uint64_t m_stopTsc = 0;
};
