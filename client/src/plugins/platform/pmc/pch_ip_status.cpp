/*
 * Turns each sampled message of PMC register words into per-block power-gated states and raw
 * acknowledge values. Metric metadata gives the block bits, message metadata gives each register's
 * word index, and process brings the two together. initReports creates entities and containers,
 * then builds the lookup tables process uses; metadata that arrives later rebuilds those tables
 * but adds no entity. Every register is read through wordAt, so an absent or all-ones word yields
 * no record. CSME blocks are not reported singly: their bits, or the agents' bits when agents are
 * configured, fold into one value.
 */
#include "plugins/platform/pmc/pch_ip_status.h"

#include <cstring>
#include <limits>

#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
#include "framework/plugin_requirement.h"
#include "framework/pmt_helpers.h"
#include "framework/set_up_reading.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"
#include "runtime/tokenizer.h"

namespace {

const std::string kPchIpStatusFeature = "pch-ip-status";
// Matched in two ways: processMetadata looks for one of these anywhere in a configuration key,
// while resolvePositions needs it to equal the register name taken from a message operation. The
// index is the register number used by m_bits, m_blocks and m_gatingPositions.
const char* const kGatingRegisters[PCHIPStatus::kGatingRegisters] = {"REG0-PG0", "REG1-PG1", "REG2-PG2"};
const char* const kAckRegisters[PCHIPStatus::kAckRegisters] = {"REG0-P-ACK0", "REG1-P-ACK1", "REG2-P-ACK2"};
const char* const kAckEntities[PCHIPStatus::kAckRegisters] = {"PPASR0", "PPASR1", "PPASR2"};

// Matches anywhere in the text but only in capitals, so a block named CSME-X counts as part of the
// CSME too.
bool namesCsme(const std::string& name) { return name.find("CSME") != std::string::npos; }

// All `count` bits of the word from `position` (modulo 32) are set.
bool bitsSet(uint32_t word, unsigned position, unsigned count) {
    // The mask is built in 64 bits so that a run reaching past bit 31 keeps its upper bits.
    // Position 59 with count 5 gives bits 27 to 31, mask 0xF8000000, which a word can satisfy;
    // position 30 with count 5 gives bits 30 to 34, which no 32-bit word can, so the answer is
    // false.
    const uint64_t mask = ((uint64_t{1} << count) - 1) << (position % 32);
    return (uint64_t{word} & mask) == mask;
}

}  // namespace

PCHIPStatus::PCHIPStatus() : SingleCapabilityPlugin(kPCHIPStatusUuid, "PCHIPStatus") {
    auto capability = std::make_unique<pwr::MetricPluginCapability>(kPchIpStatusFeature, "PCH IP power-gated status",
                                                                    "PCH-IP-STATUS", 0, "pch");
    capability->addPluginRequirement(new pwr::VTIODisablePluginRequirement(kPchIpStatusFeature));
    capability->addGroupName("pch-all");
    addCapability(capability.release());
}

std::unique_ptr<SingleCapabilityImpl> PCHIPStatus::makeImpl(int pluginSid) { return std::make_unique<Impl>(pluginSid); }

// The containers go in the body, while m_everObserved still exists: members are destroyed only
// after the body, and m_gatedContainer was given a plain pointer to that accumulator.
PCHIPStatus::Impl::~Impl() {
    delete m_gatedContainer;
    delete m_ppasrContainer;
    delete m_gatedElement;
    delete m_ppasrElement;
}

