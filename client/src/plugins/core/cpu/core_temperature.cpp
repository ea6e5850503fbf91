#include "plugins/core/cpu/core_temperature.h"
#include "runtime/pw_utils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
#include "framework/pmt_helpers.h"
#include "framework/set_up_reading.h"
#include "framework/system_metadata.h"
#include "framework/top_tree.h"
#include "metrics/thermal_sample_handler.h"
#include "plugins/core/core_log_tags.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"

namespace {

constexpr const char* kUUID = "152760f0-4d67-11e4-916c-0800200c9a66";
constexpr int kMetricId = 13;
constexpr uint32_t kHighestBit = 63;
// The highest TjMax its 8-bit register field holds.
constexpr uint64_t kHighestTjMax = 255;

// A TjMax that a temperature can be told against: every temperature is TjMax less a readout,
// so a TjMax of 0 (no limit a processor has) would give every core 0 C, and one beyond what its
// field holds was never read from it.
pwr::SetUpReading usableTjMax(const pwr::SetUpReading& reading) {
    return reading.zeroIsNoReading().atMost(kHighestTjMax);
}

// A TjMax text the result holds, read as C reads a number of any base ("100", "0x64", "0144");
// no reading when it is no number or anything but blanks follows it.
pwr::SetUpReading storedTjMax(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 0);
    if (end == begin || errno == ERANGE || text.find('-') != std::string::npos) {
        return pwr::SetUpReading();
    }
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') {
        ++end;
    }
    return *end == '\0' ? pwr::SetUpReading::of(value) : pwr::SetUpReading();
}


}  // namespace

CoreTemperature::CoreTemperature() : MetricPlugin(kUUID) {
    auto* capability = new pwr::MetricPluginCapability("core-temp", "CPU Core temperature statistics",
                                                       "CORE-TEMP", kMetricId, "temp");
    for (const char* group : {"cpu-hw", "cpu", "sys"}) {
        capability->addGroupName(group);
    }
    addCapability(capability);
}

Plugin::ResetReturnCode CoreTemperature::reset(ResetReason reason, uint64_t timestamp,
                                               const pwr::SystemMetadata&) {
    m_pendingReset.record(static_cast<uint8_t>(reason), timestamp);
    return 0;
}

void CoreTemperature::beginRun_i(pwr::RunPhase) {
    // Held only when the last run ended before its reports were finished.
    if (m_thermalHandler != nullptr) {
        pwr::ThermalSampleHandler::abandon(this);
        m_thermalHandler = nullptr;
    }
    m_tjMax = 0;
    m_tjMaxUnusable.clear();
    m_withoutTjMax = false;
    m_pendingReset.clear();
    m_coreEntities.clear();
}

int CoreTemperature::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                          const std::string&, const pwr::OptionPairs& options,
                                          const pwr::SystemMetadata&) {
    uint32_t low = 0;
    uint32_t high = 0;
    bool tjMaxGiven = false;
    for (const auto& [key, value] : options) {
        if (pwr::StringOps::contains(key, "TJMAX-MASK-LOW")) {
            low = pwr::stringToNumber<uint32_t>(value);
            continue;
        }
        if (pwr::StringOps::contains(key, "TJMAX-MASK-HIGH")) {
            high = pwr::stringToNumber<uint32_t>(value);
            continue;
        }
        const bool raw = pwr::StringOps::contains(key, "TJMAX-VAL");
        if (!raw && !pwr::StringOps::contains(key, "TJMAX-CONST")) {
            continue;
        }
        tjMaxGiven = true;
        pwr::SetUpReading reading = pwr::SetUpReading::ofText(value);
        if (raw) {
            if (low == 0 || high == 0) {
                PW_WARNING("WARNING: low = %u, high = %u, must BOTH be non-zero!\n", low, high);
                return -1;
            }
            // The field must lie within the 64-bit register.
            if (low > high || high > kHighestBit) {
                PW_WARNING("WARNING: low = %u, high = %u, must satisfy low <= high <= %u!\n", low, high,
                           kHighestBit);
                return -1;
            }
            reading = reading.bits(low, high);
        }
        uint64_t tjMax = 0;
        if (!usableTjMax(reading).get(tjMax)) {
            PW_WARNING("WARNING: core-temp: the TjMax register (%s) %s; "
                       "no core temperature can be told without it\n",
                       raw ? "TJMAX-VAL" : "TJMAX-CONST", usableTjMax(reading).why());
            return -1;
        }
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCoreTempLogTag, "INFO: TJMax value = %llu\n",
                   static_cast<unsigned long long>(tjMax));
        auto* record = new pwr::MetricMetadata(getSID(), kMetricId);
        record->addValue(key, pwr::toString(tjMax));
        metadata.push_back(record);
    }
    if (!tjMaxGiven) {
        // Every temperature is told against TjMax: without it a core would read 0 C or TjMax
        // less its readout of a limit never read. The feature is refused, its reason said.
        PW_WARNING("WARNING: core-temp: the TjMax register (TJMAX-VAL) gave no reading at set-up (it cannot be "
                   "read or reads all ones); no core temperature can be told without it\n");
        return -1;
    }
    return 0;
}

