// C-state publication and collection end: how a node hands the residency shares of each
// interval to the containers (traced points, polled values or snapshot sums) and how it
// closes its data when the collection ends.
#include <algorithm>
#include <limits>

#include "framework/driver_interface.h"
#include "framework/plugin_environment.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/cpu/cpu_node.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"

namespace {

// The range test comes before the index, so a negative level or one past the vector gives nullptr.
// Callers read nullptr as a level that has no metric of this kind.
pwr::Metric* levelMetric(const std::vector<pwr::Metric*>& metrics, int level) {
    return level >= 0 && static_cast<std::size_t>(level) < metrics.size() ? metrics[level] : nullptr;
}

}  // namespace

// A text already on the metric is kept, so the call can be repeated for each interval after a
// reset. A null metric is accepted and ignored.
void CPUNode::addUnknownNote_i(pwr::Metric* metric) {
    if (metric != nullptr && metric->getTextInfo() == nullptr) {
        metric->setPreMetricTextInfo(kUnknownStateNote);
    }
}

// Reuses the node's m_element for whichever state is handed over, so the descriptor has to be set
// before the value. Returns 1 when metric or descriptor is missing or the value is refused,
// otherwise whatever setData returns. m_element must exist by then, as it is not tested here.
int CPUNode::publishPolled_i(pwr::Metric* metric, uint64_t timestamp, const pwr::DataDescriptor* descriptor,
                             uint64_t ticks, uint64_t duration) {
    if (metric == nullptr || descriptor == nullptr) {
        return 1;
    }
    m_element->setDescriptor(descriptor);
    if (m_element->setValue(ticks) != 0) {
        return 1;
    }
    return metric->setData(timestamp, *m_element, duration);
}

// Prefers the element already prepared for the state and falls back to the shared m_element with a
// descriptor looked up by state. The result -1 means that neither was found; warnPolledState_i
// picks its message by that sign, so the other failures here return 1.
int CPUNode::publishPolledState_i(pwr::Metric* metric, uint64_t timestamp, int state, uint64_t ticks,
                                  uint64_t duration) {
    pwr::DataElement* element = polledElementOf_i(state);
    if (element == nullptr) {
        const pwr::DataDescriptor* descriptor = getStateDescriptor(state);
        if (descriptor == nullptr) {
            return -1;
        }
        return publishPolled_i(metric, timestamp, descriptor, ticks, duration);
    }
    if (metric == nullptr || element->setValue(ticks) != 0) {
        return 1;
    }
    return metric->setData(timestamp, *element, duration);
}

void CPUNode::warnPolledState_i(int result, int state, uint64_t timestamp) const {
    if (result < 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                   "WARNING: cpu c-state metric plugin couldn't find a valid descriptor for idle state %d!",
                   state);
    } else {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                   "WARNING: cpu-cstate metric plugin couldn't set data value %d for %s at TSC %llu", state,
                   name(), static_cast<unsigned long long>(timestamp));
    }
}

// Collects the distinct states of the level's list in list order. State 0 is left out because its
// ticks are published separately as active time. A list of 6, 0, 6, 1 gives 6, 1. The function
// only appends, so m_listStates must be empty on entry; processCStateSample clears it together
// with m_listStatesKnown.
void CPUNode::findListStates_i() {
    m_listStatesKnown = true;
    const std::vector<CStateEntry>& list = *m_cStates;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const int state = static_cast<int>(list[i].state);
        // Starting at true for state 0 skips the inner search and keeps that state out of the
        // result.
        bool earlier = state == 0;
        for (std::size_t j = 0; j < i && !earlier; ++j) {
            earlier = static_cast<int>(list[j].state) == state;
        }
        if (!earlier) {
            m_listStates.push_back(state);
        }
    }
}

// Looks at the first count shares only. Passing a share's own index therefore asks whether the
// same state came earlier, while passing the full size asks whether it occurs at all. count must
// not exceed m_shares.size().
bool CPUNode::amongShares_i(int state, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
        if (m_shares[i].state == state) {
            return true;
        }
    }
    return false;
}

