/*
 * Adds up how long each state lasted and how often it was entered, per entity and descriptor, and
 * writes residency and entry-count tables. processMessage adds the measured elements, and
 * notMeasured adds stretches without measurement as time in an "Unknown" state; both reach their
 * sums through keySumsOf_i. finalize reads the sums back through cell_i and entries_i, so both
 * kinds of input must be complete by then. The link between the two halves is the value index,
 * which comes from a value list shared by the entities of one descriptor.
 */
#include "metrics/traced_transition_accumulator.h"

#include <algorithm>

#include "framework/writer_stream.h"
#include "metrics/metric.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"

using pwr::Data;
using pwr::DataDescriptor;
using pwr::DataType;
using pwr::EntityHandle;
using pwr::Metric;

const std::vector<std::string>& TracedTransitionAccumulator::keywords() {
    // finalize uses a Summary value as an index into this list, so the order here has to follow
    // the enumeration.
    static const std::vector<std::string> kKeywords = {"RESIDENCY-PERCENTAGE", "RESIDENCY-MILLISECOND",
                                                       "TRANSITION-COUNTS", "RESIDENCY-COMBINED"};
    return kKeywords;
}

TracedTransitionAccumulator::TracedTransitionAccumulator(std::list<Summary> summaries)
    : BuiltInAccumulator(false, false, false, false), m_summaries(std::move(summaries)) {}

TracedTransitionAccumulator::~TracedTransitionAccumulator() = default;

int TracedTransitionAccumulator::initialize(const Metric* metric, const pwr::SystemMetadata& metadata) {
    initializeCommon_i(metric, metadata);
    return 0;
}

int TracedTransitionAccumulator::processMessage(const Metric* metric) {
    if (!takesDataPoint_i(metric, m_summaries.empty())) {
        return 0;
    }
    const Metric::DataPoint& point = metric->getData();
    for (const pwr::DataElement* element : point.elements) {
        const Data* value = element->getValue();
        m_valueType = value->getType();
        KeySums& sums = keySumsOf_i(*element);
        ValueSums* valueSums = sums.recent.find(*value);
        if (valueSums == nullptr) {
            // Values that get kNotListed share one ValueSums and are not kept in recent. The
            // tables read that index as zero, so such values appear in no row of their own, yet
            // their time still counts in the key's tracedTime.
            const uint32_t index = sums.values->findOrAdd(*value);
            valueSums = &sums.perValue[index];
            if (index != pwr::DistinctValues::kNotListed) {
                // recent holds a pointer into perValue, so entries of perValue must stay where
                // they are when others are added.
                sums.recent.keep(*value, valueSums);
            }
        }
        // A state in force at a slice's start has its time in the slice, but no entry.
        const uint64_t entered = element->entersInWindow() ? 1 : 0;
        // A state already in force at the slice's start that lasts 30 more ticks adds 30 to the
        // time and 0 to the entries.
        valueSums->time += element->getDuration();
        valueSums->entries += entered;
        sums.tracedTime += element->getDuration();
        sums.entries += entered;
        // Only measured elements are counted here, not the stretches from notMeasured; cell_i
        // relies on this to recognise a key without any measurement.
        ++sums.elements;
    }
    return 0;
}

TracedTransitionAccumulator::KeySums& TracedTransitionAccumulator::keySumsOf_i(const pwr::DataElement& element) {
    // The slot in m_keyOfPair is filled on the first element of a pair, and later elements skip
    // the lookup. The cached pointer requires that entries of m_keys are neither moved nor erased
    // while elements still arrive.
    KeySums*& keySums = pwr::entryOfPair(m_keyOfPair, element);
    if (keySums == nullptr) {
        const EntityHandle* entity = element.getEntity();
        const DataDescriptor* descriptor = element.getDescriptor();
        const uint64_t descriptorId = descriptor != nullptr ? descriptor->getId() : 0;
        const uint64_t key = pwr::entityDescriptorKey(entity->getId(), descriptorId);
        auto found = m_keys.find(key);
        if (found == m_keys.end()) {
            m_met.meet(entity, descriptor);
            found = m_keys.emplace(key, KeySums()).first;
            // Entities with the same descriptor share one list of distinct values, so an index
            // means the same value for all of them. This is what lets a table row look up one
            // index for each entity.
            found->second.values = &m_valuesPerDescriptor[descriptorId];
        }
        keySums = &found->second;
    }
    return *keySums;
}

namespace {

// The state named "Unknown" among the values, null when there is none.
const DataDescriptor* unknownAmong(const std::vector<Data>& values) {
    for (const Data& value : values) {
        const pwr::DataHandle* handle = nullptr;
        if (value.getType() == DataType::HANDLE && value.toHandle(handle) == 0 && handle != nullptr &&
            handle->getName() == "Unknown") {
            return static_cast<const DataDescriptor*>(handle);
        }
    }
    return nullptr;
}

}  // namespace

