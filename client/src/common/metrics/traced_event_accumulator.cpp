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

TracedEventAccumulator::TracedEventAccumulator(std::list<Summary> summaries)
    : m_summaries(std::move(summaries)) {
    if (std::find(m_summaries.begin(), m_summaries.end(), SampleCount) != m_summaries.end()) {
        m_summarizer = std::make_unique<SampleCountSummarizer>(false, false, false);
    }
}

TracedEventAccumulator::~TracedEventAccumulator() = default;

int TracedEventAccumulator::initialize(const Metric* metric, const pwr::SystemMetadata& metadata) {
    if (m_summarizer) {
        m_summarizer->initialize(metric, metadata);
    }
    return 0;
}

int TracedEventAccumulator::processMessage(const Metric* metric) {
    if (m_summaries.empty()) {
        PW_DEBUG("DEBUG: %s: No summary or -r int output enabled.\n", metric->getName().c_str());
        return 0;
    }
    if (m_summarizer && m_summarizer->processMessage(metric) != 0) {
        PW_WARNING("WARNING: Failed to process %s for sample count.\n", metric->getName().c_str());
        return 1;
    }
    for (const pwr::DataElement* element : metric->getData().elements) {
        const Data* value = element->getValue();
        m_valueType = value->getType();
        const EntityHandle* entity = element->getEntity();
        const DataDescriptor* descriptor = element->getDescriptor();
        const uint64_t key =
            pwr::entityDescriptorKey(entity->getId(), descriptor != nullptr ? descriptor->getId() : 0);
        auto found = m_keyIndex.find(key);
        if (found == m_keyIndex.end()) {
            KeyCounts& counts = m_keys[key];
            counts.entity = entity;
            counts.descriptor = descriptor;
            m_entities.emplace(entity->getId(), entity);
            if (descriptor != nullptr) {
                m_descriptors.emplace(descriptor->getId(), descriptor);
            } else {
                m_dataWithoutDescriptor = true;
            }
            found = m_keyIndex.emplace(key, &counts).first;
        }
        KeyCounts& counts = *found->second;
        ++counts.values[*value];
        ++counts.count;
    }
    return 0;
}

int TracedEventAccumulator::finalize(const Metric* metric) {
    for (Summary summary : m_summaries) {
        if (summary == SampleCount) {
            if (m_summarizer) {
                m_summarizer->finalize(metric);
            }
            continue;
        }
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

const pwr::TextNotes* TracedEventAccumulator::newNotes_i(const pwr::TableInfo& info) {
    pwr::TextNotes* notes = nullptr;
    createTableTextNotes(notes, info);
    m_tableNotes.emplace_back(notes);
    return notes;
}

void TracedEventAccumulator::addCombinations_i(const Metric* metric) {
    for (const Metric::EntityDescCombo& combination : metric->getEntityDescriptorCombinations()) {
        m_entities.emplace(combination.entity->getId(), combination.entity);
        if (combination.descriptor != nullptr) {
            m_descriptors.emplace(combination.descriptor->getId(), combination.descriptor);
        }
    }
}

std::vector<uint64_t> TracedEventAccumulator::descriptorGroups_i() const {
    std::vector<uint64_t> groups;
    // Events without a descriptor get their own table, also beside named descriptors.
    if (m_descriptors.empty() || m_dataWithoutDescriptor) {
        groups.push_back(0);
    }
    for (const auto& [id, descriptor] : m_descriptors) {
        groups.push_back(id);
    }
    return groups;
}

void TracedEventAccumulator::createEventNameCountTable(const Metric* metric, const pwr::TableInfo& info) {
    addCombinations_i(metric);
    const pwr::TextNotes* notes = newNotes_i(info);
    const std::string titleBase = pwr::summary::titleBase(info, metric);
    const std::string valueName =
        metric->getValueGroupInfo() != nullptr ? metric->getValueGroupInfo()->getName() : std::string();
    const std::vector<uint64_t> groups = descriptorGroups_i();
    for (uint64_t descriptorId : groups) {
        std::string title = titleBase + " Summary: Type Count";
        const auto descriptor = m_descriptors.find(descriptorId);
        if (groups.size() > 1 && descriptor != m_descriptors.end()) {
            title += " for " + descriptor->second->getName();
        }
        // Counts per event name and entity of this descriptor id.
        std::map<std::string, std::map<uint64_t, uint64_t>> nameCounts;
        for (const auto& [entityId, entity] : m_entities) {
            const auto found = m_keyIndex.find(pwr::entityDescriptorKey(entityId, descriptorId));
            if (found == m_keyIndex.end()) {
                continue;
            }
            for (const auto& [value, count] : found->second->values) {
                nameCounts[eventName(value)][entityId] += count;
            }
        }

        std::unique_ptr<pwr::TableMessage> table = pwr::summary::newTable(title, metric, notes);
        table->addField(valueName, DataType::STRING, true);
        table->addField("Count", DataType::UINT, false);
        for (const auto& [entityId, entity] : m_entities) {
            table->addEntity(entity);
        }
        table->createTable();
        m_writerStream->pushMessage(*table);
        for (const auto& [name, counts] : nameCounts) {
            table->setFieldValue(0, name);
            for (const auto& [entityId, entity] : m_entities) {
                const auto count = counts.find(entityId);
                table->setFieldValue(entity, 1, count != counts.end() ? count->second : uint64_t{0});
            }
            m_writerStream->pushMessage(*table);
        }
    }
}

void TracedEventAccumulator::createTopEventTable(const Metric* metric, const pwr::TableInfo& info) {
    const pwr::TextNotes* notes = newNotes_i(info);
    const std::string titleBase = pwr::summary::titleBase(info, metric);
    for (const auto& [key, counts] : m_keys) {
        std::string title = titleBase + " Summary: Top " + std::to_string(kTopCount) + " Most-Frequent";
        if (counts.entity != nullptr) {
            title += " for " + counts.entity->getName();
        }
        if (counts.descriptor != nullptr) {
            title += " and " + counts.descriptor->getName();
        }
        std::unique_ptr<pwr::TableMessage> table = pwr::summary::newTable(title, metric, notes);
        table->addField(pwr::summary::keyField(metric->getValueGroupInfo()), m_valueType, false);
        table->addField("Count", DataType::UINT, false);
        table->createTable();
        m_writerStream->pushMessage(*table);

        // Highest count first; among equal counts the value that orders later first.
        std::vector<std::pair<uint64_t, const Data*>> ranked;
        ranked.reserve(counts.values.size());
        for (const auto& [value, count] : counts.values) {
            ranked.emplace_back(count, &value);
        }
        std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : *b.second < *a.second;
        });
        for (std::size_t i = 0; i < ranked.size() && i < kTopCount; ++i) {
            table->setFieldValue(0, *ranked[i].second);
            table->setFieldValue(1, ranked[i].first);
            m_writerStream->pushMessage(*table);
        }
    }
}
