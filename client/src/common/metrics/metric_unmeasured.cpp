// The metric container: time not measured (sleeps, gaps, samples left out, the time outside a
// feature's readings), its baselines, and the lines that tell it.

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

void Metric::noteUnreadHole_i(EntityState& state, uint64_t timestamp) {
    const uint64_t hole = m_gapSource != nullptr ? m_gapSource->getUnreadHole() : 0;
    if (hole == 0 || m_traced || !state.sampled || hole <= state.leftOut || hole >= timestamp) {
        return;
    }
    // The plug-in's previous sample of this message was left out: the time since the
    // entity's last sample was not measured.
    state.leftOut = hole;
    m_lastLeftOut = std::max(m_lastLeftOut, hole);
    m_clearFrom = std::max(m_clearFrom, hole);
}

void Metric::refreshGaps_i() {
    const PluginEnvironment* environment = m_gapSource;
    if (environment != nullptr) {
        m_gapVersion = environment->getSystemStateVersion();
        m_sleeps.build(m_measuresSleeps ? std::map<uint64_t, uint32_t>{}
                                        : environment->getSystemStateEvents());
        // The damaged records of the log that holds the samples of the plug-in feeding it (the
        // one reporting when the container is made and when it takes data).
        const auto* stream = m_writerStream != nullptr
                                 ? m_writerStream
                                 : static_cast<const WriterStream*>(environment->getWriterStream());
        const PluginEnvironment::LostSpans& lost =
            m_traced || m_measuresSleeps || stream == nullptr
                ? environment->getSamplesLost(-1)
                : environment->getSamplesLost(stream->getReportingPlugin());
        m_lostSpans.build({});
        if (!lost.empty()) {
            m_lostSpans.add(lost);
            m_onlySleeps = m_sleeps;
            m_sleeps.add(lost);
        }
    } else {
        m_gapVersion = kNoGapSourceStamp;
        m_sleeps.build({});
    }
    if (m_sleeps.empty()) {
        // An interval that begins before the run's measured time is looked at closer too.
        m_clearFrom = std::max(m_lastLeftOut, m_window.from());
        m_clearTo = m_window.to();
    } else {
        // Learnt at the next element.
        m_clearFrom = ~uint64_t{0};
        m_clearTo = 0;
    }
}

void Metric::learnClearTime_i(uint64_t timestamp) {
    const NotMeasuredTime::Clear clear = m_sleeps.clearAround(timestamp);
    m_clearFrom = std::max({clear.from, m_lastLeftOut, m_window.from()});
    m_clearTo = std::min(clear.to, m_window.to());
}

bool Metric::crossesGap_i(const EntityState& state, const PairState& pair, uint64_t from,
                          uint64_t timestamp) const {
    return state.leftOut > from || pairLeftOut_i(pair) > from || m_sleeps.overlaps(from, timestamp);
}

void Metric::tellNotMeasured_i(const EntityHandle* entity, const DataElement* element, uint64_t baseline,
                               uint64_t ticks, bool asleep, uint64_t slept, Cause cause) {
    m_tookTimeNotMeasured = true;
    if (asleep && !m_lostSpans.empty()) {
        // The spans of damaged records lie among the sleeps: an interval that held no sleep of
        // the machine was lost from the log. (One that held a sleep is told as the sleep, the
        // machine's own cause, whatever the log lost in it.)
        const uint64_t from = baseline > ticks ? baseline - ticks : 0;
        const uint64_t lost = m_lostSpans.overlapTicks(from, baseline);
        if (lost != 0) {
            slept = m_onlySleeps.overlapTicks(from, baseline);
            if (slept == 0) {
                cause = Cause::kLogLost;
                m_toldRecordsLost = true;
            }
        }
    }
    const bool logLost = cause == Cause::kLogLost;
    if (logLost && m_lostLog.empty() && m_gapSource != nullptr) {
        m_lostLog = m_gapSource->getSamplesLostLog();
    }
    if (m_type == SampledDelta && element != nullptr) {
        const uint32_t pair = element->getPairNumber();
        if (pair >= m_pairTicksNotMeasured.size()) {
            m_pairTicksNotMeasured.resize(pair + 1u, 0);
            m_pairTicksAsleep.resize(pair + 1u, 0);
            m_pairTicksSlept.resize(pair + 1u, 0);
            m_pairTicksLogLost.resize(pair + 1u, 0);
            m_pairTicksBeforeFirst.resize(pair + 1u, 0);
            m_pairTicksAfterLast.resize(pair + 1u, 0);
        }
        m_pairTicksNotMeasured[pair] += ticks;
        m_pairTicksAsleep[pair] += asleep && !logLost ? ticks : 0;
        m_pairTicksSlept[pair] += logLost ? 0 : std::min(slept, ticks);
        m_pairTicksLogLost[pair] += logLost ? ticks : 0;
        m_pairTicksBeforeFirst[pair] += !asleep && cause == Cause::kBeforeFirstReading ? ticks : 0;
        m_pairTicksAfterLast[pair] += !asleep && cause == Cause::kAfterLastReading ? ticks : 0;
    }
    if (!initializeAccumulators_i()) {
        return;
    }
    for (Accumulator* accumulator : m_accumulators) {
        accumulator->notMeasured(this, entity, element, baseline, ticks);
    }
}

