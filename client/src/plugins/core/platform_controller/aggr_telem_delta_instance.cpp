/*
 * Reports how far telemetry counters advanced between samples. initializeCollection stores the
 * options as a metadata record; later processMetadata learns which counters a sample holds, in
 * what order, and which bit fields each counter has. initReports then creates the metric, and
 * process compares each sample with the reference sample kept from before. The groups and slots
 * that lead from a record to its data elements are built from the metadata when first needed, and
 * again after any change to it. Subclasses change the result through computeDelta and
 * setDataValue.
 */
#include "plugins/core/platform_controller/aggr_telem_delta_instance.h"
#include "runtime/pw_utils.h"

#include <algorithm>
#include <cstring>

#include "feature_table/telemetry_metadata.h"
#include "framework/device.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/system_metadata.h"
#include "metrics/metric.h"
#include "runtime/descriptions.h"
#include "runtime/entity_handle.h"

namespace {

// One record is a 4-byte guid, a 2-byte PCI location, a 2-byte entity index and the 8-byte raw
// value, in this order. process and rawValueAt use these offsets directly, so they must change
// together with this size.
constexpr std::size_t kRecordBytes = 16;
// The largest size_t, which cannot be an index into a group's display names.
constexpr std::size_t kNotReported = static_cast<std::size_t>(-1);
constexpr const char* kProcessMetadata = "AggrTelemDeltaInstance::processMetadata";

// Copied with memcpy because the payload need not be aligned for a 64-bit read. Record 2, for
// example, has its value at byte 2 * 16 + 8 = 40. The caller must keep the record number below the
// number of records in the payload.
uint64_t rawValueAt(const uint8_t* payload, std::size_t record) {
    uint64_t raw = 0;
    std::memcpy(&raw, payload + record * kRecordBytes + 8, sizeof(raw));
    return raw;
}

// The IP an attribute key names: the part after the last "_" without the attribute's
// suffix ("_SCALE-FACTOR" is 13 characters), or that part whole when it is shorter. False
// for a key without "_".
bool attributeTarget(const std::string& key, std::size_t suffixLength, std::string& target) {
    const std::size_t underscore = key.rfind('_');
    if (underscore == std::string::npos) {
        return false;
    }
    const std::size_t length = key.size() - underscore - 1;
    // The suffix length counts the separator before the attribute name as well: SCALE-FACTOR has
    // 12 characters, so 13 are cut. "G_RD-SCALE-FACTOR" has the last part "RD-SCALE-FACTOR" with
    // 15 characters, of which the first 2, "RD", are kept.
    target.assign(key, underscore + 1, length >= suffixLength ? length - suffixLength : length);
    return true;
}


}  // namespace

AggrTelemDeltaInstance::AggrTelemDeltaInstance(int pluginSid, int metricId, const std::string& name,
                                               const std::string& title, const std::string& tag,
                                               const std::string& note, const pwr::Quantity* quantity)
    : m_pluginSid(pluginSid),
      m_metricId(metricId),
      m_name(name),
      m_title(title),
      m_tag(tag),
      m_note(note),
      m_quantity(quantity) {}

AggrTelemDeltaInstance::~AggrTelemDeltaInstance() {
    m_metric.reset();
    // The records hold plain pointers to the elements that m_keys owns, so they go before the keys
    // do.
    m_records.clear();
    m_keys.clear();
}

int AggrTelemDeltaInstance::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                                 const std::string&, const pwr::OptionPairs& options,
                                                 const pwr::SystemMetadata&) {
    // Without options the record would have nothing to say about the counters, so the worker
    // refuses to start and adds no metadata.
    if (options.empty()) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: AggrTelemDelta was given no initValues for metadata.\n");
        }
        return 1;
    }
    for (const auto& [key, value] : options) {
        if (logEnabled(PW_LOG_LEVEL_INFO)) {
            pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Aggregator telemetry delta plugin: Adding init metadata %s:%s\n",
                              key.c_str(), value.c_str());
        }
    }
    // All options go into a single record; the loop above only logs them.
    metadata.push_back(telemetry::makeInitRecord(m_pluginSid, m_metricId, options));
    return 0;
}

