/*
 * Counts how often each value occurs per entity and descriptor, and turns the counts into summary
 * tables. processMessage runs for each data point and fills m_keys, with m_keyOfPair, m_keyIndex
 * and the recent values as shortcuts to the right counter. finalize then walks the requested
 * summaries in list order and writes one kind of table for each from those same counts, so it has
 * to come after the last data point.
 */
#include "metrics/traced_event_accumulator.h"

#include <algorithm>
#include <utility>

#include "framework/writer_stream.h"
#include "metrics/metric.h"
#include "runtime/logging.h"

using pwr::Data;
using pwr::DataDescriptor;
using pwr::DataType;
using pwr::EntityHandle;
using pwr::Metric;

namespace {

constexpr std::size_t kTopCount = 10;

// The name of the handle a value refers to; the empty name for values of other kinds
// and for ids that name no handle.
std::string eventName(const Data& value) {
    const pwr::DataHandle* handle = nullptr;
    if (value.getType() == DataType::HANDLE && value.toHandle(handle) == 0 && handle != nullptr) {
        return handle->getName();
    }
    return std::string();
}

}  // namespace

const std::vector<std::string>& TracedEventAccumulator::keywords() {
    static const std::vector<std::string> kKeywords = {"SAMPLE-COUNT", "EVENT-NAME-COUNTS", "TOP-TEN-EVENT"};
    return kKeywords;
}

// The base class is initialised before m_summaries, so the search for SampleCount still sees the
// full list; the move empties the parameter only afterwards.
TracedEventAccumulator::TracedEventAccumulator(std::list<Summary> summaries)
    : BuiltInAccumulator(std::find(summaries.begin(), summaries.end(), SampleCount) != summaries.end(), false,
                         false, false),
      m_summaries(std::move(summaries)) {}

TracedEventAccumulator::~TracedEventAccumulator() = default;

int TracedEventAccumulator::initialize(const Metric* metric, const pwr::SystemMetadata& metadata) {
    initializeCommon_i(metric, metadata);
    return 0;
}

int TracedEventAccumulator::processMessage(const Metric* metric) {
    if (!takesDataPoint_i(metric, m_summaries.empty())) {
        return 0;
    }
    for (const pwr::DataElement* element : metric->getData().elements) {
        const Data* value = element->getValue();
        m_valueType = value->getType();
        const EntityHandle* entity = element->getEntity();
        const DataDescriptor* descriptor = element->getDescriptor();
        // The reference points into m_keyOfPair, so filling it in below spares later elements of
        // the same pair the key lookup. Pairs that yield the same key end up sharing one
        // KeyCounts.
        KeyCounts*& keyCounts = pwr::entryOfPair(m_keyOfPair, *element);
        if (keyCounts == nullptr) {
            const uint64_t key =
                pwr::entityDescriptorKey(entity->getId(), descriptor != nullptr ? descriptor->getId() : 0);
            auto found = m_keyIndex.find(key);
            if (found == m_keyIndex.end()) {
                // m_keyIndex and m_keyOfPair keep pointers to this entry. That works because
                // std::map does not move its elements when others are added; a container that
                // relocates them would leave the pointers dangling.
                KeyCounts& counts = m_keys[key];
                counts.entity = entity;
                counts.descriptor = descriptor;
                m_met.meet(entity, descriptor);
                found = m_keyIndex.emplace(key, &counts).first;
            }
            keyCounts = found->second;
        }
        KeyCounts& counts = *keyCounts;
        uint64_t* count = counts.recent.find(*value);
        if (count == nullptr) {
            // A value met for the first time starts at zero through the index operator. The
            // pointer handed to recent stays valid when the table grows, since std::unordered_map
            // keeps its elements in place through a rehash.
            count = &counts.values[*value];
            counts.recent.keep(*value, count);
        }
        ++*count;
        ++counts.count;
    }
    return 0;
}

int TracedEventAccumulator::finalize(const Metric* metric) {
    for (Summary summary : m_summaries) {
        if (summary == SampleCount) {
            finalizeSampleCount_i(metric);
            continue;
        }
        // Values outside the enumeration are passed over here, before summary is used as an index
        // into keywords().
        if (summary != EventNameCounts && summary != TopTenEvent) {
            continue;
        }
        pwr::TableInfo info;
        getSummaryTableInfo(info, metric, keywords()[summary]);
        if (summary == EventNameCounts) {
            createEventNameCountTable(metric, info);
        } else {
            createTopEventTable(metric, info);
        }
    }
    return 0;
}

