// The records around a slice of a result. A slice is processed from its
// start to its stop; every plug-in is also given the records before the start, as baselines
// only, and its first samples after the stop, which close the intervals that straddle it
// (MetricManager::process), so that its first interval in the slice is measured from its last
// sample before it, the states in force at the start are those the records set, and its last
// interval reaches the stop. While a record before the start is processed the environment's
// unread hole lies just before it: its containers keep nothing of it but the baseline; after the
// stop they keep only the part of the interval up to it.
//
// A plug-in that counts on its own, outside its containers (events it counts, time it sums,
// minima and maxima it keeps, states it tracks from events), takes every event and interval
// through the run's window: an event counts when the window contains it, an interval counts
// by its overlap with the window. What a record states about the time after it (a state
// entered, a process started) holds whatever its time: the window only decides what counts.
// Whatever records a plug-in is given, the window keeps its numbers those of the run's time.
#pragma once
#include <algorithm>
#include <cstdint>

#include "framework/system_metadata.h"

namespace pwr {

class RunWindow {
  public:
    static constexpr uint64_t kOpenEnd = ~uint64_t{0};

    // The whole time line: every record counts.
    constexpr RunWindow() = default;
    // From `first` to `last`, both included.
    constexpr RunWindow(uint64_t first, uint64_t last) : m_first(first), m_last(last) {}
    // The time the run reports: all of a collection's records; of a slice, those from its
    // start to its stop (the others are its baselines and the samples that close its last
    // intervals).
    explicit RunWindow(const SystemMetadata& system)
        : m_first(system.sliceStartsLater ? system.startTSC : 0),
          m_last(system.sliceStopsEarlier ? system.stopTSC : kOpenEnd) {}

    constexpr uint64_t first() const { return m_first; }
    constexpr uint64_t last() const { return m_last; }
    // Whether the window has an edge that cuts the run's records.
    constexpr bool cuts() const { return m_first != 0 || m_last != kOpenEnd; }

    constexpr bool contains(uint64_t tsc) const { return tsc >= m_first && tsc <= m_last; }
    // Whether a period that began at the timestamp, or an event that happened there, is the
    // window's to count: from its first moment up to, not at, a slice's stop. Of two slices
    // that meet, the later one counts what begins where they meet; a state in force at a
    // slice's start holds on into it, but its entry lies before it.
    constexpr bool holdsEntry(uint64_t begin) const {
        return begin >= m_first && (m_last == kOpenEnd || begin < m_last);
    }
    // Whether the interval from `begin` to `end` shares a moment with the window: also an
    // interval of no length that lies in it.
    constexpr bool meets(uint64_t begin, uint64_t end) const {
        return begin <= end && begin <= m_last && end >= m_first;
    }
    // The ticks of the interval from `begin` to `end` that lie in the window: 0 when none do,
    // and for an interval that ends before it begins.
    constexpr uint64_t clip(uint64_t begin, uint64_t end) const {
        const uint64_t from = std::max(begin, m_first);
        const uint64_t to = std::min(end, m_last);
        return to > from ? to - from : 0;
    }
    // The moment nearest `tsc` that lies in the window.
    constexpr uint64_t clamp(uint64_t tsc) const {
        return tsc < m_first ? m_first : tsc > m_last ? m_last : tsc;
    }

  private:
    uint64_t m_first = 0;
    uint64_t m_last = kOpenEnd;
};

}  // namespace pwr
