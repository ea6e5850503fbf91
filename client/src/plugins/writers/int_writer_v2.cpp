/*
 * Collects metric samples in memory as tables of text cells and writes them as comma-separated
 * text when the output is closed. A run starts with openOutput, which clears the state of the last
 * one. The system message must come before the metrics, because it brings the start timestamp and
 * the clock frequency that turn ticks into times, and container messages choose which residency
 * tables appear. Metrics then pass through writeMetric, which sends sampled ones to a table per
 * metric and entity and traced ones to a table per metric, entity and descriptor. closeOutput
 * writes the tables group by group, and a failed write gives up the whole file.
 */
#include "plugins/writers/int_writer_v2.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>

#include "framework/plugin_capability.h"
#include "framework/system_metadata.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/writers/combine_ids.h"
#include "plugins/writers/output_file.h"
#include "plugins/writers/fixed_decimals.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"

namespace {

const char* const kIntWriterV2Tag = "text-writer-plugin";

void appendFixed(std::string& out, double value) {
    appendFixed2(out, value);
}

// The longest uint64_t has 20 digits, so the buffer of 24 cannot be too small and the conversion
// result needs no check.
void appendDecimal(std::string& out, uint64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, result.ptr);
}

// The descriptor's name, followed by " (" and its first attribute value ")" when it has one.
std::string descriptorTitle(const pwr::DataDescriptor& descriptor) {
    std::string title = descriptor.getName();
    if (descriptor.begin() != descriptor.end()) {
        std::string attribute;
        descriptor.begin()->second.toFormattedString(attribute);
        title += " (" + attribute + ")";
    }
    return title;
}

}  // namespace

// The leading :: selects the free function. Without it the name would resolve to this member,
// which would call itself without end.
uint64_t IntWriterV2::combineIds(uint64_t first, uint64_t second) {
    return ::combineIds(first, second);
}

IntWriterV2::IntWriterV2()
    : IntWriterV2("b1e44565-005f-46ea-9fbb-34ea6bc01203", "int", "Write data trace file (*_trace.csv) in CSV format",
                  "_trace.csv", "_trace.csv", false) {}

// Both environment switches are read once, here, so changing them later has no effect on an
// existing writer. Hidden variants differ only in the flag set on their capability.
IntWriterV2::IntWriterV2(const std::string& uuid, const std::string& name, const std::string& help,
                         const std::string& capabilitySuffix, const std::string& fileSuffix, bool hidden)
    : WriterPlugin(uuid),
      m_suffix(fileSuffix),
      m_rawTimestamps(pwr::check_env("PW_DO_TIMELINE_TSC")),
      m_residencyTicks(pwr::check_env("PW_DO_TIMELINE_RESIDENCY_TICKS")) {
    auto* capability = new pwr::WriterPluginCapability({}, name, help, capabilitySuffix, false);
    if (hidden) {
        capability->setHidden();
    }
    addCapability(capability);
}

// A stream still open here means closeOutput was not reached, so the tables are not written and
// the file is given up instead of being finished.
IntWriterV2::~IntWriterV2() {
    if (m_out != nullptr) {
        abandonOutputFile(m_out);
    }
}

// Brings the writer back to its state before any message. A clock of 0 makes formatTicks refuse
// every conversion until the next system message sets a frequency.
void IntWriterV2::resetRun() {
    if (m_out != nullptr) {
        abandonOutputFile(m_out);
        m_out = nullptr;
    }
    // The index holds plain pointers to the entries of m_tables, so the two must be cleared
    // together; an index that outlived the tables would hand out dangling pointers.
    m_tableIndex.clear();
    m_tables.clear();
    m_timelineTypes.clear();
    m_clockMHz = 0.0;
    m_startTimestamp = 0;
}

// Returns 0 on success and 1 when the file cannot be created. The path is stored first because
// closeOutput names it in its messages.
int IntWriterV2::openOutput(const std::string& outputBase, bool) {
    resetRun();
    m_path = outputBase + m_suffix;
    return createOutputFile(m_out, m_path) ? 0 : 1;
}

