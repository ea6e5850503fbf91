#include "feature_table/ever_observed_accumulator.h"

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
        const pwr::EntityHandle* entity = element->getEntity();
        const std::string& name = entity != nullptr ? entity->getName() : std::string();
        const pwr::DataHandle* state = nullptr;
        const bool inState = value->toHandle(state) == 0 && state != nullptr && state->getName() == kInState;
        const auto found = m_everObserved.find(name);
        if (found == m_everObserved.end()) {
            m_entityOrder.push_back(name);
            m_everObserved.emplace(name, inState ? 1 : 0);
        } else if (inState) {
            found->second = 1;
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
    target->addStaticTableRowInfo(&table);
    for (const std::string& name : m_entityOrder) {
        table.setFieldValue(0, name);
        table.setFieldValue(1, std::string(m_everObserved[name] != 0 ? "Y" : "N"));
        target->addStaticTableRowInfo(&table);
    }
    return 0;
}
