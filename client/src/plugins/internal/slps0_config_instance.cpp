/*
 * Turns raw register samples into two finite-value metrics, one for disqualifier bits and one for
 * enabler bits. processMetadata comes first: it gathers bit names and numbers from the
 * configuration keys, and each register's payload word from the order of the message's operations.
 * initReports then turns the gathered names into entities and bit numbers, so names that arrive
 * later get no row. process looks up a register's word, picks a descriptor by each bit's value and
 * hands it to a metric through one shared data element. reset only records its arguments; process
 * applies them to the message with the same TSC.
 */
#include "plugins/internal/slps0_config_instance.h"
#include "runtime/pw_utils.h"

#include <cstring>

#include "framework/pmt_helpers.h"
#include "plugins/internal/ssram_register_setup.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/quantity.h"
#include "runtime/tokenizer.h"

namespace {

// The position in these three tables is also the register's position in m_registers, so they must
// keep the same order. These names are looked up whole in m_registerIndex, while the two key
// tables are searched for as parts of a longer key.
const char* const kRegisterNames[SLPS0ConfigInstance::kRegisters] = {"CPPMVRIC1", "CPPMVRIC2", "CPPMVRIC3"};
const char* const kEnableKeys[SLPS0ConfigInstance::kRegisters] = {"ENABLE-CPPMVRIC1", "ENABLE-CPPMVRIC2",
                                                                  "ENABLE-CPPMVRIC3"};
const char* const kDisqualifierKeys[SLPS0ConfigInstance::kRegisters] = {
    "DISQUALIFIERS-CPPMVRIC1", "DISQUALIFIERS-CPPMVRIC2", "DISQUALIFIERS-CPPMVRIC3"};



}  // namespace

SLPS0ConfigInstance::SLPS0ConfigInstance(int pluginId, int metricId, const std::string& name,
                                         const std::string& title, const std::string& reportTag,
                                         const std::string& note)
    : m_pluginId(pluginId),
      m_metricId(metricId),
      m_name(name),
      m_title(title),
      m_reportTag(reportTag),
      m_note(note),
      m_unread(name) {}

SLPS0ConfigInstance::~SLPS0ConfigInstance() = default;

int SLPS0ConfigInstance::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                              std::vector<pwr::Metadata*>& metadata, const std::string&,
                                              const pwr::OptionPairs& options, const pwr::SystemMetadata&) {
    return setUpSsramRegisters(SsramFeatureKind::SlpS0, m_pluginId, m_metricId, m_name, options, messages,
                               metadata);
}

// Fills separate members from the two kinds of metadata, so either may arrive first. Other kinds
// are ignored with success.
int SLPS0ConfigInstance::processMetadata(const pwr::Metadata* metadata) {
    const char* tag = m_name.c_str();
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        for (const auto& [key, value] : static_cast<const pwr::MetricMetadata*>(metadata)->getValues()) {
            // The bit's name is the text after the last underscore: "X_ENABLE-CPPMVRIC1_ABC" gives
            // "ABC", and a key without an underscore is taken whole.
            const std::size_t underscore = key.rfind('_');
            const std::string name = underscore == std::string::npos ? key : key.substr(underscore + 1);
            const uint32_t bit = pwr::stringToNumber<uint32_t>(value);
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO: Got SLPS0 Config (%s = bit %d)\n", name.c_str(),
                       static_cast<int>(bit));
            // The register and the kind of bit come from the key's text. A key that matches
            // neither table is logged and then dropped.
            for (int r = 0; r < kRegisters; ++r) {
                if (key.find(kEnableKeys[r]) != std::string::npos) {
                    m_registers[r].enablers.bits[name] = bit;
                    m_registers[r].enablers.names.push_back(name);
                }
            }
            for (int r = 0; r < kRegisters; ++r) {
                if (key.find(kDisqualifierKeys[r]) != std::string::npos) {
                    m_registers[r].disqualifiers.bits[name] = bit;
                    m_registers[r].disqualifiers.names.push_back(name);
                }
            }
        }
    } else if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        unsigned index = 0;
        for (const pwr::OperationMetadata* operation :
             static_cast<const pwr::MsgMetadata*>(metadata)->getMetaValues()) {
            // Only the text before the first underscore counts, so "CPPMVRIC1_MMIO" is filed under
            // CPPMVRIC1, the form process looks up.
            const pwr::Tokenizer tokens(operation != nullptr ? operation->getName() : std::string(), "_");
            const std::string name = tokens.get_all_tokens().empty() ? std::string() : tokens.get_all_tokens()[0];
            PW_LOG_TAG(PW_LOG_LEVEL_INFO, tag, "INFO: Got CR REQ MSG Metadata (%s = bit %u)\n", name.c_str(), index);
            m_registerIndex[name] = static_cast<int>(index);
            // Counts null operations too, because the index stands for the word's position in the
            // payload: skipping one would shift every later register by a word.
            ++index;
        }
    }
    return 0;
}