// Finds the state that stands for unmeasured time: first among the metric's possible values, then
// among the values met so far, and only then a newly created one. Reusing an existing "Unknown"
// puts the time on the state the metric already has instead of on a second one of the same name.
// The choice is made once, at the first call, and kept for the later ones.
const DataDescriptor* TracedTransitionAccumulator::unknownState_i(const Metric* metric) {
    if (m_unknownState == nullptr) {
        // The metric's own "Unknown": of its possible values, or one its plug-in reported.
        m_unknownState = unknownAmong(metric->getFiniteSetValues());
        for (auto at = m_valuesPerDescriptor.begin(); m_unknownState == nullptr && at != m_valuesPerDescriptor.end();
             ++at) {
            m_unknownState = unknownAmong(at->second.values());
        }
        if (m_unknownState == nullptr) {
            m_unknownState = DataDescriptor::createNamed("Unknown");
        }
    }
    return m_unknownState;
}

void TracedTransitionAccumulator::notMeasured(const Metric* metric, const EntityHandle* entity,
                                              const pwr::DataElement* element, uint64_t baseline, uint64_t ticks) {
    BuiltInAccumulator::notMeasured(metric, entity, element, baseline, ticks);
    // Unmeasured time is booked only where the element's value is a handle, because "Unknown" is
    // itself a handle and would not fit a column of numbers or text. Without summaries there is no
    // table to book it for.
    if (element == nullptr || ticks == 0 || m_summaries.empty() || element->getValue() == nullptr ||
        element->getValue()->getType() != DataType::HANDLE) {
        return;
    }
    // The tables take their column type from this member, and no element may have been processed
    // yet.
    m_valueType = DataType::HANDLE;
    KeySums& sums = keySumsOf_i(*element);
    const uint32_t index = sums.values->findOrAdd(Data(*unknownState_i(metric)));
    if (index != pwr::DistinctValues::kNotListed) {
        // Only time is added: the gap is not a transition, so neither entries nor elements change.
        sums.perValue[index].time += ticks;
    }
    // The gap enlarges the total that percentages are taken of. With 60 ticks in A, 20 in B and 20
    // unmeasured, A gets 60 % and "Unknown" 20 %, whereas without the gap A would get 75 %.
    sums.tracedTime += ticks;
}

int TracedTransitionAccumulator::finalize(const Metric* metric) {
    for (Summary summary : m_summaries) {
        // ResidencyCombined is the last valid position in keywords(), so larger values are dropped
        // before the lookup.
        if (summary > ResidencyCombined) {
            continue;
        }
        const std::string& keyword = keywords()[summary];
        PW_INFO("INFO: Metric: %s, SSSSSummary table: %s\n", metric->getMetricContainerTag().c_str(),
                keyword.c_str());
        pwr::TableInfo info;
        getSummaryTableInfo(info, metric, keyword);
        if (summary == TransitionCounts) {
            createEntryCountTables_i(metric, info);
        } else {
            // The two comparisons become the percent and time switches: the percentage summary
            // gives true and false, the millisecond summary false and true, and the combined one
            // true for both.
            createResidencyTables_i(metric, info, summary != ResidencyMillisecond,
                                    summary != ResidencyPercentage);
        }
    }
    return 0;
}

std::vector<pwr::ListedValue> TracedTransitionAccumulator::valueList_i(const Metric* metric,
                                                                       uint64_t descriptorId) const {
    // A descriptor under which no value was met has no list; null is passed then, and the rows can
    // come only from the metric's finite set.
    const auto found = m_valuesPerDescriptor.find(descriptorId);
    return pwr::listValues(found != m_valuesPerDescriptor.end() ? &found->second : nullptr,
                           metric->getFiniteSetValues());
}

uint64_t TracedTransitionAccumulator::entries_i(uint64_t entityId, uint64_t descriptorId,
                                                uint32_t index) const {
    const auto found = m_keys.find(pwr::entityDescriptorKey(entityId, descriptorId));
    // A combination without data, or a value that was not met, counts as zero entries, so the
    // count tables can write a number in each cell.
    if (found == m_keys.end() || index == pwr::DistinctValues::kNotListed) {
        return 0;
    }
    const auto value = found->second.perValue.find(index);
    return value != found->second.perValue.end() ? value->second.entries : 0;
}

