// The metric container's delivery: data taken sample by sample, points checked and pushed to the
// writer stream.

#include "metrics/metric.h"
#include "metrics/metric_internal.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "config/writer_interface_config_file_parser.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "metrics/accumulator.h"
#include "metrics/sampled_residency_accumulator.h"
#include "metrics/summary_list.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/quantity.h"

namespace pwr {

bool Metric::setSampled_i(uint64_t timestamp, DataElement& element, uint64_t duration) {
    // Only what needs nothing but the common steps: a pair met before, handed over in the
    // order of last time, later than its last element, a given duration within the time it
    // may cover, a residency within its interval, a container holding data, no entity point
    // dropped, no debug lines. Everything else (and every refusal) is left to setData's whole
    // path, also after the previous point was delivered here.
    const EntityHandle* entity = element.getEntity();
    const DataDescriptor* descriptor = element.getDescriptor();
    PairState* pair = m_previousPair != nullptr ? m_previousPair->next : nullptr;
    const bool followed =
        pair != nullptr && pair->entityHandle == entity && pair->descriptorHandle == descriptor;
    if (!followed) {
        // As setData's lookup would find it, without remembering anything yet.
        const std::size_t gathered = m_dataPoint.elements.size();
        pair = m_pairCache.find(timestamp == m_currentSamplingPoint ? gathered : 0, entity, descriptor);
    }
    if (pair == nullptr || m_empty) {
        return false;
    }
    const Data* value = element.peekValue_i();
    const bool residency = m_type == SampledResidency;
    if (value == nullptr || (residency && (descriptor == nullptr || value->getType() != DataType::UINT))) {
        return false;
    }
    const uint64_t lastTimestamp = pair->lastTimestamp;
    if (lastTimestamp == 0 || timestamp <= lastTimestamp || duration > timestamp - lastTimestamp) {
        return false;
    }
    // A residency's interval begins at its entity's last point, which is never before its
    // pair's last element: the pair's tells whether a gap may lie in it.
    if (!gapsCurrent_i() || mayCrossGap_i(lastTimestamp, timestamp)) {
        return false;
    }
    if (timestamp != m_currentSamplingPoint || m_dataPoint.elements.empty()) {
        m_verbose = isLogEnabled(PW_LOG_LEVEL_DEBUG);
        if (m_verbose) {
            return false;
        }
        if (!m_dataPoint.elements.empty()) {
            pushToStream_i(false);
        }
    } else if (m_verbose) {
        return false;
    }
    EntityState& entityState = *pair->entity;
    if (entityState.droppedPoint != 0 || entityState.refusedPoint != 0) {
        return false;
    }
    uint64_t covered = duration != 0 ? duration : timestamp - lastTimestamp;
    if (residency) {
        const uint64_t sinceEntity = timestamp - entityState.lastSamplingPoint;
        if (duration == 0) {
            covered = sinceEntity;
        } else if (duration > sinceEntity) {
            return false;
        }
        uint64_t ticks = 0;
        value->toUInt(ticks);
        if (ticks > covered) {
            return false;
        }
    }
    if (!followed && m_previousPair != nullptr) {
        m_previousPair->next = pair;
    }
    m_previousPair = pair;
    m_latestTimestamp = timestamp;
    element.setDuration_i(covered);
    element.setZelvoDescriptor_i(analyserDescriptor_i(descriptor, false));
    buffer_i(element, entityState, pair->number);
    pair->lastTimestamp = timestamp;
    m_currentSamplingPoint = timestamp;
    return true;
}

int Metric::setData(uint64_t timestamp, DataElement& element, uint64_t duration) {
    // A container that could not be set up holds no pair: the short path takes none of its
    // elements, and the whole path refuses them.
    if (!m_traced && duration != kResetDuration && setSampled_i(timestamp, element, duration)) {
        return 0;
    }
    return setDataWhole_i(timestamp, element, duration);
}

int Metric::setDataWhole_i(uint64_t timestamp, DataElement& element, uint64_t duration) {
    const EntityHandle* entity = element.getEntity();
    const DataDescriptor* descriptor = element.getDescriptor();
    const Data* value = element.peekValue_i();
    const bool residency = m_type == SampledResidency;
    if (m_setUpFailure != nullptr || timestamp == 0 || entity == nullptr || value == nullptr ||
        (residency && (descriptor == nullptr || value->getType() != DataType::UINT))) {
        return refuseElement_i(element, timestamp);
    }

    if (!sleepsCurrent_i()) {
        refreshGaps_i();
    }
    const uint64_t measuredToTsc = m_window.to();
    if (timestamp > measuredToTsc && !closesIntervalAtStop_i(entity, descriptor, timestamp, duration))
        [[unlikely]] {
        return 0;
    }
    // Elements usually come in the same order at every sampling point: the position
    // within the point finds the pair's state again without a lookup.
    const bool traced = isTraced_i();
    const uint64_t current = m_currentSamplingPoint;
    const std::size_t gathered = m_dataPoint.elements.size();
    const bool samePoint = !traced && timestamp == current;
    PairState& pair = pairState_i(samePoint ? gathered : 0, entity, descriptor);
    EntityState& entityState = *pair.entity;
    const uint64_t lastTimestamp = pair.lastTimestamp;
    const uint64_t measuredFromTsc = m_window.from();
    if (timestamp <= measuredFromTsc) {
        // Before a slice's start: the element is its pair's (its entity's) baseline, so that the
        // first interval in the slice is measured from it; none of its own time is the slice's.
        if (timestamp > lastTimestamp) {
            if (!traced) {
                if (!entityState.sampled) {
                    entityState.sampled = true;
                    entityState.firstPoint = timestamp;
                }
                entityState.lastSamplingPoint = std::max(entityState.lastSamplingPoint, timestamp);
                entityState.droppedPoint = 0;
            }
            pair.lastTimestamp = timestamp;
        }
        return 0;
    }
    const bool newPair = lastTimestamp == 0;
    // A pair's first element without a duration of its own covers the time from the collection's
    // begin, which lies before a slice's start: the slice takes its part of that interval.
    const uint64_t previous = newPair ? m_window.collectionBegin() : lastTimestamp;
    const bool newEntity = newPair && !entityState.sampled;
    if (newEntity) {
        // A new pair of an entity that has sampling points keeps them: its states are
        // measured over the same intervals as the entity's other states.
        entityState.lastSamplingPoint = previous;
        entityState.sampled = true;
        entityState.firstPoint = timestamp;
    }
    // The time before the entity's first point: a residency's interval is its entity's, told
    // once; each other pair met at that point has its own.
    const bool firstInterval = residency ? newEntity : newPair && entityState.firstPoint == timestamp;
    if (!gapsCurrent_i()) {
        noteUnreadHole_i(entityState, timestamp);
    }
    const bool empty = m_empty;
    if (empty) {
        m_currentSamplingPoint = timestamp;
    }
    if (m_type == TracedValueTransition && !newPair && timestamp == previous) {
        // A transition at the pair's last one covers no time: nothing to deliver. The state in
        // force is pushed at the stop, and the stop of a result cut short is its last record
        // read, which may be a transition of the same pair.
        return 0;
    }
    if (newPair ? timestamp < previous : timestamp <= previous) {
        return refuse_i(
            "WARNING: %s: Timestamps must be monotonically increasing. Previous=%llu, current=%llu for "
            "%s/%s. Data discarded.\n",
            element, previous, timestamp);
    }
    uint64_t given = duration == kResetDuration ? 0 : duration;
    // Where a traced state's period began: its entry, which the window counts only when it
    // lies in it.
    const uint64_t enteredAt = given == 0 ? previous : (given < timestamp ? timestamp - given : 0);
    if (traced && !newPair && lastTimestamp < measuredFromTsc && given > timestamp - measuredFromTsc) {
        // A state that held since before a slice's start, whose pair had an element before it:
        // its part in the slice. (A pair's first element is never given more time than the run
        // holds.)
        given = timestamp - measuredFromTsc;
    }
    if (!traced && newPair && given == 0 && duration != kResetDuration &&
        entityState.firstPoint == timestamp) {
        // The plug-in read its source before (a reading that gave this pair nothing): its first
        // reading was a baseline, and this first interval begins there, not at the collection's
        // begin. (Every state of a residency's first point.)
        given = sinceFirstReading_i(pair, timestamp);
    }
    const uint64_t elapsed = timestamp - previous;
    if (residency && entityState.refusedPoint != 0 && entityState.rebasePoint != 0 &&
        timestamp > entityState.rebasePoint) [[unlikely]] {
        entityState.refusedPoint = 0;
        entityState.rebasePoint = 0;
    }
    // The point after a refused one is only a new baseline, whatever interval its elements
    // say they cover (a plug-in may count them from before the refused point).
    const bool rebase = residency && rebasesAfterRefusal_i(entityState, timestamp);
    // A sampled pair's first element in a slice that starts later may tell an interval that
    // began before the start, at the plug-in's last sample before it (one that gave the
    // container nothing, the first reading of its counters): the slice takes the part of it
    // after the start, below, as it does of any interval that straddles the start. (Of a slice
    // stored before its collection's begin was kept, the begin is not known.)
    const bool beganBeforeSlice =
        !traced && newPair && given > elapsed && m_window.startsLater() && previous == measuredFromTsc;
    if (given != 0 && given > elapsed && !beganBeforeSlice && !rebase) {
        return refuse_i(
            "WARNING: %s: Duration cannot be more than the elapsed time since last sampling/transition "
            "point. duration=%llu, elapsed time=%llu for %s+%s. Data discarded.\n",
            element, given, elapsed);
    }

    // One test of the verbosity for the debug and info lines of a data point: neither is
    // written below DEBUG.
    if (gathered == 0 || timestamp != current || traced) {
        m_verbose = isLogEnabled(PW_LOG_LEVEL_DEBUG);
    }
    const bool verbose = m_verbose;
    if (verbose) {
        logReceived_i(timestamp, element, duration, previous);
    }
    m_latestTimestamp = timestamp;

    if (traced) {
        // Of a period that began before a slice's start or ends after its stop (the first
        // transition after it closes the state in force there), the part in the slice.
        const uint64_t end = std::min(timestamp, measuredToTsc);
        uint64_t covered = m_window.part(timestamp - (given != 0 ? given : elapsed), end);
        if (mayCrossGap_i(end - covered, end) || pastTracedEventsEnd_i(end)) {
            covered -= tracedNotMeasured_i(end, element, pair, entityState, covered);
            learnClearTime_i(end);
        }
        element.setDuration_i(covered);
        element.setEntersInWindow_i(m_window.holdsEntry(enteredAt));
        element.setTicksOutsideWindow_i(timestamp - enteredAt - m_window.part(enteredAt, timestamp));
        if (verbose) {
            logDuration_i(element);
        }
        element.setZelvoDescriptor_i(analyserDescriptor_i(descriptor, verbose));
        // Delivered at once: the data point holds the caller's element itself, which stays as
        // it is until the delivery is over.
        element.setPairNumber_i(pair.number);
        m_dataPoint.elements.push_back(&element);
        pushToStream_i(verbose);
    } else {
        if (!empty && timestamp != current) {
            if (verbose) {
                logSampled_i(true);
            }
            if (gathered != 0) {
                pushToStream_i(verbose);
            }
        }
        if (verbose) {
            logSampled_i(false);
        }
        if (entityState.droppedPoint != 0 && entityState.droppedPoint != timestamp) {
            // The entity's dropped point took its interval with it: the next one begins there.
            entityState.lastSamplingPoint = std::max(entityState.lastSamplingPoint, entityState.droppedPoint);
            entityState.droppedPoint = 0;
        }
        if (rebase) [[unlikely]] {
            if (entityState.rebasePoint == 0) {
                entityState.rebasePoint = timestamp;
            }
            return takeAsBaseline_i(timestamp, element, pair, entityState,
                                    std::min(entityState.refusedFrom, entityState.lastSamplingPoint));
        }
        uint64_t from = residency ? entityState.lastSamplingPoint : previous;
        if (newPair && given != 0) {
            // A first element tells the interval it covers.
            from = std::max(from, timestamp - given);
        }
        // (In a collection only a table of deltas, which has no state of its own for the time
        // before its first interval, is told it.)
        const uint64_t leadFrom = std::max(previous, measuredFromTsc);
        bool toldBeforeFirst = false;
        if (firstInterval && from > leadFrom) [[unlikely]] {
            // A message first read after the collection's begin readings (a poll's baseline) is
            // told it too, whatever its type: its first interval measures from there. Without a
            // sleep, that time was not measured before the first reading, told as such where
            // intervals are measured from baselines (residencies and deltas): in a run and in
            // every slice that holds any of it (its part in the window).
            const bool baseline = afterBeginReadings_i(pair.message, from);
            const bool slept = mayCrossGap_i(leadFrom, from) &&
                               (m_window.startsLater() || m_type == SampledDelta || baseline) &&
                               tellLeadingSleep_i(element, pair, entityState, leadFrom, from);
            if (!slept && baseline && (residency || m_type == SampledDelta) && measuredToTsc > leadFrom) {
                tellBeforeFirstReading_i(element, pair, entityState, leadFrom, std::min(from, measuredToTsc));
                toldBeforeFirst = true;
            }
        }
        if (mayCrossGap_i(from, timestamp)) {
            learnClearTime_i(timestamp);
            if (crossesGap_i(entityState, pair, from, timestamp)) {
                return takeAsBaseline_i(timestamp, element, pair, entityState, from);
            }
        }
        const uint64_t sinceEntity = timestamp - entityState.lastSamplingPoint;
        uint64_t covered = elapsed;
        if (given != 0) {
            covered = residency && given > sinceEntity && !beganBeforeSlice
                          ? coveredForLongDuration_i(element, sinceEntity)
                          : given;
        } else if (duration == kResetDuration) {
            PW_INFO("INFO: setting duration to zero due to reset!\n");
            covered = 0;
        } else if (residency) {
            covered = sinceEntity;
        }
        if (timestamp > measuredToTsc && timestamp - covered >= measuredToTsc) [[unlikely]] {
            // An interval that begins at or after a slice's stop (a pair given no element at the
            // first sample after it) holds none of the slice's time. (A slice wholly before the
            // pair's first reading holds only time not measured, told above.)
            if (toldBeforeFirst) {
                pair.lastTimestamp = timestamp;
                m_empty = false;
            }
            return 0;
        }
        element.setDuration_i(covered);
        if (verbose) {
            logDuration_i(element);
        }
        int residencyCheck = 0;
        if (residency) {
            uint64_t ticks = 0;
            value->toUInt(ticks);
            // Nearly every residency fits its interval: only the others take the call.
            residencyCheck = ticks <= covered ? 0 : checkResidencyTicks_i(timestamp, element, ticks, covered);
            if (residencyCheck == 2) {
                return refuseResidencyPoint_i(timestamp, entityState);
            }
        }
        element.setZelvoDescriptor_i(analyserDescriptor_i(descriptor, verbose));
        buffer_i(element, entityState, pair.number);
        if (residencyCheck == 1) {
            m_dataPoint.elements.back()->setValue(covered);
        }
        if (timestamp - covered < measuredFromTsc || timestamp > measuredToTsc) {
            // The interval began before a slice's start (at its last sample before it), or ends
            // after its stop (at its first sample after it): the slice takes the part of it
            // between them, and that part's share of a residency or a delta.
            const uint64_t part =
                std::min(timestamp, measuredToTsc) - std::max(timestamp - covered, measuredFromTsc);
            DataElement& copy = *m_dataPoint.elements.back();
            if (m_type != SampledValue) {
                // The states of a residency share their entity's interval: their shares, rounded
                // to whole ticks one after the other, add up to its part (a one-tick window among
                // them), where each rounded alone might all round to none.
                MetricWindow::prorate(copy, part, covered, MetricWindow::countsOccurrences(m_quantity),
                                      residency ? entityState.shareCarry : pair.shareCarry);
            }
            copy.setDuration_i(part);
        }
    }

    pair.lastTimestamp = timestamp;
    m_currentSamplingPoint = timestamp;
    m_empty = false;
    noteContributor_i();
    return 0;
}

void Metric::noteContributorChange_i(int reportingPlugin) {
    m_lastContributor = reportingPlugin;
    if (reportingPlugin >= 0 && reportingPlugin < static_cast<int>(m_contributors.size())) {
        addContributor_i(reportingPlugin);
    }
}

void Metric::addContributor_i(int plugin) {
    if (!m_contributors.test(static_cast<std::size_t>(plugin))) {
        m_contributors.set(static_cast<std::size_t>(plugin));
        m_contributorsUndelivered = true;
    }
}

void Metric::noteDelivery_i(int reportingPlugin) {
    m_lastReportingPlugin = reportingPlugin;
    m_writerStream->noteDeliveredPoints(m_featureSwitchTag, reportingPlugin);
    // A container several plug-ins fill (the temperatures of every sensor) delivers the data of
    // each that gave it some, whichever plug-in was reporting when its point left.
    m_contributorsUndelivered = false;
    for (std::size_t sid = 0; sid < m_contributors.size(); ++sid) {
        if (m_contributors.test(sid)) {
            m_writerStream->noteDeliveredPoints(m_featureSwitchTag, static_cast<int>(sid));
        }
    }
}

std::size_t Metric::takePoint_i(uint64_t timestamp, std::span<DataElement* const> elements,
                                uint64_t duration) {
    // Only what needs nothing but the common steps, as setSampled_i takes it: a new sampling
    // point of a container holding data, each element's pair met before at its position in
    // the point, later than its last element, a given duration within the time it may cover,
    // no debug lines. Residencies are left to setData, which checks them against their
    // intervals. The leading elements that qualify are taken; the first that does not ends
    // the run, with nothing of it changed, and setData takes it and the rest.
    if (m_traced || m_type == SampledResidency || duration == kResetDuration || m_empty || elements.empty() ||
        (timestamp == m_currentSamplingPoint && !m_dataPoint.elements.empty())) {
        return 0;
    }
    // The first element decides whether the point begins here, as setSampled_i decides it.
    if (!gapsCurrent_i()) {
        return 0;
    }
    const auto takes = [&](const DataElement& element, const PairState* pair) {
        const uint64_t last = pair != nullptr ? pair->lastTimestamp : 0;
        return last != 0 && timestamp > last && duration <= timestamp - last &&
               !mayCrossGap_i(last, timestamp) && element.peekValue_i() != nullptr;
    };
    const DataElement& first = *elements.front();
    if (!takes(first, m_pairCache.find(0, first.getEntity(), first.getDescriptor()))) {
        return 0;
    }
    m_verbose = isLogEnabled(PW_LOG_LEVEL_DEBUG);
    if (m_verbose) {
        return 0;
    }
    if (!m_dataPoint.elements.empty()) {
        pushToStream_i(false);
    }
    // The point is empty: its copies are the first of the pool, which holds one for each element.
    const std::size_t count = elements.size();
    while (m_elementPool.size() < count) {
        growPool_i(*elements[m_elementPool.size()]);
    }
    std::vector<DataElement*>& point = m_dataPoint.elements;
    point.resize(count);
    // What the loop reads of the container is read once: its stores through the elements and
    // the pairs could otherwise be taken to change it.
    DataElement** copies = point.data();
    DataElement* pool = m_elementPool.data();
    EntityState** states = m_bufferedStates.data();
    std::size_t remembered = 0;
    const PositionCache<PairState>::Entry* positions = m_pairCache.positions(remembered);
    const DataDescriptor* unnamed = m_zelvoDescriptor;  // for elements without descriptor
    PairState* last = nullptr;
    std::size_t taken = 0;
    for (; taken < count; ++taken) {
        DataElement& element = *elements[taken];
        const EntityHandle* entity = element.getEntity();
        const DataDescriptor* descriptor = element.getDescriptor();
        PairState* pair = taken < remembered && positions[taken].entity == entity &&
                                  positions[taken].descriptor == descriptor
                              ? positions[taken].found
                              : m_pairCache.find(taken, entity, descriptor);
        if (!takes(element, pair)) {
            break;
        }
        if (descriptor == nullptr && unnamed == nullptr) {
            unnamed = zelvoDescriptor_i(false);
        }
        element.setDuration_i(duration != 0 ? duration : timestamp - pair->lastTimestamp);
        element.setZelvoDescriptor_i(descriptor != nullptr ? descriptor : unnamed);
        DataElement& copy = pool[taken];
        copy.copyFrom_i(element);
        copy.setPairNumber_i(pair->number);
        copies[taken] = &copy;
        states[taken] = pair->entity;
        pair->lastTimestamp = timestamp;
        last = pair;
    }
    point.resize(taken);
    m_previousPair = last;
    m_latestTimestamp = timestamp;
    m_currentSamplingPoint = timestamp;
    return taken;
}

int Metric::setDataPoint(uint64_t timestamp, std::span<DataElement* const> elements, uint64_t duration) {
    const std::size_t taken = takePoint_i(timestamp, elements, duration);
    if (taken != 0) {
        noteContributor_i();
    }
    for (std::size_t i = taken; i < elements.size(); ++i) {
        if (setData(timestamp, *elements[i], duration) != 0) {
            return 1;
        }
    }
    return 0;
}

const DataDescriptor* Metric::zelvoDescriptor_i(bool verbose) {
    if (verbose) {
        PW_DEBUG("DEBUG: %s: No descriptor provided. Creating one with the metric name for Zelvo.\n",
                 m_name.c_str());
    }
    if (m_zelvoDescriptor == nullptr) {
        m_zelvoDescriptor = DataDescriptor::create(DataDescriptorBuilder(m_name, ""));
    }
    return m_zelvoDescriptor;
}

int Metric::checkResidencyTicks_i(uint64_t timestamp, const DataElement& element, uint64_t ticks,
                                  uint64_t covered) {
    if (ticks <= covered) {
        return 0;
    }
    if (!m_aggregatedEntities.empty()) {
        const auto found = m_aggregatedEntities.find(element.getEntity());
        if (found != m_aggregatedEntities.end() && found->second > 1 &&
            (covered > UINT64_MAX / found->second || ticks <= covered * found->second)) {
            return 0;
        }
    }
    const char* warning = nullptr;
    int result = 2;
    // The step of the counters the residencies are read from: those its plug-ins read
    // (CounterSteps); 0 for residencies read from no counter of a known clock (a configured
    // rule's, a time-stamp clock counter's).
    const uint64_t step = std::max(CounterSteps::of(m_creatorPlugin), CounterSteps::of(m_lastContributor));
    if (ticks - covered <= covered / 100 + step) {
        // Residency counters are read a little after the interval is measured, so they may
        // run a tick or two past it, and a counter that advances in steps reads whole steps:
        // up to 1 % and one step over counts as the whole interval (the 1 % of the warning
        // below is that of the interval beyond the counter's step).
        result = 1;
        if (m_clampedResidencies++ == 0) {
            warning =
                "WARNING: %s: Clock ticks spent by %s in state %s=%llu exceed the duration=%llu since the "
                "last sampling point by at most 1%%; at timestamp=%llu and wherever else this happens, the "
                "residency is counted as the whole duration.\n";
        }
    } else {
        // More time in one state than the interval holds: the entity's whole point goes, its
        // interval with it, so that its residencies keep adding up to the time measured. The
        // run says so at its end (sayResidenciesRefused_i).
        warning =
            "WARNING: %s: Clock ticks spent by %s in state %s=%llu is greater than the duration=%llu since "
            "the "
            "last sampling point. Note this sample at timestamp=%llu will be discarded.\n";
        if (m_refusedResidencies.points == 0) {
            m_refusedResidencies.first = element.getEntity()->getQualifiedName();
            m_refusedResidencies.first += m_refusedResidencies.first.empty() ? "" : " ";
            m_refusedResidencies.first += metricDescriptorName(element.getDescriptor());
            m_refusedResidencies.firstTicks = ticks;
            m_refusedResidencies.firstInterval = covered;
            m_refusedResidencies.firstAt = timestamp;
        }
    }
    if (warning != nullptr) {
        PW_WARNING(warning, m_name.c_str(), element.getEntity()->getQualifiedName().c_str(),
                   metricDescriptorName(element.getDescriptor()), static_cast<unsigned long long>(ticks),
                   static_cast<unsigned long long>(covered), static_cast<unsigned long long>(timestamp));
    }
    return result;
}

void Metric::growPool_i(const DataElement& element) {
    const std::size_t used = m_dataPoint.elements.size();
    m_elementPool.push_back(element);
    m_bufferedStates.push_back(nullptr);
    // The pool may have moved: the point points at its copies again.
    for (std::size_t i = 0; i < used; ++i) {
        m_dataPoint.elements[i] = &m_elementPool[i];
    }
}

// ---------------------------------------------------------------------------------------
// Delivering

inline void Metric::checkResidencies_i(bool verbose) {
    ++m_deliveries;
    std::vector<DataElement*>& elements = m_dataPoint.elements;
    const std::size_t count = elements.size();
    // The states of an entity share its interval: an entity whose states disagree on it
    // has its point dropped. Every entity's next interval begins at this point, also for a
    // dropped one: its interval goes with its residencies.
    bool anyDropped = false;
    for (std::size_t i = 0; i < count; ++i) {
        const DataElement* element = elements[i];
        EntityState* state = m_bufferedStates[i];
        if (state->checkedDelivery != m_deliveries) {
            state->checkedDelivery = m_deliveries;
            state->referenceDuration = element->getDuration();
            state->tickSum = 0;
            state->intervalFrom = state->lastSamplingPoint;
        } else if (element->getDuration() != state->referenceDuration &&
                   state->droppedPoint != m_currentSamplingPoint) {
            dropForDuration_i(*state, *element);
        }
        state->lastSamplingPoint = m_currentSamplingPoint;
        anyDropped = anyDropped || state->droppedPoint == m_currentSamplingPoint;
    }
    if (anyDropped || verbose) {
        takeOutDropped_i(verbose);
    }
}

void Metric::dropForDuration_i(EntityState& state, const DataElement& element) {
    const std::string entityName = state.entity->getQualifiedName();
    PW_WARNING(
        "WARNING: %s: valid duration since the last sampling point for %s = %llu, but that provided "
        "for %s in state %s= %llu. All data provided for the previous sampling point will be "
        "discarded.\n",
        m_name.c_str(), entityName.c_str(), static_cast<unsigned long long>(state.referenceDuration),
        entityName.c_str(), metricDescriptorName(element.getDescriptor()),
        static_cast<unsigned long long>(element.getDuration()));
    state.droppedPoint = m_currentSamplingPoint;
    // The point costs its interval, which was not measured: Unknown in its tables. Its plug-in
    // counts on from it, so the entity's next interval begins there as ever.
    const uint64_t from = std::max(state.intervalFrom, m_window.from());
    const uint64_t to = std::min(m_currentSamplingPoint, m_window.to());
    if (to > from) {
        tellNotMeasured_i(state.entity, nullptr, m_currentSamplingPoint, to - from, false, 0);
    }
}

void Metric::takeOutDropped_i(bool verbose) {
    std::vector<DataElement*>& elements = m_dataPoint.elements;
    const std::size_t count = elements.size();
    // The other entities keep their elements.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        DataElement* element = elements[i];
        EntityState* state = m_bufferedStates[i];
        if (state->droppedPoint == m_currentSamplingPoint) {
            continue;
        }
        if (verbose) {
            // The sum of the residencies only feeds the debug line below.
            uint64_t ticks = 0;
            element->peekValue_i()->toUInt(ticks);
            state->tickSum += ticks;
        }
        elements[kept] = element;
        m_bufferedStates[kept] = state;
        ++kept;
    }
    elements.resize(kept);
    if (verbose) {
        for (std::size_t i = 0; i < kept; ++i) {
            EntityState* state = m_bufferedStates[i];
            if (state->tickSum > state->referenceDuration) {
                PW_DEBUG(
                    "DEBUG: %s: For %s, sum of residencies in various states exceeds the sample duration. \n",
                    m_name.c_str(), state->entity->getQualifiedName().c_str());
                state->tickSum = 0;  // once per entity
            }
        }
    }
}

