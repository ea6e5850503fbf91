// A counter that fills its whole word reads all ones at the top of its range, just as a word the
// collection driver could not read does. A reading of all ones is therefore held until the next
// reading of the word tells which it was: when that reading continues the last value read before
// the all ones (it lies below it, and the advance across the wrap is under half the counter's
// range), the counter passed through its top and the all ones was a value; otherwise the word
// was not read, and the next reading is only a new baseline. Per reading it costs a compare; no
// allocation.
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
    // after one left out).
    Reading take(bool allOnes, uint64_t value, uint64_t last, bool haveLast, uint64_t mask) {
        if (allOnes) {
            if (!haveLast) {
                m_held = false;
                return Reading::kUnread;
            }
            // Still at its top, or still not read: the next reading decides.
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
    // Whether an all ones reading waits for the next reading.
    bool held() const { return m_held; }
    // Forgets a reading held: a new run or a new baseline.
    void clear() { m_held = false; }

  private:
    bool m_held = false;
};

}  // namespace pwr