// Accounts for the time between collection start and the moment the node came online by giving it
// to the highest state that has a descriptor. The caller has checked that m_onlineTSC is greater
// than the start, which keeps the unsigned subtraction from wrapping.
void CPUNode::publishInitialOffline_i(pwr::Metric* traced, pwr::Metric* polled) {
    const uint64_t start = CPUCPStateConfig::instance().collectionStartTSC;
    const uint64_t off = m_onlineTSC - start;
    if (m_descriptors.empty()) {
        fillDescriptors_i();
    }
    if (m_descriptors.empty() || m_entity == nullptr) {
        return;
    }
    if (CPUCPStateConfig::instance().traced) {
        if (traced == nullptr) {
            return;
        }
        // The map is ordered by state number, so its last entry is the highest state. One point at
        // the online time is enough here, because a traced point stands for the stretch that ends
        // at it.
        const auto highest = m_descriptors.rbegin();
        pwr::DataElement element(m_entity, nullptr);
        if (highest->second == nullptr || element.setValue(*highest->second) != 0 ||
            traced->setData(m_onlineTSC, element, 0) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: cpu-cstate metric plugin couldn't set first after online data value %d for "
                       "%s at TSC "
                       "%llu",
                       highest->first, name(), static_cast<unsigned long long>(m_onlineTSC));
        }
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: %s set state = %d for online time = %llu",
                   name(), highest->first, static_cast<unsigned long long>(m_onlineTSC));
        return;
    }
    if (polled == nullptr) {
        return;
    }
    pwr::DataElement element(m_entity, nullptr);
    bool accepted = false;
    // Walks from the highest state down. The first state the metric accepts gets the whole offline
    // time and the later ones get 0. With states 0, 1 and 6 and 500 ticks offline, 6 gets 500 and
    // 1 and 0 get 0; if 6 is refused, 1 gets the 500 instead.
    for (auto state = m_descriptors.rbegin(); state != m_descriptors.rend(); ++state) {
        if (state->second == nullptr) {
            continue;
        }
        element.setDescriptor(state->second);
        const uint64_t value = accepted ? 0 : off;
        if (element.setValue(value) == 0 && polled->setData(m_onlineTSC, element, off) == 0) {
            accepted = true;
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag,
                       "INFO: OK, %s has set initial offline time of %llu ticks!", name(),
                       static_cast<unsigned long long>(off));
        } else {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: cpu-cstate metric plugin couldn't set first after online data value %d for "
                       "%s at TSC "
                       "%llu",
                       state->first, name(), static_cast<unsigned long long>(m_onlineTSC));
        }
    }
}

// Used for an interval that follows a reset: one Unknown point at its end replaces the split into
// sleep and active stretches. The last traced time moves to t even if the point was refused, so
// finalizeCStates does not count this interval in its tail.
void CPUNode::publishTracedUnknown_i(pwr::Metric* traced, uint64_t t) {
    if (publishTraced_i(traced, t, CPUCPStateConfig::instance().getUnknownStateDescriptor()) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                   "WARNING: cpu-cstate metric plugin couldn't set data value %s for %s at TSC %llu",
                   "Unknown", name(), static_cast<unsigned long long>(t));
    }
    addUnknownNote_i(traced);
    m_lastTracedTSC = t;
}

