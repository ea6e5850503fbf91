// The samples of a residency feature: entities and states made on first sight, and the time
// each state of each entity took between two samples.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "feature_table/telemetry_metadata.h"
#include "framework/device.h"
#include "framework/driver_interface.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "metrics/data_element.h"
#include "plugins/platform/telemetry/aggr_telem_res_instance.h"
#include "plugins/platform/telemetry/telemetry_record.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/unread_words.h"

namespace {


}  // namespace

std::string AggrTelemResInstance::getStateName(const std::string& ipName) const {
    if (m_attributes.empty()) {
        return ipName;
    }
    const std::size_t colon = ipName.rfind(':');
    return colon == std::string::npos ? ipName : ipName.substr(colon + 1);
}

const std::string* AggrTelemResInstance::attributeOf(const std::string& ipName) const {
    for (const auto& [ip, attribute] : m_attributes) {
        if (ip == ipName) {
            return &attribute;
        }
    }
    return nullptr;
}

// The decimal endpoint id; with entity attributes, "-" and the attribute of the field's own
// IP name follow, so that every field of a record keys the entity its attribute names.
std::string AggrTelemResInstance::entityKey(uint16_t endpointId, const std::string& ipName) const {
    std::string key = pwr::toString(endpointId);
    if (!m_attributes.empty()) {
        const std::string* attribute = attributeOf(ipName);
        key += "-";
        if (attribute != nullptr) {
            key += *attribute;
        }
    }
    return key;
}

void AggrTelemResInstance::addDefaultState(const std::string& key, const pwr::EntityHandle* entity,
                                           uint8_t position,
                                           std::vector<pwr::Metric::EntityDescCombo>& combinations) {
    if (m_defaultState.empty() || position != m_defaultStatePosition) {
        return;
    }
    EntityStates& states = m_entities[key];
    if (states.defaultMade) {
        return;
    }
    states.defaultDescriptor = pwr::DataDescriptor::createNamed(m_defaultState);
    states.defaultElement = std::make_unique<pwr::DataElement>(entity, states.defaultDescriptor);
    combinations.push_back({entity, states.defaultDescriptor});
    states.defaultMade = true;
}

void AggrTelemResInstance::addState(EntityStates& states, const std::string& ipName,
                                    std::vector<pwr::Metric::EntityDescCombo>& combinations) {
    const std::string state = getStateName(ipName);
    if (states.states.count(state) != 0) {
        return;  // a state named twice is one state
    }
    const pwr::DataDescriptor* descriptor = pwr::DataDescriptor::createNamed(state);
    states.states[state] = std::make_unique<pwr::DataElement>(states.entity, descriptor);
    combinations.push_back({states.entity, descriptor});
}

const pwr::EntityHandle* AggrTelemResInstance::makeEntity(uint32_t guid, uint16_t pciLocation,
                                                          const std::string& ipName) {
    const auto type = pwr::Device::pmtDeviceTypeLookup(guid);
    if (DeviceEntityTree::isDiscrete(guid)) {
        return m_devices.topEntity(guid, pciLocation, m_topLevelEntity);
    }
    if (type != pwr::Device::PMT_DEVICE_INTEGRATED) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Unknown PMT type\n");
        }
        return nullptr;
    }
    const pwr::EntityHandle* top =
        pwr::EntityHandle::create(m_topLevelEntity, pwr::EntityHandle::getSystemHandle());
    if (m_attributes.empty()) {
        return top;
    }
    const std::string* attribute = attributeOf(ipName);
    return pwr::EntityHandle::create(attribute != nullptr ? *attribute : std::string(), top);
}

