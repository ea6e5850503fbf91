/*
 * Reads discrete graphics power limits out of telemetry samples, feeds them to a sampled-delta
 * metric and ends with a summary table of the last value read for each limit. At collection the
 * options are stored in one metadata record with metric id 0; at processing the same pairs,
 * together with the message metadata, tell which counters a sample carries and which bit fields
 * each one holds. The metadata has to be read before initReports(), which makes one data element
 * per known field, and process() then decodes each sample against that set. m_fieldValues ties the
 * steps together: it names the fields, holds their latest values and sets the order of m_elements.
 */
#include "plugins/platform/telemetry/aggr_telem_power_limits.h"

#include "feature_table/telemetry_metadata.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/table_message.h"

namespace {

constexpr const char* kAggrTelemPowerLimitsTag = "dgfx-pwr-limit";
// Used only for the message about a default data format; the other messages here carry the
// plugin's tag.
constexpr const char* kFormatTag = "aggr-telem-limit";
constexpr const char* kTitle = "Discrete Graphics Power Limits";

}  // namespace

AggrTelemPowerLimits::AggrTelemPowerLimits() : SingleCapabilityPlugin(kAggrTelemPowerLimitsUuid, "AggrTelemPowerLimits") {
    auto capability = std::make_unique<pwr::MetricPluginCapability>(kAggrTelemPowerLimitsTag, "Discrete Graphics Power Limit",
                                                                    "PMT-DGFX-PWR-LIMIT", 0, "dgfx");
    capability->addGroupName("power");
    addCapability(capability.release());
}

std::unique_ptr<SingleCapabilityImpl> AggrTelemPowerLimits::makeImpl(int pluginSid) {
    return std::make_unique<Impl>(pluginSid);
}

int AggrTelemPowerLimits::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                               const std::string&, const pwr::OptionPairs& options,
                                               const pwr::SystemMetadata&) {
    // The one feature has metric id 0.
    auto record = std::make_unique<pwr::MetricMetadata>(ensureImpl().pluginSid(), 0);
    for (const auto& [key, value] : options) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kAggrTelemPowerLimitsTag, "INFO: Aggr telemetry power limits plugin: Adding init metadata %s:%s\n",
                   key.c_str(), value.c_str());
        record->addValue(key, value);
    }
    // The record is added even when there are no options. Ownership leaves this function with
    // release(), so nothing here frees it.
    metadata.push_back(record.release());
    return 0;
}

AggrTelemPowerLimits::Impl::Impl(int pluginSid)
    : SingleCapabilityImpl(pluginSid),
      m_fields(TelemetryComponents::Options{kAggrTelemPowerLimitsTag, PW_LOG_LEVEL_ERROR, false}),
      m_unread(kAggrTelemPowerLimitsTag),
      m_unreadFields(kAggrTelemPowerLimitsTag) {}

AggrTelemPowerLimits::Impl::~Impl() = default;

// Message metadata supplies the counters and metric metadata the key/value pairs. Records of
// another type or another metric id are passed over with 0, so 1 comes only from a pair that
// readPairs() could not take.
int AggrTelemPowerLimits::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        const auto& record = static_cast<const pwr::MsgMetadata&>(*metadata);
        if (record.getMetricID() == 0) {
            m_fields.appendCounters(record);
        }
        return 0;
    }
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        const auto& record = static_cast<const pwr::MetricMetadata&>(*metadata);
        return record.getMetricID() == 0 ? readPairs(record) : 0;
    }
    return 0;
}

// Stops at the first pair that readKey() rejects: the fields taken before it stay in
// m_fieldValues, and checkAttributes() is not reached.
int AggrTelemPowerLimits::Impl::readPairs(const pwr::MetricMetadata& record) {
    TelemetryComponents::KeyKind kind;
    std::string field;
    for (const auto& [key, value] : record.getValues()) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kAggrTelemPowerLimitsTag, "INFO: Key %s Value %s\n", key.c_str(), value.c_str());
        if (m_fields.readKey(key, value, false, kind, field) != 0) {
            return 1;
        }
        if (kind == TelemetryComponents::KeyKind::Field) {
            // The 0.0 only holds the place. It is neither fed nor shown until the field is in
            // m_readFields, and emplace leaves an existing entry alone when a field is named
            // again.
            m_fieldValues.emplace(field, 0.0);
        }
    }
    m_fields.checkAttributes();
    return 0;
}

