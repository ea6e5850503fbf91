/*
 * Records for each entity name whether a sampled state handle was ever named "In State", and
 * writes the result as a two-column table. processMessage takes each element of the current point,
 * finds its cached pair entry and raises the flag that the entry points to. finalize then reads
 * the flags in first-seen order. Pairs with the same entity name share one flag, so a single hit
 * in any of them is enough.
 */
#include "feature_table/ever_observed_accumulator.h"

#include "metrics/distinct_values.h"
#include "metrics/metric.h"
#include "runtime/data.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
#include "runtime/quantity.h"
#include "runtime/table_message.h"

namespace {

constexpr const char* kInState = "In State";

}  // namespace

int EverObservedAccumulator::initialize(const pwr::Metric*, const pwr::SystemMetadata&) {
    return 0;
}

// A value that cannot be turned into a handle, or gives a null one, counts as not in the state.
bool EverObservedAccumulator::namesInState_i(const pwr::Data& value) {
    const pwr::DataHandle* state = nullptr;
    return value.toHandle(state) == 0 && state != nullptr && state->getName() == kInState;
}

// Entries live in a deque and flags in a map because both are held by raw pointer: neither
// container moves its elements when it grows at the end or gains a key.
EverObservedAccumulator::PairEntry& EverObservedAccumulator::entryOf_i(const pwr::DataElement& element,
                                                                       bool inState) {
    PairEntry*& entry = pwr::entryOfPair(m_entryOfPair, element);
    if (entry == nullptr) {
        const pwr::EntityHandle* entity = element.getEntity();
        const std::string& name = entity != nullptr ? entity->getName() : std::string();
        auto found = m_everObserved.find(name);
        if (found == m_everObserved.end()) {
            m_entityOrder.push_back(name);
            found = m_everObserved.emplace(name, inState ? 1 : 0).first;
        }
        entry = &m_entries.emplace_back();
        entry->flag = &found->second;
    }
    return *entry;
}

int EverObservedAccumulator::processMessage(const pwr::Metric* metric) {
    int result = 0;
    for (const pwr::DataElement* element : metric->getData().elements) {
        const pwr::Data* value = element != nullptr ? element->getValue() : nullptr;
        if (value == nullptr || value->getType() != pwr::DataType::HANDLE) {
            // Only this element is skipped: the rest of the point still counts.
            PW_WARNING(
                "WARNING: ever observed accumulator metric plugin has invalid data type %u -- MUST be %u for "
                "accumulator!\n",
                value != nullptr ? static_cast<unsigned>(value->getType()) : 0u,
                static_cast<unsigned>(pwr::DataType::HANDLE));
            result = 1;
            continue;
        }
        // A held handle is known by its id: the pair's last one is not looked up again.
        PairEntry* entry = pwr::entryOfPair(m_entryOfPair, *element);
        uint64_t id = 0;
        const bool held = pwr::DataHash::wordOf_i(*value, id);
        bool inState = false;
        // The name is compared only when the id differs from the pair's last one. For ids 5, 5, 7
        // that means two comparisons, at the first 5 and at 7.
        if (entry != nullptr && held && entry->stateKnown && entry->stateId == id) {
            inState = entry->inState;
        } else {
            inState = namesInState_i(*value);
            if (entry == nullptr) {
                entry = &entryOf_i(*element, inState);
            }
            entry->stateKnown = held;
            entry->stateId = id;
            entry->inState = inState;
        }
        // The flag is only ever raised, so leaving the state later does not turn a "Y" back into
        // "N".
        if (inState) {
            *entry->flag = 1;
        }
    }
    return result;
}

int EverObservedAccumulator::finalize(const pwr::Metric* metric) {
    pwr::TableMessage table(metric->getName() + " Summary - Sampled: Ever Observed", nullptr);
    const pwr::Field* entityGroup = metric->getEntityGroupInfo();
    const pwr::Quantity* quantity = metric->getQuantity();
    table.addField(entityGroup != nullptr ? entityGroup->getName() : std::string(), pwr::DataType::STRING, false);
    table.addField(quantity != nullptr ? quantity->toQuantityString() : std::string(), pwr::DataType::STRING,
                   false);
    table.createTable();
    table.setMetricContainerId(metric->getId());
    auto* target = const_cast<pwr::Metric*>(metric);
    // This first call passes the table before any row value is set, and it is the only one when no
    // entity was seen. Each later call reuses the same object, so both fields must be set again
    // before it.
    target->addStaticTableRowInfo(&table);
    for (const std::string& name : m_entityOrder) {
        table.setFieldValue(0, name);
        table.setFieldValue(1, std::string(m_everObserved[name] != 0 ? "Y" : "N"));
        target->addStaticTableRowInfo(&table);
    }
    return 0;
}