int AggrTelemDeltaInstance::processMetadata(const pwr::Metadata* metadata) {
    const bool message = metadata != nullptr && metadata->getType() == pwr::Metadata::MSG_METADATA;
    const bool metric = metadata != nullptr && metadata->getType() == pwr::Metadata::METRIC_METADATA;
    if (!message && !metric) {
        if (logEnabled(PW_LOG_LEVEL_ERROR)) {
            pwr::logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: Invalid Metadata type %s\n", kProcessMetadata);
        }
        return 1;
    }
    const int metricId = message ? static_cast<const pwr::MsgMetadata*>(metadata)->getMetricID()
                                 : static_cast<const pwr::MetricMetadata*>(metadata)->getMetricID();
    // Only the low 8 bits of the worker's own id are compared, so a worker with id 300 takes
    // metadata with id 300 & 0xFF = 44.
    if (metricId != (m_metricId & 0xFF)) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Invalid metric id for %s\n", kProcessMetadata);
        }
        return 1;
    }
    if (metric) {
        return readMetricMetadata(metadata);
    }
    const auto& operations = static_cast<const pwr::MsgMetadata*>(metadata)->getMetaValues();
    if (operations.empty()) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: MsgMetadata is empty! %s\n", kProcessMetadata);
        }
        return 1;
    }
    // The order of this list is the order of the counters in a sample: process takes the first
    // block of records for the first name, the next block for the second, and so on.
    telemetry::appendCounters(*static_cast<const pwr::MsgMetadata*>(metadata), m_orderedCounters);
    // Besides being out of date, the slots point at strings inside m_orderedCounters, which may
    // move when the list grows. The layout must not be used again before buildLayout has run.
    m_layoutValid = false;
    return 0;
}

int AggrTelemDeltaInstance::readMetricMetadata(const pwr::Metadata* metadata) {
    const auto& values = static_cast<const pwr::MetricMetadata*>(metadata)->getValues();
    if (values.empty()) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: MetricMetadata is empty! %s\n", kProcessMetadata);
        }
        return 1;
    }
    // Cleared before the pairs are read, so that a failure halfway, which leaves the earlier pairs
    // stored, also leads to a new layout.
    m_layoutValid = false;
    for (const auto& [key, value] : values) {
        if (readPair(key, value) != 0) {
            return 1;
        }
    }
    // The names are checked only after the whole loop, because an attribute may come before the
    // definition of the IP it belongs to. The results are not looked at: an attribute without a
    // match does not make the metadata fail.
    telemetry::checkAttributeNames(m_ipEntityNames, m_counterIps, m_name,
                                   "ERROR: Could not find counter name match for entity name attribute %s\n");
    telemetry::checkAttributeNames(m_dividers, m_counterIps, m_name,
                                   "ERROR: Could not find counter name match for scale factor attribute %s\n");
    telemetry::checkAttributeNames(m_scaleFactors, m_counterIps, m_name,
                                   "ERROR: Could not find counter name match for scale factor attribute %s\n");
    telemetry::checkAttributeNames(m_dataFormats, m_counterIps, m_name,
                                   "ERROR: Could not find counter name match for data format attribute %s\n");
    return 0;
}

// Sorts a pair by the words its key contains. The attribute words are tried first, and only a key
// with none of them is read as the definition of an IP, so an IP key must not contain such a word.
// An attribute key without "_" is passed over and still returns 0.
int AggrTelemDeltaInstance::readPair(const std::string& key, const std::string& value) {
    if (logEnabled(PW_LOG_LEVEL_INFO)) {
        pwr::logFormatted(PW_LOG_LEVEL_INFO, "INFO: Key %s Value %s\n", key.c_str(), value.c_str());
    }
    std::string target;
    if (pwr::StringOps::contains(key, "ENTITY-GROUP")) {
        m_entityGroup = value;
    } else if (pwr::StringOps::contains(key, "TOP-LEVEL-ENTITY")) {
        m_topLevelEntity = value;
    } else if (pwr::StringOps::contains(key, "SCALE-FACTOR")) {
        if (attributeTarget(key, 13, target)) {
            m_scaleFactors[target] = pwr::stringToNumber<double>(value);
        }
    } else if (pwr::StringOps::contains(key, "DATA-FORMAT")) {
        // The word must also stand in the part after the last "_", the part the target is cut
        // from; a key that has it only further ahead is passed over. The 12 characters are
        // DATA-FORMAT with its separator.
        if (attributeTarget(key, 12, target) && pwr::StringOps::contains(key.substr(key.rfind('_') + 1), "DATA-FORMAT")) {
            m_dataFormats[target] = pwr::retrieveQFormat(value);
        }
    } else if (pwr::StringOps::contains(key, "DIVIDER")) {
        if (attributeTarget(key, 8, target)) {
            m_dividers[target] = pwr::stringToNumber<double>(value);
        }
    } else {
        std::string counter;
        std::string ip;
        if (telemetry::readIpDefinition(key, value, m_name, m_counterIps, counter, ip) != 0) {
            return 1;
        }
        // An IP name holding ':' names its entity first: its first non-empty ':'-separated part.
        const std::size_t start = ip.find_first_not_of(':');
        // "soc:RD" gives the entity "soc", and so does "::soc:RD", since leading colons are
        // skipped. A name without a colon, or made of colons only, gets no entity name.
        if (ip.find(':') != std::string::npos && start != std::string::npos) {
            m_ipEntityNames[ip] = ip.substr(start, ip.find(':', start) - start);
        }
        // A size of 1 means that this pair brought the counter its first IP, so a counter with
        // several IPs is entered in the order list just once.
        if (m_counterIps[counter].size() == 1) {
            m_counterOrder.push_back(counter);
        }
    }
    return 0;
}

