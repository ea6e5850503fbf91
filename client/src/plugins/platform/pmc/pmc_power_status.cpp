/*
 * Turns the PMC's 64-bit status words into samples telling whether each component is in a given
 * state, with one container per kind of state. The metadata pass gathers each component's bit and
 * the payload position of each kind's word; report set-up turns these into containers, elements
 * and bit lists that share an index. Each message is then decoded one word per kind and one bit
 * per component, and finalising closes the containers that exist. All metadata has to arrive
 * before set-up, which copies it and does nothing more once a component has been reported.
 */
#include "plugins/platform/pmc/pmc_power_status.h"

#include <cstring>
#include <limits>

#include "framework/driver_interface.h"
#include "framework/plugin_capability.h"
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

const std::string kPmcPowerStatusFeature = "pmc-ip-status";

struct StatusKind {
    const char* key;          // of the operations and the container tag
    const char* metadataKey;  // what a configuration key holds
    const char* displayName;
};
// The row number is the kind, and it indexes every per-kind array of the class, so a new row needs
// kKinds raised with it.
constexpr StatusKind kStatusKinds[PMCPowerStatus::kKinds] = {
    {"POWERGATED", "PMC-POWERGATED", "Power Gated"},
    {"D3", "PMC-D3", "D3"},
    {"D0i3", "PMC-D0i3", "D0i3"},
};

// The kind a configuration key belongs to, the first that it names; -1 for none.
int kindOfKey(const std::string& key) {
    // The match may lie anywhere in the key. No metadataKey is part of another, so a key holding
    // "PMC-D0i3" gives 2 and isn't taken for "PMC-D3".
    for (std::size_t kind = 0; kind < PMCPowerStatus::kKinds; ++kind) {
        if (key.find(kStatusKinds[kind].metadataKey) != std::string::npos) {
            return static_cast<int>(kind);
        }
    }
    return -1;
}

// The kind key of an operation: the second "-" piece of its name's second "_" piece.
std::string operationKind(const std::string& name) {
    // "A_B-D3_C" gives the pieces "A", "B-D3" and "C", and then "D3". A name too short for this
    // gives an empty string, which equals no kind's key.
    const pwr::Tokenizer pieces(name, "_");
    if (pieces.get_all_tokens().size() < 2) {
        return {};
    }
    const pwr::Tokenizer parts(pieces.get_all_tokens()[1], "-");
    return parts.get_all_tokens().size() >= 2 ? parts.get_all_tokens()[1] : std::string();
}

}  // namespace

PMCPowerStatus::PMCPowerStatus() : SingleCapabilityPlugin(kPMCPowerStatusUuid, "PMCPowerStatus") {
    addCapability(new pwr::MetricPluginCapability(kPmcPowerStatusFeature, "Sample power gating in the PMC Components",
                                                  "PMC-POWER-STATUS", 0, "device"));
}

std::unique_ptr<SingleCapabilityImpl> PMCPowerStatus::makeImpl(int pluginSid) {
    return std::make_unique<Impl>(pluginSid);
}

PMCPowerStatus::Impl::~Impl() {
    // The containers go first because they were given bare pointers to the accumulators, which the
    // members release only after this body. A kind without components has a null container, which
    // delete accepts.
    for (pwr::Metric* container : m_containers) {
        delete container;
    }
    for (const std::vector<pwr::DataElement*>& elements : m_elements) {
        for (pwr::DataElement* element : elements) {
            delete element;
        }
    }
}

int PMCPowerStatus::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        for (const auto& [key, value] : static_cast<const pwr::MetricMetadata&>(*metadata).getValues()) {
            // The component is what follows the last underscore, so "PMC-D3_ABC" gives "ABC"; a
            // key without one is taken whole.
            const std::size_t underscore = key.rfind('_');
            const std::string component = underscore == std::string::npos ? key : key.substr(underscore + 1);
            const int kind = kindOfKey(key);
            if (kind < 0 || !pwr::readStoredConstant(key, value, storedValueFault())) {
                continue;
            }
            const auto bit = pwr::stringToNumber<uint32_t>(value);
            PW_INFO("INFO: Got PMC Component Block (%s = bit %d)\n", component.c_str(),
                    static_cast<int>(bit));
            // A component repeated within a kind keeps the last bit read; the same name under
            // another kind is a separate entry.
            m_bits[static_cast<std::size_t>(kind)][component] = bit;
        }
    } else if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        // The position is the word's index in the payload, so null operations and those of no
        // known kind must count too. With a null operation first and a D3 one second, D3 gets
        // position 1.
        unsigned position = 0;
        for (const pwr::OperationMetadata* operation : static_cast<const pwr::MsgMetadata&>(*metadata).getMetaValues()) {
            const std::string kind = operation != nullptr ? operationKind(operation->getName()) : std::string();
            PW_INFO("INFO: Got PMC MSG Metadata (%s = bit %u)\n", kind.c_str(), position);
            m_wordPositions[kind] = position;
            ++position;
        }
    }
    return 0;
}

