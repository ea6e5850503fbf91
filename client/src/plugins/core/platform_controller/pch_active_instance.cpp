// PCHActiveInstance in post-processing: the metadata that rebuilds messages and components,
// and the driver messages that feed them.
#include "plugins/core/platform_controller/pch_active_instance.h"

#include <cstring>

#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/pmt_helpers.h"
#include "plugins/core/platform_controller/pch_out_streams.h"
#include "runtime/logging.h"
#include "runtime/tokenizer.h"

namespace {


// Maps the attribute at the end of a metadata key to the field of the component's hardware
// description. METHOD and DESCRIPTION are missing here because applyMetricPair stores them as
// properties of the component itself.
const std::pair<const char*, int> kMetaFields[] = {
    {"MASK", MASK}, {"AGGREGATED-LANES", AGGREGATED_LANES}, {"BYTE-SWAP", BYTE_SWAP},
    {"START-BIT", START_BIT}, {"SCALE", SCALE},
};

// The key without the first occurrence of the marker, split at '_'.
std::vector<std::string> tokensWithout(const std::string& key, const char* marker) {
    std::string rest = key;
    const std::size_t at = rest.find(marker);
    // Only the marker is cut out, so the text around it stays: "A-METADATA_B_MASK" becomes
    // "A_B_MASK" and splits into A, B and MASK.
    if (at != std::string::npos) {
        rest.erase(at, std::strlen(marker));
    }
    return pwr::Tokenizer(rest, "_").get_all_tokens();
}

}  // namespace

PCHActiveInstance::PCHActiveInstance(int pluginSid, int metricId, const std::string& name, const std::string& title,
                                     const std::string& tag, const std::string& note)
    : m_pluginSid(static_cast<uint32_t>(pluginSid)),
      m_metricId(static_cast<uint32_t>(metricId)),
      m_name(name),
      m_title(title),
      m_tag(tag),
      m_note(note),
      m_unread(name),
      m_resets(name) {}

// The tables go first: the components' streams write into them until then.
PCHActiveInstance::~PCHActiveInstance() {
    m_componentStore.clear();
    m_tableStore.clear();
}

// Returns 1 for a null record or one without values, and 0 otherwise, including for record types
// it does not handle. Message and metric records may come in either order, since both create the
// components they name on demand.
int PCHActiveInstance::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 1;
    }
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        const auto* record = static_cast<const pwr::MetricMetadata*>(metadata);
        if (record->getValues().empty()) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(), "WARNING: Empty metric metadata\n");
            return 1;
        }
        processMetricMetadata(*record);
        return 0;
    }
    if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        const auto* record = static_cast<const pwr::MsgMetadata*>(metadata);
        if (record->getMetaValues().empty()) {
            PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(), "WARNING: Empty message metadata\n");
            return 1;
        }
        processMessageMetadata(*record);
    }
    return 0;
}

PCHComponent* PCHActiveInstance::findOrAddComponent(const std::string& name) {
    Unit* found = m_componentStore.findUnit(makePropertyPair(NAME, name));
    if (found != nullptr) {
        // The cast relies on the store holding nothing but PCHComponent objects, so any other
        // insertion into it must keep to that type.
        return static_cast<PCHComponent*>(found);
    }
    auto* component = new PCHComponent(new UnitProperty(name), new HWMetaInfo());
    m_componentStore.insert(component);
    return component;
}