// Only checks the reason, where 0 to 4 are valid. The reference sample is deliberately untouched,
// because process takes the difference across a reset like any other.
uint8_t AggrTelemDeltaInstance::reset(uint8_t reason, uint64_t timestamp, const pwr::SystemMetadata&) {
    if (reason >= 5) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Invalid reset reason given. %s\n",
                              "AggrTelemDeltaInstance::reset");
        }
        return 1;
    }
    return 0;
}

int AggrTelemDeltaInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // MHz times 1000 is ticks per millisecond: 24 MHz gives 24000. The value is used only when a
    // counter reset is reported.
    m_ticksPerMs = static_cast<double>(system.pvaClockFreqMHz) * 1000.0;
    m_metric = std::make_unique<pwr::Metric>(m_title, pwr::Metric::SampledDelta, "PMT-DELTA", m_tag, system,
                                             m_quantity);
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription("State", ""));
    // The group name comes from the metric metadata, so that metadata has to be read before the
    // reports are prepared for it to show.
    m_metric->setEntityGroupInfo(pwr::FieldDescription(m_entityGroup, ""));
    if (!m_note.empty()) {
        m_metric->setPreMetricTextInfo(m_note);
    }
    // Elements and entities belong to the metric they were announced to.
    m_keys.clear();
    m_records.clear();
    m_layoutValid = false;
    return 0;
}

int AggrTelemDeltaInstance::finalizeReports() {
    // A worker whose reports were never prepared has no metric and ends with success.
    if (m_metric != nullptr && m_metric->finalizeUnlessEmpty() != 0) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Delta metric plugin could not finalize the Container\n");
        }
        return 1;
    }
    return 0;
}

// Gives the name under which a field is shown. While no IP has an entity name, the whole IP name
// is used, colons included. Otherwise "soc:RD" and "soc:RD:" both become "RD". buildLayout looks
// fields up by this name, so it must agree with the names put into the groups.
std::string AggrTelemDeltaInstance::getCounterDisplayName(const std::string& ipName) const {
    if (m_ipEntityNames.empty()) {
        return ipName;
    }
    // The last non-empty ':'-separated part.
    const std::size_t end = ipName.find_last_not_of(':');
    if (end == std::string::npos) {
        return ipName;
    }
    const std::size_t colon = ipName.rfind(':', end);
    return colon == std::string::npos ? ipName.substr(0, end + 1) : ipName.substr(colon + 1, end - colon);
}

uint64_t AggrTelemDeltaInstance::computeDelta(uint64_t current, uint64_t previous, uint64_t width) {
    if (current >= previous) {
        return current - previous;
    }
    if (logEnabled(PW_LOG_LEVEL_INFO)) {
        pwr::logFormatted(PW_LOG_LEVEL_INFO,
                          "INFO: Delta counters appear to have counted backwards?! prev value = %llu, current value = "
                          "%llu\n",
                          static_cast<unsigned long long>(previous), static_cast<unsigned long long>(current));
    }
    // A shift by 64 or more is undefined in C++, hence the separate case for full-width fields.
    const uint64_t mask = width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    // A smaller reading counts as one wrap: 8 bits going from 250 to 4 give 4 + 255 - 250 + 1 =
    // 10. For 64 bits the sum overflows, but unsigned arithmetic still yields the right
    // difference. A counter that was really reset gives a large number here, which process
    // discards by its own test.
    return current + mask - previous + 1;
}