int Metric::takeAsBaseline_i(uint64_t timestamp, DataElement& element, PairState& pair, EntityState& state,
                             uint64_t from) {
    if (m_verbose) {
        PW_DEBUG("DEBUG: %s: %s/%s at %llu follows time not measured since %llu: only a new baseline\n",
                 m_name.c_str(), element.getEntity()->getQualifiedName().c_str(),
                 metricDescriptorName(element.getDescriptor()), static_cast<unsigned long long>(timestamp),
                 static_cast<unsigned long long>(from));
    }
    element.setDuration_i(0);
    element.setPairNumber_i(pair.number);
    // A sleep anywhere in the whole interval costs it, also where the interval's part in a
    // slice holds none of the sleep.
    const bool asleep = m_sleeps.overlaps(from, timestamp);
    // Of an interval that began before a slice or ends after it, only the slice's part.
    from = std::max(from, m_window.from());
    const uint64_t to = std::min(timestamp, m_window.to());
    const uint64_t ticks = to > from ? to - from : 0;
    const uint64_t slept = asleep && to > from ? m_sleeps.overlapTicks(from, to) : 0;
    if (m_type == SampledResidency) {
        // The entity's states share its interval: the first of them at this point tells it.
        if (state.droppedPoint != timestamp) {
            state.droppedPoint = timestamp;
            tellNotMeasured_i(state.entity, &element, timestamp, ticks, asleep, slept);
        }
    } else {
        tellNotMeasured_i(state.entity, &element, timestamp, ticks, asleep, slept);
    }
    pair.lastTimestamp = timestamp;
    m_currentSamplingPoint = timestamp;
    m_latestTimestamp = timestamp;
    m_empty = false;
    noteContributor_i();
    return 0;
}

int Metric::refuseResidencyPoint_i(uint64_t timestamp, EntityState& state) {
    if (state.droppedPoint != timestamp) {
        // The refused interval is told with the next point's, which is only a baseline (or at
        // the end): as a sample left out is.
        state.refusedFrom = state.lastSamplingPoint;
        ++m_refusedResidencies.points;
        m_refusedResidencies.ticks +=
            timestamp > state.lastSamplingPoint ? timestamp - state.lastSamplingPoint : 0;
    }
    state.droppedPoint = timestamp;
    state.refusedPoint = timestamp;
    state.rebasePoint = 0;
    m_anyRefused = true;
    m_currentSamplingPoint = timestamp;
    return 1;
}

bool Metric::pastTracedEventsEnd_i(uint64_t timestamp) const {
    if (m_gapSource == nullptr) {
        return false;
    }
    const uint64_t end = m_gapSource->getTracedEventsEnd();
    return end != 0 && timestamp > end;
}

uint64_t Metric::tracedNotMeasured_i(uint64_t timestamp, DataElement& element, const PairState& pair,
                                     const EntityState& state, uint64_t covered) {
    const uint64_t from = timestamp - covered;
    const uint64_t asleep = m_sleeps.overlapTicks(from, timestamp);
    uint64_t ticks = asleep;
    if (state.leftOut > from) {
        // The time up to the left-out sample is not this element's state.
        ticks = std::max(ticks, std::min(state.leftOut, timestamp) - from);
    }
    if (pastTracedEventsEnd_i(timestamp)) {
        // After the last record its log kept, no event tells the state: the state in force is
        // known up to there only.
        const uint64_t end = std::max(m_gapSource->getTracedEventsEnd(), from);
        ticks = std::min(covered, std::max(ticks, m_sleeps.overlapTicks(from, end) + (timestamp - end)));
    }
    if (ticks != 0) {
        element.setPairNumber_i(pair.number);
        tellNotMeasured_i(state.entity, &element, timestamp, ticks, asleep != 0, asleep);
    }
    return ticks;
}