// Text for the message about a record left out: fields "PL1_A" and "PL2_A" give "the record of PL1
// and PL2".
std::string AggrTelemPowerLimits::Impl::limitNames(const std::vector<pwr::IP>& fields) {
    std::string names;
    for (const pwr::IP& field : fields) {
        names += (names.empty() ? "" : " and ") + rowLabel(field.name);
    }
    return "the record of " + names;
}

// The label is "PL" plus the third character of the field name, so "PL1_A" becomes "PL1". The size
// check matters because substr(2, 1) throws on a name shorter than two characters.
std::string AggrTelemPowerLimits::Impl::rowLabel(const std::string& field) {
    return field.size() > 2 ? "PL" + field.substr(2, 1) : std::string("PL");
}

int AggrTelemPowerLimits::Impl::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    m_metric = std::make_unique<pwr::Metric>(kTitle, pwr::Metric::SampledDelta, "POWER-LIMIT", "PMT-DGFX-PWR-LIMIT",
                                             system, nullptr);
    m_metric->setEntityGroupInfo(pwr::FieldDescription("Device", ""));
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription("State", ""));
    // Clearing first lets a repeated call rebuild the list. The elements must be made in the
    // iteration order of m_fieldValues, since process() pairs the two by position.
    m_elements.clear();
    const pwr::EntityHandle* entity = pwr::EntityHandle::create("", pwr::EntityHandle::getSystemHandle());
    for (const auto& entry : m_fieldValues) {
        const pwr::DataDescriptor* descriptor =
            pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(entry.first, ""));
        m_elements.push_back(std::make_unique<pwr::DataElement>(entity, descriptor));
    }
    m_table = std::make_unique<pwr::TableMessage>("Package Limits Summary", nullptr);
    return 0;
}

// A format given by the metadata wins. Otherwise an unsigned one as wide as the field is made, for
// example width 15 for msb 14 and lsb 0. It is kept by field name, so the returned reference
// outlives the call and the message appears once per field.
const pwr::pv_qformat& AggrTelemPowerLimits::Impl::formatOf(const std::string& counter, const pwr::IP& field) {
    if (const pwr::pv_qformat* format = m_fields.dataFormat(field.name)) {
        return *format;
    }
    auto stored = m_defaultFormats.find(field.name);
    if (stored == m_defaultFormats.end()) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kFormatTag, "DEBUG: Data format not set for counter %s, using the default.\n",
                   counter.c_str());
        stored = m_defaultFormats
                     .emplace(field.name, pwr::pv_qformat{'U', static_cast<uint8_t>(field.msb - field.lsb + 1), 0})
                     .first;
    }
    return stored->second;
}