int AggrTelemDeltaInstance::setDataValue(pwr::DataElement& element, double value, uint64_t duration,
                                         uint64_t timestamp) {
    // The element must hold the new value before deliver passes it to the metric, so the result of
    // setting it goes in as an argument.
    return deliver(element, element.setValue(value), duration, timestamp);
}

// The common end of the setDataValue versions. A value the element refused is never sent, as the
// metric would then be given the element's former content.
int AggrTelemDeltaInstance::deliver(pwr::DataElement& element, int setResult, uint64_t duration,
                                    uint64_t timestamp) {
    if (setResult != 0) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: plugin couldn't set value for Data Element at TSC %llu!\n",
                              static_cast<unsigned long long>(timestamp));
        }
        return 1;
    }
    if (m_metric->setData(timestamp, element, duration) != 0) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                              "WARNING: plugin couldn't set data for Summary Container at TSC %llu!\n",
                              static_cast<unsigned long long>(timestamp));
        }
        return 1;
    }
    return 0;
}

// Finds a group by name or appends it. It returns an index because appending may move the groups,
// which would leave a reference to one of them dangling.
std::size_t AggrTelemDeltaInstance::groupOf(const std::string& entityName) {
    for (std::size_t g = 0; g < m_groups.size(); ++g) {
        if (m_groups[g].entityName == entityName) {
            return g;
        }
    }
    m_groups.push_back(Group{entityName, {}});
    return m_groups.size() - 1;
}

// The groups and slots of the metadata read so far. When some IPs carry an entity name,
// each name's IPs are reported under an entity of that name and IPs without one are not
// reported; otherwise every IP of the sample's counters is reported under its own name.
// Defaults replace missing or zero dividers and factors and missing formats, once.
void AggrTelemDeltaInstance::buildLayout() {
    m_groups.clear();
    m_slots.clear();
    m_layout.assign(m_orderedCounters.size(), CounterLayout{});
    // The cached records were resolved against the old slots and must be looked up again.
    m_records.clear();
    // Makes the group without a name number 0, which the branch without entity names relies on
    // below.
    groupOf("");
    if (!m_ipEntityNames.empty()) {
        for (const std::string& counter : m_counterOrder) {
            for (const pwr::IP& ip : m_counterIps[counter]) {
                const auto name = m_ipEntityNames.find(ip.name);
                if (name != m_ipEntityNames.end()) {
                    std::vector<std::string>& names = m_groups[groupOf(name->second)].displayNames;
                    const std::string display = getCounterDisplayName(ip.name);
                    // IPs with the same display name in one group share a single entry and so a
                    // single data element.
                    if (std::find(names.begin(), names.end(), display) == names.end()) {
                        names.push_back(display);
                    }
                }
            }
        }
    } else {
        // Follows the sample's counters, whereas the branch above follows the order in which the
        // metadata defined them. Counters without IPs add no names here.
        for (const std::string& counter : m_orderedCounters) {
            const auto ips = m_counterIps.find(counter);
            for (std::size_t j = 0; ips != m_counterIps.end() && j < ips->second.size(); ++j) {
                std::vector<std::string>& names = m_groups[0].displayNames;
                if (std::find(names.begin(), names.end(), ips->second[j].name) == names.end()) {
                    names.push_back(ips->second[j].name);
                }
            }
        }
    }
    for (std::size_t k = 0; k < m_orderedCounters.size(); ++k) {
        const std::string& counter = m_orderedCounters[k];
        const auto ips = m_counterIps.find(counter);
        m_layout[k].firstSlot = m_slots.size();
        if (ips == m_counterIps.end()) {
            // The counter keeps known unset, and process turns down a sample that contains it.
            continue;
        }
        m_layout[k].known = true;
        m_layout[k].slotCount = ips->second.size();
        for (const pwr::IP& ip : ips->second) {
            Slot slot;
            // Points into m_orderedCounters, so the slot is good only until more message metadata
            // is added.
            slot.counter = &counter;
            slot.msb = ip.msb;
            slot.lsb = ip.lsb;
            // Both ends belong to the field: msb 15 and lsb 8 give a width of 8. The cast comes
            // first so that the sum is done in 64 bits.
            slot.width = static_cast<uint64_t>(ip.msb) - ip.lsb + 1;
            // The lookup adds a 0.0 entry when there is none, and the reference writes the default
            // back into the map. Later layouts then find 1.0 and do not log again, and process
            // never divides by 0.
            double& divider = m_dividers[ip.name];
            if (divider == 0.0) {
                if (logEnabled(PW_LOG_LEVEL_DEBUG)) {
                    pwr::logFormatted(PW_LOG_LEVEL_DEBUG, "DEBUG: Divider not set for counter %s, using the default.\n",
                                      counter.c_str());
                }
                divider = 1.0;
            }
            double& scale = m_scaleFactors[ip.name];
            if (scale == 0.0) {
                if (logEnabled(PW_LOG_LEVEL_DEBUG)) {
                    pwr::logFormatted(PW_LOG_LEVEL_DEBUG,
                                      "DEBUG: Multiplier not set for counter %s, using the default.\n",
                                      counter.c_str());
                }
                scale = 1.0;
            }
            const auto format = m_dataFormats.find(ip.name);
            if (format == m_dataFormats.end()) {
                if (logEnabled(PW_LOG_LEVEL_DEBUG)) {
                    pwr::logFormatted(PW_LOG_LEVEL_DEBUG,
                                      "DEBUG: Data format not set for counter %s, using the default.\n",
                                      counter.c_str());
                }
                // The default is an unsigned format as wide as the field itself. It is stored
                // under the IP name, so a later layout takes it as if the metadata had given it.
                slot.format = pwr::pv_qformat{'U', static_cast<uint8_t>(slot.width), 0};
                m_dataFormats[ip.name] = slot.format;
            } else {
                slot.format = format->second;
            }
            slot.divider = divider;
            slot.scale = scale;
            const auto name = m_ipEntityNames.find(ip.name);
            // An IP without an entity name belongs to group 0. The reference to the names is taken
            // only after groupOf has returned, since that call may add a group.
            slot.group = groupOf(name != m_ipEntityNames.end() ? name->second : std::string());
            const std::vector<std::string>& names = m_groups[slot.group].displayNames;
            const auto member = std::find(names.begin(), names.end(), getCounterDisplayName(ip.name));
            slot.member = member == names.end() ? kNotReported : static_cast<std::size_t>(member - names.begin());
            m_slots.push_back(slot);
        }
    }
    m_layoutValid = true;
}