// Collects block bits and register positions in whichever order the records arrive. A key that
// names a gating register is filed under it even when it also names the CSME; only the remaining
// CSME keys count as agents. Returns 0 for every record.
int PCHIPStatus::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        for (const auto& [key, value] : static_cast<const pwr::MetricMetadata&>(*metadata).getValues()) {
            // The block is the text after the last underscore, so a key ending in REG1-PG1_SPA
            // gives block SPA; a key without an underscore is its own name.
            const std::size_t underscore = key.rfind('_');
            const std::string name = underscore == std::string::npos ? key : key.substr(underscore + 1);
            if (!pwr::readStoredConstant(key, value, storedValueFault())) {
                continue;
            }
            const auto bit = pwr::stringToNumber<uint32_t>(value);
            PW_INFO("INFO: Got PCH IP Block (%s = bit %d)\n", name.c_str(), static_cast<int>(bit));
            bool gating = false;
            for (std::size_t r = 0; r < kGatingRegisters && !gating; ++r) {
                if (key.find(::kGatingRegisters[r]) != std::string::npos) {
                    m_bits[r][name] = bit;
                    gating = true;
                }
            }
            if (!gating && namesCsme(key)) {
                m_csmeAgents[name] = bit;
            }
        }
        if (m_gatedContainer != nullptr) {
            buildBlocks();
        }
    } else if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        unsigned position = 0;
        for (const pwr::OperationMetadata* operation : static_cast<const pwr::MsgMetadata&>(*metadata).getMetaValues()) {
            const pwr::Tokenizer pieces(operation != nullptr ? operation->getName() : std::string(), "_");
            // An operation without a register name is left out.
            if (pieces.get_all_tokens().size() >= 2) {
                const std::string& name = pieces.get_all_tokens()[1];
                PW_INFO("INFO: Got PCH IP MSG Metadata (%s = bit %u)\n", name.c_str(), position);
                m_registerPositions[name] = position;
            }
            // Advances for null and unnamed operations as well, because wordAt uses it as the
            // index of a 32-bit payload word. With an unnamed first operation, the second still
            // gets position 1.
            ++position;
        }
        if (m_gatedContainer != nullptr) {
            resolvePositions();
        }
    }
    return 0;
}

void PCHIPStatus::Impl::buildBlocks() {
    for (std::size_t r = 0; r < kGatingRegisters; ++r) {
        // Emptied first because later metadata calls this again; without it each block would be
        // recorded twice per sample.
        m_blocks[r].clear();
        for (const auto& [name, bit] : m_bits[r]) {
            const auto entity = m_entities.find(name);
            // The remainder keeps the shift in process below 32: a configured bit 45 becomes bit
            // 13 of its register.
            m_blocks[r].push_back(
                Block{name, bit % 32, entity == m_entities.end() ? nullptr : entity->second, namesCsme(name)});
        }
    }
}

int PCHIPStatus::Impl::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (m_gatedContainer != nullptr || m_ppasrContainer != nullptr) {
        return 0;
    }
    const std::string tag = pwr::getUpperCaseString(kPchIpStatusFeature);
    const pwr::Quantity* quantity =
        pwr::Quantity::create(pwr::QuantityType::Count, "Power Gated (Y/N)", "Count", nullptr, 1.0);
    m_gatedContainer = new pwr::Metric("PCH IP Status (Power Gated)", pwr::Metric::SampledValue,
                                       "SAMPLED-PPFEAR-DATA", tag, system, quantity);
    m_ppasrContainer = new pwr::Metric("PPASR", pwr::Metric::SampledValue, "SAMPLED-PPASR-DATA", tag, system, nullptr);
    m_states[0] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Not In State", ""));
    m_states[1] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("In State", ""));
    m_gatedContainer->setFiniteSetValues({m_states[0], m_states[1]});
    const pwr::EntityHandle* system_ = pwr::EntityHandle::getSystemHandle();
    bool csmeWatched = !m_csmeAgents.empty();
    for (const auto& bits : m_bits) {
        for (const auto& [name, bit] : bits) {
            if (namesCsme(name)) {
                // CSME blocks get no entity of their own; their bits end up in the single CSME
                // entity created below.
                csmeWatched = true;
            } else if (m_entities.count(name) == 0) {
                m_entities[name] = pwr::EntityHandle::create(name, "", system_);
            }
        }
    }
    // The CSME is reported only when a block or an agent of it is configured.
    if (csmeWatched) {
        m_csmeEntity = m_entities["CSME"] = pwr::EntityHandle::create("CSME", "", system_);
    }
    for (std::size_t a = 0; a < kAckRegisters; ++a) {
        m_ackEntities[a] = m_entities[kAckEntities[a]] = pwr::EntityHandle::create(kAckEntities[a], "", system_);
    }
    // The acknowledge entities just added guarantee that the map is not empty here. The entity is
    // only a starting one, as record() sets the real one before every value.
    m_gatedElement = new pwr::DataElement(m_entities.begin()->second, nullptr);
    m_ppasrElement = new pwr::DataElement(m_entities.begin()->second, nullptr);
    m_gatedContainer->setEntityGroupInfo(pwr::FieldDescription("Component Name", ""));
    // Has to follow the entity creation, since each block looks up its entity by name.
    buildBlocks();
    resolvePositions();
    m_everObserved = std::make_unique<EverObservedAccumulator>();
    if (m_gatedContainer->addAccumulator(m_everObserved.get()) != 0) {
        PW_WARNING("WARNING: PCH IP Status metric plugin couldn't add Ever observed accumulator!\n");
        return 1;
    }
    return 0;
}