int AggrTelemResInstance::initDescriptors(uint32_t guid, const std::string& key, uint16_t pciLocation,
                                          const std::string& ipName) {
    if (m_orderedCounters.empty()) {
        return 0;
    }
    if (m_entities.count(key) != 0) {
        return 0;
    }
    const pwr::EntityHandle* entity = makeEntity(guid, pciLocation, ipName);
    if (entity == nullptr) {
        return 1;
    }
    EntityStates& states = m_entities[key];
    states.entity = entity;
    std::vector<pwr::Metric::EntityDescCombo> combinations;
    uint8_t position = 0;
    if (!m_attributes.empty()) {
        const std::size_t colon = ipName.find(':');
        const std::string wanted = colon == std::string::npos ? std::string() : ipName.substr(0, colon);
        for (const auto& [ip, attribute] : m_attributes) {
            if (attribute != wanted) {
                continue;
            }
            addDefaultState(key, entity, position, combinations);
            addState(states, ip, combinations);
            ++position;
        }
    } else {
        for (const std::string& counter : m_orderedCounters) {
            const auto ips = m_counterIps.find(counter);
            if (ips == m_counterIps.end()) {
                if (logEnabled(PW_LOG_LEVEL_DEBUG)) {
                    pwr::logFormatted(
                        PW_LOG_LEVEL_DEBUG,
                        "DEBUG: PMT residency metric plugin did not initialize correctly. Could not "
                        "find counter \"%s\" in the list of counters\n",
                        counter.c_str());
                }
                m_entities.erase(key);
                return 1;
            }
            for (const pwr::IP& ip : ips->second) {
                addDefaultState(key, entity, position, combinations);
                addState(states, ip.name, combinations);
                ++position;
            }
        }
    }
    addDefaultState(key, entity, m_defaultStatePosition, combinations);
    if (m_metric == nullptr || m_metric->setEntityDescriptorCombinations(combinations) != 0) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                              "WARNING: Couldn't set Entity-Descriptor combinations for Aggregator Residency "
                              "Metric!\n");
        }
        m_entities.erase(key);
        return 1;
    }
    return 0;
}

// The element of a state of an existing entity; a state the entity was made without (its
// attribute came later) is added to it now.
pwr::DataElement* AggrTelemResInstance::stateElement(const std::string& key, EntityStates& states,
                                                     const std::string& ipName) {
    const auto found = states.states.find(getStateName(ipName));
    if (found != states.states.end()) {
        return found->second.get();
    }
    std::vector<pwr::Metric::EntityDescCombo> combinations;
    addState(states, ipName, combinations);
    if (m_metric != nullptr) {
        m_metric->setEntityDescriptorCombinations(combinations);
    }
    return states.states[getStateName(ipName)].get();
}

int AggrTelemResInstance::resolve(RecordSlots& slots, const std::vector<pwr::IP>& ips, uint32_t guid,
                                  uint16_t pciLocation, uint16_t endpointId) {
    slots.fields.assign(ips.size(), FieldSlot{});
    for (std::size_t j = 0; j < ips.size(); ++j) {
        const std::string key = entityKey(endpointId, ips[j].name);
        if (m_entities.count(key) == 0 && initDescriptors(guid, key, pciLocation, ips[j].name) != 0) {
            slots.resolved = false;
            return 1;
        }
        const auto entity = m_entities.find(key);
        if (entity == m_entities.end()) {
            slots.resolved = false;
            return 1;
        }
        slots.fields[j].entity = &entity->second;
        slots.fields[j].element = stateElement(key, entity->second, ips[j].name);
    }
    slots.endpointId = endpointId;
    slots.resolved = true;
    return 0;
}

void AggrTelemResInstance::takeBaseline(const uint8_t* payload, std::size_t records, uint64_t timestamp) {
    m_previous.resize(records);
    for (std::size_t r = 0; r < records; ++r) {
        m_previous[r] = telemetry::readRaw(payload + r * telemetry::kRecordBytes);
    }
    m_hasBaseline = true;
    m_previousTimestamp = timestamp;
}