// Creates the data elements for one entity index and entity name and announces them to the metric.
// It returns 1 without adding a key when anything needed is absent, so the next sample tries
// again.
int AggrTelemDeltaInstance::initDescriptors_i(uint32_t guid, uint16_t entityIndex, const std::string& entityName,
                                              uint16_t pciLocation) {
    const pwr::EntityHandle* entity = nullptr;
    const auto type = pwr::Device::pmtDeviceTypeLookup(guid);
    if (type == pwr::Device::PMT_DEVICE_INTEGRATED) {
        // An integrated device hangs below the system entity, with one more level when an entity
        // name is given. For a discrete device the entity depends on its guid and PCI location,
        // and the name serves only to choose the group.
        entity = pwr::EntityHandle::create(m_topLevelEntity, pwr::EntityHandle::getSystemHandle());
        if (!entityName.empty()) {
            entity = pwr::EntityHandle::create(entityName, entity);
        }
    } else if (DeviceEntityTree::isDiscrete(guid)) {
        entity = m_devices.topEntity(guid, pciLocation, m_topLevelEntity);
    } else {
        if (logEnabled(PW_LOG_LEVEL_ERROR)) {
            pwr::logFormatted(PW_LOG_LEVEL_ERROR, "ERROR: Unknown PMT type\n");
        }
        return 1;
    }
    // Without entity names each counter of the sample must have IPs, because all of them are
    // reported in the one unnamed group.
    if (m_ipEntityNames.empty()) {
        for (const std::string& counter : m_orderedCounters) {
            if (m_counterIps.find(counter) == m_counterIps.end()) {
                if (logEnabled(PW_LOG_LEVEL_DEBUG)) {
                    pwr::logFormatted(PW_LOG_LEVEL_DEBUG,
                                      "DEBUG: plugin did not initialize correctly. Could not find counter \"%s\" in "
                                      "the list of counters\n",
                                      counter.c_str());
                }
                return 1;
            }
        }
    }
    if (m_metric == nullptr) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Could not initialize, null metric container! %s\n",
                              "AggrTelemDeltaInstance::initDescriptors_i");
        }
        return 1;
    }
    const Group& group = m_groups[groupOf(entityName)];
    if (group.displayNames.empty()) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Could not initialize, no entity descriptor combos! %s\n",
                              "AggrTelemDeltaInstance::initDescriptors_i");
        }
        return 1;
    }
    KeyState& key = m_keys[{entityIndex, entityName}];
    key.entity = entity;
    // Frees the elements a former key had. resolveRecord calls this method only for a key that
    // does not exist yet; calling it for one in use would leave the cached records with dangling
    // pointers.
    key.elements.clear();
    std::vector<pwr::Metric::EntityDescCombo> combinations;
    for (const std::string& display : group.displayNames) {
        const pwr::DataDescriptor* descriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(display, ""));
        auto element = std::make_unique<pwr::DataElement>(entity, nullptr);
        element->setDescriptor(descriptor);
        key.elements[display] = std::move(element);
        combinations.push_back({entity, descriptor});
    }
    // Announced in one call, in the order of the display names in the group.
    m_metric->setEntityDescriptorCombinations(combinations);
    return 0;
}