int SLPS0ConfigInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // A repeated call keeps the existing reports. Running on would append every entity a second
    // time, as the entities list is not cleared below.
    if (m_disqualifierMetric != nullptr || m_enablerMetric != nullptr) {
        return 0;
    }
    const pwr::Quantity* count = pwr::Quantity::create(pwr::QuantityType::Count, "", "Count", nullptr, 1.0);
    m_disqualifierMetric = std::make_unique<pwr::Metric>(m_title + " (Disqualifiers)", pwr::Metric::SampledValue,
                                                         "SAMPLED-SLPS0-DISQ-CONFIG", m_reportTag, system, count);
    m_enablerMetric = std::make_unique<pwr::Metric>(m_title + " (Enablers)", pwr::Metric::SampledValue,
                                                    "SAMPLED-SLPS0-ENABLE-CONFIG", m_reportTag, system, count);
    // The bit's value is the index, and the two kinds read in opposite senses: a disqualifier bit
    // of 0 means required, while an enabler bit of 0 means not enabled. Swapping a pair would
    // invert its report.
    m_disqualifierValues = {pwr::DataDescriptor::createNamed("Required for SLP_S0"), pwr::DataDescriptor::createNamed("Not Required for SLP_S0")};
    m_enablerValues = {pwr::DataDescriptor::createNamed("Not Enabled for SLP_S0"), pwr::DataDescriptor::createNamed("Enabled for SLP_S0")};
    m_disqualifierMetric->setFiniteSetValues({m_disqualifierValues[0], m_disqualifierValues[1]});
    m_enablerMetric->setFiniteSetValues({m_enablerValues[0], m_enablerValues[1]});

    for (Register& reg : m_registers) {
        // Disqualifiers go before enablers. process and leaveOut walk the entities with one
        // running index in this same order, so a change here must be made there too.
        for (BitList* list : {&reg.disqualifiers, &reg.enablers}) {
            list->resolved.clear();
            for (const std::string& name : list->names) {
                reg.entities.push_back(pwr::EntityHandle::create(name, pwr::EntityHandle::getSystemHandle()));
                list->resolved.push_back(list->bits[name]);
            }
        }
    }
    // Only a starting entity, with the system handle standing in when the first register has no
    // bits. deliver and leaveOut set the entity they need before each use.
    const pwr::EntityHandle* first = m_registers[0].entities.empty() ? pwr::EntityHandle::getSystemHandle()
                                                                      : m_registers[0].entities.front();
    m_element = std::make_unique<pwr::DataElement>(first, nullptr);
    return 0;
}

// Metrics not yet created count as success. A failure of the disqualifier metric returns at once,
// before the enabler metric is tried.
int SLPS0ConfigInstance::finalizeReports() {
    if (m_disqualifierMetric != nullptr && m_disqualifierMetric->finalizeUnlessEmpty() != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                   "WARNING: SLPS0 Config metric plugin could not finalize the SLPS0 Disqualifier metric Container\n");
        return 1;
    }
    if (m_enablerMetric != nullptr && m_enablerMetric->finalizeUnlessEmpty() != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                   "WARNING: SLPS0 Config metric plugin could not finalize the SLPS0 Enable metric Container\n");
        return 1;
    }
    return 0;
}

// Nothing is re-based here. The reason takes effect when process meets a message with exactly this
// timestamp, and a second reset before then replaces the first.
int SLPS0ConfigInstance::reset(uint8_t reason, uint64_t timestamp, const pwr::SystemMetadata&) {
    m_resetTsc = timestamp;
    m_resetReason = reason;
    return 0;
}

// The register is read whole in each sample: a sample left out costs its bits only their own
// interval, and their next sample measures its own.
void SLPS0ConfigInstance::leaveOut(const Register& reg, uint64_t timestamp) {
    // Runs on from the disqualifiers into the enablers, matching the layout built in initReports.
    std::size_t entity = 0;
    for (std::size_t i = 0; i < reg.disqualifiers.resolved.size(); ++i) {
        m_element->setEntity(reg.entities[entity++]);
        m_disqualifierMetric->setBaseline(timestamp, *m_element);
    }
    for (std::size_t i = 0; i < reg.enablers.resolved.size(); ++i) {
        m_element->setEntity(reg.entities[entity++]);
        m_enablerMetric->setBaseline(timestamp, *m_element);
    }
}