// Returns 0 only when each table was written and the file closed without error. With no open file
// it warns and returns 1, which is also what a second call in a row does.
int IntWriterV2::closeOutput() {
    if (m_out == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kIntWriterV2Tag, "WARNING: Output file %s does not exist\n", m_path.c_str());
        return 1;
    }
    int result = 0;
    int error = 0;
    // Cleared so that a value left by some earlier, unrelated call is not reported as the cause of
    // a failed write.
    errno = 0;
    for (auto& [group, tables] : m_tables) {
        // The flag is true for the first table of each group, not just for the first of the file.
        bool first = true;
        for (auto& [key, table] : tables) {
            // The loop goes on after a failure, but only the first failure's errno is kept, since
            // later calls may overwrite it.
            if (table.store->writeTable(m_out, ",", first) != 0 && result == 0) {
                result = 1;
                error = errno;
            }
            first = false;
        }
    }
    if (result != 0) {
        // A trace not written whole does not take its name; the stream keeps the system's cause.
        const int recorded = outputWriteError(m_out);
        abandonOutputFile(m_out);
        error = recorded != 0 ? recorded : error;
    } else {
        errno = 0;
        if (!closeOutputFile(m_out)) {
            result = 1;
            error = errno;
        }
    }
    // The stream is gone on both paths; the null pointer keeps resetRun and the destructor from
    // giving it up a second time.
    m_out = nullptr;
    if (result != 0) {
        sayOutputIncomplete(m_path, error);
    }
    return result;
}

// Text goes straight to the file while tables wait for closeOutput, so messages end up ahead of
// all tables, whatever the order of arrival. Without an open file the text is dropped and the
// result is still 0.
int IntWriterV2::writeMessage(const pwr::TextMessage& message) {
    if (m_out != nullptr) {
        const std::string& text = message.getMessage();
        std::fwrite(text.data(), 1, text.size(), m_out);
        std::fputc('\n', m_out);
    }
    return 0;
}

// The start timestamp and clock are stored even when the frequency is zero and 1 is returned.
// Samples can still be collected then, with the default text in cells that need a conversion from
// ticks.
int IntWriterV2::writeMessage(const pwr::SystemMessage& message) {
    const pwr::SystemMetadata* metadata = message.getSystemMetadata();
    if (metadata == nullptr) {
        return 0;
    }
    m_startTimestamp = metadata->startTSC;
    m_clockMHz = metadata->pvaClockFreqMHz;
    if (m_clockMHz == 0.0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kIntWriterV2Tag,
                   "WARNING: Frequency of timestamps is zero. Please check the clock frequency in the system "
                   "metadata.\n");
        return 1;
    }
    return 0;
}

int IntWriterV2::writeMessage(const pwr::MetricContainerInfoMessage& message) {
    // Zero is not stored because writeMetric reads a missing entry as 0, which selects both
    // residency tables.
    if (message.getTimelineTableToDisplay() != 0) {
        m_timelineTypes[message.getMetricContainerId()] = message.getTimelineTableToDisplay();
    }
    return 0;
}

int IntWriterV2::writeMessage(const pwr::Metric& metric) {
    // Nothing thrown here may leave the library.
    try {
        return writeMetric(metric);
    } catch (const std::exception& e) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kIntWriterV2Tag, "WARNING: Could not write metric %s: %s\n", metric.getName().c_str(),
                   e.what());
        return 1;
    }
}

