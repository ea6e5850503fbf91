/*
 * Collects counter growth per entity-descriptor key and turns it into summary tables when the
 * metric ends. The first initialize settles which tables are possible, processMessage adds amounts
 * and ticks to the key's row, notMeasured flags a row that lost time, and finalize writes one
 * table per listed summary. Rows live in m_rows; m_rowOfKey and m_rowOfPair hold plain pointers
 * into it, which stay good because a std::map does not move its nodes when others are inserted.
 * Keys without data, keys with lost time and rows of unequal duration decide together whether a
 * Total row may be shown.
 */
#include "metrics/sampled_delta_accumulator.h"

#include <algorithm>

#include "framework/writer_stream.h"
#include "metrics/metric.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/quantity.h"

using pwr::Data;
using pwr::DataDescriptor;
using pwr::EntityHandle;
using pwr::Metric;

namespace {

// The sum as a real number; false when it is not numeric.
bool totalAsReal(const Data& total, double& out) {
    if (!total.isNumeric()) {
        return false;
    }
    // toReal reports success as 0, so the comparison turns its status into this function's true;
    // out is meaningful just in that case.
    return Data::convertToReal(&total).toReal(out) == 0;
}

// How far the measured times of the rows a Total adds may differ: the polls of different
// entities fall at slightly different instants, an interval lost differs by far more.
constexpr double kSameTimeTolerance = 0.01;

}  // namespace

// Compares the smallest and largest duration among the sampled rows, relative to the largest. Rows
// of 1000 and 995 ticks differ by 5, within the allowed 10, and are alike; 1000 and 900 differ by
// 100 and are not.
bool SampledDeltaAccumulator::rowsMeasuredAlike_i() const {
    double shortest = 0.0;
    double longest = 0.0;
    bool any = false;
    for (const auto& [key, sums] : m_rows) {
        // (A row whose deltas carry no duration counts no time to compare.)
        if (sums.samples == 0 || sums.duration <= 0.0) {
            continue;
        }
        // The first row must set both bounds: a shortest left at its initial 0.0 would win each
        // std::min and make the spread look like the whole duration.
        shortest = any ? std::min(shortest, sums.duration) : sums.duration;
        longest = any ? std::max(longest, sums.duration) : sums.duration;
        any = true;
    }
    // With no duration to compare there is nothing to contradict, so the rows count as alike and
    // their totals may be added.
    return !any || longest - shortest <= longest * kSameTimeTolerance;
}

const std::vector<std::string>& SampledDeltaAccumulator::keywords() {
    // The order must follow the Summary values, because finalize uses a Summary as the index into
    // this list.
    static const std::vector<std::string> kKeywords = {"SAMPLE-COUNT", "AVERAGE-RATE-TOTAL", "TOTAL-DELTA"};
    return kKeywords;
}

// The search reads the parameter before it is moved from: the base class is initialised before
// m_summaries, whatever the order in which the initialisers are written.
SampledDeltaAccumulator::SampledDeltaAccumulator(std::list<Summary> summaries)
    : BuiltInAccumulator(std::find(summaries.begin(), summaries.end(), SampleCount) != summaries.end(), false,
                         true, true),
      m_summaries(std::move(summaries)) {}

SampledDeltaAccumulator::~SampledDeltaAccumulator() = default;

int SampledDeltaAccumulator::initialize(const Metric* metric, const pwr::SystemMetadata& metadata) {
    // The summary list, factor and unit suffix are settled on the first call; later calls keep
    // them and run just the common part.
    if (!m_ratesSetUp) {
        setUpRates_i(metric);
        m_ratesSetUp = true;
    }
    initializeCommon_i(metric, metadata);
    return 0;
}