bool Metric::tellLeadingSleep_i(DataElement& element, const PairState& pair, const EntityState& state,
                                uint64_t start, uint64_t from) {
    // The time before the first interval was measured by samples before the run (a slice
    // of a result) or by none, and is left out of the time base; but where the machine
    // slept in it, the interval that held the sleep was not measured, and its part in the
    // run (all of it up to the first interval) is Unknown, as it is where the run holds the
    // whole interval.
    if (m_sleeps.overlaps(start, from)) {
        element.setPairNumber_i(pair.number);
        tellNotMeasured_i(state.entity, &element, from, from - start, true,
                          m_sleeps.overlapTicks(start, from));
        return true;
    }
    return false;
}

// (`start` is the collection's begin, or a slice's start after it; `from` the first reading, or a
// slice's stop before it.)
void Metric::tellBeforeFirstReading_i(DataElement& element, const PairState& pair, EntityState& state,
                                      uint64_t start, uint64_t from) {
    element.setPairNumber_i(pair.number);
    if (m_type == SampledResidency) {
        state.beforeFirstReading += from - start;
        m_anyOutsideReadings = true;
    }
    tellNotMeasured_i(state.entity, &element, from, from - start, false, 0, Cause::kBeforeFirstReading);
}

uint64_t Metric::halfPollTicks_i() const {
    const double ticksPerMs = static_cast<double>(m_metadata->pvaClockFreqMHz) * 1000.0;
    const uint64_t pollMs = m_metadata->pollingIntervalMs != 0 ? m_metadata->pollingIntervalMs : 100;
    return static_cast<uint64_t>(ticksPerMs * static_cast<double>(pollMs) / 2.0);
}

bool Metric::afterBeginReadings_i(uint32_t message, uint64_t from) const {
    if (m_gapSource == nullptr) {
        return false;
    }
    const MessageReadings& readings = m_gapSource->getMessageReadings();
    const uint64_t begin = m_window.collectionBegin();
    const MessageReadings::Span span = readings.spanOf(message);
    if ((span.triggers & MessageReadings::kTriggersKnown) != 0) {
        if ((span.triggers & MessageReadings::kReadAtBegin) == 0) {
            return from > begin;
        }
        // Read at the begin: its first reading is a poll's when it came more than half a poll
        // after its plug-in's begin readings (its own failed or was left out). Those may come
        // later than the collection's begin, and than other collectors', by more than half a
        // short poll.
        const uint64_t beginReadings = readings.beginReadingsOf(message);
        return span.first != 0 && beginReadings != 0 && span.first > beginReadings + halfPollTicks_i();
    }
    // Without its triggers: the readings taken at the collection's begin come together, within
    // a fraction of a poll; a first reading half a poll after the begin is one of the polls.
    const uint64_t reference = begin != 0 ? begin : readings.runFirst();
    return reference != 0 && from > reference + halfPollTicks_i();
}

bool Metric::pointAtBeginReadings_i(uint64_t timestamp) const {
    if (m_gapSource == nullptr || m_window.startsLater() || m_dataPoint.elements.empty()) {
        return false;
    }
    const MessageReadings& readings = m_gapSource->getMessageReadings();
    for (const DataElement* element : m_dataPoint.elements) {
        const uint32_t number = element->getPairNumber();
        const uint32_t message = number < m_pairStates.size() ? m_pairStates[number].message : 0;
        if (message == 0) {
            return false;
        }
        const MessageReadings::Span span = readings.spanOf(message);
        // Traced events are readings at the begin only where their message is read there.
        if (span.first != timestamp || afterBeginReadings_i(message, timestamp) ||
            (isTraced_i() && (span.triggers & MessageReadings::kReadAtBegin) == 0)) {
            return false;
        }
    }
    return true;
}

void Metric::noteMeasuredPoint_i(uint64_t timestamp, int reporting) {
    // (A run wholly inside a sleep measured no time, whatever its traced elements tell.)
    if (pointAtBeginReadings_i(timestamp) || runMeasuredNoTime()) {
        return;
    }
    m_measuredPoint = true;
    if (reporting >= 0 && reporting < static_cast<int>(m_measuredBy.size())) {
        m_measuredBy.set(static_cast<std::size_t>(reporting));
    }
    m_writerStream->noteMeasuredPoints(m_featureSwitchTag, reporting);
}