int IntWriterV2::writeMetric(const pwr::Metric& metric) {
    // Guards the unsigned subtraction in timeCell. With a start of 1000, a timestamp of 990 would
    // wrap to a huge number instead of giving -10.
    if (metric.getData().timestamp < m_startTimestamp) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kIntWriterV2Tag,
                   "WARNING: Timestamp of the sample is less than the global start timestamp.\n");
        return 1;
    }
    static const std::string kNone;
    static const std::string kNotAvailable = "n/a";
    // Residency tables use zero as their default text, so an entity without a value reads as no
    // time spent, while the other tables show n/a.
    static const std::string kZero = "0";
    static const std::string kZeroPercent = "0.00";
    static const std::string kRateSuffix = " : Instantaneous rate";
    static const std::string kTimeSuffix = " : Residency Time";
    static const std::string kPercentageSuffix = " : Residency Percentage";
    switch (metric.getMetricType()) {
        // One delta metric feeds two tables of the same group: key 0 holds the raw values and key
        // 1 the rates. The keys must differ within a group, or the two would share columns.
        case pwr::Metric::SampledDelta: {
            writeSampledMetric(metric, 0, kRawValue, metric.getQuantity(), kNone, kNotAvailable);
            const pwr::Quantity* rate = nullptr;
            double factor = 1.0;
            // Only the success of the conversion and the rate's units matter here. The factor is
            // not passed on; valueCell asks for it again for each element.
            if (metric.getQuantity() != nullptr && metric.getQuantity()->getRateConversion(rate, factor) == 0) {
                writeSampledMetric(metric, 1, kRate, rate, kRateSuffix, kNotAvailable);
            } else {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kIntWriterV2Tag,
                           "WARNING: Rate conversion not specified. Instantaneous rate cannot be calculated.\n");
            }
            break;
        }
        case pwr::Metric::SampledResidency: {
            const auto found = m_timelineTypes.find(metric.getId());
            // Type 0 writes both tables, 1 only the percentages and 2 only the times. Any other
            // number writes neither.
            const pwr::TimelineTableType type = found != m_timelineTypes.end() ? found->second : 0;
            if (type == 0 || type == 2) {
                // With the tick switch on, the time table holds unconverted counts under key 0;
                // otherwise it holds microseconds under key 1.
                if (m_residencyTicks) {
                    writeSampledMetric(metric, 0, kRawValue, metric.getQuantity(), kNone, kZero);
                } else {
                    writeSampledMetric(metric, 1, kMicroseconds, metric.getQuantity(), kTimeSuffix, kZero);
                }
            }
            if (type == 0 || type == 1) {
                writeSampledMetric(metric, 2, kPercentage, metric.getQuantity(), kPercentageSuffix, kZeroPercent);
            }
            break;
        }
        case pwr::Metric::TracedValueTransition:
        case pwr::Metric::TracedEvent:
            writeTracedMetric(metric);
            break;
        default:
            writeSampledMetric(metric, 0, kRawValue, metric.getQuantity(), kNone, kNotAvailable);
            break;
    }
    return 0;
}

// Looks up without creating, so that callers build a title only for a table that does not exist
// yet.
TableState* IntWriterV2::findTable(uint64_t groupKey, uint64_t tableKey) {
    const auto found = m_tableIndex.find({groupKey, tableKey});
    return found != m_tableIndex.end() ? found->second : nullptr;
}

// Title and default text count only when the table is created; later calls with the same keys
// return the existing one unchanged.
TableState* IntWriterV2::getColumnStore(const std::string& title, uint64_t groupKey, uint64_t tableKey,
                                        const std::string& defaultText) {
    TableState& table = m_tables[groupKey][tableKey];
    if (table.store == nullptr) {
        table.store = std::make_unique<ColumnStore>(title, defaultText);
        // The address is kept here and by callers while further tables are added, so the container
        // behind m_tables must not move its entries when it grows.
        m_tableIndex[{groupKey, tableKey}] = &table;
    }
    return &table;
}

// Ticks divided by MHz give microseconds, and by a thousand times that, milliseconds: at 2400 MHz,
// 4800000 ticks become 2000.00 or 2.00. On failure it returns false and leaves out untouched, so
// the caller must supply a text.
bool IntWriterV2::formatTicks(uint64_t ticks, int unit, std::string& out) const {
    // Written as a negation so that a NaN frequency is refused along with zero and negative ones.
    if (!(m_clockMHz > 0.0)) {
        return false;
    }
    const double divisor = unit == kMilliseconds ? m_clockMHz * 1000.0 : m_clockMHz;
    const double value = static_cast<double>(ticks) / divisor;
    if (!std::isfinite(value)) {
        return false;
    }
    out.clear();
    appendFixed(out, value);
    return true;
}