// Rewrites m_summaries so that finalize need not ask again whether a rate exists. Without a rate,
// {SampleCount, AverageRateTotal} becomes {SampleCount, TotalDelta}; with one, {AverageRateTotal,
// TotalDelta} becomes {AverageRateTotal}, whose table has a Total column of its own.
void SampledDeltaAccumulator::setUpRates_i(const Metric* metric) {
    const bool rateListed =
        std::find(m_summaries.begin(), m_summaries.end(), AverageRateTotal) != m_summaries.end();
    bool ratesDisabled = false;
    const pwr::Quantity* quantity = metric->getQuantity();
    if (quantity == nullptr) {
        // The warning is for a configuration that lists the rate table; otherwise nothing asked
        // for is lost.
        if (rateListed) {
            PW_WARNING(
                "WARNING: Quantity and rate conversion are not specified. Disabling rate calculations.\n");
        }
        ratesDisabled = true;
    } else {
        const pwr::Quantity* rate = nullptr;
        double factor = 1.0;
        // Both the zero status and a non-null rate are required before the factor is taken;
        // otherwise m_rateFactor keeps its 1.0 and the suffix stays empty.
        if (quantity->getRateConversion(rate, factor) == 0 && rate != nullptr) {
            m_rateFactor = factor;
            m_rateUnitSuffix = " (" + rate->toUnitsString() + ")";
        } else {
            if (rateListed) {
                PW_WARNING("WARNING: Rate conversion is not specified. Disabling rate calculations.\n");
            }
            ratesDisabled = true;
        }
    }
    if (ratesDisabled) {
        const auto rate = std::find(m_summaries.begin(), m_summaries.end(), AverageRateTotal);
        if (rate != m_summaries.end()) {
            // erase returns the position after the removed entry, so TotalDelta is inserted
            // exactly where the rate table stood and the order of the tables is kept. If it is
            // listed already, it is not added twice.
            const auto next = m_summaries.erase(rate);
            if (std::find(m_summaries.begin(), m_summaries.end(), TotalDelta) == m_summaries.end()) {
                m_summaries.insert(next, TotalDelta);
            }
        }
    } else {
        const auto total = std::find(m_summaries.begin(), m_summaries.end(), TotalDelta);
        if (total != m_summaries.end()) {
            m_summaries.erase(total);
        }
    }
}

// Adds one data point to the rows. A skipped element adds neither amount nor duration, so a row's
// duration covers just the intervals whose amounts are in its sum.
int SampledDeltaAccumulator::processMessage(const Metric* metric) {
    if (!takesDataPoint_i(metric, m_summaries.empty())) {
        return 0;
    }
    for (const pwr::DataElement* element : metric->getData().elements) {
        const Data* value = element->getValue();
        // A text (a latency tolerance, "No LTR") has no sum: the accumulators of its metric
        // plug-in summarise it.
        if (value == nullptr || !value->isNumeric()) {
            continue;
        }
        // The slot found by pair number spares building and hashing the key for each element; it
        // is null until the pair is first met. The reference points into m_rowOfPair, so rowOf_i
        // must not resize that vector while it is in use.
        KeySums*& row = pwr::entryOfPair(m_rowOfPair, *element);
        if (row == nullptr) {
            row = &rowOf_i(*element);
        }
        KeySums& sums = *row;
        // The sum takes the data type of the first value. This waits for the first sample instead
        // of the row's creation, since notMeasured can create a row before a value, and so a type,
        // is known.
        if (sums.samples == 0) {
            sums.delta = Data(value->getType());
            sums.delta.initZero();
        }
        sums.delta.addValue(*value);
        ++sums.samples;
        sums.duration += static_cast<double>(element->getDuration());
    }
    return 0;
}

// Finds the key's row or makes it, and records the handles in m_met on creation. An element
// without a descriptor uses descriptor id 0 in its key. The pointer stored in m_rowOfKey requires
// that m_rows keeps its nodes in place.
SampledDeltaAccumulator::KeySums& SampledDeltaAccumulator::rowOf_i(const pwr::DataElement& element) {
    const EntityHandle* entity = element.getEntity();
    const DataDescriptor* descriptor = element.getDescriptor();
    const uint64_t key = pwr::entityDescriptorKey(entity->getId(), descriptor != nullptr ? descriptor->getId() : 0);
    auto found = m_rowOfKey.find(key);
    if (found == m_rowOfKey.end()) {
        KeySums& sums = m_rows[key];
        sums.entity = entity;
        sums.descriptor = descriptor;
        m_met.meet(entity, descriptor);
        found = m_rowOfKey.emplace(key, &sums).first;
    }
    return *found->second;
}

