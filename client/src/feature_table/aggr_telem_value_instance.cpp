/*
 * Decodes 16-byte telemetry records into scaled readings and feeds them to a sampled metric.
 * processMetadata gathers the counter order and the bit fields with their scale factors and
 * formats, and marks the derived layout stale. initReports creates the metric, without which
 * process refuses a sample. The next sample after a metadata change rebuilds the layout; process
 * then walks the counters, the records of each and the bit fields of each record, making entities
 * and data elements as they are first met. Those elements belong to the entity table, and the
 * metric is handed references to them.
 */
#include "feature_table/aggr_telem_value_instance.h"

#include "feature_table/telemetry_metadata.h"

#include <cstring>

#include "framework/device.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "metrics/metric.h"
#include "runtime/descriptions.h"
#include "runtime/entity_handle.h"
#include "runtime/logging.h"
#include "runtime/quantity.h"

namespace {

constexpr std::size_t kRecordBytes = 16;
// The counter count is a 16-bit number in the sample layout.
constexpr std::size_t kMaxCounters = 65535;

// The fields take 4, 2, 2 and 8 bytes at offsets 0, 4, 6 and 8, which adds up to kRecordBytes; a
// change here has to be matched in readRecord and in that constant.
struct SampleRecord {
    uint32_t guid;
    uint16_t pciLocation;
    uint16_t entityIndex;
    uint64_t raw;
};

// Copies field by field with memcpy, so the payload may start at any alignment. The bytes are
// taken in the host's byte order, and the caller must make sure that 16 of them are readable.
SampleRecord readRecord(const uint8_t* bytes) {
    SampleRecord record{};
    std::memcpy(&record.guid, bytes, 4);
    std::memcpy(&record.pciLocation, bytes + 4, 2);
    std::memcpy(&record.entityIndex, bytes + 6, 2);
    std::memcpy(&record.raw, bytes + 8, 8);
    return record;
}

// The element name of an IP at a record position: the IP name, then "_<position>" from 1 on.
std::string elementName(const std::string& ip, std::size_t position) {
    // For an IP named TEMP, position 0 gives TEMP and position 2 gives TEMP_2. The same text keys
    // the scale factors, the formats and an entity's owned elements, so all three lookups depend
    // on this form.
    return position == 0 ? ip : ip + "_" + std::to_string(position);
}

const pwr::Quantity* quantityOfType(uint8_t type) {
    switch (type) {
        case 0:
            return pwr::Quantity::frequency();
        case 1:
            return pwr::Quantity::create(pwr::QuantityType::Count, "Percent", "%", nullptr, 1.0);
        case 2:
            return pwr::Quantity::voltage();
        default:
            // Runs while the delegating constructor evaluates its arguments, before any member
            // exists, so the per-instance log check with m_name cannot be used here.
            PW_ERROR("ERROR: Invalid quantity type\n");
            return nullptr;
    }
}

}  // namespace

AggrTelemValueInstance::AggrTelemValueInstance(int pluginSid, int metricId, const std::string& name,
                                               const std::string& title, const pwr::Quantity* quantity,
                                               const std::string& note, const std::string& tag)
    : m_pluginSid(pluginSid),
      m_metricId(metricId),
      m_name(name),
      m_title(title),
      m_quantity(quantity),
      m_note(note),
      m_tag(tag),
      m_unread(name),
      m_unreadFields(name) {}

AggrTelemValueInstance::AggrTelemValueInstance(int pluginSid, int metricId, const std::string& name,
                                               const std::string& title, uint8_t quantityType,
                                               const std::string& note, const std::string& tag)
    : AggrTelemValueInstance(pluginSid, metricId, name, title, quantityOfType(quantityType), note, tag) {}

AggrTelemValueInstance::~AggrTelemValueInstance() {
    // The metric was handed references to data elements that m_entities owns. Members are
    // destroyed in reverse order of declaration, which would free the elements first, so the
    // metric is released by hand before them.
    m_metric.reset();
    m_entities.clear();
}

bool AggrTelemValueInstance::logEnabled(PWLogLevel level) const {
    return pwr::isLogEnabled(level, m_name.c_str());
}