void IntWriterV2::timeCell(uint64_t timestamp, int unit, const std::string& defaultText, std::string& out) const {
    // Raw mode shows the absolute timestamp, without subtracting the start or using the clock, so
    // it also works when the frequency is unknown.
    if (m_rawTimestamps) {
        out.clear();
        appendDecimal(out, timestamp);
        return;
    }
    if (!formatTicks(timestamp - m_startTimestamp, unit, out)) {
        out = defaultText;
    }
}

void IntWriterV2::setCell(TableState& table, int column, std::string_view text) {
    // A negative column means there is none for this value, and the text is skipped. The check
    // must precede the cast, which would turn -1 into 65535.
    if (column >= 0) {
        table.store->setCell(text, static_cast<uint16_t>(column));
    }
}

// Percentages and microseconds have fixed units whatever the quantity is; in the other modes a
// missing quantity gives no suffix at all.
std::string IntWriterV2::unitsSuffix(int valueMode, const pwr::Quantity* quantity) {
    if (valueMode == kPercentage) {
        return " (%)";
    }
    if (valueMode == kMicroseconds) {
        return " (usec)";
    }
    if (quantity != nullptr) {
        return " (" + quantity->toUnitsString() + ")";
    }
    return std::string();
}

// There are three outcomes. False means the value does not fit the mode and the caller must drop
// the data point. True with useDefault set means the default text replaces whatever is in out.
// True without it means out holds the cell.
bool IntWriterV2::valueCell(const pwr::Metric& metric, const pwr::DataElement& element, int valueMode,
                            std::string& out, bool& useDefault) {
    useDefault = false;
    out.clear();
    const pwr::Data* value = element.getValue();
    if (value == nullptr) {
        useDefault = true;
        return true;
    }
    const uint64_t duration = element.getDuration();
    switch (valueMode) {
        case kRate: {
            // Stays 1 for a metric without a quantity, whose rate is then simply value per second.
            double factor = 1.0;
            if (metric.getQuantity() != nullptr) {
                const pwr::Quantity* rate = nullptr;
                if (metric.getQuantity()->getRateConversion(rate, factor) != 0) {
                    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kIntWriterV2Tag,
                               "WARNING: Rate conversion is not specified. Unable to calculate rate.\n");
                    return false;
                }
            }
            if (!value->isNumeric()) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kIntWriterV2Tag,
                           "WARNING: Calculation of instantaneous rate is requested, but the value is not numeric.\n");
                return false;
            }
            // MHz times a million is ticks per second. At 2400 MHz a duration of 2400000 ticks is
            // 0.001 s, so a value of 500 with factor 1 becomes 500000.00 per second.
            const double seconds = static_cast<double>(duration) / (m_clockMHz * 1000000.0);
            // Catches a duration of zero as well as a clock of zero, where the division gives
            // infinity or NaN. Both lead to the default text and not to a failure.
            if (!(seconds > 0.0) || !std::isfinite(seconds)) {
                useDefault = true;
                return true;
            }
            pwr::Data real = pwr::Data::convertToReal(value);
            real.multiplyValue(factor / seconds);
            m_twoDecimals.format(out, real);
            // The product can still overflow for a very short duration or a large factor, so the
            // finished text is searched for the words printed for non-finite numbers.
            if (out.find("inf") != std::string::npos || out.find("nan") != std::string::npos) {
                useDefault = true;
            }
            return true;
        }
        case kPercentage: {
            uint64_t ticks = 0;
            // The type is checked before the duration, so a value of the wrong type fails the data
            // point even when its duration is zero.
            if (value->getType() != pwr::DataType::UINT) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kIntWriterV2Tag,
                           "WARNING: Calculation of residency percentages is requested, but the value is not of "
                           "uint type.\n");
                return false;
            }
            if (duration == 0 || value->toUInt(ticks) != 0) {
                useDefault = true;
                return true;
            }
            // Both numbers are ticks, so no clock is needed: 600 ticks of 2400 give 25.00.
            appendFixed(out, static_cast<double>(ticks) / static_cast<double>(duration) * 100.0);
            return true;
        }
        case kMicroseconds: {
            uint64_t ticks = 0;
            if (value->getType() != pwr::DataType::UINT) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kIntWriterV2Tag,
                           "WARNING: Calculation of time in micro-seconds is requested, but the value is not of "
                           "uint type.\n");
                return false;
            }
            if (value->toUInt(ticks) != 0 || !formatTicks(ticks, kMicrosecondUnit, out)) {
                useDefault = true;
            }
            return true;
        }
        default:
            value->toFormattedString(out);
            return true;
    }
}

