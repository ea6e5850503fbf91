// Hardware C-state residency per node: how the interval since a node's previous sample
// splits between its C-states, from the deltas of its residency counters.
#include <algorithm>
#include <cstdio>

#include "framework/driver_interface.h"
#include "plugins/core/cpu/cpu_node.h"
#include "runtime/counter_width.h"
#include "runtime/logging.h"
#include "runtime/writer_message.h"

namespace {

// The one-time notices of the fixed counters, each shown once in the log and once to the
// writers per run.
enum Notice : uint32_t {
    // Each notice has two bits, one for the log and one for the writers, so that spending one
    // leaves the other channel still to be told.
    kBackwardsLogged = 1u << 0,
    kBackwardsHeader = 1u << 1,
    kZeroLogged = 1u << 2,
    kZeroHeader = 1u << 3,
    kInaccurateLogged = 1u << 4,
    kInaccurateHeader = 1u << 5,
};

// Tests and sets in one step: a true result has already marked the notice as shown, so call it
// just before emitting the text. The bits live in the shared configuration object, which makes
// them common to all nodes.
bool firstTime(Notice notice) {
    uint32_t& shown = CPUCPStateConfig::instance().noticesShown;
    if ((shown & notice) != 0) {
        return false;
    }
    shown |= notice;
    return true;
}

void logErrorOnce(Notice notice, const char* text) {
    if (firstTime(notice)) {
        PW_LOG(PW_LOG_LEVEL_ERROR, "%s\n", text);
    }
}

// The bit is set before the message is sent, so a send that throws is logged as a warning and not
// tried again. The catch-all keeps a failed notice from ending the processing of the sample.
void headerOnce(Notice notice, const char* text) {
    if (!firstTime(notice)) {
        return;
    }
    try {
        pwr::HeaderTextMessage message;
        message.setMessage(text);
    } catch (...) {
        PW_WARNING("WARNING: couldn't send a header text to the writers!\n");
    }
}

// A fixed counter below its previous reading (a wrap, a reset): said once in the run at ERROR
// level, and once as a header text of every writer.
void noteFixedCounterBackwards(uint64_t current, uint64_t previous) {
    // firstTime runs before the level test, so the first backwards reading spends this notice even
    // when ERROR logging is off.
    if (firstTime(kBackwardsLogged) && pwr::isLogEnabled(PW_LOG_LEVEL_ERROR)) {
        pwr::logFormatted(
            PW_LOG_LEVEL_ERROR,
            "Warning: Detected HW counter value did not increment as expected (FIXED-CTR: %llu "
            "< previous value %llu). CPU C-state residency for CC0 and CC1 will be inaccurate. "
            "CPU P-state frequencies will be inaccurate.\n",
            static_cast<unsigned long long>(current), static_cast<unsigned long long>(previous));
    }
    // Only looks at the bit, so that the text is not formatted again for each later backwards
    // reading; headerOnce tests it once more and sets it.
    if ((CPUCPStateConfig::instance().noticesShown & kBackwardsHeader) == 0) {
        // The text stays below 320 characters even with two 20-digit readings; snprintf would cut
        // anything longer.
        char text[320];
        std::snprintf(
            text, sizeof(text),
            "Warning: Detected HW counter value did not increment as expected (FIXED-CTR: %llu < "
            "previous value %llu). CPU C-state residency for CC0 and CC1 will be inaccurate. CPU "
            "P-state frequencies will be inaccurate.",
            static_cast<unsigned long long>(current), static_cast<unsigned long long>(previous));
        headerOnce(kBackwardsHeader, text);
    }
}

// The architectural fixed counters are 48 bits wide: a reading below the previous one that
// is within half their range of it is one wrap, counted modulo 2^48; any other is a reset.
const pwr::CounterWidth kFixedCounter48(48, 0.0);

// Expects current below previous. With previous = 2^48 - 10 and current = 5 the advance is 15, a
// wrap. With previous = 1000 and current = 0 it is 2^48 - 1000, more than half the range, so a
// reset. On a false result delta must not be used, as it may hold that huge advance or be left
// unwritten.
bool fixedCounterWrapped(uint64_t current, uint64_t previous, uint64_t& delta) {
    // A reading that does not fit in 48 bits cannot be taken modulo 2^48, so it counts as a reset.
    if (current > kFixedCounter48.mask() || previous > kFixedCounter48.mask()) {
        return false;
    }
    delta = kFixedCounter48.delta(current, previous);
    return delta < (kFixedCounter48.mask() >> 1);
}

// The residency counters are 64 bits wide (the active state's is the fixed counter): a reading
// below the previous one is one wrap when the advance modulo the width, in ticks, fits the
// interval (a residency counts at most once per tick), else a reset.
bool residencyWrapped(uint64_t ticks, uint64_t interval) {
    // The slack of 1/64 plus one tick allows for small differences between the counter and the
    // timestamps: an interval of 6400 ticks accepts an advance of up to 6501.
    return ticks <= interval + interval / 64 + 1;
}

// Gives the advance in the counter's own units; callers convert it to ticks before they pass it to
// residencyWrapped.
uint64_t residencyAdvance(uint64_t current, uint64_t previous, bool fixedCounter) {
    static const pwr::CounterWidth kResidency64(64, 0.0);
    return fixedCounter ? kFixedCounter48.delta(current, previous) : kResidency64.delta(current, previous);
}

}  // namespace

