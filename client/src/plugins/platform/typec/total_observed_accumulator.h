// A summary for the Type-C port reports: per entity (a port) and per value, in how many
// observations the port was seen with that value. The container takes every sample of a port,
// so that each interval is weighed at its value; an observation is a sample its plug-in marks
// as one (observe: the port's first reading, or one whose register value changed), and only
// those count. For the port-status report, whose values are per-bit "In State"/"Not In State"
// flags, the rows are the status bits and count how often each bit was set. An observation
// read after time not measured (a sleep, a sample left out) counts too: it was seen, only its
// interval was not measured. The table is "<metric> Summary - Sampled: Total Observed", one
// column per entity seen before the first summarised point.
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
    // Counts the element the container took only as a new baseline, where its sample is an
    // observation.
    void notMeasured(const pwr::Metric* metric, const pwr::EntityHandle* entity,
                     const pwr::DataElement* element, uint64_t baseline, uint64_t ticks) override;
    // The samples are over: the time not measured that the container settles when it is
    // finalised (after each value's last sample) comes with no value observed.
    void endSamples() { m_samplesEnded = true; }
    // The entity's sample at tsc is an observation: the elements of it that reach the
    // accumulator count. Marked before the sample's data is given to the container.
    void observe(const pwr::EntityHandle* entity, uint64_t tsc);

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
    // Whether the entity's sample at tsc was marked an observation.
    bool observed(const pwr::EntityHandle* entity, uint64_t tsc) const;
    // The latest two observations of each entity: a point is delivered before the container
    // takes the sample after it, so the point's own stamp is among them.
    struct Observations {
        const pwr::EntityHandle* entity = nullptr;
        uint64_t latest = 0;
        uint64_t before = 0;
    };
    std::vector<Observations> m_observations;
    bool m_samplesEnded = false;
    uint64_t m_countTo = ~uint64_t{0};  // the last moment of the run's window
};
