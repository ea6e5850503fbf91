/*
 * Counts samples and the intervals between them in rows, and turns the rows into a summary table.
 * An element finds its row by pair number, else by key, else rowFor_i makes or shares one. Those
 * lookups hold plain pointers into m_rows, whose map nodes stay put as it grows. Points that
 * repeat the same rows gather in the m_repeat members and reach the rows only in settleRepeats,
 * which must run before row counts are read or elements are counted singly again. finalize
 * settles, adds rows for combinations that delivered nothing, and writes one table row per entry.
 */
#include "metrics/sample_count_summarizer.h"

#include <algorithm>

#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "metrics/metric.h"
#include "metrics/metric_window.h"
#include "runtime/logging.h"

using pwr::DataDescriptor;
using pwr::EntityHandle;
using pwr::Metric;

namespace {

const char* descriptorNameOrNA(const DataDescriptor* descriptor) {
    return descriptor != nullptr ? descriptor->getName().c_str() : "<N/A>";
}

}  // namespace

// withIntervals only decides whether the interval columns are written; the intervals themselves
// are gathered either way.
SampleCountSummarizer::SampleCountSummarizer(bool sampledTitle, bool withIntervals, bool entityOnly)
    : m_sampledTitle(sampledTitle), m_withIntervals(withIntervals), m_entityOnly(entityOnly) {}

// Belongs before the first point: until it runs, m_countTo admits all timestamps and the clock is
// zero.
int SampleCountSummarizer::initialize(const Metric*, const pwr::SystemMetadata& metadata) {
    m_clockMHz = pwr::summary::clockFrequencyMHz(metadata);
    m_countTo = pwr::MetricWindow(metadata).to();
    return 0;
}

SampleCountSummarizer::Row& SampleCountSummarizer::rowFor_i(uint64_t key, const EntityHandle* entity,
                                                            const DataDescriptor* descriptor,
                                                            uint64_t duration) {
    Row* row = nullptr;
    if (m_entityOnly) {
        // Another handle of a name that already has a row counts in that row.
        Row*& named = m_rowOfName[entity->getQualifiedName()];
        // If keys 5 and 9 carry the same qualified name, only key 5 gets an entry in m_rows, and
        // m_rowOfKey sends both to it.
        if (named == nullptr) {
            named = &m_rows[key];
        }
        row = named;
    } else {
        row = &m_rows[key];
    }
    // Only the first element to reach the row names it and leaves its duration, which
    // fillIntervals_i falls back on when no interval was seen.
    if (row->entity == nullptr) {
        row->entity = entity;
        row->descriptor = descriptor;
        row->firstDuration = static_cast<double>(duration);
    }
    if (descriptor != nullptr) {
        m_hasDescriptors = true;
    }
    PW_INFO("INFO: set key = %llu for %s, %s\n", static_cast<unsigned long long>(key),
            entity->getName().c_str(), descriptorNameOrNA(descriptor));
    m_rowOfKey.emplace(key, row);
    return *row;
}

// Links the rows of the point through nextRepeated, in element order. It settles first because the
// old list is about to be overwritten, and any element whose row was not counted at this timestamp
// leaves the list empty.
bool SampleCountSummarizer::beginRepeats(const Metric::DataPoint& point) {
    settleRepeats();
    m_firstRepeated = nullptr;
    // A fresh number per call makes marks of earlier calls stale without clearing them.
    const uint64_t mark = ++m_repeatMarks;
    Row** link = &m_firstRepeated;
    for (const pwr::DataElement* element : point.elements) {
        const uint32_t pair = element->getPairNumber();
        Row* row = pair < m_rowOfPair.size() ? m_rowOfPair[pair] : nullptr;
        // The samples test matters at timestamp 0, which equals the initial previous of a row that
        // has counted nothing.
        if (row == nullptr || row->previous != point.timestamp || row->samples == 0) {
            m_firstRepeated = nullptr;
            return false;
        }
        // A row that several pairs count in is counted once per point.
        if (row->repeatMark == mark) {
            continue;
        }
        row->repeatMark = mark;
        *link = row;
        link = &row->nextRepeated;
    }
    *link = nullptr;
    m_repeatLast = point.timestamp;
    return true;
}