int AggrTelemPowerLimits::Impl::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    const std::vector<std::string>& counters = m_fields.counters();
    if (!telemetry::sampleCanBeRead(*message, message->metric_id == 0 && !counters.empty(), kAggrTelemPowerLimitsTag)) {
        return 1;
    }
    // A sample taken while the machine slept says nothing; the first after the resume is read
    // as any other, the container taking it as its new baseline.
    const uint8_t reason = pendingReset().take(message->tsc);
    if (reason == 1 || reason == 2) {
        return 0;
    }
    // Counter c's first record is record c * n of the payload.
    const std::size_t perCounter = m_fields.recordsPerCounter(message->payload_len);
    if (perCounter == 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kAggrTelemPowerLimitsTag, "WARNING: Invalid number of counters/endpoints in payload for sample\n");
        return 1;
    }
    // The sizes must agree because the feeding loop below steps through m_elements while it walks
    // m_fieldValues.
    if (m_metric == nullptr || m_elements.size() != m_fieldValues.size()) {
        // No report was prepared, or not for the fields metadata added since.
        warnNoReport(kAggrTelemPowerLimitsTag, message->tsc);
        return 1;
    }
    const auto* payload = static_cast<const uint8_t*>(message->payload);
    const std::size_t records = message->payload_len / telemetry::kRecordBytes;
    // Holds for this sample only, unlike m_readFields, which keeps growing over the samples.
    m_unreadNow.clear();
    // Decodes everything before anything is fed, so a return from this loop gives the metric
    // nothing. Only the first record of each counter is used: with perCounter 2, counter 1 is read
    // from record 2 and record 3 is not decoded.
    for (std::size_t c = 0; c < counters.size(); ++c) {
        const auto fields = m_fields.fields().find(counters[c]);
        if (fields == m_fields.fields().end()) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kAggrTelemPowerLimitsTag, "WARNING: Couldn't find an IP name for counter %s\n",
                       counters[c].c_str());
            return 1;
        }
        // A limit whose record was not read has no value: it is left out, never 0 W nor the
        // value it had before.
        if (!telemetry::recordWasRead(payload + c * perCounter * telemetry::kRecordBytes)) {
            m_unread.leftOut(payload, records, perCounter, c, 0, counters[c], limitNames(fields->second).c_str());
            for (const pwr::IP& field : fields->second) {
                m_unreadNow.insert(field.name);
            }
            continue;
        }
        const uint64_t raw = telemetry::readRaw(payload + c * perCounter * telemetry::kRecordBytes);
        for (const pwr::IP& field : fields->second) {
            uint64_t bits = 0;
            if (!pwr::readTelemetryField(raw, field.msb, field.lsb, bits)) {
                // No reading: the limit keeps its last value and this sample is left out.
                const telemetry::Record record =
                    telemetry::readRecord(payload + c * perCounter * telemetry::kRecordBytes);
                m_unreadFields.sayField(c, raw, field.name, counters[c], record.guid, record.endpointId, field.msb,
                                        field.lsb);
                m_unreadNow.insert(field.name);
                continue;
            }
            m_fieldValues[field.name] = pwr::convertToFloatPoint(bits, formatOf(counters[c], field));
            if (m_readFields.count(field.name) == 0) {
                m_readFields.insert(field.name);
            }
        }
    }
    std::size_t index = 0;
    for (const auto& entry : m_fieldValues) {
        // The index advances before any continue; otherwise a skipped field would shift the later
        // values onto the wrong elements.
        pwr::DataElement& element = *m_elements[index++];
        // Without a single reading so far there is neither a value to feed nor an interval to
        // restart.
        if (m_readFields.count(entry.first) == 0) {
            continue;
        }
        if (!m_unreadNow.empty() && m_unreadNow.count(entry.first) != 0) {
            // The limits share one entity: the others, read, keep their interval. A limit is
            // read whole in each sample: only this sample's interval is not measured, and its
            // next reading measures its own.
            m_metric->setBaseline(message->tsc, element);
            continue;
        }
        if (element.setValue(entry.second) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kAggrTelemPowerLimitsTag,
                       "WARNING: Aggr telem pwr limits plugin couldn't set value for Data Element at TSC %llu!\n",
                       static_cast<unsigned long long>(message->tsc));
            return 1;
        }
        // The element must already hold this sample's value. A failure ends the sample here:
        // fields fed earlier in the loop stay fed, the later ones get nothing.
        if (m_metric->setData(message->tsc, element, 0) != 0) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kAggrTelemPowerLimitsTag,
                       "WARNING: Aggr telem pwr limits plugin  couldn't set data for Container at TSC %llu!\n",
                       static_cast<unsigned long long>(message->tsc));
            return 1;
        }
    }
    return 0;
}

// Adds the summary rows before the metric is finalized. Without a metric there is nothing to
// finalize and the result is 0.
int AggrTelemPowerLimits::Impl::finalizeReports() {
    if (m_metric != nullptr && m_table != nullptr) {
        m_table->addField("Package Power Limits", pwr::DataType::STRING, false);
        m_table->addField("Power (Watts)", pwr::DataType::STRING, false);
        m_table->createTable();
        // This first call comes after the columns exist and before any value is set. The loop then
        // reuses the same table object, so both values of a row must be set before its own call.
        m_metric->addStaticTableRowInfo(m_table.get());
        // Shows the last value read, not an average: a limit read as 15 and later as 20 gets 20. A
        // limit that was never read gets no row, rather than its 0.0 placeholder.
        for (const auto& [field, value] : m_fieldValues) {
            if (m_readFields.count(field) == 0) {
                continue;
            }
            m_table->setFieldValue(0, rowLabel(field));
            m_table->setFieldValue(1, pwr::toString(value));
            m_metric->addStaticTableRowInfo(m_table.get());
        }
    }
    if (m_metric == nullptr || m_metric->finalizeUnlessEmpty() == 0) {
        return 0;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kAggrTelemPowerLimitsTag, "WARNING: Aggr telem pwr limits plugin could not finalize the Container\n");
    return 1;
}
