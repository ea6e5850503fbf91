/*
 * Turns the metadata and samples of one latency tolerance feature into a metric, a thresholds
 * table and a Min/Max table. processMetadata() collects the counters, fields and thresholds and
 * has to run before the first sample; initReports() creates the metric that process() fills;
 * finalizeReports() adds the tables and closes it. process() sends a field's value two ways: as
 * text to the metric and, if the sample counts for the run's extremes, as a number to m_extremes.
 * m_given marks the components whose value the metric took, which decides who gets a new baseline
 * and who gets a Min/Max row.
 */
#include "plugins/platform/telemetry/aggr_telem_soc_ltr_instance.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include "feature_table/telemetry_metadata.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/platform/link/latency_accumulator.h"
#include "plugins/platform/link/ltr_decoding.h"
#include "runtime/descriptions.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/table_message.h"
#include "runtime/tokenizer.h"

namespace {

constexpr const char* kNoLtr = "No LTR";

// Nanoseconds of a raw LTR field value (not 0 or all ones): microseconds in the format, or
// whole microseconds.
uint64_t ltrNanoseconds(uint64_t value, const pwr::pv_qformat* format) {
    // The multiplication comes before the conversion to an integer, so fractions of a microsecond
    // survive: a raw value that reads as 2.5 in its format gives 2500.
    if (format != nullptr) {
        // A signed format's negative value is no latency: 0.
        return pwr::truncatedTicks(pwr::convertToFloatPoint(value, *format) * 1000.0);
    }
    // Without a format the raw value counts whole microseconds: 15 gives 15000.
    return value * 1000;
}

void writeDecimal(std::string& out, uint64_t value) {
    // The longest uint64_t has 20 digits, so to_chars cannot run out of room and its error code
    // needs no test. It writes no terminator, hence the assignment by range.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    out.assign(digits, end);
}

// Puts the name in upper case and adds the prefix only if "PMT" is not in it yet: "soc-ltr"
// becomes "PMT-SOC-LTR", while "pmt-x" becomes just "PMT-X".
std::string switchTagOf(const std::string& feature) {
    const std::string upper = pwr::getUpperCaseString(feature);
    return upper.find("PMT") == std::string::npos ? "PMT-" + upper : upper;
}

}  // namespace

// m_components is built from the member m_name, as the parameter has been moved from by then. This
// relies on m_name being declared before m_components in the class, because members are
// initialized in declaration order.
AggrTelemSocLtrInstance::AggrTelemSocLtrInstance(int pluginSid, int metricId, std::string name, std::string title,
                                                 std::string thresholdsTitle, std::string summaryTitle,
                                                 bool latencyHistogram)
    : m_pluginSid(pluginSid),
      m_metricId(metricId),
      m_name(std::move(name)),
      m_title(std::move(title)),
      m_thresholdsTitle(std::move(thresholdsTitle)),
      m_summaryTitle(std::move(summaryTitle)),
      m_latencyHistogram(latencyHistogram),
      m_components(TelemetryComponents::Options{m_name, PW_LOG_LEVEL_INFO, false}) {}

// Destroys the metric while the histogram, which it was given as a raw pointer, still exists. The
// body stands here because unique_ptr needs the complete types to delete them, and the header only
// declares them.
AggrTelemSocLtrInstance::~AggrTelemSocLtrInstance() { m_metric.reset(); }

bool AggrTelemSocLtrInstance::logEnabled(PWLogLevel level) const { return pwr::isLogEnabled(level, m_name.c_str()); }

int AggrTelemSocLtrInstance::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                                  const std::string&, const pwr::OptionPairs& options,
                                                  const pwr::SystemMetadata&) {
    auto record = std::make_unique<pwr::MetricMetadata>(m_pluginSid, m_metricId);
    for (const auto& [key, value] : options) {
        if (logEnabled(PW_LOG_LEVEL_INFO)) {
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Aggr telemetry Soc LTR plugin: Adding init metadata %s:%s\n",
                              key.c_str(), value.c_str());
        }
        record->addValue(key, value);
    }
    // The vector holds raw pointers, so release() gives up ownership of the record at this point.
    metadata.push_back(record.release());
    return 0;
}

