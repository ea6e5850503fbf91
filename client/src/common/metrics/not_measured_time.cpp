/*
 * Keeps a sorted list of disjoint spans of unmeasured time and works out how much of an interval
 * falls into them. build starts the list afresh from the state events and add merges further spans
 * into it, so spans given to add before a build are lost. Both refresh m_first and m_last, and the
 * two queries search the list by span end.
 */
#include "metrics/not_measured_time.h"

#include <algorithm>
#include <iterator>

namespace pwr {

namespace {

constexpr uint32_t kWorkingState = 1;
// A state code 0 is no system reset (the display went off while the machine worked).
constexpr uint32_t kNoReset = 0;

}  // namespace

void NotMeasuredTime::build(const std::map<uint64_t, uint32_t>& events) {
    m_spans.clear();
    bool asleep = false;
    for (const auto& [timestamp, state] : events) {
        if (state == kNoReset) {
            continue;
        }
        // Another sleep state while already asleep keeps the first begin: states 4 at 100, 3 at
        // 150 and 1 at 200 give one span, 100 to 200.
        if (state != kWorkingState && !asleep) {
            m_spans.push_back({timestamp, ~uint64_t{0}});
            asleep = true;
        } else if (state == kWorkingState && asleep) {
            m_spans.back().end = timestamp;
            asleep = false;
        }
    }
    m_first = m_spans.empty() ? ~uint64_t{0} : m_spans.front().begin;
    m_last = m_spans.empty() ? 0 : m_spans.back().end;
}

void NotMeasuredTime::add(const std::vector<std::pair<uint64_t, uint64_t>>& spans) {
    if (spans.empty()) {
        return;
    }
    for (const auto& [begin, end] : spans) {
        if (end > begin) {
            m_spans.push_back({begin, end});
        }
    }
    std::sort(m_spans.begin(), m_spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::vector<Span> merged;
    for (const Span& span : m_spans) {
        // Touching spans join as well: 10 to 20 and 20 to 30 become 10 to 30. Disjoint spans have
        // ascending ends, which the binary searches below depend on.
        if (!merged.empty() && span.begin <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, span.end);
        } else {
            merged.push_back(span);
        }
    }
    m_spans = std::move(merged);
    m_first = m_spans.empty() ? ~uint64_t{0} : m_spans.front().begin;
    m_last = m_spans.empty() ? 0 : m_spans.back().end;
}

uint64_t NotMeasuredTime::overlapTicks(uint64_t from, uint64_t to) const {
    if (to <= from || to <= m_first || from >= m_last) {
        return 0;
    }
    // The first span that ends after `from`.
    auto span = std::upper_bound(m_spans.begin(), m_spans.end(), from,
                                 [](uint64_t at, const Span& s) { return at < s.end; });
    uint64_t ticks = 0;
    for (; span != m_spans.end() && span->begin < to; ++span) {
        // For 150 to 350 over spans 100 to 200 and 300 to 400 this adds 50 and 50.
        ticks += std::min(to, span->end) - std::max(from, span->begin);
    }
    return ticks;
}

NotMeasuredTime::Clear NotMeasuredTime::clearAround(uint64_t tick) const {
    // The first span that ends after the tick.
    const auto span = std::upper_bound(m_spans.begin(), m_spans.end(), tick,
                                       [](uint64_t at, const Span& s) { return at < s.end; });
    if (span != m_spans.end() && span->begin < tick) {
        return {~uint64_t{0}, 0};
    }
    // With the same spans, tick 250 gives 200 to 300.
    return {span == m_spans.begin() ? 0 : std::prev(span)->end, span == m_spans.end() ? ~uint64_t{0} : span->begin};
}

}  // namespace pwr
