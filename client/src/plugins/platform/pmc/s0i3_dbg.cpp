/*
 * Turns samples of 64-bit status words into the increase of each reason's count. Metadata comes
 * first: message records tie a message id to a group name, and configuration keys build the groups
 * with their bit fields. initReports then gives each group a container, and process finds the
 * group by message id and hands it the word, which the group compares with the previous one. Once
 * a stored constant has been found faulty, initReports, process and finalizeReports return 0 early
 * and touch no group.
 */
#include "plugins/platform/pmc/s0i3_dbg.h"

#include <cstring>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "framework/pmt_helpers.h"
#include "framework/set_up_reading.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/quantity.h"
#include "runtime/tokenizer.h"

S0i3DbgGroup::~S0i3DbgGroup() {
    delete m_container;
    delete m_element;
}

S0i3DbgReason& S0i3DbgGroup::getReason(const std::string& name) {
    std::unique_ptr<S0i3DbgReason>& reason = m_reasons[name];
    if (reason == nullptr) {
        reason = std::make_unique<S0i3DbgReason>();
        reason->name = name;
    }
    return *reason;
}

// Runs once the keys are read: a reason gets its descriptor and its place in the container only if
// it is in m_reasons by now. It allocates without freeing, so initReports calls it only while the
// group has no container.
void S0i3DbgGroup::initialize(const pwr::SystemMetadata& system) {
    const pwr::Quantity* occurrence =
        pwr::Quantity::create(pwr::QuantityType::Count, "Occurrence", "Reason Count", nullptr, 1.0);
    const pwr::EntityHandle* entity = pwr::EntityHandle::create("", pwr::EntityHandle::getSystemHandle());
    std::vector<pwr::Metric::EntityDescCombo> combinations;
    for (auto& [name, reason] : m_reasons) {
        reason->descriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, ""));
        combinations.push_back({entity, reason->descriptor});
    }
    m_element = new pwr::DataElement(entity, nullptr);
    // MHz times 1000 is ticks per millisecond: a 24 MHz clock gives 24000.
    m_ticksPerMs = static_cast<double>(system.pvaClockFreqMHz) * 1000.0;
    m_container = new pwr::Metric("S0i3 Dbg (" + m_name + ")", pwr::Metric::SampledDelta, m_name + "-DELTA",
                                  "s0i3-sstate-dbg", system, occurrence);
    if (m_container->setEntityDescriptorCombinations(combinations) != 0) {
        PW_DEBUG("DEBUG: Inside %s, could not set the entity and descriptor combinations.\n",
                 "S0i3DbgGroup::initialize");
    }
    m_container->setDescriptorGroupInfo(pwr::FieldDescription("Reason", ""));
}

void S0i3DbgGroup::process(uint64_t tsc, uint64_t word) {
    // The interval serves only the reset message. It is 0 for the first word and when the TSC did
    // not rise, which keeps the unsigned subtraction from wrapping.
    const uint64_t interval = m_lastTsc != 0 && tsc > m_lastTsc ? tsc - m_lastTsc : 0;
    m_lastTsc = tsc;
    if (m_firstSample) {
        m_firstSample = false;
        m_previous = word;
        return;
    }
    // This pass finishes before anything is recorded, so that a drop in one field cannot leave the
    // container with some reasons of a word and not others. An equal value passes and gives a
    // delta of 0.
    for (const auto& [name, reason] : m_reasons) {
        if (reason->fieldValue(word) < reason->fieldValue(m_previous)) {
            // The counters were reset: the interval is not measured, and the word is every
            // reason's new baseline, the next interval counting from it.
            m_resets.sayReset(
                0, [this, &name] { return "counter of reason " + name + " in status word " + m_name; },
                reason->fieldValue(m_previous), reason->fieldValue(word), interval, m_ticksPerMs);
            restartAt(tsc, word);
            return;
        }
    }
    for (const auto& [name, reason] : m_reasons) {
        m_element->setDescriptor(reason->descriptor);
        // With startingBit 8 and mask 0xFF, a word going from 0x0500 to 0x0700 gives 7 - 5 = 2.
        // The pass above has ruled out a negative difference.
        m_element->setValue(uint64_t{reason->fieldValue(word) - reason->fieldValue(m_previous)});
        // Only the first delta after a restart carries the time since it: after a restart at TSC
        // 1000, a sample at 1600 passes 600 and the next one passes 0.
        m_container->setData(tsc, *m_element, m_resetTsc != 0 ? tsc - m_resetTsc : 0);
    }
    m_previous = word;
    m_resetTsc = 0;
}