int AggrTelemValueInstance::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                                 const std::string&, const pwr::OptionPairs& options,
                                                 const pwr::SystemMetadata&) {
    pwr::MetricMetadata* record = telemetry::makeInitRecord(m_pluginSid, m_metricId, options);
    // On failure the metadata list is left as it was: the caller gets either a new record and 0,
    // or no record and 1.
    if (record == nullptr) {
        if (logEnabled(PW_LOG_LEVEL_ERROR)) {
            pwr::logFormatted(PW_LOG_LEVEL_ERROR, "ERROR:  No config data for available for the feature\n");
        }
        return 1;
    }
    metadata.push_back(record);
    return 0;
}

// The two kinds of metadata fill separate members, so they may come in either order and also
// between samples. Null or any other kind changes nothing and gives 1.
int AggrTelemValueInstance::processMetadata(const pwr::Metadata* metadata) {
    if (metadata != nullptr && metadata->getType() == pwr::Metadata::MSG_METADATA) {
        telemetry::appendCounters(*static_cast<const pwr::MsgMetadata*>(metadata), m_orderedCounters);
        m_layoutValid = false;
        if (m_orderedCounters.empty()) {
            if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Missing metric metadata \n");
            }
            return 1;
        }
        return 0;
    }
    if (metadata != nullptr && metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        // Marked stale before the pairs are read, because a read that fails halfway has already
        // changed the maps, and m_layout points into m_counterIps.
        m_layoutValid = false;
        return readMetricMetadata(metadata);
    }
    if (logEnabled(PW_LOG_LEVEL_WARNING)) {
        pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                          "WARNING: Unexpected type of metadata. Expecting MSG or METRIC metadata\n");
    }
    return 1;
}

int AggrTelemValueInstance::readMetricMetadata(const pwr::Metadata* metadata) {
    const auto& values = static_cast<const pwr::MetricMetadata*>(metadata)->getValues();
    if (values.empty()) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Malformed metric metadata \n");
        }
        return 1;
    }
    for (const auto& [key, value] : values) {
        // Stops at the first pair that fails; pairs stored before it stay in the maps.
        if (readPair(key, value) != 0) {
            return 1;
        }
    }
    // These checks wait until all pairs are in, since an attribute may be read before the IP it
    // names. Their outcome does not affect the return value.
    telemetry::checkAttributeNames(m_scaleFactors, m_counterIps, m_name,
                                   "ERROR: Could not find counter name match for scale factor attribute %s\n");
    telemetry::checkAttributeNames(m_dataFormats, m_counterIps, m_name,
                                   "ERROR: Could not find counter name match for data format attribute %s\n");
    return 0;
}

// Keys are sorted by the first marker text found in them, so the order of the tests decides for a
// key that contains two. A key with no marker is taken as an IP definition, the one case that can
// return an error.
int AggrTelemValueInstance::readPair(const std::string& key, const std::string& value) {
    if (logEnabled(PW_LOG_LEVEL_INFO)) {
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Key %s Value %s\n", key.c_str(), value.c_str());
    }
    if (key.find("TOP-LEVEL-ENTITY") != std::string::npos) {
        m_topLevelEntity = value;
    } else if (key.find("STATE-GROUP") != std::string::npos) {
        m_stateGroup = value;
    } else if (key.find("ENTITY-GROUP") != std::string::npos) {
        m_entityGroup = value;
    } else if (key.find("SCALE-FACTOR") != std::string::npos) {
        const std::string element = telemetry::attributeField(key, "SCALE-FACTOR", 13);
        // A key that yields no element name is dropped without an error; a repeated name
        // overwrites the earlier factor.
        if (!element.empty()) {
            m_scaleFactors[element] = pwr::stringToNumber<float>(value);
        }
    } else if (key.find("DATA-FORMAT") != std::string::npos) {
        const std::string element = telemetry::attributeField(key, "DATA-FORMAT", 12);
        if (!element.empty()) {
            m_dataFormats[element] = pwr::retrieveQFormat(value);
        }
    } else {
        // Both names are outputs that this caller has no use for; the definition itself goes into
        // m_counterIps.
        std::string counter;
        std::string ip;
        return telemetry::readIpDefinition(key, value, m_name, m_counterIps, counter, ip);
    }
    return 0;
}