// Returns true when the sample only sets the baseline and false when an interval was evaluated.
// The shares are appended to samples and added to attributed, neither of which is cleared here.
// The active state gets no share of its own: it only determines how much of the interval was idle.
bool CPUNode::computeCStateResidency(const pv_driver_msg* message, bool& abort,
                                     std::vector<StateTicks>& samples, uint64_t& attributed) {
    const PayloadValues values(message);
    const uint64_t t = message->tsc;
    const std::vector<CStateEntry>& list = *m_cStates;
    // An empty list of previous values means that no sample has been seen yet.
    if (m_prevValues.empty()) {
        for (const CStateEntry& entry : list) {
            // A state without a counter still gets a 0, because m_prevValues is indexed by
            // position in the state list.
            m_prevValues.push_back(entry.valueIndex >= 0 ? values[entry.valueIndex] : 0);
        }
        abort = false;
        m_prevSampleTSC = t;
        return true;
    }
    abort = true;
    // A timestamp that did not advance gives an interval of 0 rather than an unsigned underflow;
    // every share is then clipped to 0.
    const uint64_t total = t > m_prevSampleTSC ? t - m_prevSampleTSC : 0;
    // The ticks not yet given to a state. Each share is taken out of it, so the shares read from
    // counters cannot add up to more than the interval.
    uint64_t remaining = total;
    // Includes the active state's share, unlike attributed.
    uint64_t measured = 0;
    uint64_t idle = 0;
    int inferredEntry = -1;
    int inferredState = -1;
    const CPUCPStateConfig& config = CPUCPStateConfig::instance();
    const bool logDebug = config.traceLogging && pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG, kCpuCPStateLogTag);
    if (logDebug) {
        pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: CPU-CSTATE: ");
    }
    const bool traced = config.traced;
    const bool unitRatio = tscTicksAreUnit();
    const uint64_t skipped = m_skippedPositions;
    // Neither list changes its length here.
    const std::size_t count = std::min(list.size(), m_prevValues.size());
    for (std::size_t i = 0; i < count; ++i) {
        const CStateEntry& entry = list[i];
        const int state = static_cast<int>(entry.state);
        // A negative index marks a state without a counter, whose time is inferred from what the
        // others leave. With several of them the last one in the list is used.
        if (entry.valueIndex < 0) {
            if (inferredEntry >= 0) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                           "WARNING: Multiple inferred states (C%d, C%d) for node %s?!", inferredState, state,
                           name());
            }
            inferredEntry = static_cast<int>(i);
            inferredState = state;
            continue;
        }
        // The mask has 64 bits, and a shift by 64 or more is undefined, so later positions cannot
        // be skipped. A skipped entry is neither read nor given a new baseline.
        if (i < 64 && ((skipped >> i) & 1u) != 0) {
            continue;
        }
        const uint64_t current = values[entry.valueIndex];
        const uint64_t previous = m_prevValues[i];
        uint64_t delta = 0;
        // State 0 is read from the 48-bit fixed counter, the others from 64-bit counters, so the
        // modulus depends on the state.
        const uint64_t wrapped =
            current < previous ? tscDeltaToTicks(residencyAdvance(current, previous, state == 0), unitRatio) : 0;
        // With one count per tick, previous = 2^64 - 100 and current = 50 give 150 ticks; in an
        // interval of 1000 that is under the limit of 1016 and is taken as a wrap. Otherwise the
        // warning below is given and delta stays 0.
        if (current < previous && residencyWrapped(wrapped, total)) {
            delta = wrapped;
        } else if (current < previous) {
            PW_LOG_TAG(
                PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                "WARNING: c-state %d appears to have counted BACKWARDS! previous value = %llu, current value "
                "= %llu",
                state, static_cast<unsigned long long>(previous), static_cast<unsigned long long>(current));
        } else {
            delta = tscDeltaToTicks(current - previous, unitRatio);
        }
        if (logDebug) {
            pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "[%llu]->", static_cast<unsigned long long>(current));
        }
        // List order decides which state loses when the counters exceed the interval: with 1000
        // ticks and deltas of 600 and then 500, the shares are 600 and 400.
        const uint64_t share = std::min(remaining, delta);
        measured += share;
        remaining -= share;
        if (state == 0) {
            // Stays 0 when the list has no active state or its position is skipped, which disables
            // the gap computation after the loop.
            idle = total - share;
        } else if (share > 0) {
            samples.push_back(StateTicks{state, share});
            attributed += share;
        }
        // Also done after a backwards reading, so that the next interval is measured from the new
        // value.
        m_prevValues[i] = current;
    }
    if (logDebug) {
        pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "\n");
    }
    if (idle > 0 && (samples.empty() || !traced)) {
        // The idle time that no counter explained: with 1000 ticks, 300 of them active and 450
        // attributed, the inferred state gets 250. Taking the maximum first makes the difference 0
        // instead of wrapping. A gap of 0 is still appended.
        const uint64_t gap = std::max(idle, attributed) - attributed;
        CPUCP_SAMPLE_LOG(PW_LOG_LEVEL_INFO, "INFO: %s has residency of %d = %llu", name(), inferredState,
                         static_cast<unsigned long long>(gap));
        samples.push_back(StateTicks{inferredState, gap});
        attributed = std::min(attributed + gap, total);
    }
    // The counters filled the whole interval, exactly or by being clipped. One tick is taken from
    // each share and from the sum: shares of 600 and 400 become 599 and 399, and attributed goes
    // from 1000 to 998.
    if (remaining == 0 && !samples.empty()) {
        for (StateTicks& share : samples) {
            // A gap of 0 may have been appended above, and decrementing it would wrap.
            if (share.ticks != 0) {
                --share.ticks;
                --attributed;
            }
        }
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag, "WARNING: MSR overcounting at TSC %llu!",
                   static_cast<unsigned long long>(t));
    }
    // Reached without samples when no idle time could be derived, as when the active state was not
    // read; the unmeasured time then goes to the inferred state. The test above 0 rules out both
    // "none" (-1) and the active state.
    if (inferredState > 0 && samples.empty() && total > measured) {
        samples.push_back(StateTicks{inferredState, total - measured});
        attributed += total - measured;
    }
    // Nothing was attributed to an idle state, for instance because the active state took the
    // whole interval.
    abort = attributed == 0;
    m_prevSampleTSC = t;
    return false;
}

