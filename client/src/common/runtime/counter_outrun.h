// The counters of a feature that were read over intervals longer than they can measure
// (CounterWidth::measures), each said once at the default verbosity with the poll interval that
// would measure it, and those read reset (an advance more than they can count, a step back
// no wrap explains: CounterWidth::isReset), each said once too. The caller leaves such an interval out of its
// report (time not measured) and takes the reading as the counter's new baseline. Keys are the caller's (a position in the
// sample, a register index); saying costs a short search and builds the line only the first
// time.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "runtime/counter_width.h"
#include "runtime/logging.h"
#include "runtime/unread_words.h"

namespace pwr {

// While the engine hands a plug-in a record that lies outside the run's time (a baseline before
// a slice's start), whatever its counters did up to that record is none of the run's: no
// counter line is said of it (nor marked said, so that the run's own reading says it).
class RecordsOutsideRun {
  public:
    class Scope {
      public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };
    static bool active();
};

class CounterOutrun {
  public:
    CounterOutrun() = default;
    explicit CounterOutrun(std::string feature) : m_said(feature), m_resets(std::move(feature)) {}
    void setFeature(std::string feature) {
        m_said.setFeature(feature);
        m_resets.setFeature(std::move(feature));
    }

    // Says counter `key` (the first time only), named by `describe()`, read over `interval`
    // ticks that `width` cannot measure; `ticksPerMs` as for CounterWidth::outrunLine.
    template <typename Describe>
    void say(uint64_t key, const CounterWidth& width, Describe&& describe, uint64_t interval, double ticksPerMs) {
        if (RecordsOutsideRun::active() || !m_said.mark(key) || !isLogEnabled(PW_LOG_LEVEL_ERROR)) {
            return;
        }
        const std::string line = width.outrunLine(m_said.feature(), describe(), interval, ticksPerMs);
        logFormatted(PW_LOG_LEVEL_ERROR, "%s", line.c_str());
    }

    // Says counter `key` (the first time only), named by `describe()`, read reset: from
    // `before` to `now` over `interval` ticks (CounterWidth::isReset).
    template <typename Describe>
    void sayReset(uint64_t key, Describe&& describe, uint64_t before, uint64_t now, uint64_t interval,
                     double ticksPerMs) {
        if (RecordsOutsideRun::active() || !m_resets.mark(key) || !isLogEnabled(PW_LOG_LEVEL_ERROR)) {
            return;
        }
        const std::string line =
            CounterWidth::resetLine(m_resets.feature(), describe(), before, now, interval, ticksPerMs);
        logFormatted(PW_LOG_LEVEL_ERROR, "%s", line.c_str());
    }

    bool said(uint64_t key) const { return m_said.said(key); }
    std::size_t count() const { return m_said.count(); }
    void clear() {
        m_said.clear();
        m_resets.clear();
    }

  private:
    UnreadWords m_said;
    UnreadWords m_resets;
};

}  // namespace pwr