// The element of a display name under a key whose elements were made before that IP was
// known: made now, and announced to the metric.
pwr::DataElement* AggrTelemDeltaInstance::elementFor(KeyState& key, const std::string& displayName) {
    // The lookup inserts an empty pointer for a new name, which the test below then fills in. This
    // happens after later metadata brought more IPs, as the keys outlive a new layout.
    std::unique_ptr<pwr::DataElement>& element = key.elements[displayName];
    if (element == nullptr) {
        const pwr::DataDescriptor* descriptor =
            pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(displayName, ""));
        element = std::make_unique<pwr::DataElement>(key.entity, nullptr);
        element->setDescriptor(descriptor);
        m_metric->setEntityDescriptorCombinations({{key.entity, descriptor}});
    }
    // The key stays the owner; the pointer is good until m_keys is cleared.
    return element.get();
}

// Finds the data elements for the fields of one record and keeps them by the record's position, so
// that a steady stream of samples needs the map lookups only once. A different entity index or
// counter at that position makes it look again.
bool AggrTelemDeltaInstance::resolveRecord(std::size_t position, std::size_t counter, uint32_t guid,
                                           uint16_t pciLocation, uint16_t entityIndex) {
    RecordElements& record = m_records[position];
    if (record.valid && record.entityIndex == entityIndex && record.counter == counter) {
        return true;
    }
    const CounterLayout& layout = m_layout[counter];
    // Stays false until each slot has been handled, so a record that failed partway is not taken
    // for a finished one next time.
    record.valid = false;
    record.entityIndex = entityIndex;
    record.counter = counter;
    record.elements.assign(layout.slotCount, nullptr);
    for (std::size_t j = 0; j < layout.slotCount; ++j) {
        const Slot& slot = m_slots[layout.firstSlot + j];
        const Group& group = m_groups[slot.group];
        auto key = m_keys.find({entityIndex, group.entityName});
        if (key == m_keys.end()) {
            // The group's name is already in m_groups, so the groupOf call inside adds nothing and
            // the reference to the group remains valid.
            if (initDescriptors_i(guid, entityIndex, group.entityName, pciLocation) != 0) {
                if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                    pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: plugin failed to initialize descriptors\n");
                }
                return false;
            }
            key = m_keys.find({entityIndex, group.entityName});
        }
        if (slot.member != kNotReported) {
            record.elements[j] = elementFor(key->second, group.displayNames[slot.member]);
        }
    }
    record.valid = true;
    return true;
}

void AggrTelemDeltaInstance::takeAsReference(const uint8_t* payload, std::size_t records, uint64_t timestamp) {
    // Time and values are replaced together, since process divides the counted amount over the
    // span from this timestamp.
    m_referenceTsc = timestamp;
    if (records != m_previousSample.size()) {
        // Positions now belong to other counters.
        m_records.clear();
    }
    m_previousSample.resize(records);
    m_previousRead.resize(records);
    for (std::size_t i = 0; i < records; ++i) {
        m_previousSample[i] = rawValueAt(payload, i);
        // Kept beside the value because an unread record has no number to subtract from; the next
        // sample uses it only to set a baseline.
        m_previousRead[i] = readAt(payload, i) ? 1 : 0;
    }
}

// Both conditions are needed: a record can be marked as read and still hold a value with all bits
// set, which is not a reading.
bool AggrTelemDeltaInstance::readAt(const uint8_t* payload, std::size_t record) {
    return telemetry::recordWasRead(payload + record * kRecordBytes) && !pwr::readsAllOnes(rawValueAt(payload, record));
}