// Differs from CPUNode's version in its source of active time: that comes from
// updateFixedCounters, which keeps a reading per thread, while the residency counters have a
// single set of previous values for the node. The return value has the same meaning.
bool HTCPUCoreNode::computeCStateResidency(const pv_driver_msg* message, bool& abort,
                                           std::vector<StateTicks>& samples, uint64_t& attributed) {
    // The fixed counter is read at payload position 0; being static, the list is not built again
    // for each sample.
    static const std::vector<int> kFixedCounter = {0};
    const PayloadValues values(message);
    const uint64_t t = message->tsc;
    const std::vector<CStateEntry>& list = *m_cStates;
    uint64_t deltas[3] = {0, 0, 0};
    int produced = 0;
    if (m_hasActiveCounter) {
        produced = updateFixedCounters(deltas, message->cpuidx, values, kFixedCounter, m_threadCounters);
        if (produced < 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: cpu c-state metric plugin couldn't update fixed ctr values!");
            attributed = 0;
            abort = false;
            return false;
        }
    }
    // With an active counter, an interval needs exactly one delta, so the sampled thread must have
    // an earlier nonzero reading. Without one, any stored set of previous values is enough.
    const bool interval = m_hasActiveCounter ? produced == 1 : !m_prevValues.empty();
    if (!interval || m_prevValues.size() != list.size()) {
        // One set of previous values, the latest: the next interval starts here.
        m_prevValues.resize(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            m_prevValues[i] = list[i].valueIndex >= 0 ? values[list[i].valueIndex] : 0;
        }
        abort = false;
        m_prevSampleTSC = t;
        return true;
    }
    const uint64_t total = t > m_prevSampleTSC ? t - m_prevSampleTSC : 0;
    uint64_t remaining = total;
    uint64_t idle = 0;
    int inferredState = -1;
    bool inferredSeen = false;
    const bool unitRatio = tscTicksAreUnit();
    const std::size_t count = list.size();
    for (std::size_t i = 0; i < count; ++i) {
        const CStateEntry& entry = list[i];
        const int state = static_cast<int>(entry.state);
        if (entry.valueIndex < 0) {
            if (inferredSeen) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                           "WARNING: Multiple inferred c-states are NOT supported -- your results will be "
                           "inaccurate!");
            }
            inferredSeen = true;
            inferredState = state;
            continue;
        }
        if (i < 64 && ((m_skippedPositions >> i) & 1u) != 0) {
            continue;
        }
        const uint64_t current = values[entry.valueIndex];
        if (state != 0) {
            const uint64_t previous = m_prevValues[i];
            uint64_t delta = 0;
            // The active state is handled in the other branch, so the 64-bit width applies here.
            const uint64_t wrapped =
                current < previous ? tscDeltaToTicks(residencyAdvance(current, previous, false), unitRatio) : 0;
            if (current < previous && residencyWrapped(wrapped, total)) {
                delta = wrapped;
            } else if (current < previous) {
                PW_LOG_TAG(
                    PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                    "WARNING: c-state %d appears to have counted BACKWARDS! previous value = %llu, current "
                    "value = %llu",
                    state, static_cast<unsigned long long>(previous),
                    static_cast<unsigned long long>(current));
            } else {
                delta = tscDeltaToTicks(current - previous, unitRatio);
            }
            m_prevValues[i] = current;
            const uint64_t share = std::min(remaining, delta);
            if (share > 0) {
                samples.push_back(StateTicks{state, share});
                attributed += share;
            }
            remaining -= share;
        } else {
            // Stored to keep the list complete; the active time itself comes from deltas[0].
            m_prevValues[i] = current;
            uint64_t active = tscDeltaToTicks(deltas[0], unitRatio);
            if (active == 0) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag, "WARNING: ZERO active residency for %s?!",
                           name());
                // At least one tick counts as active, so in an interval of 1000 ticks with all of
                // them remaining, idle becomes 999.
                active = 1;
            }
            const uint64_t share = std::min(remaining, active);
            remaining -= share;
            idle = total - share;
        }
    }
    if (idle > 0 && (samples.empty() || !CPUCPStateConfig::instance().traced)) {
        // Same saturating gap as in CPUNode: idle time beyond the attributed shares goes to the
        // inferred state.
        const uint64_t gap = std::max(idle, attributed) - attributed;
        samples.push_back(StateTicks{inferredState, gap});
        attributed = std::min(attributed + gap, total);
    }
    abort = false;
    // A sample with shares forgets the threads noted so far. Without shares, a thread met for the
    // first time is added with a false flag and does not abort; one already listed passes on its
    // stored flag.
    if (!samples.empty()) {
        m_reportedThreads.clear();
    } else {
        // The threads' flags live in a list that keeps its room when cleared: no allocation
        // per sample once every thread has been met.
        bool inserted = true;
        for (const std::pair<uint16_t, bool>& reported : m_reportedThreads) {
            if (reported.first == message->cpuidx) {
                inserted = false;
                abort = reported.second;
                break;
            }
        }
        if (inserted) {
            m_reportedThreads.emplace_back(message->cpuidx, false);
        }
    }
    m_prevSampleTSC = t;
    if (abort) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCpuCPStateLogTag, "DEBUG: %s had a ABORT at TSC = %llu", name(),
                   static_cast<unsigned long long>(t));
    }
    return false;
}

