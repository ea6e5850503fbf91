/*
 * Carries the set-up, metadata and report steps of a residency feature. At collection, the options
 * become one metric record with a derived "CALC-SCALE"; in post-processing, processMetadata()
 * reads the counter order and that record back into the members from which samples are resolved.
 * initReports() builds the metric from the group names read there, so the metadata has to come
 * first, and finalizeReports() closes it. The methods return 0 for success and 1 for failure.
 */
#include "plugins/platform/telemetry/aggr_telem_res_instance.h"

#include "feature_table/telemetry_metadata.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "metrics/data_element.h"
#include "plugins/platform/telemetry/metadata_dispatch.h"
#include "plugins/platform/telemetry/residency_clock.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"

AggrTelemResInstance::AggrTelemResInstance(int pluginId, int metricId, const std::string& name,
                                           const std::string& title, const std::string& note)
    : m_pluginId(pluginId), m_metricId(metricId), m_name(name), m_title(title), m_note(note) {}

AggrTelemResInstance::~AggrTelemResInstance() = default;

bool AggrTelemResInstance::logEnabled(PWLogLevel level) const {
    return pwr::isLogEnabled(level, m_name.c_str());
}

// Splits the options in two: clock keys are consumed by the ResidencyClock, and the others are
// copied into the record unchanged. Nothing is added to the metadata list unless every step
// succeeds.
int AggrTelemResInstance::initializeCollection(std::vector<pwr::InputMsg*>&,
                                               std::vector<pwr::Metadata*>& metadata, const std::string&,
                                               const pwr::OptionPairs& options,
                                               const pwr::SystemMetadata& system) {
    // Only the low eight bits of the metric id go into the record: id 0x105 is written as 0x05.
    // The unique_ptr frees the record on the early returns below.
    auto record = std::make_unique<pwr::MetricMetadata>(m_pluginId, m_metricId & 0xFF);
    ResidencyClock clock(m_name);
    for (const auto& [key, value] : options) {
        int result = 0;
        if (!clock.isClockKey(key, value, result)) {
            record->addValue(key, value);
        } else if (result != 0) {
            return 1;
        }
    }
    // The scale is computed after the loop because the clock keys may stand anywhere among the
    // options.
    double scale = 0.0;
    if (clock.scale(system.pvaClockFreqMHz, scale) != 0) {
        return 1;
    }
    record->addValue("CALC-SCALE", pwr::toString(scale));
    // From here the raw pointer in the list is the only handle to the record, so freeing it is up
    // to the list's user.
    metadata.push_back(record.release());
    return 0;
}

int AggrTelemResInstance::processMetadata(const pwr::Metadata* metadata) {
    return dispatchMetadata(
        metadata, m_name, [this](const pwr::MsgMetadata& record) { return readCounterOrder(record); },
        [this](const pwr::MetricMetadata& record) { return readSettings(record); });
}

// Both caches are dropped even when the call fails, since slots and field widths are laid out by
// counter order and would no longer match it.
int AggrTelemResInstance::readCounterOrder(const pwr::MsgMetadata& record) {
    telemetry::appendCounters(record, m_orderedCounters);
    m_slots.clear();
    m_fieldWidths.clear();
    if (m_orderedCounters.empty()) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Missing metric metadata \n");
        }
        return 1;
    }
    return 0;
}

// Applies the settings one by one, so a failure at a later key leaves the earlier ones in force.
int AggrTelemResInstance::readSettings(const pwr::MetricMetadata& record) {
    const auto& values = record.getValues();
    if (values.empty()) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Malformed metric metadata \n");
        }
        return 1;
    }
    m_slots.clear();
    m_fieldWidths.clear();
    for (const auto& [key, value] : values) {
        if (logEnabled(PW_LOG_LEVEL_INFO)) {
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Key %s Value %s\n", key.c_str(), value.c_str());
        }
        // Keys are matched by substring, which makes the order of the tests matter:
        // "DEFAULT-STATE-POSITION" also contains "DEFAULT-STATE" and has to be tested first, or
        // the position would be stored as the state's name. A key that matches no setting is read
        // as a counter definition.
        if (key.find("CALC-SCALE") != std::string::npos) {
            m_calcScale = pwr::stringToNumber<double>(value);
        } else if (key.find("DEFAULT-STATE-POSITION") != std::string::npos) {
            // "LAST" is stored as 255; a number such as "3" is stored as 3, cut to eight bits.
            m_defaultStatePosition = value == "LAST"
                                         ? uint8_t{255}
                                         : static_cast<uint8_t>(pwr::stringToNumber<uint32_t>(value) & 0xFF);
        } else if (key.find("DEFAULT-STATE") != std::string::npos) {
            m_defaultState = value;
        } else if (key.find("STATE-GROUP") != std::string::npos) {
            m_stateGroup = value;
        } else if (key.find("ENTITY-GROUP") != std::string::npos) {
            m_entityGroup = value;
        } else if (key.find("TOP-LEVEL-ENTITY") != std::string::npos) {
            m_topLevelEntity = value;
        } else if (readCounterKey(key, value) != 0) {
            return 1;
        }
    }
    // Runs after the loop because it compares the attributes with the complete set of counter
    // fields.
    telemetry::checkAttributeNames(m_attributes, m_counterIps, m_name,
                                   "ERROR: Could not find counter name match for entity name attribute %s\n");
    return 0;
}