int AggrTelemResInstance::process(const pwr::SystemMetadata& system, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    m_ticksPerMs = static_cast<double>(system.pvaClockFreqMHz) * 1000.0;
    if (!telemetry::sampleCanBeRead(*message, !m_orderedCounters.empty(), m_name)) {
        return 1;
    }
    const std::size_t records = message->payload_len / telemetry::kRecordBytes;
    if (records == 0) {
        if (logEnabled(PW_LOG_LEVEL_DEBUG)) {
            pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: Invalid payload. Number of counters is 0\n");
        }
        return 1;
    }
    // The first sample, and a sample whose records differ in number from the previous one's,
    // start again from this sample.
    if (!m_hasBaseline || records != m_previous.size()) {
        takeBaseline(message->payload, records, message->tsc);
        return 0;
    }
    const int result = measure(message->payload, records, message->tsc);
    if (result < 0) {
        return 1;  // the previous sample stays
    }
    takeBaseline(message->payload, records, message->tsc);
    return result;
}

// 0 or 1 when the sample is to replace the previous one, -1 when the previous one stays.
int AggrTelemResInstance::measure(const uint8_t* payload, std::size_t records, uint64_t timestamp) {
    const uint64_t duration = timestamp - m_previousTimestamp;
    const std::size_t counters = m_orderedCounters.size();
    const std::size_t perCounter = records / counters;
    if (m_slots.size() != records) {
        m_slots.assign(records, RecordSlots{});
    }
    ++m_sampleNumber;
    const bool capToDuration = !m_defaultState.empty();
    bool delivered = false;
    if (m_fieldWidths.size() != counters) {
        makeFieldWidths();
    }
    if (duration >= m_shortestLimit) {
        // A field may have passed its whole range: its entity is blocked before any of its
        // states is given time, so every record read is resolved to its entities first.
        resolveReadRecords(payload, records, perCounter);
    }
    blockUnreadEntities(payload, records, perCounter, duration);
    const bool anyBlocked = !m_blockedKeys.empty() || !m_rebasedKeys.empty() || !m_outrunKeys.empty();
    if (anyBlocked && settleBlockedEntities(timestamp) != 0) {
        return 1;
    }
    for (std::size_t k = 0; k < counters; ++k) {
        const auto ips = m_counterIps.find(m_orderedCounters[k]);
        if (ips == m_counterIps.end()) {
            if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Couldn't find an IP name for counter %s\n",
                                  m_orderedCounters[k].c_str());
            }
            return -1;
        }
        const std::vector<pwr::IP>& fields = ips->second;
        for (std::size_t r = k * perCounter; r < (k + 1) * perCounter; ++r) {
            const telemetry::Record record = telemetry::readRecord(payload + r * telemetry::kRecordBytes);
            RecordSlots& slots = m_slots[r];
            if (!telemetry::recordWasRead(payload + r * telemetry::kRecordBytes)) {
                // Not read: its entity is left out, said once with the endpoint asked for.
                const std::string entity = leftOutEntity(fields, record);
                m_unread.leftOut(payload, records, perCounter, k, r - k * perCounter, m_orderedCounters[k],
                                 entity.empty() ? nullptr : entity.c_str());
                slots.resolved = false;
                slots.afterUnread = true;
                continue;
            }
            if (!resolveRecord(slots, m_orderedCounters[k], fields, record)) {
                continue;
            }
            if (pwr::readsAllOnes(record.raw)) {
                // A value of all ones was not read either: its entities are left out, said once.
                sayAllOnes(r, m_orderedCounters[k], record);
                slots.afterUnread = true;
                continue;
            }
            if (slots.afterUnread || pwr::readsAllOnes(m_previous[r])) {
                // The first reading after one that was not read has nothing to count from.
                slots.afterUnread = false;
                continue;
            }
            delivered = true;
            for (std::size_t j = 0; j < fields.size(); ++j) {
                const pwr::IP& ip = fields[j];
                if (anyBlocked && isBlocked(slots.fields[j].entity)) {
                    continue;
                }
                if (m_calcScale == 0.0 && logEnabled(PW_LOG_LEVEL_WARNING)) {
                    pwr::logFormatted(
                        PW_LOG_LEVEL_WARNING,
                        "WARNING: CALC-SCALE is 0. Please note that this will affect resDelta. \n");
                }
                const pwr::CounterWidth& width = m_fieldWidths[k][j];
                uint64_t delta = pwr::scaledTicks(width.delta(pwr::extractBitRangeValue(record.raw, ip.msb, ip.lsb),
                                                              pwr::extractBitRangeValue(m_previous[r], ip.msb, ip.lsb)),
                                                  m_calcScale);
                if (logEnabled(PW_LOG_LEVEL_INFO)) {
                    pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Residency delta=%llu (%lf) \n",
                                      static_cast<unsigned long long>(delta), m_calcScale);
                }
                EntityStates& entity = *slots.fields[j].entity;
                if (entity.touchedIn != m_sampleNumber) {
                    entity.touchedIn = m_sampleNumber;
                    entity.sum = 0;
                    // Met for the first time, or again after samples that could not read it:
                    // its values give their interval, which the container would otherwise
                    // count from the entity's last point.
                    entity.given = m_firstSample || entity.closedIn + 1 != m_sampleNumber ? duration : 0;
                }
                if (delta > duration) {
                    if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                        pwr::logFormatted(
                            PW_LOG_LEVEL_WARNING,
                            "WARNING: Residency of PMT Residency metric  = %llu TSC ticks, but actual "
                            "sample duration = %llu TSC ticks.\n",
                            static_cast<unsigned long long>(delta),
                            static_cast<unsigned long long>(duration));
                    }
                    delta = duration;
                }
                if (capToDuration && entity.sum + delta > duration) {
                    if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                        pwr::logFormatted(
                            PW_LOG_LEVEL_WARNING,
                            "WARNING: %s: Adding Residency of PMT Residency metric implies sample = "
                            "%llu TSC ticks, but actual sample duration = %llu TSC ticks. Capping "
                            "counter %s to sample duration.\n",
                            m_name.c_str(), static_cast<unsigned long long>(entity.sum + delta),
                            static_cast<unsigned long long>(duration), ip.name.c_str());
                    }
                    delta = duration - entity.sum;
                }
                entity.sum += delta;
                if (deliver(*slots.fields[j].element, delta, timestamp, entity.given,
                            "WARNING: PMT Residency metric plugin couldn't set data at TSC %llu!\n") != 0) {
                    return 1;
                }
            }
        }
    }
    const int result = closeEntities(timestamp, duration);
    if (result == 0 && delivered) {
        m_firstSample = false;  // something was delivered with the duration
    }
    return result;
}

