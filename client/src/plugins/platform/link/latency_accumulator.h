// The summary accumulator of latency tolerance metrics: per entity, how long the tolerance in
// force (a decimal nanosecond text, "No LTR" or "Unknown") lay in each of six ranges up to
// 3 ms, above them, without requirement and unknown (also the time the metric did not measure:
// a sleep, a sample left out); at the end one table of these times as
// percentages of each entity's time. Entities are keyed by their qualified names, and the
// latency type (snoop or no-snoop) comes from the metric's name.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "metrics/accumulator.h"
#include "plugins/platform/link/entity_histogram.h"

// One range limit of the latency histogram.
struct LatencyThreshold {
    int32_t limitNs;
    const char* text;  // "60us", ..., "3ms"
};

// The six range limits, ascending.
extern const std::array<LatencyThreshold, 6> latencyThresholdsNs;
// The markers in a metric's name that title the first column with the accumulator's name.
extern const std::vector<std::string> pciMetricMarkers;

class LatencyAccumulator : public pwr::Accumulator {
  public:
    // `name` titles the first column of PCI metrics ("Device Name").
    explicit LatencyAccumulator(std::string name);
    ~LatencyAccumulator() override = default;

    int initialize(const pwr::Metric* metric, const pwr::SystemMetadata& metadata) override;
    int finalize(const pwr::Metric* metric) override;
    int processMessage(const pwr::Metric* metric) override;
    // The value read after a slice's stop held over the part of its interval up to the stop:
    // that time is its range's, as the time of every interval its reading closes (the table
    // keeps time, no readings).
    void timeUpToStop(const pwr::Metric* metric) override;
    // Time the metric did not measure (a sleep, a sample left out) is the entity's unknown time.
    void notMeasured(const pwr::Metric* metric, const pwr::EntityHandle* entity,
                     const pwr::DataElement* element, uint64_t baseline, uint64_t ticks) override;

  private:
    // The latency type of the metric, found once: its name does not change.
    int typeOf(const pwr::Metric& metric);
    static void fillNewRecord(EntityHistogram& record);

    std::array<std::map<std::string, EntityHistogram>, 2> entities;
    std::string name;

    std::array<EntityHistogramIndex, 2> m_index{EntityHistogramIndex(true), EntityHistogramIndex(true)};
    const pwr::Metric* m_typedMetric = nullptr;
    int m_type = 2;
    std::string m_text;  // the value text of the element being filed
};

// The number a latency text gives: decimal, or hexadecimal after "0x"; text after the number
// is ignored, and a text without a number gives 0 after the parser's warning. Plain decimal
// texts are read inline.
uint64_t latencyTextValue(const std::string& text);
