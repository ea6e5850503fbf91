// The metric container at the edges of its window: the end of a run in a gap, and the interval
// across a slice's stop.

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

void Metric::settleTrailingGaps_i() {
    // A run that ended in a gap: the plug-in's last samples were left out, with none read
    // after them (see PluginEnvironment::getUnreadHole).
    const uint64_t trailing = m_gapSource != nullptr ? m_gapSource->getUnreadHole() : 0;
    // A killed run stops at its last record read: nothing measured an entity after its last sample.
    const bool cutAtStop =
        m_gapSource != nullptr && m_gapSource->getStopAtLastRecord() && !m_metadata->sliceStopsEarlier;
    // The log of the samples ended before the run (cut short): nothing measured an entity from
    // its last sample, at or before the log's last record, up to the stop. That time is the lost
    // end of the log, whatever it held (a sleep, samples left out).
    const uint64_t samplesEnd = m_gapSource != nullptr ? m_gapSource->getSamplesEnd() : 0;
    // A message not read at the end (read at the polls only): nothing measured its entities
    // after its last reading. (A slice that stops earlier closes its intervals at its stop;
    // a killed run's end is told above.)
    const bool readingsEnd = m_gapSource != nullptr && !cutAtStop && !m_window.stopsEarlier() &&
                             (m_type == SampledResidency || m_type == SampledDelta);
    if (m_traced || (m_sleeps.empty() && m_lastLeftOut == 0 && trailing == 0 && !m_closedAtStop &&
                     !m_anyRefused && !cutAtStop && samplesEnd == 0 && !readingsEnd)) {
        return;
    }
    if (samplesEnd != 0) {
        m_lostLog = m_gapSource->getSamplesEndLog();
        m_lostLogEnd = true;
    }
    const uint64_t stop = m_metadata->stopTSC;
    // Whether the time from `from` up to the stop is the lost end of the samples' log.
    const auto lostAfter = [samplesEnd, stop](uint64_t from) {
        return samplesEnd != 0 && from <= samplesEnd && stop > from;
    };
    // In a slice whose samples after its stop reached the container, an entity that none of
    // them closed (its next sample was left out, or lies past those the slice looked at) was
    // not measured from its last sample up to the stop.
    if (m_type != SampledResidency) {
        // Each value after its pair's last element.
        for (const PairState& pair : m_pairStates) {
            if (pair.lastTimestamp == 0 || pair.entity == nullptr) {
                continue;
            }
            const uint64_t from = std::max(pair.lastTimestamp, m_window.from());
            // (A sample left out after a slice's stop: the part up to the stop.)
            uint64_t ticks =
                std::min(std::max({pair.entity->leftOut, pairLeftOut_i(pair), trailing}), m_window.to());
            ticks = ticks > from ? ticks - from : 0;
            const bool asleep = stop > from && m_sleeps.overlaps(from, stop);
            const bool lost = lostAfter(from);
            Cause cause = lost ? Cause::kLogLost : Cause::kLeftOut;
            if (stop > from && (m_closedAtStop || asleep || cutAtStop || lost)) {
                ticks = stop - from;
            } else if (ticks == 0 && readingsEnd && stop > from && notReadAtEnd_i(pair.message))
                [[unlikely]] {
                ticks = stop - from;
                cause = Cause::kAfterLastReading;
            }
            if (ticks != 0) {
                DataElement element(pair.entityHandle, pair.descriptorHandle);
                element.setPairNumber_i(pair.number);
                tellNotMeasured_i(pair.entityHandle, &element, from + ticks, ticks, asleep,
                                  m_sleeps.overlapTicks(from, from + ticks), cause);
            }
        }
        return;
    }
    for (EntityState& state : m_entityStateStore) {
        if (!state.sampled) {
            continue;
        }
        uint64_t from = std::max({state.lastSamplingPoint, state.droppedPoint, m_window.from()});
        // A refused point that no point after it re-based: its interval was not measured.
        const bool refused = state.refusedPoint != 0 && state.rebasePoint == 0;
        if (refused) {
            from = std::max(state.refusedFrom, m_window.from());
        }
        uint64_t ticks = 0;
        // (A sample left out after a slice's stop: the part up to the stop.)
        const uint64_t leftOut = std::min(std::max(state.leftOut, trailing), m_window.to());
        if (leftOut > from) {
            ticks = leftOut - from;
        }
        if (const uint64_t end = std::min(state.refusedPoint, m_window.to()); refused && end > from) {
            ticks = std::max(ticks, end - from);
        }
        const bool asleep = stop > from && m_sleeps.overlaps(from, stop);
        const bool lost = lostAfter(from);
        Cause cause = lost ? Cause::kLogLost : Cause::kLeftOut;
        if (stop > from && (m_closedAtStop || asleep || cutAtStop || lost)) {
            ticks = stop - from;
        } else if (ticks == 0 && readingsEnd && stop > from && notReadAtEnd_i(state.message)) [[unlikely]] {
            ticks = stop - from;
            cause = Cause::kAfterLastReading;
            state.afterLastReading += ticks;
            m_anyOutsideReadings = true;
        }
        if (ticks != 0) {
            tellNotMeasured_i(state.entity, nullptr, from + ticks, ticks, asleep,
                              m_sleeps.overlapTicks(from, from + ticks), cause);
        }
    }
}