// Resolves the record's slots to their entities (made on first need); false when the record
// cannot be read and is left out (said once per record).
bool AggrTelemResInstance::resolveRecord(RecordSlots& slots, const std::string& counter,
                                         const std::vector<pwr::IP>& fields, const telemetry::Record& record) {
    if (slots.unreadable && slots.unreadableGuid == record.guid && slots.endpointId == record.endpointId) {
        return false;
    }
    if (!slots.resolved || slots.endpointId != record.endpointId ||
        slots.fields.size() != fields.size()) {
        if (resolve(slots, fields, record.guid, record.pciLocation, record.endpointId) != 0) {
            if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                pwr::logFormatted(
                    PW_LOG_LEVEL_WARNING,
                    "WARNING: PMT Residency metric plugin failed to initialize descriptors\n");
            }
            // Only this record's entity is left out: the others are measured.
            if (!slots.unreadable) {
                reportUnreadableRecord(counter, fields, record);
            }
            slots.unreadable = true;
            slots.unreadableGuid = record.guid;
            slots.endpointId = record.endpointId;
            return false;
        }
        slots.unreadable = false;
    }
    return true;
}

// The entities of records not read in this sample, or read again after the previous sample
// could not read them: such an entity gets nothing from this sample, since its other states,
// and its default state most of all, would take the time of the one not measured.
void AggrTelemResInstance::blockUnreadEntities(const uint8_t* payload, std::size_t records, std::size_t perCounter,
                                               uint64_t duration) {
    m_blockedKeys.clear();
    m_rebasedKeys.clear();
    m_outrunKeys.clear();
    const std::size_t counters = m_orderedCounters.size();
    for (std::size_t k = 0; k < counters; ++k) {
        const auto ips = m_counterIps.find(m_orderedCounters[k]);
        for (std::size_t i = 0; i < perCounter && ips != m_counterIps.end(); ++i) {
            const std::size_t r = k * perCounter + i;
            const uint8_t* bytes = payload + r * telemetry::kRecordBytes;
            const bool recordUnread =
                !telemetry::recordWasRead(bytes) || pwr::readsAllOnes(telemetry::readRaw(bytes));
            const bool recordRebased = (r < m_slots.size() && m_slots[r].afterUnread) ||
                                       (r < m_previous.size() && pwr::readsAllOnes(m_previous[r]));
            // The endpoint of the ordinal: the same in the records of every counter.
            bool found = false;
            uint16_t endpointId = 0;
            for (std::size_t c = 0; c < counters && !found; ++c) {
                const uint8_t* other = payload + (c * perCounter + i) * telemetry::kRecordBytes;
                if (telemetry::recordWasRead(other)) {
                    endpointId = telemetry::readRecord(other).endpointId;
                    found = true;
                }
            }
            if (!found) {
                continue;
            }
            const uint64_t raw = telemetry::readRaw(bytes);
            const std::vector<pwr::CounterWidth>& widths = m_fieldWidths[k];
            for (std::size_t j = 0; j < ips->second.size(); ++j) {
                const pwr::IP& ip = ips->second[j];
                // A field of all ones for its width is no reading either: its entity (not the
                // record's others) is left out, and its next reading is only a baseline.
                const bool fieldUnread = !recordUnread && !pwr::telemetryFieldIsRead(raw, ip.msb, ip.lsb);
                const bool fieldRebased = !recordRebased && r < m_previous.size() &&
                                          !pwr::telemetryFieldIsRead(m_previous[r], ip.msb, ip.lsb);
                if (fieldUnread) {
                    const telemetry::Record record = telemetry::readRecord(bytes);
                    m_unreadFields.say(pwr::UnreadFields::fieldKey(r, endpointId, ip.msb, ip.lsb), ip.name,
                                       m_orderedCounters[k], record.guid, endpointId, ip.msb, ip.lsb);
                }
                const auto describe = [&] {
                    char bits[64];
                    std::snprintf(bits, sizeof(bits), " (bits %u:%u of counter ", static_cast<unsigned>(ip.msb),
                                  static_cast<unsigned>(ip.lsb));
                    return "telemetry field " + ip.name + bits + m_orderedCounters[k] + ")";
                };
                if (recordUnread || fieldUnread) {
                    m_blockedKeys.push_back(entityKey(endpointId, ip.name));
                } else if (recordRebased || fieldRebased) {
                    m_rebasedKeys.push_back(entityKey(endpointId, ip.name));
                } else if (j < widths.size() && !widths[j].measures(duration)) {
                    // The field may have wrapped more than once: its entity's interval is not
                    // measured, and this reading is its new baseline.
                    m_outrunSaid.say(k << 8 | j, widths[j], describe, duration, m_ticksPerMs);
                    m_outrunKeys.push_back(entityKey(endpointId, ip.name));
                } else if (j < widths.size() && r < m_previous.size() &&
                           widths[j].stepsBackReset(pwr::extractBitRangeValue(raw, ip.msb, ip.lsb),
                                                    pwr::extractBitRangeValue(m_previous[r], ip.msb, ip.lsb),
                                                    duration)) {
                    // The field stepped back further than it can count in the interval: it was
                    // reset. Its entity's interval is not measured, and this reading is its new
                    // baseline.
                    m_outrunSaid.sayReset(k << 8 | j, describe,
                                          pwr::extractBitRangeValue(m_previous[r], ip.msb, ip.lsb),
                                          pwr::extractBitRangeValue(raw, ip.msb, ip.lsb), duration, m_ticksPerMs);
                    m_outrunKeys.push_back(entityKey(endpointId, ip.name));
                }
            }
        }
    }
}