void Metric::noteMeasuredFor_i(uint64_t timestamp, int reporting) {
    const auto noted = [this, reporting] {
        return m_measuredPoint && (reporting < 0 || reporting >= static_cast<int>(m_measuredBy.size()) ||
                                   m_measuredBy.test(static_cast<std::size_t>(reporting)));
    };
    if (!noted()) {
        noteMeasuredPoint_i(timestamp, reporting);
    }
    if (noted()) {
        m_measuredFor = reporting;
    }
}

bool Metric::notReadAtEnd_i(uint32_t message) const {
    if (m_gapSource == nullptr || message == 0) {
        return false;
    }
    // Only a message whose triggers are known and lack the end (the time a poll-only message's
    // last reading comes before the stop is any part of a poll).
    const MessageReadings::Span span = m_gapSource->getMessageReadings().spanOf(message);
    return span.last != 0 && (span.triggers & MessageReadings::kTriggersKnown) != 0 &&
           (span.triggers & MessageReadings::kReadAtEnd) == 0;
}

uint64_t Metric::sinceFirstReading_i(const PairState& pair, uint64_t timestamp) const {
    // (Also in a slice: its first interval begins at the first reading, before or in the window.)
    if (m_gapSource == nullptr) {
        return 0;
    }
    const uint64_t first = m_gapSource->getMessageReadings().spanOf(pair.message).first;
    if (first == 0 || first >= timestamp || first <= m_window.collectionBegin() ||
        !afterBeginReadings_i(pair.message, first)) {
        return 0;
    }
    return timestamp - first;
}

int Metric::setNotMeasured(uint64_t timestamp, const EntityHandle* entity) {
    if (m_setUpFailure != nullptr || entity == nullptr) {
        return 1;
    }
    const auto found = m_entityStates.find(entity->getId());
    if (found == m_entityStates.end() || timestamp == 0) {
        // An entity that never had data stays out of the tables.
        return 0;
    }
    EntityState& state = *found->second;
    if (!state.sampled) {
        return 0;
    }
    state.leftOut = std::max(state.leftOut, timestamp);
    m_lastLeftOut = std::max(m_lastLeftOut, timestamp);
    m_clearFrom = std::max(m_clearFrom, timestamp);
    return 0;
}

int Metric::setNotMeasured(uint64_t timestamp, const DataElement& element) {
    const EntityHandle* entity = element.getEntity();
    if (m_setUpFailure != nullptr || entity == nullptr) {
        return 1;
    }
    if (m_type == SampledResidency) {
        return setNotMeasured(timestamp, entity);
    }
    const DataDescriptor* descriptor = element.getDescriptor();
    const auto found =
        m_pairs.find(PairKey{entity->getId(), descriptor != nullptr ? descriptor->getId() : 0});
    if (m_traced || timestamp == 0 || found == m_pairs.end()) {
        // A pair that never had data stays out of the tables (until a reading of it is a
        // baseline: setBaseline).
        return 0;
    }
    const PairState& pair = m_pairStates[found->second];
    if (pair.entity == nullptr || !pair.entity->sampled) {
        return 0;
    }
    if (pair.number >= m_pairLeftOut.size()) {
        m_pairLeftOut.resize(pair.number + 1u, 0);
    }
    m_pairLeftOut[pair.number] = std::max(m_pairLeftOut[pair.number], timestamp);
    m_lastLeftOut = std::max(m_lastLeftOut, timestamp);
    m_clearFrom = std::max(m_clearFrom, timestamp);
    return 0;
}

