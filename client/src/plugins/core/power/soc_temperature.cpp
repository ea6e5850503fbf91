/*
 * Turns driver samples into SoC temperatures and passes them to the shared thermal handler. A
 * sample is either a telemetry value that is the temperature itself or a word whose two low bytes
 * are sensor readings taken against a TjMax. Metadata decides which of the two applies and
 * supplies the TjMax, so it has to arrive before report set-up registers the matching entities.
 * Samples then flow through process until finalizeReports gives the handler back. The plug-in
 * class forwards to one per-run object, which set-up, metadata or a reset creates; the report
 * calls fail with 1 when it does not exist.
 */
#include "plugins/core/power/soc_temperature.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_environment.h"
#include "framework/pmt_helpers.h"
#include "framework/set_up_reading.h"
#include "framework/system_metadata.h"
#include "metrics/metric.h"
#include "metrics/thermal_sample_handler.h"
#include "plugins/core/instance_check.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/writer_message.h"

namespace {

constexpr const char* kSocTemperatureUUID = "152760f0-4d67-11e4-916c-0800200c9091";
constexpr const char* kFeature = "soc-temp";
constexpr int kMetricId = 13;
constexpr uint8_t kTjMaxMessageId = 3;
// Telemetry temperatures outside this range are not readings.
constexpr uint64_t kLowestTelemetryValue = 1;
constexpr uint64_t kHighestTelemetryValue = 149;
// A TjMax field of 127 stands for 105 degrees.
constexpr uint32_t kTjMaxEscape = 127;
constexpr uint32_t kTjMaxEscapeValue = 105;
// A DTS byte reads this at TjMax.
constexpr uint32_t kDtsAtTjMax = 127;

// Serves twice: it cuts the field out of a register value, and it is the upper limit for a TjMax
// read back from metadata.
constexpr uint64_t kTjMaxFieldMask = 0xFF;

// Takes bits 16 to 23 of the value. For example, 0x640000 gives 0x64, which is 100 degrees.
uint32_t tjMaxField(uint64_t value) {
    return static_cast<uint32_t>((value >> 16) & kTjMaxFieldMask);
}

}  // namespace

// SOCTemperatureSample

SOCTemperatureSample::SOCTemperatureSample(int sid, SOCTemperature* owner) : m_sid(sid), m_owner(owner) {}

// finalizeReports clears the handler pointer, so a run that ended normally skips the abandon call
// here. The metric is owned by this object and lives until now, even after the reports are
// finished.
SOCTemperatureSample::~SOCTemperatureSample() {
    // Still held only when the run ended before its reports were finished.
    if (m_thermalHandler != nullptr) {
        pwr::ThermalSampleHandler::abandon(m_owner);
    }
    delete m_socTempMetric;
}

// Looks for a TjMax among the configuration's (key, value) pairs. A BTJMAX value is a raw
// register, so its field is cut out and stored as metadata under the same key, where
// processMetadata finds it again. A plain TJMAX value is kept in this object and not written to
// the metadata.
int SOCTemperatureSample::initializeCollection(std::vector<pwr::Metadata*>& metadata,
                                               const pwr::OptionPairs& options) {
    for (const auto& [key, value] : options) {
        // This test has to come before the TJMAX one: a key with BTJMAX also contains TJMAX and
        // would otherwise be taken as a plain number.
        if (key.find("BTJMAX") != std::string::npos) {
            const uint32_t tjMax = tjMaxField(pwr::stringToNumber<uint64_t>(value));
            PW_DEBUG("DEBUG: BTJMAX value = %llu\n", static_cast<unsigned long long>(tjMax));
            auto* record = new pwr::MetricMetadata(m_sid, kMetricId);
            record->addValue(key, pwr::toString(tjMax));
            metadata.push_back(record);
        } else if (key.find("TJMAX") != std::string::npos) {
            // Base 0 accepts decimal and 0x-prefixed text alike; text that does not start with a
            // number gives 0.
            m_tjMax = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
        }
    }
    return 0;
}