// Rebuilds one message as an ordered list of components. The order of the operations is the order
// of the 32-bit words in the payload: process gives word i to component i, so entries must not be
// sorted, merged or left out.
void PCHActiveInstance::processMessageMetadata(const pwr::MsgMetadata& record) {
    const char* tag = m_name.c_str();
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag, "DEBUG: Process message metadata: MSG %s, MSGID %d, values %zu\n",
               record.getMsgName().c_str(), record.getMsgID(), record.getMetaValues().size());
    auto* message = new PCHMessage();
    message->setPropertyValue(NAME, record.getMsgName());
    message->setPropertyValue(MSGID, std::to_string(record.getMsgID()));
    m_messageStore.insert(message);
    // An id outside the lookup table leaves the message in the store without an entry to find it
    // by. A later record with the same id takes over the entry.
    if (record.getMsgID() >= 0 && record.getMsgID() < static_cast<int>(m_messagesById.size())) {
        m_messagesById[static_cast<std::size_t>(record.getMsgID())] = message;
    }
    for (const pwr::OperationMetadata* operation : record.getMetaValues()) {
        if (operation == nullptr) {
            // The null entry holds the place of a word. With operations A, null and C, component C
            // still reads word 2; skipping the null would shift it to word 1.
            message->m_components.push_back(nullptr);
            continue;
        }
        PCHComponent* component = findOrAddComponent(operation->getName());
        component->setPropertyValue(ADDRESS, operation->getOrgMsgTag());
        message->m_components.push_back(component);
        // The level is tested first so that the property texts are not gathered for a line that
        // would not be logged.
        if (pwr::isLogEnabled(PW_LOG_LEVEL_DEBUG, tag)) {
            pwr::logFormatted(PW_LOG_LEVEL_DEBUG,
                              "DEBUG: Updated message metadata: MSG: %s,NumComponents %u. ComponentInfo: descriptor "
                              "= %s, method = %s, mask = %s, address = %s, startBit = %s\n",
                              message->getPropertyValue(NAME).c_str(),
                              static_cast<unsigned>(message->m_components.size()), component->name().c_str(),
                              component->getPropertyValue(METHOD).c_str(), component->meta().getValue(MASK).c_str(),
                              component->getPropertyValue(ADDRESS).c_str(),
                              component->meta().getValue(START_BIT).c_str());
        }
    }
}

void PCHActiveInstance::processMetricMetadata(const pwr::MetricMetadata& record) {
    for (const auto& [key, value] : record.getValues()) {
        applyMetricPair(key, value);
    }
}