// The type decides the cast: message metadata supplies counters, metric metadata supplies key and
// value pairs. A record of another type or another metric id is passed over with 0, so only a bad
// pair in this feature's own record makes the call fail.
int AggrTelemSocLtrInstance::processMetadata(const pwr::Metadata* metadata) {
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        const auto& record = static_cast<const pwr::MsgMetadata&>(*metadata);
        if (record.getMetricID() == m_metricId) {
            m_components.appendCounters(record);
        }
        return 0;
    }
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        const auto& record = static_cast<const pwr::MetricMetadata&>(*metadata);
        return record.getMetricID() == m_metricId ? readPairs(record) : 0;
    }
    return 0;
}

// Sorts the pairs by key into thresholds, data formats and component fields. Threshold pairs are
// only gathered in the loop and resolved after it, because a state's bit range may be read before
// the counter value it applies to. The first bad pair ends the call with 1, and what m_components
// has taken by then stays there.
int AggrTelemSocLtrInstance::readPairs(const pwr::MetricMetadata& record) {
    std::map<std::string, uint64_t> initialValues;               // counter -> initial value
    std::map<std::string, std::vector<pwr::IP>> thresholdFields;  // counter -> its threshold fields
    std::string field;
    for (const auto& [key, value] : record.getValues()) {
        if (logEnabled(PW_LOG_LEVEL_INFO)) {
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Key %s Value %s\n", key.c_str(), value.c_str());
        }
        // Both parts of the name must be present in every threshold key, even in an INITVAL key,
        // where only the counter is used afterwards.
        if (key.find("THRESHOLDS") != std::string::npos) {
            const std::string state = pwr::getIPNameFromInitValue(key, "_", "THRESHOLDS");
            const std::string counter = pwr::getCounterNameFromInitValue(key, "_", "THRESHOLDS");
            if (state.empty() || counter.empty()) {
                if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                    pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: One or both of counter and IP names not found\n");
                }
                return 1;
            }
            // An INITVAL key carries the counter's whole value; any other threshold key carries
            // the bit range of one state inside that value.
            if (key.find("INITVAL") != std::string::npos) {
                initialValues[counter] = pwr::stringToNumber<uint64_t>(value);
                continue;
            }
            if (!pwr::isMaskValid(value, ":")) {
                if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                    pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Couldn't retrieve a mask for state %s\n",
                                      state.c_str());
                }
                return 1;
            }
            thresholdFields[counter].emplace_back(state, pwr::retrieveMsbFromMask(value), pwr::retrieveLsbFromMask(value));
            if (logEnabled(PW_LOG_LEVEL_INFO)) {
                pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: key = %s, counter name = %s, state name = %s\n",
                                  key.c_str(), counter.c_str(), state.c_str());
            }
            continue;
        }
        // The counter part of the key tells the last two kinds apart: one that contains
        // DATA-FORMAT sets the Q-format of the named component, and anything else is left to
        // m_components to read as a field.
        const std::string counter = pwr::getCounterNameFromInitValue(key, "_", "COUNTER");
        if (counter.find("DATA-FORMAT") != std::string::npos) {
            const std::string component = pwr::getIPNameFromInitValue(key, "_", "COUNTER");
            if (component.empty()) {
                if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                    pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: One or both of counter and IP names not found\n");
                }
                return 1;
            }
            m_components.setDataFormat(component, pwr::retrieveQFormat(value));
        } else if (m_components.readFieldKey(key, value, field) != 0) {
            return 1;
        }
    }
    // A counter with threshold fields but no initial value is an error, while an initial value
    // without fields is ignored. Rows come out by counter name, the order of the map, and within a
    // counter in the order their pairs were read.
    for (const auto& [counter, fields] : thresholdFields) {
        const auto initial = initialValues.find(counter);
        if (initial == initialValues.end()) {
            if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Invalid threshold counter %s\n", counter.c_str());
            }
            return 1;
        }
        for (const pwr::IP& threshold : fields) {
            // With an initial value of 0x3205, a state at bits 15 to 8 gets 0x32, a threshold of
            // 50 us.
            m_thresholds.push_back({threshold.name, pwr::extractBitRangeValue(initial->second, threshold.msb, threshold.lsb)});
        }
    }
    return 0;
}

// Until this has run there is no metric: process() warns and returns 1, and the table methods add
// nothing.
int AggrTelemSocLtrInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    const pwr::Quantity* time = pwr::Quantity::create(pwr::QuantityType::Count, "Time", "ns", nullptr, 1.0);
    m_metric = std::make_unique<pwr::Metric>(m_title, pwr::Metric::SampledValue, "SOC-LTR", switchTagOf(m_name), system,
                                             time);
    m_metric->setEntityGroupInfo(pwr::FieldDescription("Component Name", ""));
    if (m_latencyHistogram) {
        m_histogram = std::make_unique<LatencyAccumulator>("Device Name");
        if (m_metric->addAccumulator(m_histogram.get()) != 0) {
            if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: %s: the latency histogram could not be added\n",
                                  m_name.c_str());
            }
            return 1;
        }
    }
    return 0;
}