TracedTransitionAccumulator::Cell TracedTransitionAccumulator::cell_i(uint64_t entityId,
                                                                      uint64_t descriptorId,
                                                                      uint32_t index) const {
    Cell cell;
    const auto found = m_keys.find(pwr::entityDescriptorKey(entityId, descriptorId));
    // A key without measured elements, even one with unmeasured time, returns the Cell's initial
    // numbers marked valid and leaves keyHasEntries unset. The normal table writes those numbers,
    // while the transposed table tests keyHasEntries and leaves the entity's cells empty.
    if (found == m_keys.end() || found->second.elements == 0) {
        cell.percentValid = cell.timeValid = true;
        return cell;
    }
    const KeySums& sums = found->second;
    cell.keyHasEntries = true;
    uint64_t time = 0;
    // A listed value this entity never had keeps a time of 0, which is still put through the two
    // conversions below.
    if (index != pwr::DistinctValues::kNotListed) {
        const auto value = sums.perValue.find(index);
        if (value != sums.perValue.end()) {
            time = value->second.time;
        }
    }
    PW_INFO("INFO: timestamp freq=%lf residency=%llu, total duration=%llu\n", m_clockMHz,
            static_cast<unsigned long long>(time), static_cast<unsigned long long>(sums.tracedTime));
    // The share is taken of the key's own traced time, not of the whole run, so entities traced
    // for different lengths each have their own 100 %. The results of the two helpers become the
    // flags by which the callers decide whether to fill a field.
    cell.percentValid = pwr::summary::ratio(static_cast<double>(time), static_cast<double>(sums.tracedTime),
                                            100.0, cell.percent);
    cell.timeValid = pwr::summary::ticksToMilliseconds(static_cast<double>(time), m_clockMHz, cell.time);
    return cell;
}

std::string TracedTransitionAccumulator::title_i(const Metric* metric, const pwr::TableInfo& info,
                                                 const std::string& summaryText,
                                                 uint64_t descriptorId) const {
    std::string title = pwr::summary::titleBase(info, metric) + summaryText;
    const auto descriptor = m_met.descriptors.find(descriptorId);
    // An id without a descriptor in m_met leaves the title without a suffix.
    if (descriptor != m_met.descriptors.end()) {
        title += " for " + descriptor->second->getName();
    }
    return title;
}

void TracedTransitionAccumulator::createResidencyTables_i(const Metric* metric, const pwr::TableInfo& info,
                                                          bool percent, bool time) {
    // The combinations have to be in m_met before its groups and entities are walked. finalize can
    // come here for several summaries, so the call has to stand being repeated on the same m_met.
    m_met.addCombinations(metric);
    const pwr::TextNotes* notes = newNotes_i(info);
    const std::string summaryText =
        std::string(" Summary: Residency") +
        (percent && time ? " (Percentage and Time)" : (percent ? " (Percentage)" : " (Time)"));
    for (uint64_t descriptorId : m_met.descriptorGroups()) {
        const std::string title = title_i(metric, info, summaryText, descriptorId);
        if (info.isTableTransposed()) {
            createTransposedResidencyTable_i(metric, title, notes, descriptorId, percent, time);
        } else {
            createNormalResidencyTable_i(metric, title, notes, descriptorId, percent, time);
        }
    }
}

void TracedTransitionAccumulator::createNormalResidencyTable_i(const Metric* metric, const std::string& title,
                                                               const pwr::TextNotes* notes,
                                                               uint64_t descriptorId, bool percent,
                                                               bool time) {
    std::unique_ptr<pwr::TableMessage> table = pwr::summary::newTable(title, metric, notes);
    table->addField(pwr::summary::keyField(metric->getValueGroupInfo()), m_valueType, true);
    if (percent) {
        table->addField("Residency (%)", DataType::REAL, pwr::summary::twoDecimals(), false);
    }
    if (time) {
        table->addField("Residency (msec)", DataType::REAL, pwr::summary::twoDecimals(), false);
    }
    // Field 0 is the state and field 1 the first residency column, so time moves up to 2 only when
    // the percentage is there as well.
    const uint32_t timeField = percent ? 2 : 1;
    for (const auto& [id, entity] : m_met.entities) {
        table->addEntity(entity);
    }
    table->createTable();
    pushToWriters_i(*table);

    for (const pwr::ListedValue& listed : valueList_i(metric, descriptorId)) {
        table->setFieldValue(0, *listed.value);
        for (const auto& [entityId, entity] : m_met.entities) {
            const Cell cell = cell_i(entityId, descriptorId, listed.index);
            // A number that could not be worked out is not written, so the field is not filled
            // with a misleading value.
            if (percent && cell.percentValid) {
                table->setFieldValue(entity, 1, cell.percent);
            }
            if (time && cell.timeValid) {
                table->setFieldValue(entity, timeField, cell.time);
            }
        }
        pushToWriters_i(*table);
    }
}

