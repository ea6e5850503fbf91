// A counter that fills its whole word reads all ones at the top of its range, just as a word the
// collection driver could not read does. A reading of all ones is therefore held until the next
// reading of the word tells which it was: when that reading continues the last value read before
// the all ones (it lies below it, and the advance across the wrap is under half the counter's
// range), the counter passed through its top and the all ones was a value; otherwise the word
// was not read, and the next reading is only a new baseline. Per reading it costs a compare; no
// allocation.
//
// A counter that passed its top advanced in two parts: from the last value read up to its top
// before the first reading of all ones, and from its top on after the last one. Each part is
// counted only when the interval it lies in was measured: a sleep or a sample left out between
// the last value and the first all ones, or between the last all ones and the reading that
// continues it, is time not measured, and the entries in it are not counted, as any counter's
// entries across such an interval are not.
#pragma once
#include <cstdint>

namespace pwr {

class CounterThroughTop {
  public:
    enum class Reading : uint8_t {
        kValue,        // count from the last value read to this one
        kHeld,         // all ones: the next reading decides; count nothing yet
        kAcrossTop,    // the all ones held was the counter's top: count from the last value
                       // read to this one across the wrap (modulo the word)
        kAfterUnread,  // the all ones held was no reading: this value is only a baseline
        kUnread,       // all ones with no value read before it: no reading
    };

    // Judges a reading of the counter: `allOnes` whether its word read all ones, `value` the
    // counter (its field of the word, `mask` its range) otherwise, and `last` the last value
    // read before it (`haveLast` false when there is none: the first reading, or the first
    // after one left out). `measured`: whether the interval this reading ends was measured (no
    // sleep or reset in it; the caller feeds what it counts).
    Reading take(bool allOnes, uint64_t value, uint64_t last, bool haveLast, uint64_t mask, bool measured = true) {
        if (allOnes) {
            if (!haveLast) {
                m_held = false;
                return Reading::kUnread;
            }
            // Still at its top, or still not read: the next reading decides. The climb to the
            // top lies before the first all ones.
            if (!m_held) {
                m_climbMeasured = measured;
            }
            m_held = true;
            return Reading::kHeld;
        }
        const bool held = m_held;
        m_held = false;
        if (!held || !haveLast) {
            return Reading::kValue;
        }
        const uint64_t across = (value - last) & mask;
        return value < last && across <= (mask >> 1) ? Reading::kAcrossTop : Reading::kAfterUnread;
    }
    // What a reading judged kAcrossTop counts (`value` and `last` as given to take, and
    // `measured` this reading's interval): the climb from `last` to the top where the interval
    // before the first all ones was measured, and the advance from the top to `value` where
    // this reading's interval is. A caller whose interval is not measured feeds nothing now:
    // it takes (value - counted) & mask as its baseline, so that its next interval counts the
    // climb that was measured. Every other reading counts (value - last) & mask as ever.
    uint64_t counted(uint64_t value, uint64_t last, uint64_t mask, bool measured) const {
        const uint64_t climb = m_climbMeasured ? (mask - last) & mask : 0;
        const uint64_t fromTop = measured ? (value + 1) & mask : 0;
        return climb + fromTop;
    }
    // Whether an all ones reading waits for the next reading.
    bool held() const { return m_held; }
    // Forgets a reading held: a new run or a new baseline.
    void clear() { m_held = false; }

  private:
    bool m_held = false;
    bool m_climbMeasured = true;  // the interval ending at the first all ones held was measured
};

}  // namespace pwr