void S0i3DbgGroup::restartAt(uint64_t tsc, uint64_t word) {
    m_resetTsc = tsc;
    m_previous = word;
    if (m_firstSample || m_container == nullptr) {
        return;
    }
    // The next interval counts from this sample: the container takes it as each reason's new
    // baseline.
    for (const auto& [name, reason] : m_reasons) {
        m_element->setDescriptor(reason->descriptor);
        m_container->setBaseline(tsc, *m_element);
    }
}

void S0i3DbgGroup::finalize() {
    if (m_container != nullptr && m_container->finalizeUnlessEmpty() != 0) {
        PW_DEBUG("DEBUG: could't finalize %s metric.\n", m_name.c_str());
    }
}

S0i3Dbg::S0i3Dbg() : MetricPlugin(kS0i3DbgUuid) {
    auto capability = std::make_unique<pwr::MetricPluginCapability>(
        "s0i3-sstate-dbg", "Blocking, exiting, and wakeup reasons for not entering S0i3 state.", "S0I3-SSTATE-DBG",
        0);
    capability->addGroupName("sstate");
    capability->addGroupName("sys");
    addCapability(capability.release());
}

S0i3Dbg::~S0i3Dbg() = default;

// Clearing the groups also deletes their containers. A container left from an earlier run would
// make initReports skip initialize, and a fault left behind would silence the new run.
void S0i3Dbg::beginRun_i(pwr::RunPhase) {
    m_pendingReset.clear();
    m_messageGroups.clear();
    m_groups.clear();
    m_storedValueFault.clear();
}

const S0i3DbgGroup* S0i3Dbg::group(const std::string& name) const {
    const auto found = m_groups.find(name);
    return found == m_groups.end() ? nullptr : found->second.get();
}

Plugin::ResetReturnCode S0i3Dbg::reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata&) {
    // Only noted here: a restart needs a status word as its baseline, so process acts on it when a
    // sample arrives.
    m_pendingReset.record(static_cast<uint8_t>(reason), timestamp);
    return 0;
}

int S0i3Dbg::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                  const std::string&, const pwr::OptionPairs& options, const pwr::SystemMetadata&) {
    for (const auto& [key, value] : options) {
        PW_DEBUG("DEBUG: Inside %s, INIT VALUE key: %s, Value: %s\n", "S0i3Dbg::initializeCollection", key.c_str(),
                 value.c_str());
        auto record = std::make_unique<pwr::MetricMetadata>(getSID(), 0);
        record->addValue(key, value);
        metadata.push_back(record.release());
    }
    return 0;
}