// Has to run before the first sample. A null quantity leaves m_metric unset, and process then
// returns 1 for samples while finalizeReports still returns 0.
int AggrTelemValueInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (m_quantity == nullptr) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Invalid Quantity in instance!\n");
        }
        return 1;
    }
    m_metric = std::make_unique<pwr::Metric>(m_title, pwr::Metric::SampledValue, "PMT-VALUE", m_tag, system,
                                             m_quantity);
    if (!m_note.empty()) {
        m_metric->setPreMetricTextInfo(m_note);
    }
    // The group names are read from members that readPair fills, so metadata processed after this
    // point no longer changes the labels. Only the state group has a fallback text.
    m_metric->setDescriptorGroupInfo(
        pwr::FieldDescription(m_stateGroup.empty() ? std::string("Component Name") : m_stateGroup, ""));
    m_metric->setEntityGroupInfo(pwr::FieldDescription(m_entityGroup, ""));
    return 0;
}

// Gives each counter a run of slots, one per IP, by a running sum. With counters of 2, 0 and 3
// IPs, firstSlot becomes 0, 2 and 2, and m_slotCount ends at 5. A counter with no entry in
// m_counterIps keeps a null ips and takes no slots.
void AggrTelemValueInstance::buildLayout() {
    m_layout.assign(m_orderedCounters.size(), CounterLayout{});
    m_slotCount = 0;
    for (std::size_t k = 0; k < m_orderedCounters.size(); ++k) {
        const auto ips = m_counterIps.find(m_orderedCounters[k]);
        m_layout[k].firstSlot = m_slotCount;
        if (ips != m_counterIps.end()) {
            // Borrowed from m_counterIps, hence valid only until that map changes; process
            // rebuilds a stale layout before it follows this pointer.
            m_layout[k].ips = &ips->second;
            m_slotCount += ips->second.size();
        }
    }
    // Cached slots carry names, bit ranges and formats of the previous layout. The new number
    // makes each entity drop its pointer lists in makeElements; the first layout is 1, so a new
    // entity's 0 does not match it.
    m_positions.clear();
    ++m_layoutNumber;
    m_layoutValid = true;
}

// Fills the slots of a position on first use and returns the cached list afterwards. Growing
// m_positions can move the lists, so a returned reference must not be kept across a call with a
// higher position.
std::vector<AggrTelemValueInstance::Slot>& AggrTelemValueInstance::slotsAt(std::size_t position) {
    if (position >= m_positions.size()) {
        m_positions.resize(position + 1);
    }
    std::vector<Slot>& slots = m_positions[position];
    if (slots.empty() && m_slotCount != 0) {
        slots.resize(m_slotCount);
        for (const CounterLayout& counter : m_layout) {
            if (counter.ips == nullptr) {
                continue;
            }
            for (std::size_t j = 0; j < counter.ips->size(); ++j) {
                const pwr::IP& ip = (*counter.ips)[j];
                Slot& slot = slots[counter.firstSlot + j];
                slot.element = elementName(ip.name, position);
                slot.msb = ip.msb;
                slot.lsb = ip.lsb;
                // The lookup uses the full element name: a factor filed under TEMP applies to
                // position 0, while position 1 needs one filed under TEMP_1 or falls back to 1.0.
                // Formats follow the same rule.
                const auto scale = m_scaleFactors.find(slot.element);
                slot.scale = scale != m_scaleFactors.end() ? static_cast<double>(scale->second) : 1.0;
                const auto format = m_dataFormats.find(slot.element);
                slot.hasFormat = format != m_dataFormats.end();
                if (slot.hasFormat) {
                    slot.format = format->second;
                }
            }
        }
    }
    return slots;
}

// Finds the parent entity by device type, then makes the elements of the first position. For
// discrete devices topEntity advances a tile counter on each call, so this must run once per
// entity index; process ensures that by looking in m_entities first.
int AggrTelemValueInstance::initDescriptors_i(uint32_t guid, uint16_t entityIndex, uint16_t pciLocation,
                                              uint16_t position) {
    const pwr::EntityHandle* top = nullptr;
    if (pwr::Device::pmtDeviceTypeLookup(guid) == pwr::Device::PMT_DEVICE_INTEGRATED) {
        top = pwr::EntityHandle::create(m_topLevelEntity, pwr::EntityHandle::getSystemHandle());
    } else if (DeviceEntityTree::isDiscrete(guid)) {
        top = m_devices.topEntity(guid, pciLocation, m_topLevelEntity);
    } else {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Unknown PMT type\n");
        }
        return 1;
    }
    // Filed only once the parent is known, so an unknown device type leaves no entry behind and
    // the index is tried again with its next record.
    TelemetryEntity& entity = m_entities[entityIndex];
    entity.top = top;
    return makeElements(entity, position) ? 0 : 1;
}

