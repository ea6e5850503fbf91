/*
 * Sets up the reading of PMC status registers and turns the sampled words into a state per IP
 * block. initializeCollection() builds the register window from the options. For the reports,
 * processMetadata() first numbers the registers and collects their bit maps, initReports() then
 * turns these into entity groups and a metric, and process() decodes one 32-bit word per register
 * into that metric. The metadata therefore has to come before initReports(), and initReports()
 * before process(). Once a stored value is found unusable, initReports() and process() do nothing
 * and return 0.
 */
#include "plugins/platform/pmc/s0ix_substate_sts_instance.h"

#include <cstring>

#include "config/input_msg.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/pmt_helpers.h"
#include "framework/set_up_reading.h"
#include "framework/system_metadata.h"
#include "metrics/data_element.h"
#include "plugins/platform/pmc/pmc_register_window.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/tokenizer.h"

namespace {

// Passed to setData() as the duration of a sample whose reset has reason 0.
constexpr uint64_t kAllOnes = ~uint64_t{0};


}  // namespace

S0ixSubstateStsInstance::S0ixSubstateStsInstance(int pluginId, int metricId, const std::string& name,
                                                 const std::string& title, const std::string& tag)
    : m_pluginId(pluginId), m_metricId(metricId), m_name(name), m_title(title), m_tag(tag), m_unread(name) {}

S0ixSubstateStsInstance::~S0ixSubstateStsInstance() = default;

int S0ixSubstateStsInstance::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                                  std::vector<pwr::Metadata*>& metadata, const std::string&,
                                                  const pwr::OptionPairs& options, const pwr::SystemMetadata&) {
    for (const auto& [key, value] : options) {
        PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "INFO" << ": " << key << " => " << value << std::endl;
    }
    PmcWindowVariant variant;
    // Takes the pairs whose key contains ":OFFSET" and files the offset under the text before the
    // first colon: "REG:OFFSET" is stored as "REG". A false result means that the pair is not a
    // counter offset. A repeated name overwrites the earlier offset.
    variant.counterRule = [](const std::string& key, const std::string& value, PmcRegisterWindow& window) {
        if (!pmcKeyContains(key, ":OFFSET")) {
            return false;
        }
        window.counterOffsets[key.substr(0, key.find(':'))] = pwr::stringToNumber<uint64_t>(value);
        return true;
    };
    variant.acceptsPwrmMask = false;
    variant.warnsZeroSsramBar = false;
    variant.operationSuffix = "_MMIO";
    PmcRegisterWindow window;
    return setUpPmcRegisterWindow(m_pluginId, m_metricId, m_name, options, messages, metadata, variant, window);
}

// The type is checked before each static_cast, which does no check of its own. Null and other
// kinds of metadata are ignored with 0, not reported as failures.
int S0ixSubstateStsInstance::processMetadata(const pwr::Metadata* metadata) {
    if (metadata != nullptr && metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        return processMetricMetadata(*static_cast<const pwr::MetricMetadata*>(metadata));
    }
    if (metadata != nullptr && metadata->getType() == pwr::Metadata::MSG_METADATA) {
        return processMsgMetadata(*static_cast<const pwr::MsgMetadata*>(metadata));
    }
    return 0;
}

// Reads the bit maps from keys split at "_": the second token names the register, the third the IP
// block, and the value is the bit. For example "X_REG0-MAP_USB" with value 3 gives register "REG0"
// and entity "USB: REG0" at bit 3. Keys with fewer than three tokens are skipped with a warning.
int S0ixSubstateStsInstance::processMetricMetadata(const pwr::MetricMetadata& metadata) {
    const char* tag = m_name.c_str();
    for (const auto& [key, value] : metadata.getValues()) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag, "DEBUG: Key %s Value %s\n", key.c_str(), value.c_str());
        const pwr::Tokenizer tokens(key, "_");
        const auto& all = tokens.get_all_tokens();
        if (all.size() < 3) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag, "WARNING: %s: no register and IP block in key %s; skipped\n",
                       "S0ixSubstateStsInstance::processMetricMetadata", key.c_str());
            continue;
        }
        // Without "-MAP" in the token, find() gives npos and substr() keeps the whole token.
        const std::string registerName = all[1].substr(0, all[1].find("-MAP"));
        const std::string entityName = all[2] + ": " + registerName;
        // Checked before the register gets an index, so a register whose values are all refused
        // takes no index and does not raise the word count that process() expects.
        if (!pwr::readStoredConstant(key, value, m_storedValueFault)) {
            continue;
        }
        const uint32_t bit = pwr::stringToNumber<uint32_t>(value);
        const auto known = m_registerIndex.find(registerName);
        // A register keeps the index of its first mention: for REG0, REG1, REG0 the indices are 0,
        // 1, 0. process() relies on this numbering, as it takes payload word i for register i.
        const int index = known != m_registerIndex.end() ? known->second : m_nextIndex;
        if (known == m_registerIndex.end()) {
            m_registerIndex[registerName] = m_nextIndex++;
        }
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag,
                   "DEBUG: Got s0ix substate status Metric metadata counter = %s IP Block (%s = bit %d)\n",
                   all[1].c_str(), entityName.c_str(), static_cast<int>(bit));
        // emplace() keeps the first bit when the same entity name comes again: bit 3 followed by
        // bit 5 stays 3.
        m_bitMaps[index].emplace(entityName, bit);
    }
    return 0;
}