// Returns how many deltas were written, or -1 when the sample cannot be used. A previous value of
// 0 stands for "not read yet": it yields a baseline but no delta, so a first sample returns 0.
// deltas[k] belongs to indices[k], not to payload position k.
int CPUCoreNode::updateFixedCounters(uint64_t deltas[3], uint16_t cpu, const PayloadValues& values,
                                     const std::vector<int>& indices,
                                     std::vector<ThreadCounterState>& threads) {
    // This version serves a single thread, so a sample from another processor is refused.
    if (indices.empty() || indices.size() > 2 || threads.empty() || threads.front().threadId != cpu) {
        return -1;
    }
    ThreadCounterState& record = threads.front();
    int count = 0;
    for (std::size_t k = 0; k < indices.size(); ++k) {
        if (!values.has(indices[k])) {
            return -1;
        }
        const uint64_t previous = record.values[k];
        const uint64_t current = values[indices[k]];
        uint64_t wrapped = 0;
        // The wrap test runs only for a reading below the previous one. From 5000 down to 200 the
        // advance modulo 2^48 is 2^48 - 4800, over half the range, and so a reset.
        if (previous != 0 && current < previous && !fixedCounterWrapped(current, previous, wrapped)) {
            noteFixedCounterBackwards(current, previous);
            // The sample gives no shares, and its reading is the counter's new baseline: kept
            // back, every later reading would compare with the one before the reset.
            record.values[k] = current;
            return -1;
        }
        if (previous != 0) {
            deltas[k] = current < previous ? wrapped : current - previous;
            ++count;
        }
        record.values[k] = current;
    }
    return count;
}