// A key has three parts joined by underscores, the middle one being group, colon, reason:
// A_G:R_MASK sets the mask of reason R in group G. The first part is not looked at, and an
// underscore inside a name gives a fourth part, so the key is dropped.
void S0i3Dbg::readKey(const std::string& key, const std::string& value) {
    const pwr::Tokenizer tokens(key, "_");
    const std::vector<std::string>& parts = tokens.get_all_tokens();
    const std::size_t colon = parts.size() == 3 ? parts[1].find(':') : std::string::npos;
    if (colon == std::string::npos) {
        PW_DEBUG("DEBUG: Inside %s, bad syntax of metric metadata from configuration: %s=%s\n",
                 "S0i3Dbg::processMetadata", key.c_str(), value.c_str());
        return;
    }
    if ((parts[2] == "STARTING-BIT" || parts[2] == "MASK") &&
        !pwr::readStoredConstant(key, value, m_storedValueFault)) {
        return;
    }
    const std::string groupName = parts[1].substr(0, colon);
    std::unique_ptr<S0i3DbgGroup>& group = m_groups[groupName];
    if (group == nullptr) {
        group = std::make_unique<S0i3DbgGroup>(groupName);
    }
    // Bit and mask may come in either order, as getReason makes the reason on the first of them.
    // The other keeps its 0 until set, and a mask of 0 makes the reason's count 0 in any word.
    if (parts[2] == "STARTING-BIT") {
        group->getReason(parts[1].substr(colon + 1)).startingBit = pwr::stringToNumber<uint32_t>(value);
    } else if (parts[2] == "MASK") {
        group->getReason(parts[1].substr(colon + 1)).mask = pwr::stringToNumber<uint64_t>(value);
    }
}

int S0i3Dbg::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 1;
    }
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        const auto& message = static_cast<const pwr::MsgMetadata&>(*metadata);
        // The message name has to equal the group part of the keys, since process goes from id to
        // name to group.
        m_messageGroups[message.getMsgID()] = message.getMsgName();
    } else if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        for (const auto& [key, value] : static_cast<const pwr::MetricMetadata&>(*metadata).getValues()) {
            readKey(key, value);
        }
    }
    return 0;
}

int S0i3Dbg::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (!m_storedValueFault.empty()) {
        // A value the collection would have refused: nothing of the feature is decoded.
        setNoTableReason("s0i3-sstate-dbg",
                         m_storedValueFault + "; the feature cannot be decoded without it");
        return 0;
    }
    for (const auto& [name, group] : m_groups) {
        if (group->container() == nullptr) {
            group->initialize(system);
        }
    }
    return 0;
}

int S0i3Dbg::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    PW_DEBUG("DEBUG: Inside %s, msg TSC = %llu, cpuidx = %d, sid = %d, plugin ID = %d, metric ID = %d, msg ID = %d\n",
             "S0i3Dbg::process", static_cast<unsigned long long>(message->tsc), message->cpuidx, getSID(),
             message->plugin_id, message->metric_id, message->msg_id);
    const uint64_t t = message->tsc;
    // Taken before the checks below, so it is asked for even with a sample that is then refused.
    const uint8_t reason = m_pendingReset.take(t);
    if (!m_storedValueFault.empty()) {
        return 0;
    }
    // Codes above 2 record a delta, code 0 makes the word a new baseline, and codes 1 and 2 pass
    // the checks below without changing the group.
    const bool counted = reason > 2;
    const auto name = m_messageGroups.find(message->msg_id);
    const auto group = name == m_messageGroups.end() ? m_groups.end() : m_groups.find(name->second);
    if (group == m_groups.end() || group->second->container() == nullptr) {
        PW_DEBUG("DEBUG: Inside %s, msg ID = %d, cannot locate s0i3Dbg instances for post-processing.\n",
                 "S0i3Dbg::process", message->msg_id);
        return 1;
    }
    if (message->payload == nullptr || message->payload_len < sizeof(uint64_t)) {
        PW_WARNING("WARNING: s0i3-sstate-dbg sample at TSC %llu holds %d bytes, 8 expected; ignored\n",
                   static_cast<unsigned long long>(t), static_cast<int>(message->payload_len));
        return 1;
    }
    uint64_t word;
    // A longer payload is accepted and only its first eight bytes are used; memcpy avoids relying
    // on the payload's alignment.
    std::memcpy(&word, message->payload, sizeof word);
    if (counted) {
        group->second->process(t, word);
    }
    if (reason == 0) {
        group->second->restartAt(t, word);
    }
    return 0;
}

int S0i3Dbg::finalizeReports() {
    if (!m_storedValueFault.empty()) {
        return 0;
    }
    for (const auto& [name, group] : m_groups) {
        group->finalize();
    }
    return 0;
}