void TracedEventAccumulator::createEventNameCountTable(const Metric* metric, const pwr::TableInfo& info) {
    // This comes before the descriptor groups and entities are read, because both the set of
    // tables and their columns are taken from m_met.
    m_met.addCombinations(metric);
    const pwr::TextNotes* notes = newNotes_i(info);
    const std::string titleBase = pwr::summary::titleBase(info, metric);
    const std::string valueName =
        metric->getValueGroupInfo() != nullptr ? metric->getValueGroupInfo()->getName() : std::string();
    const std::vector<uint64_t> groups = m_met.descriptorGroups();
    for (uint64_t descriptorId : groups) {
        std::string title = titleBase + " Summary: Type Count";
        const auto descriptor = m_met.descriptors.find(descriptorId);
        // The descriptor's name is needed only to tell several tables apart; a single group keeps
        // the plain title.
        if (groups.size() > 1 && descriptor != m_met.descriptors.end()) {
            title += " for " + descriptor->second->getName();
        }
        // Counts per event name and entity of this descriptor id.
        std::map<std::string, std::map<uint64_t, uint64_t>> nameCounts;
        for (const auto& [entityId, entity] : m_met.entities) {
            const auto found = m_keyIndex.find(pwr::entityDescriptorKey(entityId, descriptorId));
            if (found == m_keyIndex.end()) {
                continue;
            }
            for (const auto& [value, count] : found->second->values) {
                // Different values with the same name are merged: two handles of one name with
                // counts 3 and 4 on an entity give a single row with 7. Values without a name
                // gather in the row of the empty name.
                nameCounts[eventName(value)][entityId] += count;
            }
        }

        std::unique_ptr<pwr::TableMessage> table = pwr::summary::newTable(title, metric, notes);
        table->addField(valueName, DataType::STRING, true);
        table->addField("Count", DataType::UINT, false);
        for (const auto& [entityId, entity] : m_met.entities) {
            table->addEntity(entity);
        }
        table->createTable();
        // This first push goes out before any field has a value; each later push carries one row.
        pushToWriters_i(*table);
        for (const auto& [name, counts] : nameCounts) {
            table->setFieldValue(0, name);
            for (const auto& [entityId, entity] : m_met.entities) {
                const auto count = counts.find(entityId);
                // An entity on which the event did not occur gets an explicit 0, so each row has a
                // count in each entity's column.
                table->setFieldValue(entity, 1, count != counts.end() ? count->second : uint64_t{0});
            }
            pushToWriters_i(*table);
        }
    }
}

void TracedEventAccumulator::createTopEventTable(const Metric* metric, const pwr::TableInfo& info) {
    const pwr::TextNotes* notes = newNotes_i(info);
    const std::string titleBase = pwr::summary::titleBase(info, metric);
    // There is one table per key in m_keys, and keys are created only by processMessage, so
    // combinations without elements get no table here.
    for (const auto& [key, counts] : m_keys) {
        std::string title = titleBase + " Summary: Top " + std::to_string(kTopCount) + " Most-Frequent";
        if (counts.entity != nullptr) {
            title += " for " + counts.entity->getName();
        }
        if (counts.descriptor != nullptr) {
            title += " and " + counts.descriptor->getName();
        }
        std::unique_ptr<pwr::TableMessage> table = pwr::summary::newTable(title, metric, notes);
        // The column takes the type of the value processed last, which presumes that the metric's
        // values share one type.
        table->addField(pwr::summary::keyField(metric->getValueGroupInfo()), m_valueType, false);
        table->addField("Count", DataType::UINT, false);
        table->createTable();
        pushToWriters_i(*table);

        // Highest count first; among equal counts the value that orders later first.
        std::vector<std::pair<uint64_t, const Data*>> ranked;
        ranked.reserve(counts.values.size());
        for (const auto& [value, count] : counts.values) {
            ranked.emplace_back(count, &value);
        }
        // The hash table's order is unspecified, so the tie rule makes the ranking repeatable.
        // With counts A 5, B 5 and C 9, where A orders before B, the rows are C, B, A. The
        // pointers refer to keys in counts.values, which must not change until the rows are
        // written.
        std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : *b.second < *a.second;
        });
        for (std::size_t i = 0; i < ranked.size() && i < kTopCount; ++i) {
            table->setFieldValue(0, *ranked[i].second);
            table->setFieldValue(1, ranked[i].first);
            pushToWriters_i(*table);
        }
    }
}
