// A summary for the Type-C port reports: per entity (a port) and per value, in how many
// sampling points the port was seen with that value. For the port-status report, whose values
// are per-bit "In State"/"Not In State" flags, the rows are the status bits and count how often
// each bit was set. A value read after time not measured (a sleep, a sample left out) counts
// too: it was seen, only its interval was not measured. The table is "<metric> Summary -
// Sampled: Total Observed", one column per entity seen before the first summarised point.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "metrics/accumulator.h"
#include "runtime/data.h"

namespace pwr {
class DataDescriptor;
class DataHandle;
class EntityHandle;
}  // namespace pwr

class TotalObservedAccumulator : public pwr::Accumulator {
  public:
    TotalObservedAccumulator() = default;

    // Fixes the columns (the metric's entities so far) and the rows; 0.
    int initialize(const pwr::Metric* metric, const pwr::SystemMetadata& system) override;
    // Writes the table; 0.
    int finalize(const pwr::Metric* metric) override;
    // Counts the point's elements; 1 (with a warning) at the first value that is no handle,
    // the rest of the point then not counted.
    int processMessage(const pwr::Metric* metric) override;
    // Counts the element the container took only as a new baseline: its value was observed.
    void notMeasured(const pwr::Metric* metric, const pwr::EntityHandle* entity,
                     const pwr::DataElement* element, uint64_t baseline, uint64_t ticks) override;
    // The samples are over: the time not measured that the container settles when it is
    // finalised (after each value's last sample) comes with no value observed.
    void endSamples() { m_samplesEnded = true; }

    const std::vector<std::string>& columns() const { return m_columns; }
    const std::vector<std::string>& rows() const { return m_rows; }
    uint64_t count(const std::string& entity, const std::string& row) const;

  private:
    // Counts one element; 1 (with a warning) when its value is no handle.
    int countElement_i(const pwr::DataElement* element);
    // The counter of an (entity, value, element descriptor) triple, found by names once per
    // pair number and value; null when the value has no row.
    uint64_t* cellOf(const pwr::EntityHandle* entity, const pwr::DataHandle& state,
                     const pwr::DataDescriptor* descriptor);

    std::vector<std::string> m_columns;
    std::vector<std::string> m_rows;
    std::map<std::string, std::map<std::string, uint64_t>> m_counts;
    std::vector<std::vector<std::pair<pwr::Data, uint64_t*>>> m_cells;  // by pair number
    bool m_samplesEnded = false;
    uint64_t m_countTo = ~uint64_t{0};  // the last moment of the run's window
};