// Lays the shares out one after another from prev, with the active time cut into equal stretches
// between them. A point closes the stretch that ends at its time. With prev 1000, t 2000 and
// shares of 300 and 500, active is 100: active at 1000, first sleep at 1300, active at 1400,
// second sleep at 1900. The last 100 ticks are closed by the next active point.
int CPUNode::publishTracedInterval_i(pwr::Metric* traced, uint64_t t, uint64_t prev, uint64_t delta,
                                     uint64_t attributed) {
    if (traced == nullptr) {
        return 0;
    }
    const uint64_t n = m_shares.size();
    // With no shares the division would be by zero, and with more sleep than elapsed time the
    // subtraction would wrap, so both cases use 0.
    const uint64_t active = n == 0 || attributed > delta ? 0 : (delta - attributed) / n;
    const pwr::DataDescriptor* active0 = getStateDescriptor(0);
    // This point closes the active stretch left open after the previous interval's last sleep, so
    // it has to go in before any sleep point of this interval.
    if (publishTraced_i(traced, prev, active0) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                   "WARNING: cpu c-state metric plugin couldn't set active traced state at TSC %llu!",
                   static_cast<unsigned long long>(prev));
        return 255;
    }
    uint64_t last = prev;
    bool first = true;
    for (const StateTicks& share : m_shares) {
        const pwr::DataDescriptor* descriptor = getStateDescriptor(share.state);
        // A state without a descriptor gets no point and last stays put, but it was counted in n,
        // so the active stretches keep their size.
        if (descriptor == nullptr) {
            continue;
        }
        uint64_t x = prev;
        if (!first) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: multiple IDLE seen for %s at TSC %llu", name(),
                       static_cast<unsigned long long>(t));
            // The first sleep starts right at prev; every later one starts after an active stretch
            // that follows the sleep before it.
            x = last + active;
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCpuCPStateLogTag,
                       "DEBUG: OK, multiple idle; last TSC = %llu, activeTime = %llu, new TSC = %llu",
                       static_cast<unsigned long long>(last), static_cast<unsigned long long>(active),
                       static_cast<unsigned long long>(x));
            if (publishTraced_i(traced, x, active0) != 0) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                           "WARNING: cpu c-state metric plugin couldn't set active traced state at TSC %llu!",
                           static_cast<unsigned long long>(x));
                return 255;
            }
        }
        first = false;
        const uint64_t idleAt = x + share.ticks;
        if (x != prev) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kCpuCPStateLogTag,
                       "DEBUG: OK, multiple idle; last TSC = %llu, idleTime = %llu, new TSC = %llu",
                       static_cast<unsigned long long>(x), static_cast<unsigned long long>(share.ticks),
                       static_cast<unsigned long long>(idleAt));
        }
        if (publishTraced_i(traced, idleAt, descriptor) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: cpu c-state metric plugin couldn't set sleep traced state at TSC %llu!",
                       static_cast<unsigned long long>(idleAt));
            return 255;
        }
        last = idleAt;
    }
    // This is the end of the last sleep placed, not t: the time after it is still open. An early
    // return with 255 leaves the old value.
    m_lastTracedTSC = last;
    return 0;
}

