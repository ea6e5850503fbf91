// The accumulator behind the SAMPLE-COUNT summary of the built-in accumulators. For every
// row key (an entity, or an entity and a descriptor) it counts the distinct timestamps at
// which the key was delivered, and can report the shortest, longest and average interval
// between them in milliseconds. A built-in accumulator whose summary list holds
// SAMPLE-COUNT owns one, forwards initialize and processMessage to it, and calls its
// finalize where SAMPLE-COUNT stands in its list.
//
// Entity only: the row key is the entity alone, and entities with equal qualified names
// share one row (the first handle names it; the samples of every handle of that name
// count in it).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "metrics/accumulator.h"
#include "metrics/metric.h"
#include "runtime/logging.h"

namespace pwr {
class DataDescriptor;
class EntityHandle;
}  // namespace pwr

class SampleCountSummarizer final : public pwr::Accumulator {
  public:
    SampleCountSummarizer(bool sampledTitle, bool withIntervals, bool entityOnly);
    ~SampleCountSummarizer() override = default;

    int initialize(const pwr::Metric* metric, const pwr::SystemMetadata& metadata) override;
    // Always 0.
    int finalize(const pwr::Metric* metric) override;
    // Always 0.
    int processMessage(const pwr::Metric* metric) override;
    // The entity's rows take the baseline as their last sample unless something of the row is
    // delivered at the baseline's own time (a sibling descriptor read there): their next interval
    // begins there, and the time before it is no sampling interval.
    void notMeasured(const pwr::Metric* metric, const pwr::EntityHandle* entity, const pwr::DataElement* element,
                     uint64_t baseline, uint64_t ticks) override;
    // What processMessage does, inline for the built-in accumulator that owns the summariser
    // and takes every data point: the INFO lines and the rows of new keys go out of line.
    [[gnu::always_inline]] void countDataPoint(const pwr::Metric::DataPoint& point);
    // countDataPoint in steps, for an accumulator that walks the point's elements itself:
    // startPoint once (whether INFO lines are written), then countElement for every element.
    [[gnu::always_inline]] bool startPoint(uint64_t timestamp) const {
        // One test of the verbosity for the whole data point.
        const bool verbose = pwr::isLogEnabled(PW_LOG_LEVEL_INFO);
        if (verbose) {
            logPoint_i(timestamp);
        }
        return verbose;
    }
    [[gnu::always_inline]] void countElement(uint64_t timestamp, const pwr::DataElement& element, bool verbose);

    // Repeated points, for an accumulator that knows when a point holds the same pairs as the
    // last one, in the same order: such a point is counted once, not element by element.
    // beginRepeats follows a point counted element by element: true when the row of each of its
    // elements was counted at the point's timestamp, so that repeats may follow.
    bool beginRepeats(const pwr::Metric::DataPoint& point);
    // Counts a point that repeats the rows of the point repeats began with; false (nothing
    // counted) when its timestamp is that of the last point, which counts element by element.
    bool countRepeatedPoint(uint64_t timestamp) {
        if (timestamp == m_repeatLast || timestamp > m_countTo) {
            return false;
        }
        const uint64_t interval = timestamp - m_repeatLast;
        m_repeatMinimum = interval < m_repeatMinimum ? interval : m_repeatMinimum;
        m_repeatMaximum = interval > m_repeatMaximum ? interval : m_repeatMaximum;
        m_repeatSum += interval;
        ++m_repeatPoints;
        m_repeatLast = timestamp;
        return true;
    }
    // Adds the repeated points to their rows; before any element is counted again and before
    // the table is made.
    void settleRepeats();

  private:
    struct Row {
        const pwr::EntityHandle* entity = nullptr;
        const pwr::DataDescriptor* descriptor = nullptr;
        uint64_t samples = 0;
        uint64_t previous = 0;
        uint64_t minimum = ~uint64_t{0};  // ticks; all ones while no interval was seen
        uint64_t maximum = 0;
        uint64_t intervalSum = 0;
        // A baseline told after the last sample: the next sample later than it counts from it;
        // one at its time was measured and counts from the last sample. 0 when none.
        uint64_t baseline = 0;
        double firstDuration = 0.0;  // ticks
        uint64_t repeatMark = 0;     // the beginRepeats call that last listed the row
        Row* nextRepeated = nullptr;  // the next row the repeated points count in
    };

    // The row of the element's key, found or created, and kept for its pair.
    Row& rowOfElement_i(const pwr::DataElement& element);
    [[gnu::cold]] void logPoint_i(uint64_t timestamp) const;
    [[gnu::cold]] void logInterval_i(const pwr::DataElement& element, const Row& row) const;
    // The row an element key counts in, created when the key is new.
    Row& rowFor_i(uint64_t key, const pwr::EntityHandle* entity, const pwr::DataDescriptor* descriptor,
                  uint64_t duration);
    void addCombinationRows_i(const pwr::Metric* metric);
    void fillIntervals_i(pwr::TableMessage& table, uint32_t firstField, const Row& row) const;

    bool m_sampledTitle;
    bool m_withIntervals;
    bool m_entityOnly;
    bool m_hasDescriptors = false;
    double m_clockMHz = 0.0;
    // The last timestamp a sample counts at: a slice's stop when it stops before the collection
    // did (the samples after it only close the intervals that straddle it, and a run over the
    // slice's span would not have taken them), all time otherwise.
    uint64_t m_countTo = ~uint64_t{0};
    std::map<uint64_t, Row> m_rows;                     // table rows, by key
    std::unordered_map<uint64_t, Row*> m_rowOfKey;      // every key seen, to the row it counts in
    std::unordered_map<std::string, Row*> m_rowOfName;  // entity only: qualified name to its row
    std::vector<Row*> m_rowOfPair;                      // by the container's pair number; null while not met
    // The rows of the point repeats began with (listed in the rows, so that listing them never
    // allocates), and what the repeated points add to each of them: their number and their
    // intervals (each the same for every row).
    Row* m_firstRepeated = nullptr;  // the rows listed through nextRepeated; null: none
    uint64_t m_repeatMarks = 0;
    uint64_t m_repeatLast = 0;  // the timestamp of the last point counted in the rows
    uint64_t m_repeatPoints = 0;
    uint64_t m_repeatMinimum = ~uint64_t{0};
    uint64_t m_repeatMaximum = 0;
    uint64_t m_repeatSum = 0;
};

inline void SampleCountSummarizer::countElement(uint64_t timestamp, const pwr::DataElement& element,
                                                bool verbose) {
    if (timestamp > m_countTo) [[unlikely]] {
        return;
    }
    Row* row = pwr::entryOfPair(m_rowOfPair, element);
    if (row == nullptr) {
        row = &rowOfElement_i(element);
    }
    if (timestamp == row->previous) {
        return;
    }
    if (row->baseline != 0) {
        row->previous = timestamp > row->baseline ? row->baseline : row->previous;
        row->baseline = 0;
    }
    if (row->samples != 0) {
        const uint64_t interval = timestamp - row->previous;
        row->minimum = interval < row->minimum ? interval : row->minimum;
        row->maximum = interval > row->maximum ? interval : row->maximum;
        row->intervalSum += interval;
        if (verbose) {
            logInterval_i(element, *row);
        }
    }
    ++row->samples;
    row->previous = timestamp;
}

inline void SampleCountSummarizer::countDataPoint(const pwr::Metric::DataPoint& point) {
    const bool verbose = startPoint(point.timestamp);
    for (const pwr::DataElement* element : point.elements) {
        countElement(point.timestamp, *element, verbose);
    }
}