int Metric::setBaseline(uint64_t timestamp, DataElement& element) {
    const EntityHandle* entity = element.getEntity();
    if (m_setUpFailure != nullptr || entity == nullptr) {
        return 1;
    }
    const DataDescriptor* descriptor = element.getDescriptor();
    const auto found =
        m_pairs.find(PairKey{entity->getId(), descriptor != nullptr ? descriptor->getId() : 0});
    if (m_traced || timestamp == 0) {
        return 0;
    }
    if (!m_dataPoint.elements.empty() && m_currentSamplingPoint < timestamp) {
        // The point gathered before is complete: its residencies move their entities' points.
        m_verbose = isLogEnabled(PW_LOG_LEVEL_DEBUG);
        pushToStream_i(m_verbose);
    }
    PairState* known =
        found != m_pairs.end() ? &m_pairStates[found->second] : pairNeverMeasured_i(entity, descriptor);
    if (known == nullptr) {
        return 0;
    }
    PairState& pair = *known;
    EntityState& state = *pair.entity;
    const bool residency = m_type == SampledResidency;
    uint64_t from = residency ? std::max(state.lastSamplingPoint, state.droppedPoint) : pair.lastTimestamp;
    if (residency && state.refusedPoint != 0 && state.rebasePoint == 0 && timestamp > state.refusedPoint) {
        // The refused point's interval goes with this one.
        from = state.refusedFrom;
    }
    if ((!residency && from == 0) || timestamp <= from) {
        return 0;
    }
    // Of an interval that began before a slice or ends after it, only the slice's part was not
    // measured.
    const uint64_t measured = std::max(from, m_window.from());
    const uint64_t to = std::min(timestamp, m_window.to());
    if (to > measured) {
        if (!sleepsCurrent_i()) {
            refreshGaps_i();
        }
        element.setPairNumber_i(pair.number);
        tellNotMeasured_i(entity, &element, timestamp, to - measured, m_sleeps.overlaps(from, timestamp),
                          m_sleeps.overlapTicks(measured, to));
    }
    if (residency) {
        state.lastSamplingPoint = timestamp;
        state.droppedPoint = 0;
        // The plug-in re-based the entity itself.
        state.refusedPoint = 0;
        state.rebasePoint = 0;
    } else {
        pair.lastTimestamp = timestamp;
    }
    return 0;
}

Metric::PairState* Metric::pairNeverMeasured_i(const EntityHandle* entity, const DataDescriptor* descriptor) {
    if (m_type != SampledDelta) {
        return nullptr;
    }
    // (A pair's last timestamp of 0 marks it new.)
    const uint64_t start = std::max({m_metadata->startTSC, m_window.from(), uint64_t{1}});
    // Listed as setData lists a new pair; its time before its first element is the run's, not
    // measured by it, and told when its next element or the end is.
    PairState& pair = lookUpPairState_i(0, entity, descriptor);
    EntityState& state = *pair.entity;
    if (!state.sampled) {
        state.sampled = true;
        state.lastSamplingPoint = start;
        state.firstPoint = start;
    }
    pair.lastTimestamp = start;
    return &pair;
}

int Metric::setBaselineFromStart(uint64_t timestamp, DataElement& element) {
    const EntityHandle* entity = element.getEntity();
    if (m_setUpFailure != nullptr || entity == nullptr) {
        return 1;
    }
    if (m_traced || m_type != SampledResidency || timestamp == 0) {
        return setBaseline(timestamp, element);
    }
    const DataDescriptor* descriptor = element.getDescriptor();
    if (m_pairs.count(PairKey{entity->getId(), descriptor != nullptr ? descriptor->getId() : 0}) == 0) {
        if (!m_dataPoint.elements.empty() && m_currentSamplingPoint < timestamp) {
            m_verbose = isLogEnabled(PW_LOG_LEVEL_DEBUG);
            pushToStream_i(m_verbose);
        }
        // Listed as setData lists a new pair, its time counted from the collection's start.
        EntityState& state = *lookUpPairState_i(0, entity, descriptor).entity;
        if (!state.sampled) {
            state.sampled = true;
            state.lastSamplingPoint = m_metadata->startTSC;
            state.firstPoint = timestamp;
        }
    }
    return setBaseline(timestamp, element);
}

// The points refused for a residency longer than its interval (checkResidencyTicks_i), said once
// at the default verbosity with the time they cost: each refused interval, and the one after it,
// whose sample is only a new baseline, are Unknown in the table.
void Metric::sayResidenciesRefused_i() {
    const RefusedResidencies& refused = m_refusedResidencies;
    if (refused.points == 0 || !isLogEnabled(PW_LOG_LEVEL_ERROR)) {
        return;
    }
    const double ticksPerMs = static_cast<double>(m_metadata->pvaClockFreqMHz) * 1000.0;
    const double ms = ticksPerMs > 0.0 ? 1.0 / ticksPerMs : 0.0;
    const uint64_t start = m_metadata->startTSC;
    const double atSeconds = refused.firstAt > start && ticksPerMs > 0.0
                                 ? static_cast<double>(refused.firstAt - start) / ticksPerMs / 1000.0
                                 : 0.0;
    PW_ERROR(
        "ERROR: %s: %llu interval%s (%.2f ms) left out of the report (not measured, Unknown), each with the "
        "interval after it: a residency longer than its interval by more than its counter's step and a "
        "reading's lag (the first: %s %.3f ms in %.3f ms, %.3f s into the collection).\n",
        m_name.c_str(), static_cast<unsigned long long>(refused.points), refused.points == 1 ? "" : "s",
        static_cast<double>(refused.ticks) * ms, refused.first.c_str(),
        static_cast<double>(refused.firstTicks) * ms, static_cast<double>(refused.firstInterval) * ms,
        atSeconds);
}