int S0ixSubstateStsInstance::processMsgMetadata(const pwr::MsgMetadata& metadata) {
    int position = 0;
    for (const pwr::OperationMetadata* operation : metadata.getMetaValues()) {
        if (operation != nullptr) {
            const pwr::Tokenizer tokens(operation->getName(), "_");
            if (tokens.get_all_tokens().size() >= 2) {
                m_operationNames[position] = tokens.get_all_tokens()[1];
                PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << ", value(" << position << ") = " << m_operationNames[position];
            }
        }
        // Advances for null or unsplittable operations too, so that the logged position stays the
        // operation's place in the message.
        ++position;
    }
    return 0;
}

// Builds the metric, its two states, the entity groups and the data element from the collected
// metadata. It returns 1 if the accumulator is refused or no entity was found; m_element then
// stays unset on a first call, and process() fails in turn.
int S0ixSubstateStsInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (!m_storedValueFault.empty()) {
        return 0;  // nothing of the feature is decoded: its plug-in says why
    }
    const pwr::Quantity* everObserved =
        pwr::Quantity::create(pwr::QuantityType::Count, "Ever Observed(Yes/No)", "Count", nullptr, 1.0);
    m_metric = std::make_unique<pwr::Metric>(m_title, pwr::Metric::SampledValue, "STATUS-S0IX-SUBSTATE",
                                             pwr::getUpperCaseString(m_name), system, everObserved);
    // The array position equals the bit's value, because process() picks the state with the
    // extracted bit: 0 is "Not In State" and 1 is "In State".
    m_states[0] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Not In State", ""));
    m_states[1] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("In State", ""));
    m_metric->setFiniteSetValues(std::vector<const pwr::DataDescriptor*>{m_states[0], m_states[1]});
    m_metric->setEntityGroupInfo(pwr::FieldDescription("Component: Status", ""));
    m_entityGroups.clear();
    m_groupRegisters.clear();
    // Groups are added in index order, and each index got at least one entity when it was
    // assigned, so group i belongs to payload word i. Changing this order would attach the states
    // to the wrong IP blocks.
    for (int index = 0; index < m_nextIndex; ++index) {
        const auto bits = m_bitMaps.find(index);
        if (bits == m_bitMaps.end() || bits->second.empty()) {
            continue;
        }
        std::string registerName;
        // m_registerIndex maps names to indices, so the name for an index is found by searching
        // the values; each index has one name.
        for (const auto& [name, at] : m_registerIndex) {
            if (at == index) {
                registerName = name;
            }
        }
        m_groupRegisters.push_back(registerName);
        std::vector<Entity> group;
        for (const auto& [entityName, bit] : bits->second) {
            group.push_back(
                {pwr::EntityHandle::create(pwr::Description(entityName, ""), pwr::EntityHandle::getSystemHandle()),
                 bit});
        }
        m_entityGroups.push_back(std::move(group));
    }
    m_summary = std::make_unique<EverObservedAccumulator>();
    // The metric gets a plain pointer while m_summary keeps the ownership, so the accumulator must
    // not be replaced while the metric still uses it.
    if (m_metric->addAccumulator(m_summary.get()) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                   "WARNING: s0ix substate sts metric plugin couldn't add Ever observed accumulator!\n");
        return 1;
    }
    if (m_entityGroups.empty()) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                   "WARNING: s0ix substate status metric plugin doesn't have entities correctly set!\n");
        return 1;
    }
    // front().front() needs the emptiness check above. The handle is only a first one, since
    // process() sets the entity before each value.
    m_element = std::make_unique<pwr::DataElement>(m_entityGroups.front().front().handle, nullptr);
    return 0;
}

