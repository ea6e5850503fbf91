// A table of counts that a counting accumulator adds to its container when it is finalised:
// the first column, named after the container's value group, holds the row names; then one
// column per counted name, each cell the count of that column and row.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "metrics/metric.h"
#include "runtime/table_message.h"

namespace pwr {

template <typename CountOf>
void pushCountTable(const Metric* metric, const std::string& title, const std::vector<std::string>& columns,
                    const std::vector<std::string>& rows, CountOf countOf) {
    TableMessage table(title, nullptr);
    const Field* valueGroup = metric->getValueGroupInfo();
    table.addField(valueGroup != nullptr ? valueGroup->getName() : std::string(), DataType::STRING, false);
    for (const std::string& column : columns) {
        table.addField(column, DataType::STRING, false);
    }
    table.createTable();
    table.setMetricContainerId(metric->getId());
    auto* target = const_cast<Metric*>(metric);
    target->addStaticTableRowInfo(&table);
    for (const std::string& row : rows) {
        table.setFieldValue(0, row);
        for (std::size_t c = 0; c < columns.size(); ++c) {
            table.setFieldValue(static_cast<uint32_t>(c + 1), std::to_string(countOf(columns[c], row)));
        }
        target->addStaticTableRowInfo(&table);
    }
}

}  // namespace pwr