void AggrTelemDeltaInstance::sayAllOnes(const uint8_t* payload, std::size_t record, std::size_t counter) {
    // Each record position is named once, however many samples it stays in this state.
    if (!telemetry::recordWasRead(payload + record * kRecordBytes) || m_allOnes.said(record)) {
        return;  // a record the driver could not read is said by the unread records
    }
    m_allOnes.say(record, [&] { return "telemetry record of counter " + m_orderedCounters[counter]; });
}


// A sample is reported whole or not at all: the elements of every record are made first,
// and a sample that cannot be reported leaves the reference as it was. Every value of a
// reported sample is measured against the reference sample.
int AggrTelemDeltaInstance::process(const pwr::SystemMetadata&, const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    if (!telemetry::sampleCanBeRead(*message, !m_orderedCounters.empty(), m_name)) {
        return 1;
    }
    const std::size_t length = message->payload_len;
    const std::size_t counters = m_orderedCounters.size();
    const std::size_t records = length / kRecordBytes;
    // A payload of 96 bytes holds 6 records; with 3 counters, each has 2, so counter 1 owns
    // records 2 and 3. The division rounds down: of 7 records, the last belongs to no counter and
    // is not reported.
    const std::size_t perCounter = records / counters;
    if (records == 0 || perCounter == 0) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Empty payload %s\n", "AggrTelemDeltaInstance::process");
        }
        return 1;
    }
    const auto* payload = static_cast<const uint8_t*>(message->payload);
    // A sample after a reset is differenced as any other: the container takes a value whose
    // interval holds a sleep as a new baseline.
    if (m_previousSample.empty()) {
        takeAsReference(payload, records, message->tsc);
        return 0;
    }
    // Positions cannot be paired between samples of different length, so no value is given for
    // this interval.
    if (records != m_previousSample.size()) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING,
                              "WARNING: %s: the sample holds %zu records where the last one held %zu; it is taken as "
                              "the new reference\n",
                              m_name.c_str(), records, m_previousSample.size());
        }
        takeAsReference(payload, records, message->tsc);
        return 0;
    }
    if (m_metric == nullptr) {
        // No report was prepared: no value can be delivered.
        return 1;
    }
    // Done here rather than when the metadata arrives, since several metadata records may follow
    // each other.
    if (!m_layoutValid) {
        buildLayout();
    }
    if (m_records.size() < counters * perCounter) {
        m_records.resize(counters * perCounter);
    }
    // First pass: resolves the records to be reported before any value is delivered. Failing here
    // returns without moving the reference, so no count is lost: with readings of 10 at tick 100
    // and 40 at tick 300, and a sample at 200 that failed, the next value is 30 over 200 ticks.
    for (std::size_t k = 0; k < counters; ++k) {
        if (!m_layout[k].known) {
            if (logEnabled(PW_LOG_LEVEL_WARNING)) {
                pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Couldn't find an IP name for counter %s\n",
                                  m_orderedCounters[k].c_str());
            }
            return 1;
        }
        for (std::size_t i = k * perCounter; i < (k + 1) * perCounter; ++i) {
            // A record not read is left out: its entity gets no value from this sample.
            if (m_unread.leftOut(payload, records, perCounter, k, i - k * perCounter, m_orderedCounters[k])) {
                continue;
            }
            const uint8_t* bytes = payload + i * kRecordBytes;
            uint32_t guid = 0;
            uint16_t pciLocation = 0;
            uint16_t entityIndex = 0;
            std::memcpy(&guid, bytes, 4);
            std::memcpy(&pciLocation, bytes + 4, 2);
            std::memcpy(&entityIndex, bytes + 6, 2);
            if (!resolveRecord(i, k, guid, pciLocation, entityIndex)) {
                return 1;
            }
        }
    }
    // Every value is a delta from the reference sample: its duration is the span from there,
    // also for the first sample of the run, whose interval the container would otherwise count
    // from the collection's begin. A record or field not read gives no value, and its next
    // reading only a new baseline (setBaseline): the container counts the time between as not
    // measured, which stays out of the time base of the rates and is said beside the table.
    const uint64_t duration = message->tsc > m_referenceTsc ? message->tsc - m_referenceTsc : 0;
    // Second pass: delivers the values. A nonzero result ends both loops but still lets the
    // reference move on.
    int result = 0;
    for (std::size_t k = 0; k < counters && result == 0; ++k) {
        const CounterLayout& layout = m_layout[k];
        for (std::size_t i = k * perCounter; i < (k + 1) * perCounter && result == 0; ++i) {
            if (!readAt(payload, i)) {
                sayAllOnes(payload, i, k);
                // Not read now: the time of its fields since their last values is not measured
                // (also when no reading follows before the stop).
                const RecordElements& unread = m_records[i];
                // A record left out of the first pass may never have been resolved, or may have
                // been cached for another counter; then it has no elements to mark.
                for (std::size_t j = 0; unread.valid && unread.counter == k && j < unread.elements.size(); ++j) {
                    if (unread.elements[j] != nullptr) {
                        m_metric->setNotMeasured(message->tsc, *unread.elements[j]);
                    }
                }
                continue;
            }
            const uint64_t raw = rawValueAt(payload, i);
            const uint64_t previous = m_previousSample[i];
            const RecordElements& record = m_records[i];
            for (std::size_t j = 0; j < layout.slotCount; ++j) {
                pwr::DataElement* element = record.elements[j];
                // No element was made for this slot, so there is nowhere to deliver its value.
                if (element == nullptr) {
                    continue;
                }
                const Slot& slot = m_slots[layout.firstSlot + j];
                if (m_previousRead[i] == 0) {
                    // Nothing to count from: this reading is only the field's new baseline, and
                    // the time since its last value was not measured.
                    if (pwr::telemetryFieldIsRead(raw, slot.msb, slot.lsb)) {
                        m_metric->setBaseline(message->tsc, *element);
                    }
                    continue;
                }
                if (!pwr::telemetryFieldIsRead(raw, slot.msb, slot.lsb)) {
                    // No reading: its entity gets no value from this sample, nor from the next
                    // (which has nothing to count from); the record's other fields count on.
                    const uint8_t* bytes = payload + i * kRecordBytes;
                    uint32_t guid = 0;
                    std::memcpy(&guid, bytes, 4);
                    m_unreadFields.sayField(i, raw, m_groups[slot.group].displayNames[slot.member],
                                            m_orderedCounters[k], guid, record.entityIndex, slot.msb, slot.lsb);
                    m_metric->setNotMeasured(message->tsc, *element);
                    continue;
                }
                // The field can be read now but could not be in the reference sample, though the
                // record as a whole was. This reading starts the count anew.
                if (!pwr::telemetryFieldIsRead(previous, slot.msb, slot.lsb)) {
                    m_metric->setBaseline(message->tsc, *element);
                    continue;
                }
                const uint64_t now = pwr::extractBitRangeValue(raw, slot.msb, slot.lsb);
                const uint64_t before = pwr::extractBitRangeValue(previous, slot.msb, slot.lsb);
                // A virtual call made before the reset test, so an override sees backward steps
                // that turn out to be resets as well.
                const uint64_t delta = computeDelta(now, before, slot.width);
                // The number i * 64 + j keeps fields apart in the reset notes, as 2 * 64 + 3 = 131
                // for field 3 of record 2, as long as a record has no more than 64 slots.
                if (pwr::CounterWidth(static_cast<unsigned>(slot.width), 0.0).isReset(now, before, 0)) {
                    // Stepped back further than a wrap explains: the counter was reset. Its time
                    // since its last value is not measured, and this reading is its new baseline.
                    m_resets.sayReset(
                        i * 64 + j,
                        [&] {
                            return "counter " + (slot.member < m_groups[slot.group].displayNames.size()
                                                     ? m_groups[slot.group].displayNames[slot.member]
                                                     : *slot.counter);
                        },
                        before, now, duration, m_ticksPerMs);
                    m_metric->setBaseline(message->tsc, *element);
                    continue;
                }
                // The format is applied to the difference, not to the two readings. An unsigned
                // whole-number difference of 640 with scale 64 and divider 1 gives 40960.
                const double value = pwr::convertToFloatPoint(delta, slot.format) * slot.scale / slot.divider;
                if (setDataValue(*element, value, duration, message->tsc) != 0) {
                    // The values given so far stay reported, so this sample becomes the
                    // reference all the same: none of them is counted again.
                    result = 1;
                    break;
                }
            }
        }
    }
    // Has to come after the loops, which still compare with the old reference; moved ahead of
    // them, each difference would be 0.
    takeAsReference(payload, records, message->tsc);
    return result;
}