int PMCPowerStatus::Impl::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // A second pass would replace the owning container pointers and append every component again.
    if (m_reportsMade) {
        return 0;
    }
    bool anyComponent = false;
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
        const auto position = m_wordPositions.find(kStatusKinds[kind].key);
        // Without a word the kind is marked -1, and process() skips it even if its container
        // exists.
        m_positions[kind] = position == m_wordPositions.end() ? -1 : static_cast<int>(position->second);
        if (m_bits[kind].empty()) {
            continue;
        }
        const std::string display = kStatusKinds[kind].displayName;
        const pwr::Quantity* quantity =
            pwr::Quantity::create(pwr::QuantityType::Count, display + "(Y/N)", "Entry Count", nullptr, 1.0);
        m_containers[kind] = new pwr::Metric("PMC Status (" + display + ")", pwr::Metric::SampledValue,
                                             std::string("SAMPLED-PMC-") + kStatusKinds[kind].key,
                                             pwr::getUpperCaseString(kPmcPowerStatusFeature), system, quantity);
        for (const auto& [component, bit] : m_bits[kind]) {
            const pwr::EntityHandle* entity =
                pwr::EntityHandle::create(component, "", pwr::EntityHandle::getSystemHandle());
            // The remainder keeps the later shift of a 64-bit word below 64, where it is defined:
            // 70 becomes 6. This list and m_elements grow together, so one index means the same
            // component in both.
            m_componentBits[kind].push_back(bit % 64);
            m_elements[kind].push_back(new pwr::DataElement(entity, nullptr));
            anyComponent = true;
        }
        // The two descriptors are made once and shared by the kinds. Their index is the bit's
        // value, which process() uses directly.
        if (m_states[0] == nullptr) {
            m_states[0] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Not In State", ""));
            m_states[1] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("In State", ""));
        }
        m_containers[kind]->setFiniteSetValues({m_states[0], m_states[1]});
        m_containers[kind]->setEntityGroupInfo(pwr::FieldDescription("Component Name", ""));
        m_everObserved[kind] = std::make_unique<EverObservedAccumulator>();
        if (m_containers[kind]->addAccumulator(m_everObserved[kind].get()) != 0) {
            PW_WARNING("WARNING: couldn't add Ever observed accumulator!\n");
            return 1;
        }
    }
    m_reportsMade = anyComponent;
    return 0;
}

int PMCPowerStatus::Impl::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    const uint64_t t = message->tsc;
    // Taken ahead of the return below, so that a reset is also asked for when its sample is
    // dropped.
    const uint8_t reason = pendingReset().take(t);
    PW_DEBUG("DEBUG: Got PMC Power Status Sample at ts=%llu, raw=0x%llx (size = %d)\n",
             static_cast<unsigned long long>(t),
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(message->payload)),
             static_cast<int>(message->payload_len));
    if (reason == 1 || reason == 2 || !m_reportsMade) {
        return 0;
    }
    const uint64_t duration = reason == 0 ? std::numeric_limits<uint64_t>::max() : 0;
    // The division drops a trailing partial word: 20 bytes give 2 words. A null payload gives 0,
    // so every kind is skipped.
    const std::size_t words = message->payload != nullptr ? message->payload_len / sizeof(uint64_t) : 0;
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
        const int position = m_positions[kind];
        // A short payload costs only the kinds whose word lies beyond its end; the others are
        // still reported.
        if (m_containers[kind] == nullptr || position < 0 || static_cast<std::size_t>(position) >= words) {
            continue;
        }
        uint64_t word;
        // Copied bytewise because the payload needn't be aligned for a 64-bit read. Position 2
        // reads bytes 16 to 23.
        std::memcpy(&word, message->payload + static_cast<std::size_t>(position) * sizeof word, sizeof word);
        // A status word of all ones was not read (no state sets every bit): the kind's
        // components get nothing from this sample.
        if (pwr::readsAllOnes(word)) {
            if (!m_unread.said(kind)) {
                m_unread.say(kind,
                             [&] { return std::string(kStatusKinds[kind].displayName) + " status word"; });
            }
            continue;
        }
        const std::vector<pwr::DataElement*>& elements = m_elements[kind];
        for (std::size_t c = 0; c < elements.size(); ++c) {
            // With word 0x28, bit 3 gives 0x28 >> 3 = 5, whose lowest bit is 1, "In State"; bit 4
            // gives 2, so "Not In State". The elements are reused, each sample overwriting the
            // last one's values.
            if (elements[c]->setValue(*m_states[(word >> m_componentBits[kind][c]) & 1u]) != 0) {
                PW_WARNING("WARNING: PMC Power Status metric plugin couldn't set value for Data Element at TSC %llu!\n",
                           static_cast<unsigned long long>(t));
                return 1;
            }
        }
        // One point carries all the kind's components, so it follows the loop that sets them. A
        // failure ends the sample, leaving later kinds without data from it.
        if (m_containers[kind]->setDataPoint(t, elements, duration) != 0) {
            PW_WARNING("WARNING: PMC Power Status metric plugin couldn't set data at TSC %llu!\n",
                       static_cast<unsigned long long>(t));
            return 1;
        }
    }
    return 0;
}

int PMCPowerStatus::Impl::finalizeReports() {
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
        if (m_containers[kind] == nullptr) {
            continue;
        }
        // A failure is only logged, so the remaining kinds are still finalised and the result
        // stays 0.
        if (m_containers[kind]->finalizeUnlessEmpty() != 0) {
            PW_WARNING("WARNING: metric plugin couldn't finalize %s table!\n", kStatusKinds[kind].key);
        }
        PW_DEBUG("DEBUG: %s table finalized\n", kStatusKinds[kind].key);
    }
    return 0;
}