// With no metric, as after an unusable stored value, there is nothing to finalize. A failing
// finalization is logged, but the result is still 0.
int S0ixSubstateStsInstance::finalizeReports() {
    if (m_metric == nullptr) {
        return 0;
    }
    if (m_metric->finalizeUnlessEmpty() != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(), "WARNING: s0ix substate sts metric plugin couldn't finalize table!\n");
    }
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, m_name.c_str(), "DEBUG: %s metric plugin table finalized\n",
               m_metric->getName().c_str());
    return 0;
}

// Remembers one reset for the message with the same timestamp; a later reset replaces one not yet
// used. Reasons 0 to 4 are accepted, so kNoReset (5) can't arrive as a real reason.
int S0ixSubstateStsInstance::reset(uint8_t reason, uint64_t timestamp, const pwr::SystemMetadata&) {
    if (reason > 4) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(), "WARNING: %s: Invalid reset reason %u\n",
                   "S0ixSubstateStsInstance::reset", static_cast<unsigned>(reason));
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, "s0ix-subs-status", "WARNING: %s: reset error", "S0ixSubstateSts::reset");
        return 1;
    }
    m_resetTsc = timestamp;
    m_resetReason = reason;
    return 0;
}

int S0ixSubstateStsInstance::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr || !m_storedValueFault.empty()) {
        return 0;
    }
    uint8_t reason = kNoReset;
    // The reset is used up by its message. Clearing the reason as well as the timestamp matters: a
    // message at TSC 0 would match the cleared timestamp, but then reads kNoReset.
    if (m_resetTsc == message->tsc) {
        reason = m_resetReason;
        m_resetTsc = 0;
        m_resetReason = kNoReset;
    }
    // These two reasons drop the sample before its payload is looked at. The reset is already
    // cleared, so the next sample is recorded again.
    if (reason == 1 || reason == 2) {
        return 0;
    }
    const std::size_t words = message->payload != nullptr ? message->payload_len / sizeof(uint32_t) : 0;
    // The division rounds down, so the remainder is tested too: with three registers, 12 bytes
    // pass, while 14 bytes also give 3 words but leave 2 over and are refused. A null payload
    // counts as 0 words.
    if (words != static_cast<std::size_t>(m_nextIndex) || message->payload_len % sizeof(uint32_t) != 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                   "WARNING: Number of counter sources from payload doesn't match number of counter sources from "
                   "config file\n");
        return 1;
    }
    if (m_metric == nullptr || m_element == nullptr) {
        return 1;
    }
    // Reset reason 0 gives the all-ones duration; reasons 3 and 4, and samples without a reset,
    // give 0.
    const uint64_t duration = reason == 0 ? kAllOnes : 0;
    for (std::size_t i = 0; i < m_entityGroups.size(); ++i) {
        uint32_t word = 0;
        // Copied with memcpy because the payload need not be aligned for a 32-bit read. Word 2,
        // for example, starts at byte 8.
        std::memcpy(&word, message->payload + i * sizeof(uint32_t), sizeof(word));
        // A register reading all ones was not read: its blocks get no state from this sample.
        if (pwr::readsAllOnes(word)) {
            // Asked first so that a register that stays unread is named once and not at every
            // sample.
            if (!m_unread.said(i)) {
                m_unread.say(i, [&] { return "status register " + m_groupRegisters[i]; });
            }
            continue;
        }
        // Shifting a 32-bit word by 32 or more is undefined, hence the range test before the
        // shift. With word 0x14, bit 2 gives 0x14 >> 2 = 5, whose lowest bit is 1, and bit 3 gives
        // 2, whose lowest bit is 0.
        for (const Entity& entity : m_entityGroups[i]) {
            // A bit beyond the 32-bit word is never set.
            const int state = entity.bit < 32 ? static_cast<int>((word >> entity.bit) & 1u) : 0;
            // One element is reused for every entity, so handle and state must both be set before
            // setData(). A failure ends the whole sample, while entities handed over before it
            // stay recorded.
            m_element->setEntity(entity.handle);
            if (m_element->setValue(*m_states[state]) != 0) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                           "WARNING: s0ix substate sts metric plugin couldn't set value for Data Element at TSC "
                           "%llu!\n",
                           pwr::asULL(message->tsc));
                return 1;
            }
            if (m_metric->setData(message->tsc, *m_element, duration) != 0) {
                PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(),
                           "WARNING: s0ix substate sts metric plugin couldn't set data for %s at TSC %llu!\n",
                           m_metric->getName().c_str(), pwr::asULL(message->tsc));
                return 1;
            }
        }
    }
    return 0;
}
