/*
 * Tallies in how many observations an entity was seen with each value, and prints the tallies as a
 * count table at the end. initialize fixes columns, rows and zeroed counters. Elements then arrive
 * through processMessage or notMeasured, pass the filter on the observe marks and end in
 * countElement_i. That method finds the counter through a cache of pointers into the nested count
 * map, so the map and the cache have to be cleared together. The mark for a timestamp must be set
 * before an element with that timestamp arrives, or the element is skipped.
 */
#include "plugins/platform/typec/total_observed_accumulator.h"

#include <algorithm>

#include "framework/records_before_slice.h"
#include "metrics/metric.h"
#include "runtime/data.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
#include "plugins/platform/count_table.h"

namespace {

constexpr const char* kInState = "In State";
constexpr const char* kPortStatusTag = "TCSS-PORT-STATUS";

}  // namespace

// Marks already made by observe are kept here, so an observation announced before this call can
// still count.
int TotalObservedAccumulator::initialize(const pwr::Metric* metric, const pwr::SystemMetadata& system) {
    m_countTo = pwr::RunWindow(system).last();
    m_columns.clear();
    m_rows.clear();
    m_counts.clear();
    m_cells.clear();
    for (const pwr::EntityHandle* entity : metric->getEntityList()) {
        m_columns.push_back(entity != nullptr ? entity->getName() : std::string());
    }
    // The combinations pair entities with descriptors, so one status bit can turn up once per
    // port; the search keeps a single row for it, in order of first appearance.
    if (metric->getMetricContainerTag() == kPortStatusTag) {
        for (const pwr::Metric::EntityDescCombo& combo : metric->getEntityDescriptorCombinations()) {
            const std::string name = combo.descriptor != nullptr ? combo.descriptor->getName() : std::string();
            if (std::find(m_rows.begin(), m_rows.end(), name) == m_rows.end()) {
                m_rows.push_back(name);
            }
        }
    } else {
        for (const pwr::Data& value : metric->getFiniteSetValues()) {
            std::string text;
            value.toFormattedString(text);
            m_rows.push_back(text);
        }
    }
    // Every cell exists from here on. cellOf looks rows up without inserting, so a value outside
    // these rows gets no counter, and std::map keeps the addresses of the cells stable for
    // m_cells.
    for (const std::string& column : m_columns) {
        for (const std::string& row : m_rows) {
            m_counts[column][row] = 0;
        }
    }
    return 0;
}

int TotalObservedAccumulator::processMessage(const pwr::Metric* metric) {
    // A sample after a slice's stop only closes the intervals that straddle it: it was not
    // observed in the slice.
    if (metric->getData().timestamp > m_countTo) {
        return 0;
    }
    const uint64_t timestamp = metric->getData().timestamp;
    for (const pwr::DataElement* element : metric->getData().elements) {
        // A null element passes this filter on purpose of the condition's order: countElement_i
        // then warns about it and ends the point with 1.
        if (element != nullptr && !observed(element->getEntity(), timestamp)) {
            continue;
        }
        if (countElement_i(element) != 0) {
            return 1;
        }
    }
    return 0;
}

// Here the element's sample time is the baseline, so the window and the observation mark are both
// checked against it. The result of countElement_i is dropped, as there is no caller to report it
// to.
void TotalObservedAccumulator::notMeasured(const pwr::Metric*, const pwr::EntityHandle*,
                                           const pwr::DataElement* element, uint64_t baseline, uint64_t) {
    // An observation read after time not measured (a sleep, a sample left out) was seen all the
    // same: only its interval is not measured, and this table keeps no time.
    if (element != nullptr && !m_samplesEnded && baseline <= m_countTo && observed(element->getEntity(), baseline)) {
        countElement_i(element);
    }
}