// Publishes one value per state at t, all with the duration delta: first the shares, then state 0
// with the remaining time, then 0 for listed states that had no share. With delta 1000, shares of
// 200 for state 1 and 300 for state 6, and a list of 1, 3, 6, state 0 gets 500 and state 3 gets 0.
void CPUNode::publishPolledInterval_i(pwr::Metric* polled, uint64_t t, uint64_t delta, uint64_t attributed) {
    // The subtraction wraps when attributed is larger than delta; the branch below then replaces
    // the result with 0.
    uint64_t active = delta - attributed;
    if (attributed > delta) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                   "WARNING: cpu-cstate Total idle time greater than duration! totalIdleTime = %llu, "
                   "tscDelta = %llu",
                   static_cast<unsigned long long>(attributed), static_cast<unsigned long long>(delta));
        active = 0;
    }
    // A failure is logged for its own state and does not stop the states that follow.
    const auto publish = [this, polled, t, delta](int state, uint64_t ticks) {
        const int result = publishPolledState_i(polled, t, state, ticks, delta);
        if (result != 0) {
            warnPolledState_i(result, state, t);
        }
    };
    // Each state once, in share order: the states 0 to 63 handed over so far by their bits,
    // any other state by a search of the earlier shares.
    uint64_t shareBits = 0;
    const std::size_t shareCount = m_shares.size();
    for (std::size_t i = 0; i < shareCount; ++i) {
        const int state = m_shares[i].state;
        // The range test also protects the shift, which is undefined for a negative count or one
        // of 64 and more. For state 6 the bit is 64. When a state occurs twice, the first share's
        // ticks are the ones published.
        if (state >= 0 && state < 64) {
            const uint64_t bit = uint64_t{1} << state;
            if ((shareBits & bit) != 0) {
                continue;
            }
            shareBits |= bit;
        } else if (amongShares_i(state, i)) {
            continue;
        }
        publish(state, m_shares[i].ticks);
    }
    // Bit 0 is set when the shares themselves contained state 0. Their value then stands, and the
    // computed remainder is not published over it.
    if ((shareBits & 1u) == 0) {
        publish(0, active);
    }
    // The other states of the level's list: nothing this interval.
    for (const int state : listStates_i()) {
        const bool shared =
            state >= 0 && state < 64 ? ((shareBits >> state) & 1u) != 0 : amongShares_i(state, shareCount);
        if (!shared) {
            publish(state, 0);
        }
    }
    // An interval that holds a sleep is only a new baseline: the container gives its time to
    // the level's "Unknown" state.
    if (g_pluginEnvironment != nullptr && g_pluginEnvironment->checkResetOccurred()) {
        addUnknownNote_i(polled);
    }
    // finalizeCStates measures the closing active time from here, so it has to move to t with each
    // published interval.
    m_lastTracedTSC = t;
    m_polledPublished = true;
}

// Moves the start of the node's summary forward by the length of an unmeasured gap, so that
// lastTSC minus firstTSC still equals the measured time. With a start of 100, a gap from 400 to
// 700 and a next sample at 900, the start becomes 400 and the span 500, which is 300 before the
// gap plus 200 after it.
void CPUNode::skipSnapshotGap_i(uint64_t prev, uint64_t t) {
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    const int lvl = level();
    if (config.traced || config.polled || m_node == nullptr || lvl < 0 || lvl >= pwr::kNumTopNodeTypes ||
        prev == 0 || t <= prev) {
        return;
    }
    auto& summaries = config.snapshotSummaries[lvl];
    const auto summary = summaries.find(m_node->getUniqueID());
    // A firstTSC of 0 marks a summary that has not started. The lookup uses find so that a gap
    // alone does not create an entry, since finalizeCStates decides by whether one exists.
    if (summary != summaries.end() && summary->second.firstTSC != 0) {
        summary->second.firstTSC += t - prev;
    }
}

// Adds one interval to the node's running sums, creating the summary on first use. Residencies
// accumulate over all calls, whereas lastTSC is overwritten each time.
void CPUNode::addSnapshot_i(uint64_t prev, uint64_t t, uint64_t delta, uint64_t attributed) {
    if (m_node == nullptr) {
        return;
    }
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    const int lvl = level();
    if (lvl < 0 || lvl >= pwr::kNumTopNodeTypes) {
        return;
    }
    SnapshotSummary& summary = config.snapshotSummaries[lvl][m_node->getUniqueID()];
    // The span begins at the start of the first interval added, not at its end, because that
    // interval's ticks are part of the sums.
    if (summary.firstTSC == 0) {
        summary.firstTSC = prev;
    }
    summary.lastTSC = t;
    summary.entity = m_entity;
    // State 0 gets what the shares leave over: delta 1000 with 700 attributed adds 300. When the
    // shares exceed delta nothing is added, which avoids wrapping.
    summary.residency[0] += delta > attributed ? delta - attributed : 0;
    for (const StateTicks& share : m_shares) {
        if (share.state < 0) {
            continue;
        }
        summary.residency[share.state] += share.ticks;
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: %s added %llu to %d", name(),
                   static_cast<unsigned long long>(share.ticks), share.state);
    }
    PW_LOG_STREAM_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag)
        << "added for entity " << (m_entity != nullptr ? m_entity->getName() : std::string("NULL")) << "("
        << name() << ", " << m_node->getUniqueID() << ")" << std::endl;
}