void TracedTransitionAccumulator::createTransposedResidencyTable_i(const Metric* metric,
                                                                   const std::string& title,
                                                                   const pwr::TextNotes* notes,
                                                                   uint64_t descriptorId, bool percent,
                                                                   bool time) {
    std::unique_ptr<pwr::TableMessage> table = pwr::summary::newTable(title, metric, notes);
    table->addField(pwr::summary::keyField(metric->getEntityGroupInfo()), DataType::HANDLE, false);
    // The list is taken once and used for both the columns and the cells, so position i means the
    // same state in each.
    const std::vector<pwr::ListedValue> values = valueList_i(metric, descriptorId);
    const auto addColumns = [&](const char* suffix) {
        for (const pwr::ListedValue& listed : values) {
            std::string name;
            listed.value->toFormattedString(name);
            table->addField(pwr::FieldDescription(name + suffix, ""), DataType::REAL,
                            pwr::summary::twoDecimals(), false);
        }
    };
    if (percent) {
        addColumns(" (%)");
    }
    if (time) {
        addColumns(" (msec)");
    }
    // The percentage columns come first, then the time columns in the same order. With three
    // states and both kinds, percentages are in fields 1 to 3 and times in 4 to 6, so the second
    // state (i = 1) uses fields 2 and 5. Without percentages the offset is 0 and times start at
    // field 1.
    const auto timeOffset = static_cast<uint32_t>(percent ? values.size() : 0);
    table->createTable();
    pushToWriters_i(*table);

    for (const auto& [entityId, entity] : m_met.entities) {
        table->setFieldValue(0, *entity);
        for (uint32_t i = 0; i < values.size(); ++i) {
            const Cell cell = cell_i(entityId, descriptorId, values[i].index);
            // keyHasEntries depends on the entity and descriptor but not on the value, so the
            // first cell settles it for the whole row. The row is still pushed with the entity's
            // name.
            if (!cell.keyHasEntries) {
                break;
            }
            if (percent && cell.percentValid) {
                table->setFieldValue(1 + i, cell.percent);
            }
            if (time && cell.timeValid) {
                table->setFieldValue(1 + timeOffset + i, cell.time);
            }
        }
        pushToWriters_i(*table);
    }
}

void TracedTransitionAccumulator::createEntryCountTables_i(const Metric* metric, const pwr::TableInfo& info) {
    m_met.addCombinations(metric);
    const pwr::TextNotes* notes = newNotes_i(info);
    // The value column also labels the "Total" row: a handle column takes a "Total"
    // entity, any other kind of value is shown as its text beside the label "Total".
    const bool handleValues = m_valueType == DataType::HANDLE;
    for (uint64_t descriptorId : m_met.descriptorGroups()) {
        std::unique_ptr<pwr::TableMessage> table = pwr::summary::newTable(
            title_i(metric, info, " Summary: Entry Counts", descriptorId), metric, notes);
        table->addField(pwr::summary::keyField(metric->getValueGroupInfo()),
                        handleValues ? DataType::HANDLE : DataType::STRING, true);
        table->addField("Entry Count", DataType::UINT, false);
        for (const auto& [id, entity] : m_met.entities) {
            table->addEntity(entity);
        }
        table->createTable();
        pushToWriters_i(*table);

        // Declared inside the loop, so each descriptor's table starts its totals from zero.
        std::map<uint64_t, uint64_t> totals;
        for (const pwr::ListedValue& listed : valueList_i(metric, descriptorId)) {
            if (handleValues) {
                table->setFieldValue(0, *listed.value);
            } else {
                std::string text;
                listed.value->toFormattedString(text);
                table->setFieldValue(0, text);
            }
            for (const auto& [entityId, entity] : m_met.entities) {
                const uint64_t entries = entries_i(entityId, descriptorId, listed.index);
                table->setFieldValue(entity, 1, entries);
                // The total sums the rows shown. For a slice that starts in A, then goes to B and
                // back to A, A has 1 entry, B has 1 and the total is 2, because the A in force at
                // the start is not an entry.
                totals[entityId] += entries;
            }
            pushToWriters_i(*table);
        }
        if (handleValues) {
            table->setFieldValue(0, *EntityHandle::create("Total", nullptr));
        } else {
            table->setFieldValue(0, std::string("Total"));
        }
        for (const auto& [entityId, entity] : m_met.entities) {
            // The index operator yields 0 for an entity when the table had no value rows, so the
            // "Total" row is complete even then.
            table->setFieldValue(entity, 1, totals[entityId]);
        }
        pushToWriters_i(*table);
    }
}