// Looks the format up by field name at each call, whereas process() uses the one stored in the
// slot. A value of 3 in a field without a format gives "3000".
std::string AggrTelemSocLtrInstance::ltrValueText(const std::string& field, uint64_t value) const {
    if (value == 0 || value == kNoLtrRequirement) {
        return kNoLtr;
    }
    std::string text;
    writeDecimal(text, ltrNanoseconds(value, m_components.dataFormat(field)));
    return text;
}

// A null message does nothing and is no error. The early returns come before sleptSince(), so a
// rejected sample does not become the previous one, and the next sleep check reaches back past it.
int AggrTelemSocLtrInstance::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    if (!telemetry::sampleCanBeRead(*message, !m_components.counters().empty(), m_name)) {
        return 1;
    }
    if (m_metric == nullptr) {
        warnNoReport(m_name.c_str(), message->tsc);
        return 1;
    }
    // A sample whose interval holds a sleep (one taken while the machine slept, or the first
    // after it) is only a new baseline of the metric: its values are no extreme of the time
    // measured either, nor are those of a sample outside the run's window.
    const bool measured = !sleptSince(message->tsc);
    // sleptSince() has already run here, whatever the window says, because it also stores the time
    // stamp. With samples at 100, 200 and 300 and a sleep before 200, skipping the call at 200
    // would make the sample at 300 look as if it followed the sleep.
    const bool extreme = measured && pwr::RunWindow(system).contains(message->tsc);
    // A field of all ones for its width (a record of all ones, every field) was not read: its
    // time up to this sample is not measured. A latency is read whole in each sample: its next
    // one measures its own interval, from here; the component's other fields, read, keep theirs.
    const auto notRead = [&](TelemetryComponents::Slot& slot, const telemetry::Record&) {
        // A component that never gave the metric a value has no interval to restart. The size test
        // comes first because m_given grows only as far as the highest component marked so far.
        if (slot.component < m_given.size() && m_given[slot.component] != 0) {
            m_metric->setBaseline(message->tsc, *slot.element);
        }
        return 0;
    };
    return m_components.forEachField(*message, [&](TelemetryComponents::Slot& slot, const telemetry::Record& record) {
        const uint64_t bits = pwr::extractBitRangeValue(record.raw, slot.msb, slot.lsb);
        // Keeps this value for "No LTR", so m_extremes is told of a missing requirement too
        // instead of skipping the field.
        uint64_t nanoseconds = kNoLtrRequirement;
        if (bits == 0 || bits == 0xFFFF) {
            m_text = kNoLtr;
        } else {
            // Text and extremes share one number: bits of 12 without a format give 12000 here and
            // "12000" in m_text.
            nanoseconds = ltrNanoseconds(bits, slot.hasFormat ? &slot.format : nullptr);
            writeDecimal(m_text, nanoseconds);
        }
        // Only the extremes are held back; the metric gets the value below in either case.
        if (extreme) {
            m_extremes.update(nanoseconds, slot.component, 0);
        }
        if (slot.element->setValue(m_text) != 0) {
            if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                                  "WARNING: PMT ltr plugin couldn't set value for Data Element at TSC %llu!\n",
                                  static_cast<unsigned long long>(message->tsc));
            }
            return 1;
        }
        if (m_metric->setData(message->tsc, *slot.element, 0) != 0) {
            if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                                  "WARNING: PMT ltr plugin couldn't set data for Summary Container at TSC %llu!\n",
                                  static_cast<unsigned long long>(message->tsc));
            }
            return 1;
        }
        // Reached only once the metric has accepted the value, so a refused one does not mark its
        // component. Marking component 3 in an empty vector grows it to four entries, the first
        // three 0.
        if (slot.component >= m_given.size()) {
            m_given.resize(slot.component + 1, 0);
        }
        m_given[slot.component] = 1;
        return 0;
    }, notRead, pwr::AllOnes::IsAValue);  // a field of all ones is the value "No LTR"
}