// Marks the row without adding the lost ticks to its duration, so the average rate stays one over
// measured time. The base class is told first, also in the cases that return early here.
void SampledDeltaAccumulator::notMeasured(const Metric* metric, const EntityHandle* entity,
                                          const pwr::DataElement* element, uint64_t baseline, uint64_t ticks) {
    BuiltInAccumulator::notMeasured(metric, entity, element, baseline, ticks);
    if (element == nullptr || element->getEntity() == nullptr || ticks == 0) {
        return;
    }
    // The row is created here if the loss comes before the first sample; with samples still 0 at
    // the end, the tables show its key without values.
    KeySums*& row = pwr::entryOfPair(m_rowOfPair, *element);
    if (row == nullptr) {
        row = &rowOf_i(*element);
    }
    row->notMeasured = true;
}

void SampledDeltaAccumulator::pushUnmeasuredRow_i(pwr::TableMessage& table, const KeySums& sums) const {
    // No cell of an earlier row stays in it.
    table.resetData();
    setKeyCells_i(table, &sums);
    pushToWriters_i(table);
}

// Writes the tables in list order. The sample count goes to the base class, and the totals table
// has a single layout, so the transposed setting matters just for the rate table.
int SampledDeltaAccumulator::finalize(const Metric* metric) {
    for (Summary summary : m_summaries) {
        if (summary == SampleCount) {
            finalizeSampleCount_i(metric);
            continue;
        }
        // A value outside the known summaries must be passed over before it is used as an index
        // into keywords().
        if (summary != AverageRateTotal && summary != TotalDelta) {
            continue;
        }
        pwr::TableInfo info;
        getSummaryTableInfo(info, metric, keywords()[summary]);
        if (summary == TotalDelta) {
            createTotalDeltaTable(metric, info);
        } else if (info.isTableTransposed()) {
            createTransposedAverageRateTotalTable(metric, info);
        } else {
            createAverageRateTotalTable(metric, info);
        }
    }
    return 0;
}

// Converts ticks to seconds with the clock in MHz, then divides. At 1000 MHz, 2000000000 ticks are
// 2 s, so a total of 3000 with a factor of 1 gives a rate of 1500.
bool SampledDeltaAccumulator::averageRate_i(const KeySums& sums, double& rate) const {
    double total = 0.0;
    if (!totalAsReal(sums.delta, total)) {
        return false;
    }
    const double seconds =
        static_cast<double>(static_cast<uint64_t>(sums.duration)) / (m_clockMHz * 1000000.0);
    return pwr::summary::ratio(total * m_rateFactor, seconds, 1.0, rate);
}

// Gives the combinations that the metric knows a row each, without touching rows that data has
// already filled.
void SampledDeltaAccumulator::addCombinations_i(const Metric* metric) {
    for (const Metric::EntityDescCombo& combination : metric->getEntityDescriptorCombinations()) {
        const uint64_t key =
            pwr::entityDescriptorKey(combination.entity->getId(),
                                     combination.descriptor != nullptr ? combination.descriptor->getId() : 0);
        KeySums& sums = m_rows[key];
        // A null entity shows that the lookup above has just created the row. It keeps samples at
        // 0 and notMeasured false, which the table loops pass over.
        if (sums.entity == nullptr) {
            sums.entity = combination.entity;
            sums.descriptor = combination.descriptor;
            m_rowOfKey.emplace(key, &sums);
        }
    }
}

// The entity takes column 0 and the descriptor, if there is one, column 1. Value columns therefore
// start at 2 or 1, and the table methods compute their field numbers by the same test.
void SampledDeltaAccumulator::addKeyColumns_i(pwr::TableMessage& table, const Metric* metric) const {
    table.addField(pwr::summary::keyField(metric->getEntityGroupInfo()), pwr::DataType::HANDLE, false);
    if (hasDescriptors_i()) {
        table.addField(pwr::summary::keyField(metric->getDescriptorGroupInfo()), pwr::DataType::HANDLE,
                       false);
    }
}