int AggrTelemResInstance::readCounterKey(const std::string& key, const std::string& value) {
    std::string counter;
    std::string ip;
    if (telemetry::readIpDefinition(key, value, m_name, m_counterIps, counter, ip) != 0) {
        return 1;
    }
    // "<attribute>:<state>": the attribute names the entity of the field.
    const std::size_t colon = ip.find(':');
    if (colon == std::string::npos) {
        return 0;
    }
    // For a field "core0:C6" the attribute is "core0". A field without a colon was accepted above
    // and gets no attribute.
    const std::string attribute = ip.substr(0, colon);
    // A field that is defined again updates its entry in place, so the list holds one entry per
    // field and keeps its order.
    for (auto& entry : m_attributes) {
        if (entry.first == ip) {
            entry.second = attribute;
            return 0;
        }
    }
    m_attributes.emplace_back(ip, attribute);
    return 0;
}

// Each call replaces the metric. The tag is the upper-case name, prefixed only if it lacks "PMT"
// anywhere: "core-res" gives "PMT-CORE-RES", while "pmt-res" gives "PMT-RES".
int AggrTelemResInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    std::string tag = pwr::getUpperCaseString(m_name);
    if (tag.find("PMT") == std::string::npos) {
        tag = "PMT-" + tag;
    }
    m_metric = std::make_unique<pwr::Metric>(m_title, pwr::Metric::SampledResidency, "PMT-RESIDENCY", tag,
                                             system, pwr::Quantity::time());
    m_metric->setDescriptorGroupInfo(
        pwr::FieldDescription(m_stateGroup.empty() ? std::string("State") : m_stateGroup, ""));
    m_metric->setEntityGroupInfo(pwr::FieldDescription(m_entityGroup, ""));
    if (!m_note.empty()) {
        m_metric->setPreMetricTextInfo(m_note);
    }
    return 0;
}

// A metric that was never made or holds nothing is logged and counts as success, so a run without
// data does not fail; only a refused finalize() returns 1.
int AggrTelemResInstance::finalizeReports() {
    if (m_metric == nullptr || m_metric->isEmpty()) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                              "WARNING: finalizeReport() called for non-existent/empty metric container\n");
        }
        return 0;
    }
    if (m_metric->finalize() != 0) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(
                PW_LOG_LEVEL_WARNING,
                "WARNING: PMT Residency metric plugin could not finalize the Residency Container\n");
        }
        return 1;
    }
    return 0;
}

// Reasons 0 to 4 are accepted and change no member; the timestamp is not used.
int AggrTelemResInstance::reset(uint8_t reason, uint64_t timestamp, const pwr::SystemMetadata&) {
    if (reason > 4) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: %s: Invalid reset reason %u\n",
                              "AggrTelemResInstance::reset", static_cast<unsigned>(reason));
        }
        return 1;
    }
    // The reset's sample is measured as any other: the container takes a sample whose
    // interval holds a sleep as a new baseline, and shows that time as Unknown.
    return 0;
}

// Returns success without touching the message, the baseline or the metric.
int AggrTelemResInstanceCustomSample::process(const pwr::SystemMetadata&, const pv_driver_msg*) {
    if (logEnabled(PW_LOG_LEVEL_INFO)) {
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: %s: Custom Residency Instance Example.\n",
                          "AggrTelemResInstanceCustomSample::process");
    }
    return 0;
}