// Takes one sample through fixed stages: first-sample bookkeeping, refresh after a list change,
// initial offline time, unread counters, residency, then output for the active mode. Returns 0
// when the sample was handled or had nothing to give, 1 when computeCStateResidency rejects the
// interval, and 255 on a failed traced point or an inconsistent state.
int CPUNode::processCStateSample(const pv_driver_msg* message, bool afterReset) {
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    setEntity_i();
    if (m_cStates == nullptr || m_cStates->empty()) {
        return 0;
    }
    const PayloadValues values(message);
    if (!payloadHoldsCounters(values, -1)) {
        return 0;
    }
    const int lvl = level();
    bool firstSample = false;
    // The count goes from 0 to 1 on the node's first sample and to 2 on the next one from the same
    // processor. Samples from other processors in between leave it at 1, and after 2 this block is
    // skipped.
    if (m_cStateSamplesSeen < 2) {
        // The first processor to give the node a sample gives it its next one only after
        // every processor gave its first: the level's first samples are all noted by then.
        if (m_cStateSamplesSeen == 0) {
            firstSample = true;
            m_firstSampleTSC = message->tsc;
            noteFirstCStateSample_i(values);
            m_firstSampleCpu = message->cpuidx;
            ++m_cStateSamplesSeen;
        } else if (message->cpuidx == m_firstSampleCpu) {
            config.settleMissingCounters(lvl);
            ++m_cStateSamplesSeen;
        }
    }
    // Tested after settleMissingCounters, so a list change made there already applies to this
    // sample. The caches are emptied before preparePolledElements_i runs, so nothing prepared
    // there can come from the old descriptors.
    if (m_cStateVersion != config.cStateListVersion) {
        // The level's list and states changed (a counter the machine lacks): the node's
        // descriptors and states are looked up again.
        m_cStateVersion = config.cStateListVersion;
        m_descriptors.clear();
        m_descriptorByState.clear();
        m_listStates.clear();
        m_listStatesKnown = false;
        m_countersNeeded = -1;
        preparePolledElements_i();
        dropRemovedPrevValues_i(lvl);
    }
    // At most one of the two pointers is set, as the traced setting rules out the polled metric.
    // In snapshot mode polled may still be non-null, which is why polledMode below also tests
    // config.polled.
    pwr::Metric* traced = config.traced ? levelMetric(config.tracedCStateMetrics, lvl) : nullptr;
    pwr::Metric* polled = config.traced ? nullptr : levelMetric(config.polledCStateMetrics, lvl);
    const uint64_t start = config.collectionStartTSC;
    // Limited to the time before the node has previous counter values, so the offline time is not
    // published again for later intervals. The maximum value is excluded as it is no usable online
    // time.
    if (m_prevValues.empty() && m_onlineTSC != start && m_onlineTSC > start &&
        m_onlineTSC != std::numeric_limits<uint64_t>::max()) {
        publishInitialOffline_i(traced, polled);
    }

    const uint64_t t = message->tsc;
    // Copied before the calls below, so the interval is measured from the previous sample whatever
    // those calls do to the member.
    const uint64_t prev = m_prevSampleTSC;
    const bool polledMode = config.polled && polled != nullptr;
    bool skip = false;
    // The short circuit matters: pendingFirstSample_i runs for the node's first sample or while
    // skipped positions remain, and it may set skip to end the sample here.
    const bool pending =
        (firstSample || m_skippedPositions != 0) && pendingFirstSample_i(values, firstSample, skip);
    if (skip) {
        return 0;
    }
    // An unread sample returns before the residency step, so its counter values never enter a
    // difference. The flag survives until a later sample is read, and finalizeCStates uses it to
    // leave the tail open.
    if (!pending && counterUnread_i(values)) {
        m_counterUnread = true;
        if (polledMode && m_entity != nullptr) {
            // The container takes the next sample read as only a new baseline.
            polled->setNotMeasured(t, m_entity);
        }
        return 0;
    }
    // m_shares is a member reused from sample to sample and read by the publishing methods, so
    // leftovers of the last interval must go first.
    m_shares.clear();
    uint64_t attributed = 0;
    bool abort = false;
    if (computeCStateResidency(message, abort, m_shares, attributed)) {
        // Nothing is published for this interval, yet the last traced time moves to t so that the
        // closing tail does not include it.
        m_lastTracedTSC = t;
        m_counterUnread = false;
        if (m_firstIntervalLeftOut && !m_prevValues.empty()) {
            leaveOutFirstInterval_i(polledMode ? polled : nullptr, t);
        }
        return 1;
    }
    if (m_counterUnread) {
        m_counterUnread = false;
        if (!polledMode) {
            // The first sample read again after samples that were not: only a new baseline
            // (the counters' previous values are now this sample's), the time since is unknown.
            m_lastTracedTSC = t;
            skipSnapshotGap_i(prev, t);
            return 0;
        }
    }
    // Guards the unsigned subtraction below: a timestamp equal to or before the previous one would
    // give a zero or wrapped interval.
    if (prev == t || t < prev) {
        return 0;
    }
    const uint64_t delta = t - prev;

    // With prev equal to 0 there is no interval to share out in the polled and snapshot modes, so
    // they end in this branch as well.
    if (config.traced || prev == 0) {
        if (attributed > 0) {
            // Without a previous timestamp there can be no measured sleep outside traced mode, so
            // this combination is reported as an error instead of being published.
            if (!config.traced) {
                PW_LOG_TAG(PW_LOG_LEVEL_FATAL, kCpuCPStateLogTag,
                           "FATAL: Non-traced has non-zero idle time but no prev TSC?!");
                return 255;
            }
            if (afterReset) {
                publishTracedUnknown_i(traced, t);
                return 0;
            }
            return publishTracedInterval_i(traced, t, prev, delta, attributed);
        }
        // A traced interval without sleep adds no point. The active point that the next interval
        // with sleep sets at its own start, or the one set at collection end, covers this stretch
        // too.
        if (config.traced && afterReset) {
            publishTracedUnknown_i(traced, t);
        } else if (m_lastTracedTSC == 0) {
            // finalizeCStates takes 0 to mean that the node had no sample, so the first time is
            // stored to let a node without any sleep be closed.
            m_lastTracedTSC = m_firstTSC;
        }
        return 0;
    }
    if (config.polled) {
        if (polled != nullptr) {
            publishPolledInterval_i(polled, t, delta, attributed);
        }
        return 0;
    }
    addSnapshot_i(prev, t, delta, attributed);
    return 0;
}