void SampledDeltaAccumulator::setKeyCells_i(pwr::TableMessage& table, const KeySums* sums) const {
    if (sums == nullptr) {
        table.setFieldValue(0, *EntityHandle::create("Total", nullptr));
        // Column 1 exists just when hasDescriptors_i is true, so it may not be set otherwise.
        if (hasDescriptors_i()) {
            table.setFieldValue(1, *DataDescriptor::create(pwr::DataDescriptorBuilder("", "")));
        }
        return;
    }
    table.setFieldValue(0, *sums->entity);
    if (hasDescriptors_i() && sums->descriptor != nullptr) {
        table.setFieldValue(1, *sums->descriptor);
    }
}

// Writes one row per key in ascending key order. The columns must be complete before createTable,
// and the empty table is pushed before its rows.
void SampledDeltaAccumulator::createAverageRateTotalTable(const Metric* metric, const pwr::TableInfo& info) {
    const std::string title = pwr::summary::titleBase(info, metric) + " Summary: Average Rate and Total";
    std::unique_ptr<pwr::TableMessage> table = pwr::summary::newTable(title, metric, newNotes_i(info));
    addKeyColumns_i(*table, metric);
    const uint32_t rateField = hasDescriptors_i() ? 2 : 1;
    table->addField("Average Rate" + m_rateUnitSuffix, pwr::DataType::STRING, false);
    table->addField("Total" + m_unitSuffix, pwr::DataType::STRING, false);
    table->createTable();
    pushToWriters_i(*table);

    addCombinations_i(metric);
    double rateTotal = 0.0;
    double grandTotal = 0.0;
    bool measured = false;  // a row was given data: keys without any are left out
    bool unmeasured = false;  // a row none of whose time was measured: the total is not known
    for (const auto& [key, sums] : m_rows) {
        // A row with neither samples nor lost time falls through both branches and is not written.
        // A row with samples and some lost time is written as usual; its shorter duration is left
        // to rowsMeasuredAlike_i.
        if (sums.samples == 0 && sums.notMeasured) {
            pushUnmeasuredRow_i(*table, sums);
            unmeasured = true;
        } else if (sums.samples != 0) {
            setKeyCells_i(*table, &sums);
            double rate = 0.0;
            // A rate or total that cannot be computed leaves its cell unset and adds nothing to
            // the sum for the Total row.
            if (averageRate_i(sums, rate)) {
                table->setFieldValue(rateField, pwr::summary::twoDecimalsText(rate));
                rateTotal += rate;
            }
            double total = 0.0;
            if (totalAsReal(sums.delta, total)) {
                table->setFieldValue(rateField + 1, pwr::summary::twoDecimalsText(total));
                grandTotal += total;
            }
            pushToWriters_i(*table);
            measured = true;
        }
    }
    // A total over no measured time, or that lacks a row whose time none was measured, is left
    // out, never shown as the total of what was. Totals over different measured times do not
    // add up (the rates, each over its own row's time, still do): the Total row then gives the
    // rate alone.
    if (!info.suppressTotal() && measured && !unmeasured) {
        setKeyCells_i(*table, nullptr);
        table->setFieldValue(rateField, pwr::summary::twoDecimalsText(rateTotal));
        // For example, 100 over 2 s and 50 over 1 s with a factor of 1 give rates of 50 and 50:
        // the rate total of 100 is shown, the amount of 150 is not.
        if (rowsMeasuredAlike_i()) {
            table->setFieldValue(rateField + 1, pwr::summary::twoDecimalsText(grandTotal));
        }
        pushToWriters_i(*table);
    }
}