void Metric::sayLostEndOfLog_i() {
    // The tables a plug-in builds itself and those of traced events end where their log ends:
    // the containers of residencies and deltas with data tell the time after each entity's last
    // sample in their tables (above); these tell the lost end in a line.
    const bool toldInTables =
        !m_empty && !m_summaryBuiltByPlugin && (m_type == SampledResidency || m_type == SampledDelta);
    if (m_gapSource == nullptr || toldInTables || (m_type != TracedEvent && !m_hasStaticRows)) {
        return;
    }
    const uint64_t end = m_gapSource->getSamplesEnd();
    const uint64_t start = m_metadata->startTSC;
    const uint64_t stop = m_metadata->stopTSC;
    const double ticksPerMs = static_cast<double>(m_metadata->pvaClockFreqMHz) * 1000.0;
    if (end == 0 || end >= stop || end < start || ticksPerMs <= 0.0) {
        return;
    }
    // (The log's name is told after the figure: it is of any length.)
    const std::string& log = m_gapSource->getSamplesEndLog();
    char part[96];
    std::snprintf(part, sizeof(part), "Time not measured: the lost end of a log cut short %.2f ms",
                  static_cast<double>(stop - end) / ticksPerMs);
    std::string text = part;
    text += log.empty() ? std::string() : " (" + log + ")";
    std::snprintf(part, sizeof(part), ", after %.2f ms of the collection: the figures of this table cover the time before it.",
                  static_cast<double>(end - start) / ticksPerMs);
    setPostMetricTextInfo(text + part);
}

bool Metric::closesIntervalAtStop_i(const EntityHandle* entity, const DataDescriptor* descriptor,
                                    uint64_t timestamp, uint64_t duration) {
    // After a slice's stop only the first element of a pair counts, for the part of its
    // interval up to the stop: of a pair measured in the slice, or of a new pair whose given
    // interval began before the stop (the plug-in's readings around the slice, the first of
    // which gave the container nothing). An event, or a pair or entity already past the stop,
    // is none of the slice's.
    m_closedAtStop = true;
    const uint64_t stop = m_metadata->stopTSC;
    if (m_traced) {
        // A traced state closed after the stop was in force at it: the first transition of a
        // pair after the stop closes its period there (a pair without one before, from the
        // collection's begin). An event after the stop is none of the slice's.
        if (m_type != TracedValueTransition) {
            return false;
        }
        const auto found =
            m_pairs.find(PairKey{entity->getId(), descriptor != nullptr ? descriptor->getId() : 0});
        const uint64_t last = found == m_pairs.end() ? 0 : m_pairStates[found->second].lastTimestamp;
        const bool given = duration != 0 && duration != kResetDuration;
        return last < stop && (!given || (duration < timestamp && timestamp - duration < stop));
    }
    const auto found =
        m_pairs.find(PairKey{entity->getId(), descriptor != nullptr ? descriptor->getId() : 0});
    if (found == m_pairs.end()) {
        const auto known = m_entityStates.find(entity->getId());
        const bool entityPast =
            known != m_entityStates.end() && known->second->sampled &&
            std::max(known->second->lastSamplingPoint, known->second->droppedPoint) >= stop;
        // Without a duration of its own its interval reaches back to the collection's begin (a
        // residency's, to its entity's last point): it holds the stop, and a slice wholly in it.
        return duration != kResetDuration && (duration == 0 || duration > timestamp - stop) && !entityPast;
    }
    const PairState& pair = m_pairStates[found->second];
    return pair.lastTimestamp != 0 && pair.lastTimestamp < stop && pair.entity != nullptr &&
           std::max(pair.entity->lastSamplingPoint, pair.entity->droppedPoint) < stop;
}

}  // namespace pwr