void Metric::sayDeltaTimeNotMeasured_i() {
    // Each row's time not measured, with its causes. An entity whose rows all lost the same time
    // (they share its samples) is named once; otherwise each row that lost time is named, so
    // that the line never blames a row whose time was measured whole.
    struct PartTime {
        std::string name;
        uint64_t ticks;
        uint64_t asleep;       // of `ticks`, in intervals that held a sleep
        uint64_t slept;        // of `asleep`, the sleeps themselves
        uint64_t lost;         // of `ticks` and not of `asleep`, after the last record of a log cut short
        uint64_t beforeFirst;  // of the rest, before the first reading of its message
        uint64_t afterLast;    // of the rest, after the last reading of a message not read at the end
    };
    const auto pairTime = [this](std::size_t number) {
        const auto of = [number](const std::vector<uint64_t>& ticks) {
            return number < ticks.size() ? ticks[number] : uint64_t{0};
        };
        const uint64_t ticks = of(m_pairTicksNotMeasured);
        const uint64_t asleep = std::min(of(m_pairTicksAsleep), ticks);
        const uint64_t slept = std::min(of(m_pairTicksSlept), asleep);
        const uint64_t lost = std::min(of(m_pairTicksLogLost), ticks - asleep);
        const uint64_t beforeFirst = std::min(of(m_pairTicksBeforeFirst), ticks - asleep - lost);
        const uint64_t afterLast = std::min(of(m_pairTicksAfterLast), ticks - asleep - lost - beforeFirst);
        return PartTime{std::string(), ticks, asleep, slept, lost, beforeFirst, afterLast};
    };
    std::vector<const EntityHandle*> entities;
    for (std::size_t number = 0; number < m_pairTicksNotMeasured.size() && number < m_pairStates.size();
         ++number) {
        const EntityHandle* entity = m_pairStates[number].entityHandle;
        if (m_pairTicksNotMeasured[number] == 0 || entity == nullptr ||
            std::find(m_entityList.begin(), m_entityList.end(), entity) == m_entityList.end()) {
            continue;  // an entity left out of the tables
        }
        if (std::find(entities.begin(), entities.end(), entity) == entities.end()) {
            entities.push_back(entity);
        }
    }
    std::vector<PartTime> parts;
    for (const EntityHandle* entity : entities) {
        // An entity without a name, the table's only one, is named by the table's title.
        const std::string& entityName = entity->getName().empty() ? m_name : entity->getName();
        std::vector<std::pair<const DataDescriptor*, PartTime>> rows;
        for (std::size_t number = 0; number < m_pairStates.size(); ++number) {
            if (m_pairStates[number].entityHandle == entity) {
                rows.emplace_back(m_pairStates[number].descriptorHandle, pairTime(number));
            }
        }
        const bool alike = std::all_of(rows.begin(), rows.end(), [&rows](const auto& row) {
            return row.second.ticks == rows.front().second.ticks;
        });
        if (alike) {
            PartTime whole = rows.front().second;
            whole.name = entityName;
            parts.push_back(std::move(whole));
            continue;
        }
        for (auto& [descriptor, time] : rows) {
            if (time.ticks == 0) {
                continue;
            }
            const std::string rowName = descriptor != nullptr ? descriptor->getName() : std::string();
            time.name = entity->getName().empty() || rowName.empty()
                            ? (rowName.empty() ? entityName : rowName)
                            : entity->getName() + " " + rowName;
            parts.push_back(std::move(time));
        }
    }
    const double ticksPerMs = static_cast<double>(m_metadata->pvaClockFreqMHz) * 1000.0;
    const uint64_t start = std::max(m_metadata->startTSC, m_window.from());
    const uint64_t stop = m_metadata->stopTSC;
    if (parts.empty() || ticksPerMs <= 0.0 || stop <= start) {
        return;
    }
    const double runMs = static_cast<double>(stop - start) / ticksPerMs;
    // Each entity's time, then each cause with its own: "a sleep" is the intervals that held
    // one, of which the machine slept the part it gives as "asleep" (the sleep note's time; the
    // rest lies between the polls around it), "samples left out" the rest.
    std::string text = "Time not measured:";
    char part[256];
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const PartTime& entity = parts[i];
        const double ms = static_cast<double>(entity.ticks) / ticksPerMs;
        const std::string& name = entity.name;
        std::snprintf(part, sizeof(part), "%s%s%s %.2f ms (%.2f %% of %.2f ms):", i == 0 ? "" : ";",
                      name.empty() ? "" : " ", name.c_str(), ms, std::min(100.0, 100.0 * ms / runMs), runMs);
        text += part;
        const uint64_t leftOut =
            entity.ticks - entity.asleep - entity.lost - entity.beforeFirst - entity.afterLast;
        // Each cause with its time, separated by commas.
        const char* separator = " ";
        const auto cause = [&](const char* what, uint64_t ticks) {
            std::snprintf(part, sizeof(part), "%s%s %.2f ms", separator, what,
                          static_cast<double>(ticks) / ticksPerMs);
            text += part;
            separator = ", ";
        };
        if (entity.asleep != 0) {
            cause("a sleep", entity.asleep);
            std::snprintf(part, sizeof(part), " (%.2f ms asleep)",
                          static_cast<double>(entity.slept) / ticksPerMs);
            text += part;
        }
        if (leftOut != 0) {
            cause("samples left out", leftOut);
        }
        if (entity.lost != 0) {
            // The log's name is told after the figure: it is of any length.
            cause(!m_toldRecordsLost ? "the lost end of a log cut short"
                  : m_lostLogEnd     ? "records lost from a log (damaged, and its end cut short)"
                                     : "records lost from a log (damaged)",
                  entity.lost);
            text += m_lostLog.empty() ? std::string() : " (" + m_lostLog + ")";
        }
        if (entity.beforeFirst != 0) {
            cause("before its first reading", entity.beforeFirst);
        }
        if (entity.afterLast != 0) {
            cause("after its last reading", entity.afterLast);
        }
    }
    text += ". Totals and rates, where the table gives them, cover the measured time only.";
    setPostMetricTextInfo(text);
}

