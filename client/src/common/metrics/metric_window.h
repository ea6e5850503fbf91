// The window a metric container measures the run through: a collection's whole time, or a slice
// of a result. A slice is the run seen through it: every plug-in is handed the records before the
// slice's start as baselines only and the first records after its stop, which close the
// intervals that straddle it (see framework/records_before_slice.h). The container keeps of each
// interval the part that lies in the window, and a share of its count or residency as large;
// a reading taken outside the window is none of the run's (no sample, no minimum or maximum).
//
// A pair's first element given without a duration reaches back to the collection's begin, which
// lies before the start of a slice that starts later: the slice takes its share of that first
// interval as of any other.
#pragma once
#include <cstdint>

#include "framework/system_metadata.h"

namespace pwr {

class DataElement;
class Quantity;

class MetricWindow {
  public:
    static constexpr uint64_t kOpenEnd = ~uint64_t{0};

    explicit MetricWindow(const SystemMetadata& metadata) : m_metadata(&metadata) {}

    // Where the measured time begins: the start of a slice that starts after its collection
    // did; 0 (all time) otherwise. A reading at or before it is only a baseline.
    uint64_t from() const { return m_metadata->sliceStartsLater ? m_metadata->startTSC : 0; }
    // Where it ends: the stop of a slice that stops before its collection did; all time
    // otherwise. A reading after it only closes the interval that straddles it.
    uint64_t to() const { return m_metadata->sliceStopsEarlier ? m_metadata->stopTSC : kOpenEnd; }
    bool startsLater() const { return m_metadata->sliceStartsLater; }
    bool stopsEarlier() const { return m_metadata->sliceStopsEarlier; }
    // Where a pair's first interval begins when its element gives no duration: the begin of
    // the collection, also before a slice's start.
    uint64_t collectionBegin() const { return m_metadata->collectionBegin(); }

    // Whether a reading taken at the timestamp is one of the run's: after the window's start
    // and not after its stop.
    bool holdsReading(uint64_t timestamp) const { return timestamp > from() && timestamp <= to(); }
    // The ticks of the interval (begin, end] that lie in the window; 0 when none do.
    uint64_t part(uint64_t begin, uint64_t end) const;
    // Whether a period that began at the timestamp was entered in the window: a state in force
    // at a slice's start holds on into it, but its entry lies before it. (A transition at the
    // start itself opens the slice's first period.)
    bool holdsEntry(uint64_t begin) const { return begin >= from() && begin < to(); }

    // An element measured over `whole` ticks of which only `part` lie in the window: its share
    // of a residency or a delta. A count is whole: an integer's share, and a real count's (of a
    // container counting occurrences), is a whole number, so that every table of the count adds
    // up whole shares as it adds up whole intervals. `carry` is its pair's rounding left over
    // from the share before (at the slice's start), taken up by this one and left for the next:
    // the window's total of the pair is its exact share to the nearest whole (a count cut at
    // both edges of a slice neither loses nor gains a whole count at them). A real amount of
    // anything else keeps its exact share; a value of any other type stands as it is.
    static void prorate(DataElement& element, uint64_t part, uint64_t whole, bool counts, double& carry);
    // Whether a container's real values are counts of occurrences, shared at the edges as whole numbers.
    static bool countsOccurrences(const Quantity* quantity);

  private:
    const SystemMetadata* m_metadata;
};

}  // namespace pwr
