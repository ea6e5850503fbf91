// A summary that counts a metric's events: one column per descriptor of the metric's
// (entity, descriptor) pairs, one row per value met (in order of first appearance, after the
// fixed rows given at construction, which stand where they are first met or, when never met,
// last), each cell the number of events of that descriptor with that value. The table is
// "<metric> Summary: Total Count", followed by " by <descriptor column>" when the metric
// names one.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "metrics/accumulator.h"
#include "runtime/data.h"

class TotalCountAccumulator : public pwr::Accumulator {
  public:
    explicit TotalCountAccumulator(std::vector<std::string> fixedRows = {});

    // Fixes the columns: the descriptors of the metric's pairs, each once, in order; 0.
    int initialize(const pwr::Metric* metric, const pwr::SystemMetadata& system) override;
    // Writes the table; 0.
    int finalize(const pwr::Metric* metric) override;
    // Counts the elements of the metric's current data point; 0.
    int processMessage(const pwr::Metric* metric) override;

    const std::vector<std::string>& columns() const { return m_columns; }
    const std::vector<std::string>& rows() const { return m_rows; }
    // The count of (column, row); 0 when there is none.
    uint64_t count(const std::string& column, const std::string& row) const;

  private:
    // Appends the row, with a count of 0 in every column, unless it is there.
    void addRow(const std::string& row);
    // The counter of (column, row) after adding the row; null when the column was not listed.
    uint64_t* counterOf(const std::string& column, const std::string& row);

    std::vector<std::string> m_fixedRows;
    std::vector<std::string> m_columns;
    std::vector<std::string> m_rows;
    std::map<std::string, std::map<std::string, uint64_t>> m_counts;
    // By the container's pair number: the counter each value of the pair counts in, so that
    // an event already met builds no text and looks up no name.
    std::vector<std::map<pwr::Data, uint64_t*>> m_counters;
};