// Writes one row per descriptor with a rate and a total for each entity. It goes by the handles in
// m_met, not by the metric's combinations, and writes no Total row.
void SampledDeltaAccumulator::createTransposedAverageRateTotalTable(const Metric* metric,
                                                                    const pwr::TableInfo& info) {
    const std::string title = pwr::summary::titleBase(info, metric) + " Summary: Average Rate and Total";
    std::unique_ptr<pwr::TableMessage> table = pwr::summary::newTable(title, metric, newNotes_i(info));
    table->addField(pwr::summary::keyField(metric->getDescriptorGroupInfo()), pwr::DataType::HANDLE, true);
    table->addField("Average Rate" + m_rateUnitSuffix, pwr::DataType::STRING, false);
    table->addField("Total" + m_unitSuffix, pwr::DataType::STRING, false);
    // Entities must be added before createTable, as the later setFieldValue calls address a cell
    // by entity and field number.
    for (const auto& [id, entity] : m_met.entities) {
        table->addEntity(entity);
    }
    table->createTable();
    pushToWriters_i(*table);

    // Data without a descriptor is delivered first, under an empty descriptor cell.
    for (uint64_t descriptorId : m_met.descriptorGroups()) {
        const auto descriptor = m_met.descriptors.find(descriptorId);
        // A group without an entry in the descriptor map leaves the key cell unset; an entry that
        // holds null skips the whole group.
        if (descriptor != m_met.descriptors.end()) {
            if (descriptor->second == nullptr) {
                PW_WARNING("WARNING: MetricType::SampledDelta: Descriptor is not valid\n");
                continue;
            }
            table->setFieldValue(0, *descriptor->second);
        }
        for (const auto& [entityId, entity] : m_met.entities) {
            const auto found = m_rowOfKey.find(pwr::entityDescriptorKey(entityId, descriptorId));
            // A pair never met or never sampled leaves its cells unset, while the row is still
            // pushed for the other entities.
            if (found == m_rowOfKey.end() || found->second->samples == 0) {
                continue;
            }
            double rate = 0.0;
            if (averageRate_i(*found->second, rate)) {
                table->setFieldValue(entity, 1, pwr::summary::twoDecimalsText(rate));
            }
            double total = 0.0;
            if (totalAsReal(found->second->delta, total)) {
                table->setFieldValue(entity, 2, pwr::summary::twoDecimalsText(total));
            }
        }
        pushToWriters_i(*table);
    }
}

// Follows the same row rules as the rate table, but has one value column and so no rate to fall
// back on: rows of unequal duration lose the Total row altogether.
void SampledDeltaAccumulator::createTotalDeltaTable(const Metric* metric, const pwr::TableInfo& info) {
    const std::string title = pwr::summary::titleBase(info, metric) + " Summary: Total";
    std::unique_ptr<pwr::TableMessage> table = pwr::summary::newTable(title, metric, newNotes_i(info));
    addKeyColumns_i(*table, metric);
    const uint32_t totalField = hasDescriptors_i() ? 2 : 1;
    table->addField("Total" + m_unitSuffix, pwr::DataType::STRING, false);
    table->createTable();
    pushToWriters_i(*table);

    addCombinations_i(metric);
    double grandTotal = 0.0;
    bool measured = false;  // a row was given data: keys without any are left out
    bool unmeasured = false;  // a row none of whose time was measured: the total is not known
    for (const auto& [key, sums] : m_rows) {
        if (sums.samples == 0 && sums.notMeasured) {
            pushUnmeasuredRow_i(*table, sums);
            unmeasured = true;
        } else if (sums.samples != 0) {
            setKeyCells_i(*table, &sums);
            double total = 0.0;
            if (totalAsReal(sums.delta, total)) {
                table->setFieldValue(totalField, pwr::summary::twoDecimalsText(total));
                grandTotal += total;
            } else {
                // A sum that does not convert is shown in its own text form and is not part of
                // grandTotal.
                std::string text;
                sums.delta.toFormattedString(text);
                table->setFieldValue(totalField, text);
                PW_WARNING("WARNING: couldn't convert %s to real!\n", text.c_str());
            }
            pushToWriters_i(*table);
            measured = true;
        }
    }
    // A total over no measured time, or that lacks a row whose time none was measured, or that
    // would add totals over different measured times, is left out, never shown as the total of
    // what was.
    if (measured && !unmeasured && rowsMeasuredAlike_i()) {
        setKeyCells_i(*table, nullptr);
        table->setFieldValue(totalField, pwr::summary::twoDecimalsText(grandTotal));
        pushToWriters_i(*table);
    }
}