// An entity of a record not read in this sample: its time up to it is not measured. An entity
// read again after such a sample: this sample is only its new baseline, which the container
// takes as such whatever it holds. An entity never given values before starts from its next
// sample instead, whose values give their interval.
int AggrTelemResInstance::settleBlockedEntities(uint64_t timestamp) {
    if (m_metric == nullptr) {
        return 0;
    }
    for (const std::string& key : m_blockedKeys) {
        const auto found = m_entities.find(key);
        if (found == m_entities.end() || found->second.closedIn == 0 || found->second.leftOutIn == m_sampleNumber) {
            continue;
        }
        found->second.leftOutIn = m_sampleNumber;
        m_metric->setNotMeasured(timestamp, found->second.entity);
    }
    for (const std::string& key : m_outrunKeys) {
        const auto found = m_entities.find(key);
        if (found == m_entities.end() || found->second.closedIn == m_sampleNumber) {
            continue;
        }
        EntityStates& entity = found->second;
        pwr::DataElement* element =
            entity.states.empty() ? entity.defaultElement.get() : entity.states.begin()->second.get();
        if (element != nullptr) {
            entity.closedIn = m_sampleNumber;
            m_metric->setBaselineFromStart(timestamp, *element);
        }
    }
    const char* const refused = "WARNING: PMT Residency metric plugin couldn't set data at TSC %llu!\n";
    for (const std::string& key : m_rebasedKeys) {
        const auto found = m_entities.find(key);
        if (found == m_entities.end() || found->second.closedIn == 0 || found->second.leftOutIn == m_sampleNumber ||
            found->second.closedIn == m_sampleNumber) {
            continue;
        }
        EntityStates& entity = found->second;
        entity.closedIn = m_sampleNumber;
        for (auto& [state, element] : entity.states) {
            if (deliver(*element, 0, timestamp, 0, refused) != 0) {
                return 1;
            }
        }
        if (entity.defaultElement != nullptr && deliver(*entity.defaultElement, 0, timestamp, 0, refused) != 0) {
            return 1;
        }
    }
    return 0;
}

