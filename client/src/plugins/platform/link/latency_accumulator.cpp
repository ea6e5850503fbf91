/*
 * Sorts the time of each latency text into the buckets of its entity, with one set of records and
 * one index per latency type. processMessage files sampled values and notMeasured files gaps; both
 * ask typeOf which set to use, and both fill a new record before adding time to it. finalize turns
 * the set of its metric's type into the table. Records are kept until the accumulator goes, so the
 * pointers cached in m_index stay valid.
 */
#include "plugins/platform/link/latency_accumulator.h"

#include <string_view>

#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "metrics/metric.h"
#include "plugins/platform/link/ltr_decoding.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"

const std::array<LatencyThreshold, 6> latencyThresholdsNs = {{
    {60000, "60us"},
    {110000, "110us"},
    {150000, "150us"},
    {500000, "500us"},
    {1000000, "1ms"},
    {3000000, "3ms"},
}};

const std::vector<std::string> pciMetricMarkers = {"PCI"};

namespace {

// Compared with every value text: lengths first.
constexpr std::string_view kNoLtrText = "No LTR";
constexpr std::string_view kUnknownText = "Unknown";

std::string rangeLabel(const LatencyThreshold& threshold) {
    return std::string("<=") + threshold.text;
}

}  // namespace

// An empty text, a sign, a space, the "x" of a hexadecimal prefix or a twentieth digit sends the
// text to the general parser. "60000" is read here, growing as 6, 60, 600, 6000, 60000.
uint64_t latencyTextValue(const std::string& text) {
    // Up to 19 decimal digits always fit 64 bits and read the same as the general parser.
    if (!text.empty() && text.size() <= 19) {
        uint64_t value = 0;
        bool digits = true;
        for (const char c : text) {
            if (c < '0' || c > '9') {
                digits = false;
                break;
            }
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        if (digits) {
            return value;
        }
    }
    return pwr::stringToNumber<uint64_t>(text, false);
}

LatencyAccumulator::LatencyAccumulator(std::string name) : name(std::move(name)) {}

int LatencyAccumulator::initialize(const pwr::Metric*, const pwr::SystemMetadata&) {
    return 0;
}

int LatencyAccumulator::typeOf(const pwr::Metric& metric) {
    // Remembers just the last metric seen, by its address, so the type is worked out again when a
    // different metric is passed in.
    if (m_typedMetric != &metric) {
        m_typedMetric = &metric;
        m_type = getLtrTypeIndex(metric);
    }
    return m_type;
}

// Ranges, overflow and noRequirement get labels even without time, so they hold listing positions
// 0 to 7, and unknownValue, when listed, comes at position 8. Were one of them left unlabelled,
// the later ones would move a column to the left.
void LatencyAccumulator::fillNewRecord(EntityHistogram& record) {
    for (const LatencyThreshold& threshold : latencyThresholdsNs) {
        record.buckets.try_emplace(static_cast<uint64_t>(threshold.limitNs), HistogramBucket{0, 0, rangeLabel(threshold)});
    }
    if (record.overflow.label.empty()) {
        record.overflow.label = std::string(latencyThresholdsNs.back().text) + "<";
    }
    if (record.noRequirement.label.empty()) {
        record.noRequirement.label = "No Req";
    }
    // After a reset the bucket is listed from the start, even if no unknown time follows; without
    // a plugin environment it is listed once unknown time is filed.
    if (g_pluginEnvironment != nullptr && g_pluginEnvironment->checkResetOccurred()) {
        record.unknownValue.label = std::string(kUnknownText);
    }
}

int LatencyAccumulator::processMessage(const pwr::Metric* metric) {
    if (metric == nullptr) {
        return 1;
    }
    if (pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG)) {
        pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: LTR type : %s\n", metric->getName().c_str());
    }
    const int type = typeOf(*metric);
    // The type indexes the two-element arrays `m_index` and `entities`; 2 would lie past their
    // end, so it must be turned away before either is used.
    if (type == 2) {
        return 1;
    }
    for (const pwr::DataElement* element : metric->getData().elements) {
        const pwr::Data* value = element->getValue();
        // A failure ends the message, while elements before it stay filed. The text goes into a
        // member so that its storage can be reused from one element to the next.
        if (value == nullptr || value->getType() != pwr::DataType::STRING || value->toString(m_text) != 0) {
            PW_WARNING("WARNING: couldn't convert value to appropriate data type in the accumulator\n");
            return 1;
        }
        bool created = false;
        EntityHistogram* record = m_index[type].recordOf(entities[type], *element, created);
        if (record == nullptr) {
            continue;
        }
        if (created) {
            fillNewRecord(*record);
        }
        const uint64_t duration = element->getDuration();
        // A value not known (a reset, or a register that was not read) is unknown time, never
        // a latency of 0 ns.
        if (m_text == kUnknownText) {
            record->unknownValue.label = std::string(kUnknownText);
            record->unknownValue.add(duration);
        } else if (m_text == kNoLtrText) {
            record->noRequirement.add(duration);
        } else {
            // Limits are inclusive: "60000" falls in "<=60us", "60001" in "<=110us", and "3000001"
            // finds no range and goes to overflow.
            HistogramBucket* range = record->rangeFor(latencyTextValue(m_text));
            (range != nullptr ? *range : record->overflow).add(duration);
        }
    }
    return 0;
}

void LatencyAccumulator::timeUpToStop(const pwr::Metric* metric) {
    processMessage(metric);
}

void LatencyAccumulator::notMeasured(const pwr::Metric* metric, const pwr::EntityHandle* entity,
                                     const pwr::DataElement* element, uint64_t, uint64_t ticks) {
    // Zero ticks must not create a record, which would add a row for an entity without time.
    if (metric == nullptr || ticks == 0) {
        return;
    }
    const int type = typeOf(*metric);
    if (type == 2) {
        return;
    }
    bool created = false;
    // With an element the index can answer by pair number; without one the entity is looked up by
    // name. Both lead to the same record, as each index is used with the map of its own type.
    EntityHistogram* record = element != nullptr
                                  ? m_index[type].recordOf(entities[type], *element, created)
                                  : m_index[type].recordOfEntity(entities[type], entity, created);
    if (record == nullptr) {
        return;
    }
    if (created) {
        fillNewRecord(*record);
    }
    record->unknownValue.label = std::string(kUnknownText);
    record->unknownValue.add(ticks);
}

int LatencyAccumulator::finalize(const pwr::Metric* metric) {
    if (metric == nullptr) {
        return 1;
    }
    const int type = typeOf(*metric);
    if (type == 2) {
        return 1;
    }
    HistogramTableLayout layout;
    layout.firstColumnTitle =
        pwr::StringOps::containsAny(metric->getName(), pciMetricMarkers) ? name : std::string("Component Name");
    // Titles must be added in the order of listedBuckets: columns 1 to 6 for the ranges, 7 for
    // overflow, 8 for noRequirement. pushHistogramTable itself appends column 9 for unknown time
    // when it is needed.
    for (const LatencyThreshold& threshold : latencyThresholdsNs) {
        layout.columnTitles.push_back(rangeLabel(threshold) + "(%)");
    }
    layout.columnTitles.push_back(std::string(latencyThresholdsNs.back().text) + "<(%)");
    layout.columnTitles.push_back("No Req(%)");
    layout.precision = 2;
    // The cast is needed because the rows are pushed through the metric, which the helper takes as
    // non-const; the records are only read.
    return pushHistogramTable(*const_cast<pwr::Metric*>(metric), layout, entities[type]);
}