bool Metric::initializeAccumulatorsOnce_i() {
    for (Accumulator* accumulator : m_accumulators) {
        if (accumulator->initialize(this, *m_metadata) != 0) {
            PW_WARNING("WARNING: Metric container %s couldn't initialize an accumulator!\n", m_name.c_str());
            return false;
        }
    }
    m_accumulatorsNotInitialised = false;
    return true;
}

void Metric::pushToStream_i(bool verbose) {
    if (m_type == SampledResidency) {
        checkResidencies_i(verbose);
        if (m_dataPoint.elements.empty()) {
            return;
        }
    }
    const uint64_t timestamp = isTraced_i() ? m_latestTimestamp : m_currentSamplingPoint;
    // The writers see a point that closes an interval straddling a slice's stop at the stop:
    // only the part up to it is the slice's. The accumulators get its own time, which tells
    // them that the sample itself lies after the stop.
    m_dataPoint.timestamp = std::min(timestamp, m_window.to());
    if (verbose) {
        PW_DEBUG("DEBUG: %s: Pushing buffered data to writer stream\n", m_name.c_str());
    }
    // A value read after a slice's stop is none of the slice's readings: the writers see the
    // part of its interval up to the stop, but no sample, minimum, maximum or average of the
    // slice holds it, and its feature did not report by it; the accumulators are given only
    // that part's time, which the value held as it holds each interval it closes. (A count's or
    // a residency's share of that part is the slice's.)
    const bool read = m_type != SampledValue || m_window.holdsReading(timestamp);
    // Said to the stream once per plug-in that is reporting while a data point is delivered.
    const int reporting = m_writerStream->getReportingPlugin();
    if (read && (reporting != m_lastReportingPlugin || m_contributorsUndelivered)) {
        noteDelivery_i(reporting);
    }
    if (read && reporting != m_measuredFor) [[unlikely]] {
        noteMeasuredFor_i(timestamp, reporting);
    }
    m_writerStream->pushMessage(this);
    m_dataPoint.timestamp = timestamp;
    if (!read) [[unlikely]] {
        if (!m_accumulatorsNotInitialised) {
            for (Accumulator* accumulator : m_accumulators) {
                accumulator->timeUpToStop(this);
            }
        }
        releaseDataPoint_i();
        return;
    }
    m_readInWindow = true;
    if (initializeAccumulators_i()) {
        for (Accumulator* accumulator : m_accumulators) {
            if (accumulator->processMessage(this) != 0) {
                PW_WARNING("WARNING: Metric container %s reports an accumulator processMessage error!\n",
                           m_name.c_str());
                break;
            }
        }
    }
    releaseDataPoint_i();
}

void Metric::releaseDataPoint_i() {
    m_dataPoint.elements.clear();
}

}  // namespace pwr