// The elements of every IP at a position, looked up the first time the entity meets it under
// the current layout; an element is made the first time its name is needed.
bool AggrTelemValueInstance::makeElements(TelemetryEntity& entity, std::size_t position) {
    // Only the pointer lists are dropped. The owned elements stay, so an IP that is still defined
    // keeps its data element across layouts.
    if (entity.layout != m_layoutNumber) {
        entity.elements.clear();
        entity.layout = m_layoutNumber;
    }
    if (position < entity.elements.size() && !entity.elements[position].empty()) {
        return true;
    }
    // All counters are checked before anything is made: one without IPs refuses the position, so a
    // list is either empty or holds a pointer for each slot.
    for (std::size_t k = 0; k < m_layout.size(); ++k) {
        if (m_layout[k].ips == nullptr) {
            if (logEnabled(PW_LOG_LEVEL_DEBUG)) {
                pwr::logFormatted(PW_LOG_LEVEL_DEBUG,
                                  "DEBUG: PMT Value metric plugin did not initialize correctly. Could not find "
                                  "counter \"%s\" in the list of counters\n",
                                  m_orderedCounters[k].c_str());
            }
            return false;
        }
    }
    if (position >= entity.elements.size()) {
        entity.elements.resize(position + 1);
    }
    std::vector<pwr::DataElement*>& elements = entity.elements[position];
    const std::vector<Slot>& slots = slotsAt(position);
    elements.resize(m_slotCount);
    for (std::size_t s = 0; s < m_slotCount; ++s) {
        // Keyed by name, so two counters that define the same IP name share one element at a given
        // position. The raw pointers stay valid because entries are not removed from owned before
        // the destructor.
        std::unique_ptr<pwr::DataElement>& element = entity.owned[slots[s].element];
        if (element == nullptr) {
            element = std::make_unique<pwr::DataElement>(pwr::EntityHandle::create(slots[s].element, entity.top),
                                                         nullptr);
        }
        elements[s] = element.get();
    }
    return true;
}

