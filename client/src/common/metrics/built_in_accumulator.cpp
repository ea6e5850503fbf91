/*
 * Does the work common to the built-in accumulators, chiefly by passing each step on to an
 * optional sample-count summariser. That member is set in the constructor or stays null, so every
 * step that uses it tests it first. MetHandles separately gathers entities and descriptors, first
 * from data and combinations, and then turns them into the list of descriptor groups.
 */
#include "metrics/built_in_accumulator.h"

#include "metrics/metric.h"
#include "runtime/logging.h"

BuiltInAccumulator::BuiltInAccumulator(bool sampleCount, bool sampledTitle, bool withIntervals,
                                       bool entityOnly) {
    if (sampleCount) {
        m_summarizer = std::make_unique<SampleCountSummarizer>(sampledTitle, withIntervals, entityOnly);
    }
}

BuiltInAccumulator::~BuiltInAccumulator() = default;

void BuiltInAccumulator::initializeCommon_i(const pwr::Metric* metric, const pwr::SystemMetadata& metadata) {
    m_clockMHz = pwr::summary::clockFrequencyMHz(metadata);
    m_unitSuffix = pwr::summary::unitSuffix(metric);
    if (m_summarizer) {
        m_summarizer->initialize(metric, metadata);
    }
}

void BuiltInAccumulator::notMeasured(const pwr::Metric* metric, const pwr::EntityHandle* entity,
                                     const pwr::DataElement* element, uint64_t baseline, uint64_t ticks) {
    if (m_summarizer) {
        m_summarizer->notMeasured(metric, entity, element, baseline, ticks);
    }
}

void BuiltInAccumulator::skipDataPoint_i(const pwr::Metric* metric) const {
    PW_DEBUG("DEBUG: %s: No summary or -r int output enabled.\n", metric->getName().c_str());
}

void BuiltInAccumulator::finalizeSampleCount_i(const pwr::Metric* metric) {
    if (m_summarizer) {
        m_summarizer->finalize(metric);
    }
}

pwr::TextNotes* BuiltInAccumulator::newNotes_i(const pwr::TableInfo& info) {
    pwr::TextNotes* notes = nullptr;
    createTableTextNotes(notes, info);
    // The vector owns the notes from here on, so callers must not delete the returned pointer. It
    // stays valid when the vector grows, since only the unique_ptrs move.
    m_tableNotes.emplace_back(notes);
    return notes;
}

void MetHandles::meet(const pwr::EntityHandle* entity, const pwr::DataDescriptor* descriptor) {
    entities.emplace(entity->getId(), entity);
    if (descriptor != nullptr) {
        descriptors.emplace(descriptor->getId(), descriptor);
    } else {
        dataWithoutDescriptor = true;
    }
}

void MetHandles::addCombinations(const pwr::Metric* metric) {
    for (const pwr::Metric::EntityDescCombo& combination : metric->getEntityDescriptorCombinations()) {
        entities.emplace(combination.entity->getId(), combination.entity);
        // A combination without a descriptor leaves dataWithoutDescriptor alone: that flag is set
        // by meet only.
        if (combination.descriptor != nullptr) {
            descriptors.emplace(combination.descriptor->getId(), combination.descriptor);
        }
    }
}

std::vector<uint64_t> MetHandles::descriptorGroups() const {
    std::vector<uint64_t> groups;
    // With descriptors 3 and 7 the result is 3, 7; if some element also came without a descriptor
    // it is 0, 3, 7; with no descriptors it is just 0.
    if (descriptors.empty() || dataWithoutDescriptor) {
        groups.push_back(0);
    }
    for (const auto& [id, descriptor] : descriptors) {
        groups.push_back(id);
    }
    return groups;
}