bool AggrTelemResInstance::isBlocked(const EntityStates* entity) const {
    for (const std::vector<std::string>* keys : {&m_blockedKeys, &m_rebasedKeys, &m_outrunKeys}) {
        for (const std::string& key : *keys) {
            const auto found = m_entities.find(key);
            if (found != m_entities.end() && &found->second == entity) {
                return true;
            }
        }
    }
    return false;
}

void AggrTelemResInstance::resolveReadRecords(const uint8_t* payload, std::size_t records, std::size_t perCounter) {
    for (std::size_t k = 0; k < m_orderedCounters.size(); ++k) {
        const auto ips = m_counterIps.find(m_orderedCounters[k]);
        for (std::size_t r = k * perCounter; r < (k + 1) * perCounter && r < records && ips != m_counterIps.end();
             ++r) {
            const uint8_t* bytes = payload + r * telemetry::kRecordBytes;
            if (telemetry::recordWasRead(bytes)) {
                resolveRecord(m_slots[r], m_orderedCounters[k], ips->second, telemetry::readRecord(bytes));
            }
        }
    }
}

void AggrTelemResInstance::makeFieldWidths() {
    m_shortestLimit = ~uint64_t{0};
    m_fieldWidths.assign(m_orderedCounters.size(), {});
    for (std::size_t k = 0; k < m_orderedCounters.size(); ++k) {
        const auto ips = m_counterIps.find(m_orderedCounters[k]);
        if (ips == m_counterIps.end()) {
            continue;
        }
        for (const pwr::IP& ip : ips->second) {
            // A field counts at most one step per clock of the crystal: CALC-SCALE timestamp
            // ticks (0 when the clock is not known).
            m_fieldWidths[k].emplace_back(telemetry::fieldWidth(ip.msb, ip.lsb), m_calcScale);
            m_shortestLimit = std::min(m_shortestLimit, m_fieldWidths[k].back().limit());
        }
    }
}