// Turns one data point into one row for each entity in it. Elements of the same entity fill
// different value columns of that row. Rows stay open until the last element has been handled, so
// a failure anywhere can still take all of them back.
int IntWriterV2::writeSampledMetric(const pwr::Metric& metric, uint64_t tableKey, int valueMode,
                                    const pwr::Quantity* quantity, const std::string& titleSuffix,
                                    const std::string& defaultText) {
    const pwr::Metric::DataPoint& point = metric.getData();
    const uint64_t timestamp = point.timestamp;
    m_rowEntities.clear();
    m_touched.clear();
    std::string units;
    bool unitsKnown = false;
    // Units are needed only for column titles, so the text is built on first use and most data
    // points, which add no column, skip the work.
    auto unitsText = [&]() -> const std::string& {
        if (!unitsKnown) {
            units = unitsSuffix(valueMode, quantity);
            unitsKnown = true;
        }
        return units;
    };
    // A value column without a descriptor: the value group, the quantity's title, or the entity.
    auto plainTitle = [&](const pwr::EntityHandle& entity) {
        if (metric.getValueGroupInfo() != nullptr) {
            return metric.getValueGroupInfo()->getName() + unitsText();
        }
        if (metric.getQuantity() != nullptr) {
            std::string title;
            metric.getQuantity()->toTitleString(title);
            return title;
        }
        return entity.getQualifiedName() + unitsText();
    };
    // The time is the same for every row of the data point, and the elements of a point
    // mostly share their duration: each is formatted once.
    timeCell(timestamp, kMicrosecondUnit, defaultText, m_time);
    bool durationKnown = false;
    uint64_t durationTicks = 0;
    // The elements of one entity usually follow each other.
    uint64_t lastGroupKey = 0;
    TableState* lastTable = nullptr;
    std::size_t position = 0;  // of the element among its entity's elements
    for (const pwr::DataElement* element : point.elements) {
        if (element == nullptr || element->getEntity() == nullptr) {
            continue;
        }
        const pwr::EntityHandle& entity = *element->getEntity();
        const uint64_t entityId = entity.getId();
        const uint64_t groupKey = combineIds(metric.getId(), entityId);
        const bool sameGroup = lastTable != nullptr && lastGroupKey == groupKey;
        // Counts within a run of elements of the same entity and restarts when the entity changes:
        // for entities A A B A the positions are 0, 1, 0, 0.
        position = sameGroup ? position + 1 : 0;
        TableState* table = sameGroup ? lastTable : findTable(groupKey, tableKey);
        if (table == nullptr) {
            std::string title = metric.getName();
            if (!entity.getName().empty()) {
                title += " - " + entity.getQualifiedName();
            }
            table = getColumnStore(title + titleSuffix, groupKey, tableKey, defaultText);
        }
        lastGroupKey = groupKey;
        lastTable = table;
        ColumnStore& store = *table->store;
        const bool withAttributes = metric.getTraceSampleEntityAttr() && entity.begin() != entity.end();
        // The header is made from the first element of the entity. Its value columns follow the
        // metric's own list of combinations, so their order does not depend on which element
        // arrives first.
        if (!table->headerMade) {
            table->sampleColumn = static_cast<uint16_t>(store.addColumn("Sample #"));
            table->timeColumn =
                static_cast<uint16_t>(store.addColumn(m_rawTimestamps ? "Timestamp" : "Continuous Time (usec)"));
            table->durationColumn = static_cast<uint16_t>(store.addColumn("Duration (ms)"));
            if (withAttributes) {
                for (const auto& [attribute, value] : entity) {
                    columnOf(*table, table->attributeColumns, attribute->getId(),
                             [&] { return attribute->getFieldName(); });
                }
            }
            for (const pwr::Metric::EntityDescCombo& combo : metric.getEntityDescriptorCombinations()) {
                if (combo.entity != &entity && (combo.entity == nullptr || combo.entity->getId() != entityId)) {
                    continue;
                }
                // A missing descriptor counts as id 0. The element lookup further down builds its
                // key the same way, and the two must stay alike or values would miss the columns
                // made here.
                const uint64_t key = combineIds(entityId, combo.descriptor != nullptr ? combo.descriptor->getId() : 0);
                columnOf(*table, table->valueColumns, key, [&] {
                    return combo.descriptor != nullptr ? descriptorTitle(*combo.descriptor) + unitsText()
                                                       : plainTitle(entity);
                });
            }
            table->headerMade = true;
            table->sampleCounter = 0;
        }
        // Starts a row once per entity and data point. The list search covers an entity whose
        // elements are not adjacent: in A B A the second A continues the row already begun.
        if (!sameGroup && std::find(m_rowEntities.begin(), m_rowEntities.end(), entityId) == m_rowEntities.end()) {
            ++table->sampleCounter;
            m_cell.clear();
            appendDecimal(m_cell, table->sampleCounter);
            store.setCell(m_cell, table->sampleColumn);
            store.setCell(m_time, table->timeColumn);
            m_rowEntities.push_back(entityId);
            m_touched.push_back(table);
        }
        const pwr::DataDescriptor* descriptor = element->getDescriptor();
        const uint64_t key = combineIds(entityId, descriptor != nullptr ? descriptor->getId() : 0);
        // Data points repeat the order of their elements: the column of the element at this
        // position last time is tried first.
        int valueColumn = -1;
        // The stored key is compared as well, so a hint left by a different element order is
        // ignored and then replaced below.
        if (position < table->columnHints.size() && table->columnHints[position].first == key) {
            valueColumn = table->columnHints[position].second;
        } else {
            valueColumn = columnOf(*table, table->valueColumns, key, [&] {
                return descriptor != nullptr ? descriptorTitle(*descriptor) + unitsText() : plainTitle(entity);
            });
            // Only real columns are remembered; -1 cast to uint16_t would later pass for column
            // 65535.
            if (valueColumn >= 0) {
                if (position >= table->columnHints.size()) {
                    table->columnHints.resize(position + 1);
                }
                table->columnHints[position] = {key, static_cast<uint16_t>(valueColumn)};
            }
        }
        bool useDefault = false;
        if (!valueCell(metric, *element, valueMode, m_cell, useDefault)) {
            // The rows begun by this data point are dropped, not merged into the next one.
            for (TableState* touched : m_touched) {
                touched->store->dropRow();
                // Gives the number back so that sample numbers stay consecutive: if row 7 is
                // dropped, the next one is 7 again.
                --touched->sampleCounter;
            }
            return 1;
        }
        setCell(*table, valueColumn, useDefault ? std::string_view(defaultText) : std::string_view(m_cell));
        if (!durationKnown || element->getDuration() != durationTicks) {
            durationKnown = true;
            durationTicks = element->getDuration();
            if (!formatTicks(durationTicks, kMilliseconds, m_duration)) {
                m_duration = defaultText;
            }
        }
        store.setCell(m_duration, table->durationColumn);
        if (withAttributes) {
            for (const auto& [attribute, value] : entity) {
                const int column = columnOf(*table, table->attributeColumns, attribute->getId(),
                                            [&] { return attribute->getFieldName(); });
                value.toFormattedString(m_cell);
                setCell(*table, column, m_cell);
            }
        }
    }
    for (TableState* touched : m_touched) {
        touched->store->endRow();
    }
    return 0;
}