// Handles two kinds of record: a message record can select the telemetry source, and a metric
// record can carry the TjMax. Other types and null are ignored.
void SOCTemperatureSample::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return;
    }
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        const auto* message = static_cast<const pwr::MsgMetadata*>(metadata);
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "dumping SOC TEMP values: msgID = " << message->getMsgID()
                                         << ", metricID = " << message->getMetricID() << std::endl;
        // One message with TELEM in its name is enough. The flag is not cleared again in this
        // object, so the order of the message records does not matter.
        if (message->getMsgName().find("TELEM") != std::string::npos) {
            m_telemetrySource = true;
        }
        return;
    }
    if (metadata->getType() != pwr::Metadata::METRIC_METADATA) {
        return;
    }
    for (const auto& [key, value] : static_cast<const pwr::MetricMetadata*>(metadata)->getValues()) {
        if (key.find("BTJMAX") != std::string::npos) {
            // Checked as a TjMax read from its register: a number within its 8-bit field, and
            // not 0 (no sensor reads against a TjMax of 0 degrees).
            uint64_t tjMax = 0;
            // A reason left by an earlier record must not outlive it, since any text here makes
            // processDts discard its samples.
            m_tjMaxUnusable.clear();
            pwr::readStoredValue(key, value,
                                 pwr::SetUpReading::ofText(value).atMost(kTjMaxFieldMask).zeroIsNoReading(),
                                 tjMax, m_tjMaxUnusable);
            m_tjMax = static_cast<uint32_t>(tjMax);
            PW_DEBUG("DEBUG: OK, retrieved m_tjMax = %u\n", m_tjMax);
            // The first BTJMAX entry of a record decides; later ones are not looked at.
            break;
        }
    }
}

// Registers the entities that the chosen source will report on: one for telemetry, two for the
// sensors. Returns 1 when a sensor entity cannot be created.
int SOCTemperatureSample::initReports(const pwr::SystemMetadata& system) {
    // A repeated call changes nothing. The metric outlives finalizeReports, so this also holds
    // after the reports are finished.
    if (m_socTempMetric != nullptr || m_thermalHandler != nullptr) {
        return 0;
    }
    // A container of its own, which no sample reaches: the temperatures go to the handler's.
    m_socTempMetric =
        new pwr::Metric("SOC TEMP", pwr::Metric::SampledValue, "SOC-THERMAL-DATA",
                        pwr::getUpperCaseString(kFeature), system, pwr::Quantity::temperature());
    m_thermalHandler = pwr::ThermalSampleHandler::getInstance(system, m_owner);
    const pwr::EntityHandle* systemEntity = pwr::EntityHandle::getSystemHandle();
    if (!m_telemetrySource && !m_tjMaxUnusable.empty()) {
        // The sensors read against TjMax: without it their samples tell no temperature until a
        // TjMax message gives one.
        PW_ERROR("ERROR: %s: %s; no SoC temperature can be told without it\n", kFeature,
                 m_tjMaxUnusable.c_str());
    }
    if (m_telemetrySource) {
        m_socEntity = pwr::EntityHandle::create("SOC", systemEntity);
        m_thermalHandler->addEntity(m_socEntity);
        return 0;
    }
    // The key i is also the position of the sensor's byte in a sample, which is how processDts
    // finds the entity.
    for (int i = 0; i < 2; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "SOC_DTS_%d", i);
        const pwr::EntityHandle* entity = pwr::EntityHandle::create(name, systemEntity);
        if (entity == nullptr) {
            PW_WARNING("WARNING: Could not init SOCTemperatureSample");
            return 1;
        }
        m_dtsEntities.emplace(i, entity);
        m_thermalHandler->addEntity(entity);
    }
    return 0;
}

