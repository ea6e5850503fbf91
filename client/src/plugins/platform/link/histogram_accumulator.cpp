/*
 * Files each sample's duration in the record of its entity and hands the records to
 * pushHistogramTable at the end. processMessage and notMeasured both get the record from m_index
 * and must fill a new one before adding to it, since a bucket's position in the listing decides
 * its column. Times add up over the calls; finalize reads them and clears nothing.
 */
#include "plugins/platform/link/histogram_accumulator.h"

#include <cmath>

#include "framework/pmt_helpers.h"
#include "metrics/metric.h"
#include "runtime/logging.h"

HistogramAccumulator::HistogramAccumulator(const std::vector<uint32_t>& limits, std::string unitText,
                                           std::string prefixText, std::string suffixText,
                                           std::string entityColumnTitle)
    : limits(limits),
      unitText(std::move(unitText)),
      prefixText(std::move(prefixText)),
      suffixText(std::move(suffixText)),
      entityColumnTitle(std::move(entityColumnTitle)) {}

int HistogramAccumulator::initialize(const pwr::Metric*, const pwr::SystemMetadata&) {
    return 0;
}

std::string HistogramAccumulator::limitText(uint32_t limit) const {
    return prefixText + pwr::toString(limit) + suffixText + "(" + unitText + ")";
}

int HistogramAccumulator::processMessage(const pwr::Metric* metric) {
    if (metric == nullptr) {
        return 1;
    }
    for (const pwr::DataElement* element : metric->getData().elements) {
        const pwr::Data* data = element->getValue();
        double value = 0.0;
        // A failure ends the whole message with 1; elements handled before it keep the time
        // already filed.
        if (data == nullptr || data->getType() != pwr::DataType::REAL || data->toReal(value) != 0) {
            PW_WARNING("WARNING: couldn't convert value to appropriate data type in the accumulator\n");
            return 1;
        }
        // 120.0 itself is still known, and so is NaN, for which the comparison is false.
        const bool known = !(value > kHighestKnownValue);
        bool created = false;
        EntityHistogram* record = m_index.recordOf(entities, *element, created);
        if (record == nullptr) {
            continue;
        }
        if (created) {
            fillNewRecord(*record);
            if (!known) {
                record->unknownValue.label = "Unknown";
            }
        }
        const uint64_t duration = element->getDuration();
        if (!known) {
            record->unknownValue.add(duration);
            continue;
        }
        // Truncated toward zero; a negative value (or NaN) lies above every limit.
        const double whole = std::trunc(value);
        // With a limit of 60, a value of 60.7 is cut to 60 and filed in that range. The sign test
        // precedes the cast because converting -1.0 or NaN to an unsigned type is undefined.
        HistogramBucket* range = whole >= 0.0 ? record->rangeFor(static_cast<uint64_t>(whole)) : nullptr;
        (range != nullptr ? *range : record->overflow).add(duration);
    }
    return 0;
}

void HistogramAccumulator::fillNewRecord(EntityHistogram& record) const {
    for (const uint32_t limit : limits) {
        record.buckets.try_emplace(limit, HistogramBucket{0, 0, limitText(limit)});
    }
}

void HistogramAccumulator::timeUpToStop(const pwr::Metric* metric) {
    processMessage(metric);
}

void HistogramAccumulator::notMeasured(const pwr::Metric*, const pwr::EntityHandle* entity,
                                       const pwr::DataElement* element, uint64_t, uint64_t ticks) {
    // Returning before the lookup keeps an interval of no length from creating a record, and with
    // it a table row.
    if (ticks == 0) {
        return;
    }
    bool created = false;
    EntityHistogram* record = element != nullptr ? m_index.recordOf(entities, *element, created)
                                                 : m_index.recordOfEntity(entities, entity, created);
    if (record == nullptr) {
        return;
    }
    if (created) {
        // Without the range buckets unknownValue would be listed first, and its share would land
        // in the first range's column.
        fillNewRecord(*record);
    }
    record->unknownValue.label = "Unknown";
    record->unknownValue.add(ticks);
}

int HistogramAccumulator::finalize(const pwr::Metric* metric) {
    if (metric == nullptr) {
        return 1;
    }
    HistogramTableLayout layout;
    layout.firstColumnTitle = entityColumnTitle;
    // Titles follow `limits` while the buckets follow the map's key order; the two agree because
    // the limits are ascending and without repeats.
    for (const uint32_t limit : limits) {
        layout.columnTitles.push_back(limitText(limit));
    }
    layout.precision = 1;
    return pushHistogramTable(*const_cast<pwr::Metric*>(metric), layout, entities);
}