// Must be called once per sample, as each call replaces the stored time stamp. The answer is false
// for the first sample, for a time stamp that does not move forward and when there is no plug-in
// environment to ask.
bool AggrTelemSocLtrInstance::sleptSince(uint64_t timestamp) {
    const uint64_t previous = m_previousTsc;
    m_previousTsc = timestamp;
    return previous != 0 && timestamp > previous && g_pluginEnvironment != nullptr &&
           g_pluginEnvironment->getTicksAsleep(previous, timestamp) != 0;
}

// The compute die's states name a sub-state after a "p", so "6p2" is shown as "6.2". For the other
// features the state gets a "P" in front: "8" is shown as "P8".
std::string AggrTelemSocLtrInstance::stateText(const std::string& state) const {
    if (m_name != "cdie-ltr") {
        return "P" + state;
    }
    const std::size_t p = state.find('p');
    if (p == std::string::npos || p + 1 >= state.size()) {
        // Without a part after the "p" there is no sub-state to show.
        return state;
    }
    const pwr::Tokenizer parts(state, "p");
    const std::vector<std::string>& tokens = parts.get_all_tokens();
    // The size test protects the read of tokens[1]; with fewer than two parts the state is shown
    // unchanged.
    return tokens.size() >= 2 ? tokens[0] + "." + tokens[1] : state;
}

void AggrTelemSocLtrInstance::addThresholdsTable() {
    if (m_thresholds.empty() || m_metric == nullptr) {
        return;
    }
    pwr::TableMessage table(m_thresholdsTitle, nullptr);
    table.addField("State", pwr::DataType::STRING, false);
    table.addField("Threshold (us)", pwr::DataType::STRING, false);
    table.createTable();
    // The table is handed over once with its columns and no values, then once per row. The same
    // object is refilled in between, so both fields must be set before each call.
    m_metric->addStaticTableRowInfo(&table);
    for (const LtrThreshold& threshold : m_thresholds) {
        table.setFieldValue(0, stateText(threshold.state));
        table.setFieldValue(1, std::to_string(threshold.value));
        m_metric->addStaticTableRowInfo(&table);
    }
}

// Does not test the summary title itself; finalizeReports() calls it only when there is one and
// the metric has samples.
void AggrTelemSocLtrInstance::addMinMaxTable() {
    if (m_metric == nullptr) {
        return;
    }
    pwr::TableMessage table(m_summaryTitle, nullptr);
    table.addField("Component Name", pwr::DataType::STRING, false);
    table.addField("Min LTR(ns)", pwr::DataType::STRING, false);
    table.addField("Max LTR(ns)", pwr::DataType::STRING, false);
    table.createTable();
    m_metric->addStaticTableRowInfo(&table);
    // Each component entity once, in byte order of its qualified name, with its own extremes;
    // a component that never had a reading is left out.
    std::vector<std::pair<std::string, uint32_t>> components;
    const std::vector<std::string>& names = m_components.components();
    // The position in the name list is also the index into m_given and m_extremes. It is kept
    // beside the name because sorting changes the position.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i < m_given.size() && m_given[i] != 0) {
            components.emplace_back(names[i], static_cast<uint32_t>(i));
        }
    }
    // With "b" at index 0 and "a" at index 1, the rows become "a" and then "b", and each still
    // reads the extremes of its own index. Type 0 below matches the one process() passes to
    // update().
    std::sort(components.begin(), components.end());
    for (const auto& [name, index] : components) {
        table.setFieldValue(0, name);
        table.setFieldValue(1, m_extremes.getMinText(index, 0));
        table.setFieldValue(2, m_extremes.getMaxText(index, 0));
        m_metric->addStaticTableRowInfo(&table);
    }
}

// The tables have to be added before finalize(), which closes the metric.
int AggrTelemSocLtrInstance::finalizeReports() {
    addThresholdsTable();
    // Without a sample the thresholds are published alone: the values have no extremes.
    const bool sampled = m_metric != nullptr && !m_metric->isEmpty();
    if (!m_summaryTitle.empty() && sampled) {
        addMinMaxTable();
    }
    // finalize() stands last so that it runs only if there is something to publish. With no sample
    // but two thresholds it is still called; with neither, or without a metric, the result is 0
    // and it is not.
    if (m_metric == nullptr || (!sampled && m_thresholds.empty()) || m_metric->finalize() == 0) {
        return 0;
    }
    if (logEnabled(PW_LOG_LEVEL_WARNING)) {
        pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: SOC LTR metric plugin could not finalize the Container\n");
    }
    return 1;
}