// Computes tjMax - dts + 127 in unsigned arithmetic. With a TjMax of 100, a byte of 127 gives 100
// and a byte of 137 gives 90; the subtraction wraps in between, but adding 127 brings it back. A
// byte of 120 would give 107 and is held at 100.
uint16_t SOCTemperatureSample::dtsTemperature(uint8_t dts, uint32_t tjMax) {
    uint32_t temperature = tjMax - dts + kDtsAtTjMax;
    if (temperature > tjMax) {
        temperature = tjMax;  // a byte below 127, or one so high that the difference wraps
    }
    return static_cast<uint16_t>(temperature);
}

// Returns 1 when a sample is dropped for a short payload, a missing handler or a missing entity,
// and 0 otherwise, including for samples that are deliberately skipped.
int SOCTemperatureSample::process(const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    // Asked before the payload is examined, so TjMax messages and malformed samples go through the
    // reset check as well.
    const uint8_t reason = m_pendingReset.take(message->tsc);
    if (reason == Plugin::RESET_FROM_STATE_4 || reason == Plugin::RESET_FROM_STATE_5) {
        return 0;
    }
    // The sample after this reset is still stored; the flag travels with it to the handler.
    const bool reset = reason == Plugin::RESET_FROM_STATE_1;
    if (message->payload == nullptr || message->payload_len < sizeof(uint64_t)) {
        PW_WARNING(
            "WARNING: SOC-TEMP: a payload of %u bytes holds no temperature value; the sample at %llu is "
            "dropped\n",
            static_cast<unsigned>(message->payload_len), static_cast<unsigned long long>(message->tsc));
        return 1;
    }
    uint64_t value = 0;
    // Copied rather than cast, because the payload need not be aligned for a 64-bit read.
    std::memcpy(&value, message->payload, sizeof(value));
    // A TjMax message updates the reference for later samples and yields no temperature. It is
    // handled before the handler check, so it takes effect even while no handler is held.
    if (!m_telemetrySource && message->msg_id == kTjMaxMessageId) {
        const uint32_t field = tjMaxField(value);
        PW_INFO("INFO: TJMAX Value : is %u \n", field);
        m_tjMax = field == kTjMaxEscape ? kTjMaxEscapeValue : field;
        // A usable TjMax lifts the refusal recorded from the metadata, and processDts starts to
        // report from the next sample on. A field of 0 leaves the refusal standing.
        if (m_tjMax != 0) {
            m_tjMaxUnusable.clear();
        }
        return 0;
    }
    // The handler is held only between initReports and finalizeReports.
    if (m_thermalHandler == nullptr) {
        PW_WARNING("WARNING: SOC-TEMP: no temperature handler; the sample at %llu is dropped\n",
                   static_cast<unsigned long long>(message->tsc));
        return 1;
    }
    return m_telemetrySource ? processTelemetry(value, message->tsc, reset)
                             : processDts(value, message->tsc, reset);
}

int SOCTemperatureSample::processTelemetry(uint64_t value, uint64_t timestamp, bool reset) {
    // An out-of-range value is skipped with a warning but is not an error. It does not count as a
    // valid sample, so a run with nothing else ends with the empty-results note.
    if (value < kLowestTelemetryValue || value > kHighestTelemetryValue) {
        PW_WARNING("WARNING: Found invalid telemetry soc-temp sample value 0x%llx!\n",
                   static_cast<unsigned long long>(value));
        return 0;
    }
    m_thermalHandler->setTemperature(m_socEntity, timestamp, static_cast<uint16_t>(value), reset);
    m_validSampleSeen = true;
    return 0;
}