int CoreTemperature::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr || metadata->getType() != pwr::Metadata::METRIC_METADATA) {
        return 0;
    }
    for (const auto& [key, value] : static_cast<const pwr::MetricMetadata*>(metadata)->getValues()) {
        if (pwr::StringOps::contains(key, "TJMAX-VAL") || pwr::StringOps::contains(key, "TJMAX-CONST")) {
            // Checked as the collection checked the register: a value it would have refused
            // (a result changed on disk, say) tells no temperature either.
            const pwr::SetUpReading stored = usableTjMax(storedTjMax(value));
            if (!stored.get(m_tjMax)) {
                m_tjMax = 0;
                m_tjMaxUnusable = "the TjMax the result holds (" + key + " = \"" + value + "\") " +
                                  (stored.verdict() == pwr::SetUpReading::Verdict::NotRead ? "is not a number"
                                                                                          : stored.why()) +
                                  "; no core temperature can be told without it";
                break;
            }
            m_tjMaxUnusable.clear();
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, kCoreTempLogTag, "INFO: OK, retrieved tjMax = %u\n", m_tjMax);
            break;
        }
    }
    return 0;
}

int CoreTemperature::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    m_withoutTjMax = m_tjMax == 0;
    if (m_withoutTjMax) {
        // No TjMax to tell a temperature against: no table, and the reason is the feature's.
        setNoTableReason("core-temp", m_tjMaxUnusable.empty()
                                          ? std::string("the result holds no TjMax; no core temperature can be "
                                                        "told without it")
                                          : m_tjMaxUnusable);
        return 0;
    }
    m_thermalHandler = pwr::ThermalSampleHandler::getInstance(system, this);
    std::vector<const pwr::TNode*> cores;
    system.getCPUTopology().getAllNodesOfType(cores, pwr::TOP_NODE_CORE);
    for (const pwr::TNode* core : cores) {
        const pwr::EntityHandle* entity = pwr::EntityHandle::getCPUEntityHandle(core);
        m_coreEntities.push_back(entity);
        m_thermalHandler->addEntity(entity);
        PW_DEBUG("DEBUG: coreID = %d, uniqueID = %lld\n", core->getID(),
                 static_cast<long long>(core->getUniqueID()));
    }
    return 0;
}

int CoreTemperature::finalizeReports() {
    if (m_thermalHandler != nullptr) {
        pwr::ThermalSampleHandler::release(this);
        m_thermalHandler = nullptr;
    }
    return 0;
}

uint16_t CoreTemperature::temperatureOf(uint64_t thermalStatus, uint32_t tjMax) {
    uint32_t temperature = tjMax;
    if (thermalStatus >= 0x80000000ull) {
        const auto readout = static_cast<uint32_t>((thermalStatus >> 16) & 0x7F);
        temperature = tjMax - readout;
        if (temperature > tjMax) {
            temperature = tjMax;  // a readout beyond TjMax
        }
    }
    return static_cast<uint16_t>(temperature);
}

int CoreTemperature::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    const uint8_t reason = m_pendingReset.take(message->tsc);
    if (reason == Plugin::RESET_FROM_STATE_4 || reason == Plugin::RESET_FROM_STATE_5 || m_withoutTjMax) {
        return 0;  // a sleep's sample, or no TjMax to read it against (said once, as the reason)
    }
    PW_LOG_TAG(
        PW_LOG_LEVEL_INFO, kCoreTempLogTag,
        "INFO: CORE-TEMP process msg TSC = %llu, cpuidx = %d, SID = %d, plugin ID = %d, metric ID = %d, "
        "msg ID = %d\n",
        static_cast<unsigned long long>(message->tsc), static_cast<int>(message->cpuidx), getSID(),
        static_cast<int>(message->plugin_id), static_cast<int>(message->metric_id),
        static_cast<int>(message->msg_id));
    if (message->payload == nullptr || message->payload_len < sizeof(uint64_t)) {
        PW_WARNING(
            "WARNING: CORE-TEMP: a payload of %u bytes holds no thermal status value; msg [%d] at %llu "
            "dropped\n",
            static_cast<unsigned>(message->payload_len), static_cast<int>(message->cpuidx),
            static_cast<unsigned long long>(message->tsc));
        return 1;
    }
    uint64_t status = 0;
    std::memcpy(&status, message->payload, sizeof(status));
    const uint16_t temperature = temperatureOf(status, m_tjMax);

    // A reset reaches each core's own message of the first poll after a sleep: that sample
    // counts with no duration, for its own core only.
    if (m_thermalHandler != nullptr &&
        m_thermalHandler->setTemperature(pwr::EntityHandle::getCPUCoreHandle(message->cpuidx), message->tsc,
                                         temperature, reason == Plugin::RESET_FROM_STATE_1) == 0) {
        return 0;
    }
    PW_WARNING("WARNING: Unable to set temperature for msg [%d]: %llu\n", static_cast<int>(message->cpuidx),
               static_cast<unsigned long long>(message->tsc));
    return 1;
}