void TotalObservedAccumulator::observe(const pwr::EntityHandle* entity, uint64_t tsc) {
    for (Observations& observations : m_observations) {
        if (observations.entity == entity) {
            // Marking the same time twice must not shift the pair, or the earlier observation
            // would be lost. Marks at 100, 100 and 200 leave latest 200 and before 100; a mark at
            // 300 then drops 100.
            if (observations.latest != tsc) {
                observations.before = observations.latest;
                observations.latest = tsc;
            }
            return;
        }
    }
    m_observations.push_back({entity, tsc, 0});
}

bool TotalObservedAccumulator::observed(const pwr::EntityHandle* entity, uint64_t tsc) const {
    for (const Observations& observations : m_observations) {
        if (observations.entity == entity) {
            // Zero stands for an empty slot in before, so a time of 0 is never taken as observed.
            return tsc != 0 && (observations.latest == tsc || observations.before == tsc);
        }
    }
    return false;
}

int TotalObservedAccumulator::countElement_i(const pwr::DataElement* element) {
    const pwr::Data* value = element != nullptr ? element->getValue() : nullptr;
    if (value == nullptr || value->getType() != pwr::DataType::HANDLE) {
        PW_WARNING(
            "WARNING: total observed accumulator metric plugin has invalid data type %d -- MUST be %d for "
            "accumulator!\n",
            value != nullptr ? static_cast<int>(value->getType()) : 0,
            static_cast<int>(pwr::DataType::HANDLE));
        return 1;
    }
    // The container numbers each (entity, descriptor) pair; a pair meets few values, which
    // compare inline as handle ids.
    const uint32_t pair = element->getPairNumber();
    // Pair numbers index the cache directly: pair 5 on an empty cache grows it to 6 entries. The
    // reference below is taken after the resize, which may move the inner vectors.
    if (pair >= m_cells.size()) {
        m_cells.resize(static_cast<std::size_t>(pair) + 1);
    }
    std::vector<std::pair<pwr::Data, uint64_t*>>& cells = m_cells[pair];
    uint64_t** counter = nullptr;
    for (auto& [state, cell] : cells) {
        if (state == *value) {
            counter = &cell;
            break;
        }
    }
    if (counter == nullptr) {
        const pwr::DataHandle* held = nullptr;
        if (value->toHandle(held) != 0 || held == nullptr) {
            return 0;
        }
        // A null from cellOf is cached too, so a value without a row costs the name lookup once
        // per pair and is then passed over.
        cells.emplace_back(*value, cellOf(element->getEntity(), *held, element->getDescriptor()));
        counter = &cells.back().second;
    }
    if (*counter != nullptr) {
        ++**counter;
    }
    return 0;
}

uint64_t* TotalObservedAccumulator::cellOf(const pwr::EntityHandle* entity, const pwr::DataHandle& state,
                                            const pwr::DataDescriptor* descriptor) {
    const std::string* row = &state.getName();
    // In the port-status report the flag's own name is no row; a set bit counts in the row named
    // after its descriptor. A "Not In State" flag keeps its name, finds no row of that name among
    // the bits and so is not counted.
    if (*row == kInState && descriptor != nullptr) {
        row = &descriptor->getName();
    }
    static const std::string kNoName;
    // An entity that appeared after initialize gets an empty inner map here: its values find no
    // row, and m_columns stays as it was.
    std::map<std::string, uint64_t>& counts = m_counts[entity != nullptr ? entity->getName() : kNoName];
    const auto found = counts.find(*row);
    return found != counts.end() ? &found->second : nullptr;
}

uint64_t TotalObservedAccumulator::count(const std::string& entity, const std::string& row) const {
    const auto column = m_counts.find(entity);
    if (column == m_counts.end()) {
        return 0;
    }
    const auto found = column->second.find(row);
    return found != column->second.end() ? found->second : 0;
}

int TotalObservedAccumulator::finalize(const pwr::Metric* metric) {
    pwr::pushCountTable(metric, metric->getName() + " Summary - Sampled: Total Observed", m_columns, m_rows,
                        [this](const std::string& column, const std::string& row) { return count(column, row); });
    return 0;
}