// Chooses the handling by the first marker found in the key, so the order of the branches decides
// for a key that contains two of them. A key with no known marker is ignored.
void PCHActiveInstance::applyMetricPair(const std::string& key, const std::string& value) {
    if (key.find("-METADATA") != std::string::npos) {
        const std::vector<std::string> parts = tokensWithout(key, "-METADATA");
        // The parts are a prefix, the component name and the attribute. An underscore inside the
        // component name would give a fourth part, and the pair would be dropped.
        if (parts.size() != 3) {
            return;
        }
        const std::string& attribute = parts[2];
        // The component is created before the attribute is looked at, so even an unrecognised
        // attribute leaves a component of that name in the store.
        PCHComponent* component = findOrAddComponent(parts[1]);
        if (attribute == "METHOD") {
            int method = 0;
            // The method is kept as the decimal text of its number. Unrecognised text is only
            // logged, and the property stays as it was.
            if (methodTypeOf(value, method)) {
                component->setPropertyValue(METHOD, std::to_string(method));
            } else {
                PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, m_name.c_str(), "DEBUG: Could not recognize METHOD : %s in %s=%s\n",
                           value.c_str(), key.c_str(), value.c_str());
            }
        } else if (attribute == "DESCRIPTION") {
            component->setPropertyValue(DESCRIPTION, value);
        } else {
            // An attribute that matches no entry falls through without a message.
            for (const auto& [name, field] : kMetaFields) {
                if (attribute == name) {
                    component->meta().setValue(field, value);
                }
            }
        }
    } else if (key.find("-MAPPING") != std::string::npos) {
        const std::vector<std::string> parts = tokensWithout(key, "-MAPPING");
        // The number of parts tells the two mappings apart: "X-MAPPING_Y_3" names entry 3 of the
        // lane functions, while "X-MAPPING_Y_3_1" names the pair 3 and 1 of the lane rates. Other
        // counts are ignored.
        if (parts.size() == 3) {
            m_laneFunctionNames[pwr::stringToNumber<uint32_t>(parts[2])] = value;
        } else if (parts.size() == 4) {
            m_laneRateNames[{pwr::stringToNumber<uint32_t>(parts[2]), pwr::stringToNumber<uint32_t>(parts[3])}] =
                value;
        }
    } else if (key.find("-TABLE") != std::string::npos) {
        // A key without a table name and a kind is ignored.
        const std::vector<std::string> parts = tokensWithout(key, "-TABLE");
        if (parts.size() >= 3 && parts[2] == "DENOMINATOR") {
            // The value is a comma-separated list, kept under the table name; a later key for the
            // same table replaces the whole list.
            m_denominatorTables[parts[1]] = pwr::Tokenizer(value, ",").get_all_tokens();
        }
    } else if (key.find("-LANE-NUMBER") != std::string::npos) {
        // The limit sizes the lane lists of every mod-PHY table: a stored value past what the
        // lane registers can describe is refused, and the limit stays as it was.
        uint64_t lanes = 0;
        // The sign is looked for before parsing because the target is unsigned. Skipping leading
        // blanks catches " -4" as well as "-4", and both get the message about negative values.
        const std::size_t first = value.find_first_not_of(" \t");
        if (first != std::string::npos && value[first] == '-') {
            PW_ERROR("ERROR: %s: %s=%s is negative; it is ignored and the lane table shows at most %llu lanes.\n",
                     m_name.c_str(), key.c_str(), value.c_str(), static_cast<unsigned long long>(laneLimit()));
        } else if (!pwr::tryStringToNumber(value, lanes)) {
            PW_ERROR("ERROR: %s: %s=%s is no number of lanes; it is ignored and the lane table shows at most %llu "
                     "lanes.\n",
                     m_name.c_str(), key.c_str(), value.c_str(), static_cast<unsigned long long>(laneLimit()));
        } else if (lanes > kMaxLaneLimit) {
            PW_ERROR("ERROR: %s: %s=%s is more than the %llu lanes the lane registers can describe; it is "
                     "ignored and the lane table shows at most %llu lanes.\n",
                     m_name.c_str(), key.c_str(), value.c_str(), static_cast<unsigned long long>(kMaxLaneLimit),
                     static_cast<unsigned long long>(laneLimit()));
        } else {
            setLaneLimit(lanes);
        }
    } else if (key.find("COUNT-OPTION") != std::string::npos) {
        // Anything but the exact text "0" turns counting on, including an empty value. The second
        // flag remembers that the metadata carried the option at all, whichever way it was set.
        m_countAlways = value != "0";
        m_countOptionRecorded = true;
    } else if (key.find("ER-POLICY") != std::string::npos) {
        const uint16_t policy = pwr::stringToNumber<uint16_t>(value);
        m_hasCountingPolicy = policy != 0;
        // Policy 0 also switches off count-always, while a non-zero policy leaves it alone. A
        // COUNT-OPTION pair handled afterwards sets it again, so the order of the pairs matters.
        if (policy == 0) {
            m_countAlways = false;
        }
    }
}

// Only notes the reset; nothing is flushed here. process takes it up with the time stamp of a
// message, where reason 0 marks the readings as following a reset, 1 and 2 discard the sample, and
// 3 and 4 change nothing.
int PCHActiveInstance::reset(uint8_t reason, uint64_t timestamp, const pwr::SystemMetadata&) {
    if (reason > 4) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(), "WARNING: %s: Invalid reset reason %u\n",
                   "PCHActiveInstance::reset", static_cast<unsigned>(reason));
        return 1;
    }
    m_pendingReset.record(reason, timestamp);
    return 0;
}

int PCHActiveInstance::finalizeReports() {
    for (Unit* unit : m_tableStore.units()) {
        // Units of another type are passed over. Each table is finalized before it is released.
        if (auto* table = dynamic_cast<OutTable*>(unit)) {
            table->finalize();
            table->release();
        }
    }
    return 0;
}