int HTCPUCoreNode::updateFixedCounters(uint64_t deltas[3], uint16_t cpu, const PayloadValues& values,
                                       const std::vector<int>& indices,
                                       std::vector<ThreadCounterState>& threads) {
    if (indices.empty() || indices.size() > 2 || threads.empty()) {
        return -1;
    }
    // With one thread there is no sibling whose baseline would need moving.
    if (threads.size() == 1) {
        return CPUCoreNode::updateFixedCounters(deltas, cpu, values, indices, threads);
    }
    // A processor that is not the first thread is taken to be the second without a check, so cpu
    // must be one of the two.
    const bool first = threads[0].threadId == cpu;
    ThreadCounterState& record = first ? threads[0] : threads[1];
    ThreadCounterState& other = first ? threads[1] : threads[0];
    int count = 0;
    for (std::size_t k = 0; k < indices.size(); ++k) {
        if (!values.has(indices[k])) {
            return -1;
        }
        uint64_t previous = record.values[k];
        const uint64_t current = values[indices[k]];
        if (previous != 0) {
            uint64_t wrapped = 0;
            if (current < previous && fixedCounterWrapped(current, previous, wrapped)) {
                // With previous = 2^48 - 10 and current = 5, wrapped is 15 and previous becomes 5
                // - 15 modulo 2^64; the subtraction below then gives 15 again.
                previous = current - wrapped;  // modulo 2^64: current - previous is the wrapped delta
            } else if (current < previous) {
                noteFixedCounterBackwards(current, previous);
                // A reset gives a delta of 0 that still counts, whereas the single-thread version
                // returns -1.
                previous = current;
            }
            deltas[k] = current - previous;
            ++count;
            // Moves the sibling's baseline by the same amount, so that its next delta leaves out
            // what this sample already counted. With baselines of 1000 and 5000, a reading of 1300
            // gives 300 and moves the sibling to 5300; its reading of 5500 then gives 200, not
            // 500.
            other.values[k] += deltas[k];
        } else if (current == 0) {
            // The level is tested first here, so the notice is not spent while ERROR logging is
            // off.
            if (pwr::isLogEnabled(PW_LOG_LEVEL_ERROR) && firstTime(kZeroLogged)) {
                pwr::logFormatted(PW_LOG_LEVEL_ERROR, "Warning: Zero FIXED counter value (%llu) found!\n",
                                  static_cast<unsigned long long>(current));
            }
            headerOnce(kZeroHeader, "Warning: Zero FIXED counter value (0) found!");
            if (pwr::isLogEnabled(PW_LOG_LEVEL_ERROR)) {
                logErrorOnce(kInaccurateLogged, "Warning: CPU C/P state results will be inaccurate!");
            }
            headerOnce(kInaccurateHeader, "Warning: CPU C/P state results will be inaccurate!");
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: Fixed counters were zero -- results may be inaccurate!");
        }
        // A stored 0 still means "not read yet", so the next sample of this thread is treated as
        // its first again.
        record.values[k] = current;
    }
    return count;
}