void Metric::sayRecordsLost_i() {
    if (!m_toldRecordsLost || m_gapSource == nullptr) {
        return;
    }
    const double ticksPerMs = static_cast<double>(m_metadata->pvaClockFreqMHz) * 1000.0;
    const uint64_t start = m_metadata->startTSC;
    if (ticksPerMs <= 0.0) {
        return;
    }
    std::string text = "Records lost: the damaged records of " + m_gapSource->getSamplesLostLog() + " lose";
    char part[96];
    const std::vector<NotMeasuredTime::Span>& spans = m_lostSpans.spans();
    for (std::size_t i = 0; i < spans.size(); ++i) {
        std::snprintf(part, sizeof(part), "%s %.2f to %.2f ms",
                      i == 0 ? "" : (i + 1 == spans.size() ? " and" : ","),
                      static_cast<double>(spans[i].begin > start ? spans[i].begin - start : 0) / ticksPerMs,
                      static_cast<double>(spans[i].end > start ? spans[i].end - start : 0) / ticksPerMs);
        text += part;
    }
    text += " of the collection: the intervals across that time are not measured (Unknown).";
    setPostMetricTextInfo(text);
}

void Metric::saySleepsNotKnown_i() {
    // Without the log of the machine's sleeps, a sample whose interval held one reads as any
    // other: the table cannot tell the sleep's time from the states it measured.
    if (m_measuresSleeps || m_gapSource == nullptr || m_gapSource->getSleepsNotKnown().empty()) {
        return;
    }
    setPostMetricTextInfo(
        "Sleeps not known: " + m_gapSource->getSleepsNotKnown() +
        ", and the machine's sleeps are recorded there only: the time of a sleep during the run, "
        "if any, is counted in this table as measured, not as Unknown.");
}