// Closes the node's data up to the last timestamp. An offline node gets its remaining time as
// sleep, an online node as active time. Both pointers must be valid once the node has a C-state
// list, as they are read without a test.
void CPUNode::finalizeCStates(const uint64_t* firstTSC, const uint64_t* lastTSC) {
    CPUCPStateConfig& config = CPUCPStateConfig::instance();
    if (m_cStates == nullptr || m_cStates->empty()) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag, "INFO: %s had NO c-states to finalize!", name());
        return;
    }
    const uint64_t first = *firstTSC;
    const uint64_t last = *lastTSC;
    const int lvl = level();
    pwr::Metric* traced = config.traced ? levelMetric(config.tracedCStateMetrics, lvl) : nullptr;
    pwr::Metric* polled = config.traced ? nullptr : levelMetric(config.polledCStateMetrics, lvl);
    setEntity_i();
    if (!isOnline()) {
        // An offline time at or after the end counts as 0 instead of wrapping. Offline at 700 with
        // an end of 1000 gives 300 ticks.
        const uint64_t residency = last > m_offlineTSC ? last - m_offlineTSC : 0;
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag,
                   "INFO: %s was NOT online at collection end! Offline time = %llu, residency = %llu", name(),
                   static_cast<unsigned long long>(m_offlineTSC), static_cast<unsigned long long>(residency));
        if (config.traced) {
            if (traced != nullptr) {
                if (m_descriptors.empty()) {
                    fillDescriptors_i();
                }
                // Falls back to state 0 when no descriptors could be filled, because rbegin of an
                // empty map must not be dereferenced.
                const int highest = m_descriptors.empty() ? 0 : m_descriptors.rbegin()->first;
                if (publishTraced_i(traced, last, getStateDescriptor(highest)) != 0) {
                    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                               "WARNING: cpu-cstate metric plugin couldn't set last traced after offline "
                               "data value %d "
                               "for %s at TSC %llu",
                               highest, name(), static_cast<unsigned long long>(last));
                }
            }
        } else if (config.polled) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: CPU hotplug not supported for sampled c-states!");
        } else if (m_node != nullptr && lvl > 0 && lvl < pwr::kNumTopNodeTypes) {
            // The index creates a summary for a node that was never added. Setting firstTSC to the
            // collection's start makes the span cover the whole collection, while the offline
            // ticks are added to sums already there.
            SnapshotSummary& summary = config.snapshotSummaries[lvl][m_node->getUniqueID()];
            summary.firstTSC = first;
            summary.lastTSC = last;
            summary.entity = m_entity;
            // Takes the last entry of the level's list, unlike the traced branch, which takes the
            // highest descriptor key.
            const int state = static_cast<int>(m_cStates->back().state);
            summary.residency[state] += residency;
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCpuCPStateLogTag,
                       "INFO: %s attributed %llu offline ticks to state %d", name(),
                       static_cast<unsigned long long>(residency), state);
        }
        m_lastTracedTSC = last;
        return;
    }
    // A node that never had a sample has nothing to close, nor one whose counters read all
    // ones since its last sample: that time is unknown.
    if (m_counterUnread || m_lastTracedTSC == 0 || last == m_lastTracedTSC || last < m_lastTracedTSC) {
        return;
    }
    const uint64_t tail = last - m_lastTracedTSC;
    // Of a log cut short, the time after the node's last sample read is its lost end, whatever
    // the samples of other nodes read after it: nothing measured it (its containers tell it).
    if (!config.traced && config.polled && g_pluginEnvironment != nullptr &&
        g_pluginEnvironment->getSamplesEnd() != 0) {
        return;
    }
    if (config.traced) {
        // Whatever follows the last sleep point is active time, and this point at the end closes
        // that stretch.
        if (traced != nullptr && publishTraced_i(traced, last, getStateDescriptor(0)) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: cpu c-state metric plugin couldn't set last traced data!");
        }
        return;
    }
    if (config.polled) {
        if (polled == nullptr) {
            return;
        }
        // State 0 receives the whole tail, with a duration of 0 where intervals pass their delta.
        // If it is refused, the zeros for the other states are not sent either.
        if (publishPolledState_i(polled, last, 0, tail, 0) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                       "WARNING: couldn't set last sampled c-state active data!");
            return;
        }
        // findListStates_i keeps state 0 out of this list, so the loop does not publish a 0 over
        // the tail.
        for (const int state : listStates_i()) {
            if (publishPolledState_i(polled, last, state, 0, 0) != 0) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kCpuCPStateLogTag,
                           "WARNING: couldn't set last sampled c-state data for CC%d!", state);
            }
        }
        return;
    }
    if (m_node == nullptr || lvl <= 0 || lvl >= pwr::kNumTopNodeTypes) {
        return;
    }
    auto& summaries = config.snapshotSummaries[lvl];
    // A node that already has a summary keeps it unchanged. One without gets its whole tail as
    // active time: last traced at 200 and an end of 900 give 700 ticks in state 0.
    if (summaries.count(m_node->getUniqueID()) == 0) {
        SnapshotSummary& summary = summaries[m_node->getUniqueID()];
        summary.entity = m_entity;
        summary.firstTSC = m_lastTracedTSC;
        summary.lastTSC = last;
        summary.residency[0] = tail;
    }
}