// The listed rows all had the same last timestamp when repeats began, so one set of totals fits
// each of them. Begun at 100 with repeats at 110 and 130, a row gains 2 samples, minimum 10,
// maximum 20, sum 30 and previous 130. The list itself stays, so repeats can go on afterwards.
void SampleCountSummarizer::settleRepeats() {
    if (m_repeatPoints == 0) {
        return;
    }
    for (Row* row = m_firstRepeated; row != nullptr; row = row->nextRepeated) {
        row->samples += m_repeatPoints;
        row->minimum = std::min(row->minimum, m_repeatMinimum);
        row->maximum = std::max(row->maximum, m_repeatMaximum);
        row->intervalSum += m_repeatSum;
        row->previous = m_repeatLast;
    }
    // Back to neutral values, so a second call adds nothing.
    m_repeatPoints = 0;
    m_repeatMinimum = ~uint64_t{0};
    m_repeatMaximum = 0;
    m_repeatSum = 0;
}

int SampleCountSummarizer::processMessage(const Metric* metric) {
    countDataPoint(metric->getData());
    return 0;
}

void SampleCountSummarizer::notMeasured(const Metric*, const EntityHandle* entity, const pwr::DataElement*,
                                        uint64_t baseline, uint64_t) {
    if (entity == nullptr) {
        return;
    }
    // Rows listed for repeated points take their counts first; the owner begins repeats anew.
    settleRepeats();
    // countRepeatedPoint does not look at baselines; only countElement uses them up, so the next
    // point has to be counted by element.
    m_firstRepeated = nullptr;
    for (auto& [key, row] : m_rows) {
        // A row without samples has no interval to shorten, and one already sampled at or after
        // the baseline is not affected by it.
        if (row.entity == nullptr || row.samples == 0 || row.previous >= baseline) {
            continue;
        }
        if (row.entity->getId() == entity->getId() || (m_entityOnly && row.entity->getQualifiedName() == entity->getQualifiedName())) {
            // The latest baseline wins. With the last sample at 100 and a baseline of 150, a
            // sample at 170 yields an interval of 20, not 70.
            row.baseline = std::max(row.baseline, baseline);
        }
    }
}

SampleCountSummarizer::Row& SampleCountSummarizer::rowOfElement_i(const pwr::DataElement& element) {
    const EntityHandle* entity = element.getEntity();
    const DataDescriptor* descriptor = element.getDescriptor();
    // Entity only, the descriptor counts as 0 in the key, so all descriptors of an entity lead to
    // one row.
    const uint64_t descriptorId = (descriptor != nullptr && !m_entityOnly) ? descriptor->getId() : 0;
    const uint64_t key = pwr::entityDescriptorKey(entity->getId(), descriptorId);
    const auto found = m_rowOfKey.find(key);
    Row& row = found != m_rowOfKey.end() ? *found->second : rowFor_i(key, entity, descriptor, element.getDuration());
    // Filling the pair's slot lets countElement skip the key lookup next time.
    pwr::entryOfPair(m_rowOfPair, element) = &row;
    return row;
}

void SampleCountSummarizer::logPoint_i(uint64_t timestamp) const {
    PW_INFO("INFO: %s has timestamp = %llu\n", "SampleCountSummarizer::processMessage",
            static_cast<unsigned long long>(timestamp));
}

// Called after minimum and maximum take the new interval but before previous moves on, so the line
// shows where that interval began.
void SampleCountSummarizer::logInterval_i(const pwr::DataElement& element, const Row& row) const {
    PW_INFO("INFO: %s, %s has prev = %llu, min = %llu, max = %llu\n", element.getEntity()->getName().c_str(),
            descriptorNameOrNA(element.getDescriptor()), static_cast<unsigned long long>(row.previous),
            static_cast<unsigned long long>(row.minimum), static_cast<unsigned long long>(row.maximum));
}

void SampleCountSummarizer::addCombinationRows_i(const Metric* metric) {
    for (const Metric::EntityDescCombo& combination : metric->getEntityDescriptorCombinations()) {
        const uint64_t key =
            pwr::entityDescriptorKey(combination.entity->getId(),
                                     combination.descriptor != nullptr ? combination.descriptor->getId() : 0);
        if (m_entityOnly) {
            Row*& named = m_rowOfName[combination.entity->getQualifiedName()];
            // The key here includes the descriptor even when rows are by entity only, so it can
            // differ from the key the samples used. The name test is what prevents a second row
            // for the entity.
            if (named != nullptr) {
                continue;
            }
            named = &m_rows[key];
        }
        Row& row = m_rows[key];
        // A row that samples already named keeps its handles; a new one shows 0 samples.
        if (row.entity == nullptr) {
            row.entity = combination.entity;
            row.descriptor = combination.descriptor;
        }
    }
}