void Metric::sayResidencyReadingsNotMeasured_i() {
    const double ticksPerMs = static_cast<double>(m_metadata->pvaClockFreqMHz) * 1000.0;
    if (ticksPerMs <= 0.0) {
        return;
    }
    // Each entity's time before its first reading and after its last, in the delta line's
    // style; the rest of its Unknown (a sleep, samples left out) is the table's to show.
    std::string text = "Time not measured outside its readings (Unknown in the table):";
    char part[256];
    const char* entitySeparator = " ";
    for (const EntityHandle* entity : m_entityList) {
        const auto found = m_entityStates.find(entity->getId());
        if (found == m_entityStates.end()) {
            continue;
        }
        const EntityState& state = *found->second;
        if (state.beforeFirstReading == 0 && state.afterLastReading == 0) {
            continue;
        }
        const std::string& name = entity->getName().empty() ? m_name : entity->getName();
        text += entitySeparator;
        text += name;
        entitySeparator = "; ";
        const char* separator = " ";
        if (state.beforeFirstReading != 0) {
            std::snprintf(part, sizeof(part), "%sbefore its first reading %.2f ms", separator,
                          static_cast<double>(state.beforeFirstReading) / ticksPerMs);
            text += part;
            separator = ", ";
        }
        if (state.afterLastReading != 0) {
            std::snprintf(part, sizeof(part), "%safter its last reading %.2f ms", separator,
                          static_cast<double>(state.afterLastReading) / ticksPerMs);
            text += part;
        }
    }
    text += ".";
    setPostMetricTextInfo(text);
}

// States that add up to more than the time measured cannot all be true: their counters count
// faster than the clock the residencies are divided by, most often a configured clock slower
// than the one that drives them. The table is written as it adds up; the run says so once, at
// the default verbosity, beyond the little that reading the counters at slightly different
// times may add.
void Metric::sayResidenciesOverrun_i() {
    if (m_builtInAccumulator == nullptr) {
        return;
    }
    const EntityHandle* entity = nullptr;
    const double share =
        static_cast<const SampledResidencyAccumulator*>(m_builtInAccumulator)->largestStateSum(this, entity);
    // As a single residency may run 1 % past its interval (checkResidencyTicks_i), so may a sum.
    constexpr double kReadSkew = 1.01;
    if (share <= kReadSkew || entity == nullptr) {
        return;
    }
    const std::string entityName = entity->getQualifiedName();
    const std::string of = entityName.empty() ? std::string() : " (" + entityName + ")";
    if (!m_statesOverlap.empty()) {
        PW_ERROR(
            "NOTE: %s: The residency table of feature %s sums to %.0f %% of its measured time%s: its states "
            "overlap (%s). The table is written as it sums.\n",
            m_name.c_str(), m_featureSwitchTag.c_str(), share * 100.0, of.c_str(), m_statesOverlap.c_str());
        return;
    }
    const std::string clock = m_residencyClock.empty() ? std::string("the clock they are divided by")
                                                       : "the configured clock (" + m_residencyClock + ")";
    PW_ERROR(
        "ERROR: %s: The residency table of feature %s sums to %.0f %% of its measured time%s: its "
        "counters count faster than %s. The table is written as it sums.\n",
        m_name.c_str(), m_featureSwitchTag.c_str(), share * 100.0, of.c_str(), clock.c_str());
}

// Every sample the container took fell in time not measured (it took each only as a baseline
// and delivered no data point), or it took none in a run that measured no time. A total, a
// rate, a count or a value over no time would show as 0 or blank: it delivers no summary
// table, and tells the writer stream so, for the line that says why its feature gave no
// report, or which of its tables it left out when it reported otherwise. Its static tables
// still go. (A residency container shows such time as its Unknown state and reports as ever.)
// What it tells the writer stream is all a container left unfinalized says (settleLeftOpen).
void Metric::sayNotMeasured_i() {
    PW_INFO("INFO: %s: every sample fell in time not measured; no summary table\n", m_name.c_str());
    m_writerStream->noteNotMeasuredTag(m_featureSwitchTag, m_contributors);
    const bool slept = m_gapSource != nullptr &&
                       m_gapSource->getTicksAsleep(std::max(m_window.from(), m_metadata->startTSC),
                                                   std::min(m_window.to(), m_metadata->stopTSC)) != 0;
    if (!m_tookTimeNotMeasured && !slept && (m_window.startsLater() || m_window.stopsEarlier())) {
        // No sleep and no sample left out: the slice merely lies between two of its readings.
        m_writerStream->noteNoReadingInWindowTag(m_featureSwitchTag);
    }
    if (std::any_of(m_accumulators.begin(), m_accumulators.end(), [](const Accumulator* accumulator) {
            return accumulator != nullptr && accumulator->givesTables();
        })) {
        m_writerStream->noteTablesLeftOut(m_featureSwitchTag, m_name);
    }
}

}  // namespace pwr
