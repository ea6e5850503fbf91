// The time of a run that nothing measured because the machine slept: from each system state
// event that leaves the working state (a sleep, a hibernation) to the next return to it, or
// to the end of time when the run stops asleep. A state code 0 is no reset and no sleep. Worked out from the plug-in environment's
// state events, again whenever they change; a run without a sleep has no span, and every
// question about it is answered by one comparison.
#pragma once
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace pwr {

class NotMeasuredTime {
  public:
    struct Span {
        uint64_t begin;  // the sleep's first tick
        uint64_t end;    // the resume; all ones while the sleep lasts to the end
    };

    // The spans of the state events (timestamp -> state; 1 is the working state).
    void build(const std::map<uint64_t, uint32_t>& events);
    // Adds spans of time nothing measured for another cause (each from its first tick to its
    // end), merged with those built.
    void add(const std::vector<std::pair<uint64_t, uint64_t>>& spans);
    // True when the interval (from, to] holds time of a span.
    bool overlaps(uint64_t from, uint64_t to) const {
        return to > m_first && from < m_last && overlapTicks(from, to) != 0;
    }
    // The ticks of (from, to] that lie in spans.
    uint64_t overlapTicks(uint64_t from, uint64_t to) const;
    bool empty() const { return m_spans.empty(); }
    // The longest stretch [from, to] around the tick that holds no time of a span: every
    // interval (a, b] with from <= a < b <= to holds none. Empty (from > to) when the tick lies
    // within a span, past its first tick.
    struct Clear {
        uint64_t from;
        uint64_t to;
    };
    Clear clearAround(uint64_t tick) const;
    // The first tick of the first span and the end of the last (all ones when none): an
    // interval that ends at or before the first, or begins at or after the last, holds none.
    uint64_t first() const { return m_first; }
    uint64_t last() const { return m_last; }
    const std::vector<Span>& spans() const { return m_spans; }

  private:
    std::vector<Span> m_spans;
    uint64_t m_first = ~uint64_t{0};
    uint64_t m_last = 0;
};

}  // namespace pwr