void AggrTelemResInstance::sayAllOnes(std::size_t position, const std::string& counter,
                                      const telemetry::Record& record) {
    if (!m_allOnes.said(position)) {
        m_allOnes.say(position, [&] {
            char endpoint[64];
            std::snprintf(endpoint, sizeof(endpoint), " (GUID 0x%x, endpoint %u)", static_cast<unsigned>(record.guid),
                          static_cast<unsigned>(record.endpointId));
            return "telemetry record of counter " + counter + endpoint;
        });
    }
}

// Said once per record: the counter, the endpoint it came from and the entity that is left
// out of the report (its attribute, or the feature's top-level entity).
void AggrTelemResInstance::reportUnreadableRecord(const std::string& counter, const std::vector<pwr::IP>& fields,
                                                  const telemetry::Record& record) const {
    if (!pwr::isLogEnabled(PW_LOG_LEVEL_ERROR, m_name.c_str())) {
        return;
    }
    pwr::logFormatted(PW_LOG_LEVEL_ERROR,
                      "ERROR: %s: The telemetry record of counter %s (GUID 0x%x, endpoint %u) cannot be read; "
                      "%s is left out of the report\n",
                      m_name.c_str(), counter.c_str(), static_cast<unsigned>(record.guid),
                      static_cast<unsigned>(record.endpointId), leftOutEntity(fields, record).c_str());
}

// The entities of a record's fields (their attributes), or the feature's top-level entity,
// or its endpoint.
std::string AggrTelemResInstance::leftOutEntity(const std::vector<pwr::IP>& fields,
                                                const telemetry::Record& record) const {
    std::string entity;
    for (const pwr::IP& ip : fields) {
        const std::string* attribute = attributeOf(ip.name);
        if (attribute != nullptr && !attribute->empty() && entity.find(*attribute) == std::string::npos) {
            entity += (entity.empty() ? "" : ", ") + *attribute;
        }
    }
    if (entity.empty() && record.guid != 0 && !m_topLevelEntity.empty() && !DeviceEntityTree::isDiscrete(record.guid)) {
        entity = m_topLevelEntity;
    }
    if (entity.empty() && record.guid != 0) {
        entity = "endpoint " + pwr::toString(record.endpointId);
    }
    return entity;
}

// Gives the element its value and hands it to the container; 1 after a warning when either
// refuses it (`refused`: the container's warning, with the timestamp).
int AggrTelemResInstance::deliver(pwr::DataElement& element, uint64_t value, uint64_t timestamp,
                                  uint64_t duration, const char* refused) {
    if (element.setValue(value) != 0) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(
                PW_LOG_LEVEL_WARNING,
                "WARNING: PMT Residency metric plugin couldn't set value for Residency Data Element at "
                "TSC %llu!\n",
                static_cast<unsigned long long>(timestamp));
        }
        return 1;
    }
    if (m_metric->setData(timestamp, element, duration) != 0) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, refused, static_cast<unsigned long long>(timestamp));
        }
        return 1;
    }
    return 0;
}

// The default state of every entity the sample met, in key order.
int AggrTelemResInstance::closeEntities(uint64_t timestamp, uint64_t duration) {
    for (auto& [key, entity] : m_entities) {
        if (entity.touchedIn != m_sampleNumber) {
            continue;
        }
        entity.closedIn = m_sampleNumber;
        if (entity.defaultElement != nullptr) {
            const uint64_t rest = entity.sum <= duration ? duration - entity.sum : 0;
            if (deliver(*entity.defaultElement, rest, timestamp, entity.given,
                        m_firstSample
                            ? "WARNING: PMT Residency metric plugin couldn't set data at TSC %llu!\n"
                            : "WARNING: Discrete graphics cstate plugin couldn't set data at TSC %llu!\n") !=
                0) {
                return 1;
            }
        }
    }
    return 0;
}