void PCHIPStatus::Impl::resolvePositions() {
    const auto positionOf = [this](const char* name) {
        const auto found = m_registerPositions.find(name);
        return found == m_registerPositions.end() ? -1 : static_cast<int>(found->second);
    };
    for (std::size_t r = 0; r < kGatingRegisters; ++r) {
        m_gatingPositions[r] = positionOf(::kGatingRegisters[r]);
    }
    for (std::size_t a = 0; a < kAckRegisters; ++a) {
        m_ackPositions[a] = positionOf(::kAckRegisters[a]);
    }
}

// Copies with memcpy because the payload is a byte buffer with no promised alignment. The output
// is written even when the word reads all ones and the result is false, so a caller must go by the
// result.
bool PCHIPStatus::Impl::wordAt(int position, const uint8_t* payload, std::size_t words, uint32_t& word) const {
    if (position < 0 || static_cast<std::size_t>(position) >= words) {
        return false;
    }
    std::memcpy(&word, payload + static_cast<std::size_t>(position) * sizeof word, sizeof word);
    if (pwr::readsAllOnes(word)) {
        if (!m_unread.said(static_cast<uint64_t>(position))) {
            for (const auto& entry : m_registerPositions) {
                // Named references, not a structured binding: the lambda below uses the name.
                const auto& name = entry.first;
                const auto& at = entry.second;
                if (at == static_cast<unsigned>(position)) {
                    m_unread.say(at, [&] { return "register " + name; });
                    break;
                }
            }
        }
        return false;
    }
    return true;
}

bool PCHIPStatus::Impl::csmeAgentsGated(const uint8_t* payload, std::size_t words) const {
    uint32_t reg0 = 0;
    uint32_t reg1 = 0;
    if (!wordAt(m_gatingPositions[0], payload, words, reg0) || !wordAt(m_gatingPositions[1], payload, words, reg1)) {
        return false;
    }
    const struct {
        const char* agent;
        const uint32_t& word;
        unsigned count;
    } rules[] = {{"@Agent-27-31", reg0, 5}, {"@Agent-32-34", reg1, 3}, {"@Agent-46", reg1, 1}, {"CSME", reg1, 4}};
    // Every rule has to hold, and an agent missing from the configuration counts as not gated. An
    // agent configured at bit 2 with a count of 3 needs bits 2, 3 and 4 set.
    for (const auto& rule : rules) {
        const auto agent = m_csmeAgents.find(rule.agent);
        if (agent == m_csmeAgents.end() || !bitsSet(rule.word, agent->second, rule.count)) {
            return false;
        }
    }
    return true;
}

// Writes the descriptor when `state` is given, otherwise `raw`. The entity is set first, as the
// reused element still carries that of the previous record.
int PCHIPStatus::Impl::record(pwr::Metric& container, pwr::DataElement& element, const pwr::EntityHandle* entity,
                              uint64_t t, uint64_t duration, const pwr::DataDescriptor* state, uint64_t raw) {
    element.setEntity(entity);
    if ((state != nullptr ? element.setValue(*state) : element.setValue(raw)) != 0) {
        PW_WARNING("WARNING: PCH IP Status metric plugin couldn't set value for Data Element at TSC %llu!\n",
                   static_cast<unsigned long long>(t));
        return 1;
    }
    if (container.setData(t, element, duration) != 0) {
        PW_WARNING("WARNING: PCH IP Status metric plugin couldn't set data at TSC %llu!\n",
                   static_cast<unsigned long long>(t));
        return 1;
    }
    return 0;
}