// Splits one value into two readings with the same timestamp, byte 0 for SOC_DTS_0 and byte 1 for
// SOC_DTS_1. With a TjMax of 100, 0x8980 gives 99 (byte 128) and 90 (byte 137).
int SOCTemperatureSample::processDts(uint64_t value, uint64_t timestamp, bool reset) {
    if (!m_tjMaxUnusable.empty()) {
        return 0;  // no TjMax to tell a temperature against (said at report set-up)
    }
    for (int i = 0; i < 2; ++i) {
        const auto dts = static_cast<uint8_t>(value >> (8 * i));
        const uint16_t temperature = dtsTemperature(dts, m_tjMax);
        PW_INFO("INFO: Soc-temp : sample %u \n", static_cast<unsigned>(temperature));
        const auto entity = m_dtsEntities.find(i);
        if (entity == m_dtsEntities.end()) {
            PW_WARNING("WARNING: No entry for core %d in SOCTemperatureSample\n", i);
            return 1;
        }
        m_thermalHandler->setTemperature(entity->second, timestamp, temperature, reset);
        m_validSampleSeen = true;
    }
    return 0;
}

// Gives the handler back and, if no temperature was stored in the run, says so in the log and in
// the report header. A second call finds no handler and does nothing.
int SOCTemperatureSample::finalizeReports() {
    if (m_thermalHandler == nullptr) {
        return 0;
    }
    pwr::ThermalSampleHandler::release(m_owner);
    m_thermalHandler = nullptr;
    if (!m_validSampleSeen) {
        // Shown whatever the verbosity.
        if (g_pluginEnvironment != nullptr && g_pluginEnvironment->getDebugLogger() != nullptr) {
            g_pluginEnvironment->getDebugLogger()->log(
                PW_LOG_LEVEL_FATAL,
                "Note: no valid soc-temp values received -- soc-temp results will be empty!\n");
        }
        // A header that cannot be set costs only a warning; the reports still count as finished.
        pwr::HeaderTextMessage header;
        if (header.setMessage("No valid soc-temp values received -- soc-temp results will be empty!\n") !=
            0) {
            PW_WARNING("WARNING: couldn't set header text message!\n");
        }
    }
    return 0;
}

// SOCTemperature

SOCTemperature::SOCTemperature() : MetricPlugin(kSocTemperatureUUID) {
    auto* capability =
        new pwr::MetricPluginCapability(kFeature, "Measure SoC temperature", "SOC-TEMP", kMetricId, "temp");
    for (const char* group : {"cpu-hw", "cpu", "sys"}) {
        capability->addGroupName(group);
    }
    addCapability(capability);
}

SOCTemperature::~SOCTemperature() {
    delete m_impl;
}

// Deleting the object discards the source choice, TjMax, entities and pending reset together, so
// nothing of one run reaches the next. The pointer must become null for instance() to build a new
// one.
void SOCTemperature::beginRun_i(pwr::RunPhase) {
    delete m_impl;
    m_impl = nullptr;
}

SOCTemperatureSample* SOCTemperature::instance() {
    if (m_impl == nullptr) {
        m_impl = new SOCTemperatureSample(getSID(), this);
    }
    return m_impl;
}

int SOCTemperature::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                         const std::string&, const pwr::OptionPairs& options,
                                         const pwr::SystemMetadata&) {
    instance()->initializeCollection(metadata, options);
    return 0;
}

int SOCTemperature::processMetadata(const pwr::Metadata* metadata) {
    instance()->processMetadata(metadata);
    return 0;
}

// Only notes the reset; its effect comes when process handles a later message.
Plugin::ResetReturnCode SOCTemperature::reset(ResetReason reason, uint64_t timestamp,
                                              const pwr::SystemMetadata&) {
    instance()->recordReset(static_cast<uint8_t>(reason), timestamp);
    return 0;
}

int SOCTemperature::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // No object is made here: a new one would know neither its source nor a TjMax.
    if (!instanceOrWarn(m_impl, "SOCTemperature::initReports")) {
        return 1;
    }
    return m_impl->initReports(system);
}

int SOCTemperature::finalizeReports() {
    if (!instanceOrWarn(m_impl, "SOCTemperature::finalizeReports")) {
        return 1;
    }
    return m_impl->finalizeReports();
}

int SOCTemperature::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (!instanceOrWarn(m_impl, "SOCTemperature::process")) {
        return 1;
    }
    return m_impl->process(message);
}
