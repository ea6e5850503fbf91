// A free-running hardware counter of a known width (an MSR, an MMIO word, a telemetry field):
// how far it counted between two readings, and the longest interval over which that can be
// told. Two readings of a counter of `width` bits tell its advance modulo 2^width: one wrap
// between them is counted as such, a second one cannot be seen. A counter that advances at most
// once per `ticksPerCount` timestamp ticks (its clock: a residency counter's crystal, the TSC)
// may pass its whole range in 2^width x ticksPerCount ticks, so an interval that long or longer
// is time not measured, never a number. Every counter path takes its deltas and that limit from
// here; per reading it costs a subtraction, a mask and one compare.
#pragma once
#include <bit>
#include <cstdint>
#include <string>

namespace pwr {

// What the residency containers of each plug-in know of the counters it reads: a residency read
// from a counter at both ends of an interval may run one count past the interval
// (CounterWidth::residencyStep), so the container holds it to its counter's resolution. Every
// CounterWidth made with a known clock notes its step for the plug-in the engine is calling on
// this thread (the writer stream's reporting plug-in, named around each call into one); the
// plug-in's containers take the coarsest step noted for it. A plug-in reads its counters through
// a CounterWidth, so its containers know their steps without being told; a counter made while no
// plug-in is being called notes nothing. Noting is a compare per counter made; nothing allocates.
class CounterSteps {
  public:
    static constexpr int kPlugins = 256;  // plug-in ids 0 to 255
    // The plug-in the engine calls on this thread from now on; -1 (or any id out of range): none.
    static void setCalling(int sid);
    // Notes the step (in timestamp ticks) of a counter the plug-in being called reads.
    static void note(uint64_t step);
    // The coarsest step noted for the plug-in; 0 when none (or for an id out of range).
    static uint64_t of(int sid);
    // Forgets every step noted: a collection or a post-processing notes its own (a library host's
    // next run may read its counters at another clock).
    static void forget();
};

class CounterWidth {
  public:
    // 64 bits, no known clock: every interval is measured.
    CounterWidth() = default;
    // `ticksPerCount`: timestamp ticks per count at the counter's highest rate; 0 (or less)
    // when its clock is not known, which leaves its intervals unbounded.
    CounterWidth(unsigned width, double ticksPerCount) {
        m_width = width == 0 || width > 64 ? 64 : width;
        m_mask = m_width == 64 ? ~uint64_t{0} : (uint64_t{1} << m_width) - 1;
        if (ticksPerCount > 0.0 && m_width < 64) {
            const double limit = static_cast<double>(uint64_t{1} << m_width) * ticksPerCount;
            m_limit = limit >= 1.8e19 ? ~uint64_t{0} : static_cast<uint64_t>(limit);
        }
        m_ticksPerCount = ticksPerCount > 0.0 ? ticksPerCount : 0.0;
        if (m_ticksPerCount > 0.0) {
            CounterSteps::note(residencyStep());
        }
    }

    // The advance from `before` to `now`, across one wrap: the difference modulo 2^width.
    uint64_t delta(uint64_t now, uint64_t before) const { return (now - before) & m_mask; }
    // Whether the counter can tell its advance over `interval` ticks: false when it may have
    // passed its whole range in it.
    bool measures(uint64_t interval) const { return interval < m_limit; }
    // Whether the counter cannot have gone from `before` to `now` in `interval` ticks: the
    // advance (across one wrap) is more than it can count in the interval. A step back that no
    // wrap explains is such a reading (a reset, or a reading of 0 the counter did not hold), and
    // so is the reading after a false 0. It is no delta: the interval is not measured and the
    // reading is the counter's new baseline. A counter whose clock is not known is reset when it
    // steps back further than a wrap between two readings explains: a counter read often enough
    // to tell its wraps advances less than half its range between them, so a reading below the
    // last one whose advance across the wrap is more than that is a reset.
    bool isReset(uint64_t now, uint64_t before, uint64_t interval) const {
        if (m_ticksPerCount <= 0.0) {
            return stepsBack(now, before) && delta(now, before) > (m_mask >> 1);
        }
        // Readings lag their timestamps a little: 1 % and two counts of slack, as a residency
        // may run past its interval.
        const double most = static_cast<double>(interval) / m_ticksPerCount;
        return static_cast<double>(delta(now, before)) > most * 1.01 + 2.0;
    }

    // Whether `now` lies below `before` in the counter's range: a wrap or a reset.
    bool stepsBack(uint64_t now, uint64_t before) const { return (now & m_mask) < (before & m_mask); }
    // A step back that is a reset, where a feature has its own rule for an advance more than the
    // interval holds (a residency clamped to its interval): only a step back is taken as a reset,
    // one that no wrap explains (isReset without a clock), or, with a clock, one that would need
    // more than twice the counts the interval holds (a wrap that only a reading's lag carries
    // past the interval is the feature's to clamp).
    bool stepsBackReset(uint64_t now, uint64_t before, uint64_t interval) const {
        if (!stepsBack(now, before)) {
            return false;
        }
        if (m_ticksPerCount <= 0.0) {
            return isReset(now, before, interval);
        }
        const double most = static_cast<double>(interval) / m_ticksPerCount;
        const uint64_t advance = delta(now, before);
        return static_cast<double>(advance) > 2.0 * most + 2.0;
    }

    // The width of a counter whose configuration gives its range as a mask: the bits up to its
    // highest set one; 64 for none.
    static unsigned widthOfMask(uint64_t mask) {
        return mask == 0 ? 64u : static_cast<unsigned>(std::bit_width(mask));
    }

    // What a residency read from the counter at both ends of an interval may run past it: a state
    // held for the whole interval reads up to one count more than it holds, in timestamp ticks
    // (the count's ticks and one for their rounding). 0 when the counter's clock is not known.
    uint64_t residencyStep() const {
        return m_ticksPerCount > 0.0 ? static_cast<uint64_t>(m_ticksPerCount) + 1 : 0;
    }

    unsigned width() const { return m_width; }
    uint64_t mask() const { return m_mask; }
    // The first interval (in ticks) the counter cannot measure; all ones when none.
    uint64_t limit() const { return m_limit; }

    // The line that says, once per feature and counter, that intervals of `interval` ticks
    // are longer than the counter can measure, with the poll interval that would measure it:
    // "ERROR: <feature>: The <counter> is <width> bits wide and can pass its whole range in <limit> ms;
    // the intervals of <interval> ms are left out of the report (not measured, Unknown): a
    // poll interval of <n> ms or less (-n <n>) measures it". `ticksPerMs`: timestamp ticks per
    // millisecond (0 when not known: the times are then given in ticks).
    std::string outrunLine(const std::string& feature, const std::string& counter, uint64_t interval,
                           double ticksPerMs) const;
    // The line that says, once per feature and counter, that it was reset (isReset): "ERROR:
    // <feature>: The <counter> went from <before> to <now>, more than it can count in <interval>
    // ms: it was reset; the interval up to that reading is left out of the report (not measured,
    // Unknown) and the reading is the counter's new baseline".
    static std::string resetLine(const std::string& feature, const std::string& counter, uint64_t before,
                                    uint64_t now, uint64_t interval, double ticksPerMs);

  private:
    uint64_t m_mask = ~uint64_t{0};
    uint64_t m_limit = ~uint64_t{0};
    double m_ticksPerCount = 0.0;
    uint8_t m_width = 64;
};

}  // namespace pwr
