/*
 * Tallies a metric's events by descriptor name and value text, then writes the tally as a table.
 * initialize must run before the first processMessage, since addRow gives zero cells only to
 * columns already listed. processMessage turns a new value into a row and keeps a pointer to its
 * cell, so repeats go straight to the counter. finalize adds the fixed rows and hands count to the
 * table writer.
 */
#include "plugins/platform/acpi/total_count_accumulator.h"

#include <algorithm>
#include <utility>

#include "metrics/metric.h"
#include "runtime/data_handle.h"
#include "plugins/platform/count_table.h"

namespace {

const std::string& nameOf(const pwr::DataHandle* handle) {
    static const std::string kNoName;
    return handle != nullptr ? handle->getName() : kNoName;
}

}  // namespace

TotalCountAccumulator::TotalCountAccumulator(std::vector<std::string> fixedRows)
    : m_fixedRows(std::move(fixedRows)) {}

int TotalCountAccumulator::initialize(const pwr::Metric* metric, const pwr::SystemMetadata&) {
    // Emptied together: m_counters points into the maps of m_counts, so clearing the counts alone
    // would leave dangling pointers.
    m_columns.clear();
    m_rows.clear();
    m_counts.clear();
    m_counters.clear();
    for (const pwr::Metric::EntityDescCombo& combo : metric->getEntityDescriptorCombinations()) {
        const std::string& name = nameOf(combo.descriptor);
        if (std::find(m_columns.begin(), m_columns.end(), name) == m_columns.end()) {
            m_columns.push_back(name);
            m_counts[name];
        }
    }
    return 0;
}

void TotalCountAccumulator::addRow(const std::string& row) {
    // Returning here also protects the tallies, as the loop below would set a known row's cells
    // back to 0.
    if (std::find(m_rows.begin(), m_rows.end(), row) != m_rows.end()) {
        return;
    }
    m_rows.push_back(row);
    for (const std::string& column : m_columns) {
        m_counts[column][row] = 0;
    }
}

uint64_t* TotalCountAccumulator::counterOf(const std::string& column, const std::string& row) {
    addRow(row);
    // An unlisted column gets an empty map here, so the lookup misses and gives null. A pointer to
    // a found cell stays valid as rows are added, because std::map does not move its nodes.
    std::map<std::string, uint64_t>& counts = m_counts[column];
    const auto found = counts.find(row);
    return found != counts.end() ? &found->second : nullptr;
}

int TotalCountAccumulator::processMessage(const pwr::Metric* metric) {
    for (const pwr::DataElement* element : metric->getData().elements) {
        const pwr::Data* value = element != nullptr ? element->getValue() : nullptr;
        if (value == nullptr) {
            continue;
        }
        const uint32_t pair = element->getPairNumber();
        if (pair >= m_counters.size()) {
            m_counters.resize(std::size_t{pair} + 1);
        }
        std::map<pwr::Data, uint64_t*>& counters = m_counters[pair];
        auto known = counters.find(*value);
        if (known == counters.end()) {
            std::string row;
            value->toFormattedString(row);
            // A null is kept too, so repeats of that value are skipped without building text.
            known = counters.emplace(*value, counterOf(nameOf(element->getDescriptor()), row)).first;
        }
        if (known->second != nullptr) {
            ++*known->second;
        }
    }
    return 0;
}

uint64_t TotalCountAccumulator::count(const std::string& column, const std::string& row) const {
    const auto counts = m_counts.find(column);
    if (counts == m_counts.end()) {
        return 0;
    }
    const auto found = counts->second.find(row);
    return found != counts->second.end() ? found->second : 0;
}

int TotalCountAccumulator::finalize(const pwr::Metric* metric) {
    // With fixed rows A and B and only B met, the order is B, A.
    for (const std::string& row : m_fixedRows) {
        addRow(row);
    }
    std::string title = metric->getName() + " Summary: Total Count";
    const pwr::Field* descriptorGroup = metric->getDescriptorGroupInfo();
    if (descriptorGroup != nullptr) {
        title += " by " + descriptorGroup->getName();
    }
    pwr::pushCountTable(metric, title, m_columns, m_rows,
                        [this](const std::string& column, const std::string& row) { return count(column, row); });
    return 0;
}