// Feeds one driver message to the streams: finds the message by its id, then pairs each payload
// word with the component at the same index. Returns 1 only for an id without message metadata;
// null, discarded and short messages give 0.
int PCHActiveInstance::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    const char* tag = m_name.c_str();
    PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag,
               "DEBUG: PCH Active::process(): msg TSC = %llu, cpuidx = %d, sid = %d, plugin ID = %d, metric ID = %d, "
               "msg ID = %d\n",
               static_cast<unsigned long long>(message->tsc), message->cpuidx, static_cast<int>(m_pluginSid),
               message->plugin_id, message->metric_id, message->msg_id);
    // Taken before the message is looked up, so a pending reset is asked for even when the id
    // turns out to be unknown.
    const uint8_t reason = m_pendingReset.take(message->tsc);
    PCHMessage* unit = m_messagesById[message->msg_id];
    if (unit == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag, "DEBUG: Could not locate %s, given inputMsg->msg_id %d\n", "msgid",
                   message->msg_id);
        return 1;
    }
    // The sample is dropped before any word is read, so no component changes and no stream sees
    // it.
    if (reason == 1 || reason == 2) {
        return 0;
    }
    // Only the words the payload holds are read; components past its end keep their value.
    const std::size_t words = message->payload == nullptr ? 0 : message->payload_len / sizeof(uint32_t);
    // The division above counts whole words only: a payload of 10 bytes holds 2, and its last 2
    // bytes are never read. A missing payload counts as 0.
    const std::size_t count = unit->m_components.size();
    for (std::size_t i = 0; i < count; ++i) {
        PCHComponent* component = unit->m_components[i];
        if (component == nullptr) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag,
                       "DEBUG: Could not locate PCH component with idx %u,from message %s and msgid %d\n",
                       static_cast<unsigned>(i), unit->getPropertyValue(NAME).c_str(), message->msg_id);
            // Moves on instead of stopping, because the empty place still stands for a word and
            // the components after it have their own.
            continue;
        }
        if (i >= words) {
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag, "DEBUG: PCH message %d at %llu holds %zu of %zu values\n",
                       message->msg_id, static_cast<unsigned long long>(message->tsc), words, count);
            // Indices only grow, so once one lies past the payload the rest do too. With 12 bytes
            // and five components, 0 to 2 are handled and the loop ends at 3.
            break;
        }
        uint32_t raw = 0;
        // Copied rather than read through a cast pointer, since the byte buffer need not be
        // aligned for a 32-bit value.
        std::memcpy(&raw, message->payload + i * sizeof(uint32_t), sizeof(raw));
        // A word of all ones was not read: the component's streams skip this sample (the next
        // reading counts from the last one read), and so do the streams measured against it.
        if (pwr::readsAllOnes(raw)) {
            // Message id in the upper half, word index in the lower: message 3, word 2 gives
            // 0x300000002. Words of different messages therefore never share a key, and one
            // already reported is not reported again.
            const uint64_t key = (uint64_t{message->msg_id} << 32) | i;
            if (!m_unread.said(key)) {
                m_unread.say(key, [&] { return "register " + component->name(); });
            }
            component->notifyUnread();
            for (OutStream* stream : component->streams()) {
                stream->skipUnread(message->tsc);
            }
            // A reset at this sample is then taken at the next reading.
            component->m_resetUnread = component->m_resetUnread || reason == 0;
            continue;
        }
        // The count is derived from the raw word first, and the value is scaled from that count,
        // not from the raw word. Both are stored before notify runs, so it works with this
        // sample's reading.
        component->m_count = component->meta().count(raw);
        component->m_value = component->meta().scaled(component->m_count);
        component->notify();
        // The flag carries a reset over unread samples: if reason 0 comes with an all-ones word,
        // the next readable word is flushed as a reset even though its own reason differs.
        // Clearing the flag right after makes that happen once.
        const bool afterReset = reason == 0 || component->m_resetUnread;
        component->m_resetUnread = false;
        for (OutStream* stream : component->streams()) {
            // Each stream picks its own form of the reading, so one component can feed both
            // counting streams and streams of scaled values from the same word.
            const uint64_t reading = stream->takesCounts() ? component->m_count : component->m_value;
            if (afterReset) {
                stream->flushResetDataElement(message->tsc, reading);
            } else {
                stream->flushDataElement(message->tsc, reading);
            }
        }
    }
    return 0;
}