// Overwrites both the entity and the value of the shared element before passing it on, so nothing
// of the previous bit is left in it. On a non-zero return process gives up the rest of the sample.
int SLPS0ConfigInstance::deliver(pwr::Metric& metric, const pwr::DataDescriptor* value,
                                 const pwr::EntityHandle* entity, uint64_t timestamp, uint64_t duration) {
    m_element->setEntity(entity);
    if (m_element->setValue(*value) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                   "WARNING: SLPS0 Config metric plugin couldn't set value for Data Element at TSC %llu!\n",
                   pwr::asULL(timestamp));
        return 1;
    }
    if (metric.setData(timestamp, *m_element, duration) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(), "WARNING: SLPS0 Config metric plugin couldn't set data at TSC %llu!\n",
                   pwr::asULL(timestamp));
        return 1;
    }
    return 0;
}

int SLPS0ConfigInstance::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    uint64_t duration = 0;
    // Restoring 0 and 5 makes a reset act once. For reasons 1 and 2 the message is used up by the
    // reset and gives no values; reason 0 delivers it with the reset duration; other reasons leave
    // it an ordinary sample of duration 0.
    if (message->tsc == m_resetTsc) {
        const uint8_t reason = m_resetReason;
        m_resetTsc = 0;
        m_resetReason = 5;
        if (reason == 1 || reason == 2) {
            return 0;
        }
        if (reason == 0) {
            duration = pwr::Metric::kResetDuration;
        }
    }
    // Whole words only: a 10-byte payload holds 2, and its last 2 bytes are not read. A null
    // payload holds none, so the range check below skips every register.
    const std::size_t words = message->payload != nullptr ? message->payload_len / sizeof(uint32_t) : 0;
    if (pwr::isLogEnabled(PW_LOG_LEVEL_INFO, m_name.c_str())) {
        // For the log line only. Starting from zero keeps the unfilled bytes defined when the
        // payload is shorter than 8 bytes.
        uint64_t raw = 0;
        if (message->payload != nullptr) {
            std::memcpy(&raw, message->payload, std::min<std::size_t>(sizeof(raw), message->payload_len));
        }
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Got SLPS0 Config Sample at ts=%llu, raw=0x%llx (size = %d)\n",
                          pwr::asULL(message->tsc), pwr::asULL(raw), static_cast<int>(message->payload_len));
    }
    if (m_element == nullptr || m_disqualifierMetric == nullptr || m_enablerMetric == nullptr) {
        return 1;
    }
    for (int r = 0; r < kRegisters; ++r) {
        const auto index = m_registerIndex.find(kRegisterNames[r]);
        // A register that the operation metadata did not name was not collected, so it is passed
        // over without a warning.
        if (index == m_registerIndex.end()) {
            continue;
        }
        if (index->second < 0 || static_cast<std::size_t>(index->second) >= words) {
            // One warning serves the whole instance, whichever register is short first; later
            // short samples are skipped silently.
            if (!m_shortPayloadWarned) {
                m_shortPayloadWarned = true;
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                           "WARNING: %s: register %s (word %d) lies beyond the %u-byte payload; it is skipped\n",
                           m_name.c_str(), kRegisterNames[r], index->second,
                           static_cast<unsigned>(message->payload_len));
            }
            continue;
        }
        uint32_t value = 0;
        // Copied rather than read through a cast pointer, as the payload is a byte buffer with no
        // promised alignment for a 32-bit read.
        std::memcpy(&value, message->payload + static_cast<std::size_t>(index->second) * sizeof(uint32_t),
                    sizeof(value));
        Register& reg = m_registers[r];
        // A register reading all ones was not read: its bits say nothing in this sample, and
        // (once they said something) their time up to it is not measured.
        if (pwr::readsAllOnes(value)) {
            if (!m_unread.said(static_cast<uint64_t>(r))) {
                m_unread.say(static_cast<uint64_t>(r),
                             [&] { return std::string("register ") + kRegisterNames[r]; });
            }
            if (reg.given) {
                leaveOut(reg, message->tsc);
            }
            continue;
        }
        // From here on an unread sample of this register must move the baselines of its bits,
        // which leaveOut does.
        reg.given = true;
        std::size_t entity = 0;
        for (uint32_t bit : reg.disqualifiers.resolved) {
            // With bit 5 and value 0x20, the shift leaves 1 and the second descriptor is chosen.
            // The remainder keeps the shift below 32, since shifting a 32-bit value by 32 or more
            // is undefined.
            if (deliver(*m_disqualifierMetric, m_disqualifierValues[(value >> (bit % 32)) & 1u],
                        reg.entities[entity++], message->tsc, duration) != 0) {
                return 1;
            }
        }
        for (uint32_t bit : reg.enablers.resolved) {
            if (deliver(*m_enablerMetric, m_enablerValues[(value >> (bit % 32)) & 1u], reg.entities[entity++],
                        message->tsc, duration) != 0) {
                return 1;
            }
        }
    }
    return 0;
}