// Returns 0 for a null message or a fully delivered sample. Bit fields without a reading do not
// count as failures.
int AggrTelemValueInstance::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    // Must stay ahead of the division below, which needs at least one counter; the flag tells this
    // check whether a counter order is known.
    if (!telemetry::sampleCanBeRead(*message, !m_orderedCounters.empty(), m_name)) {
        return 1;
    }
    const std::size_t length = message->payload_len;
    const std::size_t counters = m_orderedCounters.size();
    const std::size_t records = length / kRecordBytes;
    // Integer division: 160 bytes hold 10 records, which for 3 counters gives 3 each, and the
    // tenth is not decoded. Too many counters, or fewer records than counters, gives 0 and the
    // sample is refused.
    const std::size_t perCounter = counters > kMaxCounters ? 0 : records / counters;
    if (perCounter == 0) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                              "WARNING: Invalid number of counters/endpoints in payload for sample\n");
        }
        return 1;
    }
    if (m_metric == nullptr) {
        // No report was prepared: no value can be delivered.
        return 1;
    }
    if (!m_layoutValid) {
        buildLayout();
    }
    const auto* payload = static_cast<const uint8_t*>(message->payload);
    int result = 0;
    for (std::size_t k = 0; k < counters; ++k) {
        const CounterLayout& counter = m_layout[k];
        // makeElements refuses as well while any ordered counter lacks IPs, so values start to
        // flow only when metadata has defined them all.
        if (counter.ips == nullptr) {
            if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Couldn't find an IP name for counter %s\n",
                                  m_orderedCounters[k].c_str());
            }
            return 1;
        }
        for (std::size_t i = 0; i < perCounter; ++i) {
            // Tested before the entity lookup, so a record that is left out creates no entity and
            // uses up no tile number.
            if (m_unread.leftOut(payload, records, perCounter, k, i, m_orderedCounters[k])) {
                continue;
            }
            // Records are grouped by counter, not by entity. With 3 records per counter, record 1
            // of counter 2 is number 7 and starts at byte 112.
            const SampleRecord record = readRecord(payload + (k * perCounter + i) * kRecordBytes);
            // The entity index alone is the key; the GUID and PCI location of the record that
            // introduces it decide its parent entity.
            auto entity = m_entities.find(record.entityIndex);
            if (entity == m_entities.end()) {
                if (initDescriptors_i(record.guid, record.entityIndex, record.pciLocation,
                                      static_cast<uint16_t>(i)) != 0) {
                    if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                        pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                                          "WARNING: PMT Value metric plugin failed to initialize descriptors\n");
                    }
                    return 1;
                }
                // Looked up again because the call inserted the entry, and the old iterator still
                // holds the end position.
                entity = m_entities.find(record.entityIndex);
            } else if (!makeElements(entity->second, i)) {
                // Elements for a position the entity index was not met at before, or for IPs
                // that metadata added since, are made now.
                return 1;
            }
            std::vector<Slot>& slots = slotsAt(i);
            std::vector<pwr::DataElement*>& elements = entity->second.elements[i];
            for (std::size_t j = 0; j < counter.ips->size(); ++j) {
                Slot& slot = slots[counter.firstSlot + j];
                uint64_t bits = 0;
                if (!pwr::readTelemetryField(record.raw, slot.msb, slot.lsb, bits)) {
                    // No reading: this field is left out of the sample, its next value starts
                    // again from here; the record's other fields, of its entity too, are kept.
                    m_unreadFields.sayField(k, record.raw, (*counter.ips)[j].name, m_orderedCounters[k], record.guid,
                                            record.entityIndex, slot.msb, slot.lsb);
                    m_metric->setNotMeasured(message->tsc, *elements[counter.firstSlot + j]);
                    continue;
                }
                if (!slot.hasFormat) {
                    if (logEnabled(PW_LOG_LEVEL_DEBUG)) {
                        pwr::logFormatted(PW_LOG_LEVEL_DEBUG,
                                          "DEBUG: Data format not set for counter %s, using the default.\n",
                                          m_orderedCounters[k].c_str());
                    }
                    // The default takes the field's own width: msb 15 and lsb 8 give 8. It is kept
                    // in the slot and in m_dataFormats, so the message above comes once per slot
                    // and a rebuilt layout finds the format.
                    slot.format = pwr::pv_qformat{'U', static_cast<uint8_t>(slot.msb - slot.lsb + 1), 0};
                    slot.hasFormat = true;
                    m_dataFormats[slot.element] = slot.format;
                }
                const double processed = pwr::convertToFloatPoint(bits, slot.format) * slot.scale;
                if (logEnabled(PW_LOG_LEVEL_INFO)) {
                    pwr::logFormatted(PW_LOG_LEVEL_INFO,
                                      "INFO: IP %s had raw = %llu, low = %u, high = %u, processed =%.2f \n",
                                      slot.element.c_str(), static_cast<unsigned long long>(record.raw),
                                      static_cast<unsigned>(slot.lsb), static_cast<unsigned>(slot.msb), processed);
                }
                pwr::DataElement& element = *elements[counter.firstSlot + j];
                // A failure here is remembered in the result, but the element is still passed to
                // the metric and the loop goes on. A setData failure below ends the sample at
                // once, leaving earlier values in the metric.
                if (element.setValue(processed) != 0) {
                    if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                        pwr::logFormatted(
                            PW_LOG_LEVEL_WARNING,
                            "WARNING: PMT Value metric plugin couldn't set value for Value Data Element at TSC %llu!\n",
                            static_cast<unsigned long long>(message->tsc));
                    }
                    result = 1;
                }
                if (m_metric->setData(message->tsc, element, 0) != 0) {
                    if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                        pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                                          "WARNING: PMT Value metric plugin couldn't set data for Summary Container "
                                          "at TSC %llu!\n",
                                          static_cast<unsigned long long>(message->tsc));
                    }
                    return 1;
                }
            }
        }
    }
    return result;
}

int AggrTelemValueInstance::finalizeReports() {
    // A run without samples is no error: it is logged and gives 0, so only a failing finalize
    // reports 1.
    if (m_metric == nullptr || m_metric->isEmpty()) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                              "WARNING: finalizeReport() called for non-existent/empty metric container\n");
        }
        return 0;
    }
    if (m_metric->finalize() != 0) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                              "WARNING: PMT Value metric plugin could not finalize the Value Container\n");
        }
        return 1;
    }
    return 0;
}
