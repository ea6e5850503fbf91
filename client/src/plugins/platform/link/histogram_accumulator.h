// The summary accumulator of metrics with a numeric sampled value (a backlight duty cycle, a
// refresh rate): per entity, how long the value lay in each range up to one of the caller's
// limits; values above 120 count as not known, and so does the time the metric did not
// measure. At the end one table of these times as percentages of each entity's time. Entities
// are keyed by their own names.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "metrics/accumulator.h"
#include "plugins/platform/link/entity_histogram.h"

class HistogramAccumulator : public pwr::Accumulator {
  public:
    // Limits ascending, without repeats, below 2^31. A limit's column is titled prefix + limit +
    // suffix + "(" + unit + ")".
    HistogramAccumulator(const std::vector<uint32_t>& limits, std::string unitText, std::string prefixText,
                         std::string suffixText, std::string entityColumnTitle);
    ~HistogramAccumulator() override = default;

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

    // Values above this are not known.
    static constexpr double kHighestKnownValue = 120.0;

  private:
    std::string limitText(uint32_t limit) const;
    // The range buckets of a record met for the first time.
    void fillNewRecord(EntityHistogram& record) const;

    std::map<std::string, EntityHistogram> entities;
    std::vector<uint32_t> limits;
    std::string unitText;
    std::string prefixText;
    std::string suffixText;
    std::string entityColumnTitle;

    EntityHistogramIndex m_index{false};
};