// Writes minimum, maximum and average into three consecutive fields. Each falls back to the first
// element's duration when the row saw no interval, as with a single sample, and a failed
// conversion leaves its field unset.
void SampleCountSummarizer::fillIntervals_i(pwr::TableMessage& table, uint32_t firstField,
                                            const Row& row) const {
    double first = 0.0;
    const bool firstValid = pwr::summary::ticksToMilliseconds(row.firstDuration, m_clockMHz, first);
    double value = 0.0;
    const bool minimumSeen = row.minimum != ~uint64_t{0};
    if (minimumSeen ? pwr::summary::ticksToMilliseconds(static_cast<double>(row.minimum), m_clockMHz, value)
                    : (value = first, firstValid)) {
        table.setFieldValue(firstField, value);
    }
    if (row.maximum != 0
            ? pwr::summary::ticksToMilliseconds(static_cast<double>(row.maximum), m_clockMHz, value)
            : (value = first, firstValid)) {
        table.setFieldValue(firstField + 1, value);
    }
    // n samples enclose n - 1 intervals, and MHz times 1000 is ticks per millisecond: 3 samples
    // with a sum of 40000 ticks at 10 MHz average 2 ms. A nonzero sum implies at least two
    // samples, so the count never makes the divisor zero.
    if (row.intervalSum != 0
            ? pwr::summary::ratio(static_cast<double>(row.intervalSum),
                                  static_cast<double>(row.samples - 1) * m_clockMHz * 1000.0, 1.0, value)
            : (value = first, firstValid)) {
        table.setFieldValue(firstField + 2, value);
    }
}

int SampleCountSummarizer::finalize(const Metric* metric) {
    // Pending repeats would otherwise be missing from the counts below.
    settleRepeats();
    pwr::TableInfo info;
    getSummaryTableInfo(info, metric, "SAMPLE-COUNT");
    std::string title = pwr::summary::titleBase(info, metric) + " Summary";
    if (m_sampledTitle) {
        title += " - Sampled";
    }
    title += ": Total Samples Received";

    std::unique_ptr<pwr::TableMessage> table = pwr::summary::newTable(title, metric, nullptr);
    const bool descriptorColumn = m_hasDescriptors && !m_entityOnly;
    table->addField(pwr::summary::keyField(metric->getEntityGroupInfo()), pwr::DataType::HANDLE, false);
    if (descriptorColumn) {
        table->addField(pwr::summary::keyField(metric->getDescriptorGroupInfo()), pwr::DataType::HANDLE,
                        false);
    }
    // Field 0 is the entity and field 1 the descriptor if shown; the interval fields follow the
    // count.
    const uint32_t countField = descriptorColumn ? 2 : 1;
    table->addField("Total # of samples", pwr::DataType::UINT, false);
    if (m_withIntervals) {
        for (const char* name : {"Min sampling interval (msec)", "Max sampling interval (msec)",
                                 "Avg sampling interval (msec)"}) {
            table->addField(name, pwr::DataType::REAL, pwr::summary::twoDecimals(), false);
        }
    }
    table->createTable();
    pushToWriters_i(*table);

    // Must precede the loop, which dereferences each row's entity and lists the rows without
    // samples too.
    addCombinationRows_i(metric);
    for (const auto& [key, row] : m_rows) {
        table->setFieldValue(0, *row.entity);
        if (descriptorColumn && row.descriptor != nullptr) {
            table->setFieldValue(1, *row.descriptor);
        }
        table->setFieldValue(countField, row.samples);
        PW_INFO("INFO: Key = %llu, Entity = %s, Min = %llu, Max = %llu\n",
                static_cast<unsigned long long>(key), row.entity->getName().c_str(),
                static_cast<unsigned long long>(row.minimum), static_cast<unsigned long long>(row.maximum));
        if (m_withIntervals) {
            fillIntervals_i(*table, countField + 1, row);
        }
        pushToWriters_i(*table);
    }
    return 0;
}