// Unlike sampled metrics, each element becomes a row of its own. Here the metric id alone is the
// group key, and entity and descriptor together select the table.
int IntWriterV2::writeTracedMetric(const pwr::Metric& metric) {
    const pwr::Metric::DataPoint& point = metric.getData();
    for (const pwr::DataElement* element : point.elements) {
        if (element == nullptr || element->getEntity() == nullptr) {
            continue;
        }
        const pwr::EntityHandle& entity = *element->getEntity();
        const pwr::DataDescriptor* descriptor = element->getDescriptor();
        const uint64_t tableKey = combineIds(entity.getId(), descriptor != nullptr ? descriptor->getId() : 0);
        TableState* table = findTable(metric.getId(), tableKey);
        if (table == nullptr) {
            std::string title = metric.getName();
            if (!entity.getName().empty()) {
                title += " - " + entity.getQualifiedName();
            }
            table = getColumnStore(title, metric.getId(), tableKey, "n/a");
        }
        // An element that fails ends the data point, but rows already finished for earlier
        // elements stay.
        if (writeTracedElement(metric, *element, *table, point.timestamp, false) != 0) {
            return 1;
        }
    }
    return 0;
}

int IntWriterV2::writeTracedElement(const pwr::Metric& metric, const pwr::DataElement& element, TableState& table,
                                    uint64_t timestamp, bool entityColumn) {
    static const std::string kNotAvailable = "n/a";
    ColumnStore& store = *table.store;
    const pwr::DataDescriptor* descriptor = element.getDescriptor();
    const pwr::Data* value = element.getValue();
    const pwr::DataDescriptor* state = nullptr;
    // Only a handle whose type says it is a descriptor is treated as a state; that check is what
    // makes the downcast valid. Any other value leaves state null and adds no attribute cells.
    if (value != nullptr && value->getType() == pwr::DataType::HANDLE) {
        const pwr::DataHandle* handle = nullptr;
        if (value->toHandle(handle) == 0 && handle != nullptr &&
            handle->getHandleType() == pwr::DataHandleType::DataDescriptor) {
            state = static_cast<const pwr::DataDescriptor*>(handle);
        }
    }
    const pwr::DynamicAttributeValueManager* info = element.getAdditionalInfo();
    if (!table.headerMade) {
        // Every additional attribute must resolve before any column is made, so that a
        // failed header leaves no columns behind.
        if (info != nullptr) {
            for (const auto& [id, infoValue] : *info) {
                const pwr::DataHandle* handle = nullptr;
                if (pwr::DataHandle::get(id, handle) != 0 || handle == nullptr) {
                    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kIntWriterV2Tag, "WARNING: Failed to process info attribute\n");
                    return 1;
                }
            }
        }
        table.tracedSampleColumn = static_cast<uint16_t>(store.addColumn("Sample #"));
        table.tracedTimeColumn =
            static_cast<uint16_t>(store.addColumn(m_rawTimestamps ? "Timestamp" : "Continuous Time (ms)"));
        if (entityColumn) {
            const pwr::Field* group = metric.getEntityGroupInfo();
            table.tracedEntityColumn = static_cast<uint16_t>(store.addColumn(group != nullptr ? group->getName() : ""));
        }
        // The column exists only if the first element has a descriptor. Rows below can rely on it
        // because the caller's table key includes the descriptor.
        if (descriptor != nullptr) {
            const pwr::Field* group = metric.getDescriptorGroupInfo();
            table.tracedStateColumn = static_cast<uint16_t>(store.addColumn(group != nullptr ? group->getName() : ""));
        }
        const pwr::Field* valueGroup = metric.getValueGroupInfo();
        table.tracedValueColumn =
            static_cast<uint16_t>(store.addColumn(valueGroup != nullptr ? valueGroup->getName() : ""));
        // Attributes come from the value group, the state and the additional information. All
        // three go through one map keyed by attribute id, so the rows below can find a column
        // without knowing its source.
        if (valueGroup != nullptr) {
            for (const pwr::Attribute* attribute : *valueGroup) {
                if (attribute != nullptr) {
                    columnOf(table, table.tracedAttributeColumns, attribute->getId(),
                             [&] { return attribute->getFieldName(); });
                }
            }
        }
        if (state != nullptr) {
            for (const auto& [attribute, attributeValue] : *state) {
                columnOf(table, table.tracedAttributeColumns, attribute->getId(),
                         [&] { return attribute->getFieldName(); });
            }
        }
        if (info != nullptr) {
            for (const auto& [id, infoValue] : *info) {
                const pwr::DataHandle* handle = nullptr;
                // The result needs no check, as the loop above has already resolved each of these
                // ids.
                pwr::DataHandle::get(id, handle);
                columnOf(table, table.tracedAttributeColumns, handle->getId(),
                         [&] { return handle->getFieldName(); });
            }
        }
        table.tracedDurationColumn = static_cast<uint16_t>(store.addColumn("Duration (ms)"));
        table.headerMade = true;
        table.sampleCounter = 0;
    }
    // The number is taken before the cells are filled, so each failing exit below must lower it
    // again and drop the row.
    ++table.sampleCounter;
    m_cell.clear();
    appendDecimal(m_cell, table.sampleCounter);
    store.setCell(m_cell, table.tracedSampleColumn);
    // Traced tables show time in milliseconds, sampled ones in microseconds. The unit here must
    // match the column title chosen in the header.
    timeCell(timestamp, kMilliseconds, kNotAvailable, m_time);
    store.setCell(m_time, table.tracedTimeColumn);
    if (entityColumn) {
        store.setCell(element.getEntity()->getQualifiedName(), table.tracedEntityColumn);
    }
    if (descriptor != nullptr) {
        store.setCell(descriptor->getName(), table.tracedStateColumn);
    }
    // A missing value leaves this cell with empty text and not with n/a.
    m_cell.clear();
    if (value != nullptr) {
        value->toFormattedString(m_cell);
    }
    store.setCell(m_cell, table.tracedValueColumn);
    if (state != nullptr) {
        for (const auto& [attribute, attributeValue] : *state) {
            const int column = columnOf(table, table.tracedAttributeColumns, attribute->getId(),
                                        [&] { return attribute->getFieldName(); });
            attributeValue.toFormattedString(m_cell);
            setCell(table, column, m_cell);
        }
    }
    if (info != nullptr) {
        for (const auto& [id, infoValue] : *info) {
            const pwr::DataHandle* attribute = nullptr;
            if (pwr::DataHandle::get(id, attribute) != 0 || attribute == nullptr) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kIntWriterV2Tag, "WARNING: Failed to process dynamic attribute\n");
                store.dropRow();
                --table.sampleCounter;
                return 1;
            }
            const pwr::DataHandle* handle = nullptr;
            // An additional attribute's value must itself be a handle, since the cell shows that
            // handle's name. Anything else costs the whole row.
            if (infoValue.toHandle(handle) != 0) {
                store.dropRow();
                --table.sampleCounter;
                return 1;
            }
            if (handle == nullptr) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kIntWriterV2Tag, "WARNING: Failed to get handle for dynamic attribute\n");
                store.dropRow();
                --table.sampleCounter;
                return 1;
            }
            const int column = columnOf(table, table.tracedAttributeColumns, attribute->getId(),
                                        [&] { return attribute->getFieldName(); });
            setCell(table, column, handle->getName());
        }
    }
    if (!formatTicks(element.getDuration(), kMilliseconds, m_duration)) {
        m_duration = kNotAvailable;
    }
    store.setCell(m_duration, table.tracedDurationColumn);
    // Reached only when no cell has failed, so a row with missing attributes is not kept.
    store.endRow();
    return 0;
}