int PCHIPStatus::Impl::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    const uint64_t t = message->tsc;
    const uint8_t reason = pendingReset().take(t);
    PW_DEBUG("DEBUG: Got PCH IP Status Sample at ts=%llu, raw=0x%llx (size = %d)\n", static_cast<unsigned long long>(t),
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(message->payload)),
             static_cast<int>(message->payload_len));
    // Reasons 1 and 2 drop the sample, as does a sample that arrives before initReports has made
    // the elements. The pending reset has been taken by then.
    if (reason == 1 || reason == 2 || m_gatedElement == nullptr) {
        return 0;
    }
    const uint64_t duration = reason == 0 ? std::numeric_limits<uint64_t>::max() : 0;
    // Rounds down, so trailing bytes short of a word are ignored; a null payload counts as no
    // words, which makes wordAt return before it touches the pointer.
    const std::size_t words = message->payload != nullptr ? message->payload_len / sizeof(uint32_t) : 0;
    bool csme = true;
    bool csmeRead = false;  // a CSME block's register was in the payload
    for (std::size_t r = 0; r < kGatingRegisters; ++r) {
        uint32_t word = 0;
        if (!wordAt(m_gatingPositions[r], message->payload, words, word)) {
            continue;
        }
        for (const Block& block : m_blocks[r]) {
            const unsigned gated = (word >> block.bit) & 1u;
            if (block.csme) {
                // Starts from true and falls to false at the first clear CSME bit. csmeRead notes
                // that at least one bit took part, since true alone could also mean that none did.
                csme = csme && gated != 0;
                csmeRead = true;
                continue;
            }
            // A block named only after initReports has no entity; it ends the sample, so what
            // follows it is not recorded.
            if (block.entity == nullptr) {
                PW_WARNING("WARNING: Unmapped pch status IP: %s!\n", block.name.c_str());
                return 1;
            }
            if (record(*m_gatedContainer, *m_gatedElement, block.entity, t, duration, m_states[gated], 0) != 0) {
                return 1;
            }
        }
    }
    // Configured agents replace the value gathered from the blocks. Both registers are tested here
    // because csmeAgentsGated returns false for an unread register as well as for a clear bit, and
    // an unread register must give no record.
    if (!m_csmeAgents.empty()) {
        uint32_t word = 0;
        csmeRead = wordAt(m_gatingPositions[0], message->payload, words, word) &&
                   wordAt(m_gatingPositions[1], message->payload, words, word);
        csme = csmeAgentsGated(message->payload, words);
    }
    // A sample that holds nothing of the CSME says nothing about it.
    if (m_csmeEntity != nullptr && csmeRead &&
        record(*m_gatedContainer, *m_gatedElement, m_csmeEntity, t, duration, m_states[csme ? 1 : 0], 0) != 0) {
        return 1;
    }
    for (std::size_t a = 0; a < kAckRegisters; ++a) {
        uint32_t word = 0;
        if (wordAt(m_ackPositions[a], message->payload, words, word) &&
            record(*m_ppasrContainer, *m_ppasrElement, m_ackEntities[a], t, duration, nullptr, word) != 0) {
            return 1;
        }
    }
    return 0;
}

// Both containers are tried even if the first fails, so one failure does not cost the other
// report.
int PCHIPStatus::Impl::finalizeReports() {
    int result = 0;
    if (m_gatedContainer != nullptr && m_gatedContainer->finalizeUnlessEmpty() != 0) {
        PW_WARNING("WARNING: PCH IP Status metric plugin could not finalize the PPFEAR Container\n");
        result = 1;
    }
    if (m_ppasrContainer != nullptr && m_ppasrContainer->finalizeUnlessEmpty() != 0) {
        PW_WARNING("WARNING: PCH IP Status metric plugin could not finalize the PPASR Container\n");
        result = 1;
    }
    return result;
}
