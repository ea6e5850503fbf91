/*
 * Turns counter and field metadata into ready-made slots that tell a sample reader which bits to
 * take and which data element they belong to. The metadata calls fill the counters, fields,
 * formats and scale factors, and each change drops the derived layout and slots. The next call of
 * slots() rebuilds the layout, then makes the slots of an endpoint and ordinal on first use and
 * caches them. Data elements are owned per endpoint and outlive such a rebuild; slots only point
 * at them.
 */
#include "plugins/platform/telemetry/telemetry_components.h"

#include "feature_table/telemetry_metadata.h"
#include "framework/device.h"
#include "framework/metadata.h"
#include "metrics/data_element.h"
#include "plugins/platform/telemetry/telemetry_record.h"
#include "runtime/data_handle.h"

namespace {

// The counter count is a 16-bit number in the sample layout.
constexpr std::size_t kMaxCounters = 65535;

// Field "X" gives "X" at ordinal 0 and "X_2" at ordinal 2.
std::string elementKey(const std::string& field, uint16_t ordinal) {
    return ordinal == 0 ? field : field + "_" + std::to_string(ordinal);
}

}  // namespace

void warnNoReport(const char* tag, uint64_t timestamp) {
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, tag, "WARNING: %s: no report was prepared for the sample at TSC %llu; it is skipped\n",
               tag, static_cast<unsigned long long>(timestamp));
}

// m_options is declared before the two unread trackers and so is initialised first; they must read
// from it, as the parameter has been moved from by then.
TelemetryComponents::TelemetryComponents(Options options)
    : m_options(std::move(options)),
      m_unread(m_options.feature != nullptr ? m_options.feature : m_options.logTag),
      m_unreadFields(m_options.feature != nullptr ? m_options.feature : m_options.logTag) {}

// Defined here because the header only forward-declares DataElement, and destroying the owning
// pointers needs the complete type.
TelemetryComponents::~TelemetryComponents() = default;

bool TelemetryComponents::logEnabled(PWLogLevel level) const {
    return pwr::isLogEnabled(level, m_options.logTag.c_str());
}

// The layout points into m_fields and the slots hold copies of formats and scale factors, so
// neither may outlive a change of the metadata. Slot pointers handed out earlier are dead after
// this.
void TelemetryComponents::invalidate() {
    m_layoutValid = false;
    m_slots.clear();
}

void TelemetryComponents::appendCounters(const pwr::MsgMetadata& record) {
    telemetry::appendCounters(record, m_counters);
    invalidate();
}

// The slots are dropped before the key is read, so this happens even when the key turns out to be
// unreadable.
int TelemetryComponents::readFieldKey(const std::string& key, const std::string& value, std::string& field) {
    invalidate();
    std::string counter;
    return telemetry::readIpDefinition(key, value, m_options.logTag, m_fields, counter, field);
}

// The key is matched by substring, scale factor first and data format second; what is left is read
// as a counter key. With scaleFactors off, the first test is passed over and a scale factor key
// goes on to the later ones.
int TelemetryComponents::readKey(const std::string& key, const std::string& value, bool scaleFactors, KeyKind& kind,
                                 std::string& field) {
    if (scaleFactors && key.find("SCALE-FACTOR") != std::string::npos) {
        field = telemetry::attributeField(key, "SCALE-FACTOR", 13);
        // An attribute key that yields no field name is reported as Skipped and not as a failure,
        // so the caller can go on with the record.
        kind = field.empty() ? KeyKind::Skipped : KeyKind::ScaleFactor;
        if (!field.empty()) {
            setScaleFactor(field, pwr::stringToNumber<float>(value));
        }
        return 0;
    }
    if (key.find("DATA-FORMAT") != std::string::npos) {
        field = telemetry::attributeField(key, "DATA-FORMAT", 12);
        kind = field.empty() ? KeyKind::Skipped : KeyKind::DataFormat;
        if (!field.empty()) {
            setDataFormat(field, pwr::retrieveQFormat(value));
        }
        return 0;
    }
    kind = KeyKind::Field;
    return readFieldKey(key, value, field);
}

// A later format for the same field replaces the earlier one, including a default that slots()
// stored.
void TelemetryComponents::setDataFormat(const std::string& field, const pwr::pv_qformat& format) {
    m_formats[field] = format;
    invalidate();
}

void TelemetryComponents::setScaleFactor(const std::string& field, float scale) {
    m_scales[field] = scale;
    invalidate();
}

// This waits for the end of the record because an attribute may come before the field it names.
void TelemetryComponents::checkAttributes() const {
    telemetry::checkAttributeNames(m_scales, m_fields, m_options.logTag,
                                   "ERROR: Could not find counter name match for scale factor attribute %s\n");
    telemetry::checkAttributeNames(m_formats, m_fields, m_options.logTag,
                                   "ERROR: Could not find counter name match for data format attribute %s\n");
}

const pwr::pv_qformat* TelemetryComponents::dataFormat(const std::string& field) const {
    const auto format = m_formats.find(field);
    return format == m_formats.end() ? nullptr : &format->second;
}

// Both divisions round down: 100 bytes hold 6 whole records, which for 3 counters makes 2 each.
// The empty list is tested first to keep the division from dividing by zero, and a list above the
// limit also gives 0, so nothing of the sample is read.
std::size_t TelemetryComponents::recordsPerCounter(std::size_t length) const {
    if (m_counters.empty() || m_counters.size() > kMaxCounters) {
        return 0;
    }
    return (length / telemetry::kRecordBytes) / m_counters.size();
}

// Gives each counter a run of consecutive slots. Counters with 2, 0 and 3 fields start at slots 0,
// 2 and 2, and the slot count is 5. A counter without fields keeps a null pointer, which slots()
// and makeSlots test for.
void TelemetryComponents::buildLayout() {
    m_layout.assign(m_counters.size(), CounterLayout{});
    m_slotCount = 0;
    for (std::size_t c = 0; c < m_counters.size(); ++c) {
        const auto fields = m_fields.find(m_counters[c]);
        m_layout[c].firstSlot = m_slotCount;
        if (fields != m_fields.end()) {
            m_layout[c].fields = &fields->second;
            m_slotCount += fields->second.size();
        }
    }
    m_slots.clear();
    m_layoutValid = true;
}

const pwr::EntityHandle* TelemetryComponents::parentEntity(const telemetry::Record& record) {
    const auto type = pwr::Device::pmtDeviceTypeLookup(record.guid);
    if (type == pwr::Device::PMT_DEVICE_INTEGRATED) {
        return pwr::EntityHandle::create("", pwr::EntityHandle::getSystemHandle());
    }
    if (DeviceEntityTree::isDiscrete(record.guid)) {
        return m_devices.topEntity(record.guid, record.pciLocation, "");
    }
    if (logEnabled(m_options.unknownTypeLevel)) {
        pwr::logFormatted(m_options.unknownTypeLevel, "%s: Unknown PMT type\n",
                          m_options.unknownTypeLevel == PW_LOG_LEVEL_ERROR ? "ERROR" : "INFO");
    }
    return nullptr;
}

// Names are only appended, so an index stays valid once given, and an entity name seen again gets
// its old index.
uint32_t TelemetryComponents::componentIndex(const std::string& qualifiedName) {
    const auto found = m_componentIndex.find(qualifiedName);
    if (found != m_componentIndex.end()) {
        return found->second;
    }
    const auto index = static_cast<uint32_t>(m_components.size());
    m_components.push_back(qualifiedName);
    m_componentIndex.emplace(qualifiedName, index);
    return index;
}

// Works out the slots of all counters at once, since the cache holds one row per endpoint and
// ordinal. That is why a single counter without fields makes the whole row fail, whichever counter
// was asked for.
bool TelemetryComponents::makeSlots(const telemetry::Record& record, uint16_t ordinal, std::vector<Slot>& slots) {
    for (std::size_t c = 0; c < m_layout.size(); ++c) {
        if (m_layout[c].fields == nullptr) {
            if (logEnabled(PW_LOG_LEVEL_DEBUG)) {
                pwr::logFormatted(PW_LOG_LEVEL_DEBUG,
                                  "DEBUG: Could not find counter \"%s\" in the list of counters\n",
                                  m_counters[c].c_str());
            }
            return false;
        }
    }
    slots.assign(m_slotCount, Slot{});
    for (const CounterLayout& counter : m_layout) {
        for (std::size_t j = 0; j < counter.fields->size(); ++j) {
            const pwr::IP& field = (*counter.fields)[j];
            Slot& slot = slots[counter.firstSlot + j];
            slot.key = elementKey(field.name, ordinal);
            slot.msb = field.msb;
            slot.lsb = field.lsb;
            // Formats and scale factors apply by field name, at every ordinal.
            const auto scale = m_scales.find(field.name);
            slot.scale = scale == m_scales.end() ? 1.0 : static_cast<double>(scale->second);
            const auto format = m_formats.find(field.name);
            if (format != m_formats.end()) {
                slot.format = format->second;
                slot.hasFormat = true;
            }
        }
    }
    // The endpoint's existing elements serve when every key has one; else a new parent gets
    // a new entity and element for every key.
    auto& elements = m_elements[record.endpointId];
    // The component indexes run parallel to the elements under the same keys; both are written
    // together below.
    auto& components = m_elementComponents[record.endpointId];
    bool complete = true;
    for (const Slot& slot : slots) {
        complete = complete && elements.count(slot.key) != 0;
    }
    if (!complete) {
        const pwr::EntityHandle* parent = parentEntity(record);
        if (parent == nullptr) {
            return false;
        }
        for (const Slot& slot : slots) {
            const pwr::EntityHandle* entity = pwr::EntityHandle::create(slot.key, parent);
            elements[slot.key] = std::make_unique<pwr::DataElement>(entity, nullptr);
            components[slot.key] = componentIndex(entity->getQualifiedName());
        }
    }
    // The pointers are taken in a pass of their own, after all elements exist. Two counters may
    // share a field name, and the second then replaces the element made for the first, so a
    // pointer taken inside the loop above could dangle.
    for (Slot& slot : slots) {
        slot.element = elements[slot.key].get();
        slot.component = components[slot.key];
    }
    return true;
}

TelemetryComponents::Result TelemetryComponents::slots(std::size_t counter, const telemetry::Record& record,
                                                       uint16_t ordinal, Slot*& first, std::size_t& count) {
    if (!m_layoutValid) {
        buildLayout();
    }
    // The layout test comes before the cache lookup, so a counter without fields is reported as
    // such and never reaches layout.fields below.
    if (counter >= m_layout.size() || m_layout[counter].fields == nullptr) {
        if (logEnabled(PW_LOG_LEVEL_WARNING)) {
            pwr::logFormatted(PW_LOG_LEVEL_WARNING, "WARNING: Couldn't find an IP name for counter %s\n",
                              counter < m_counters.size() ? m_counters[counter].c_str() : "");
        }
        return Result::NoFields;
    }
    // Endpoint 3 at ordinal 2 gives 0x00030002; both halves are 16 bits wide, so two pairs cannot
    // share a key.
    const uint32_t cacheKey = (uint32_t{record.endpointId} << 16) | ordinal;
    auto found = m_slots.find(cacheKey);
    if (found == m_slots.end()) {
        std::vector<Slot> made;
        // A failure is not cached, so the next record of this endpoint and ordinal tries again.
        if (!makeSlots(record, ordinal, made)) {
            return Result::InitFailed;
        }
        found = m_slots.emplace(cacheKey, std::move(made)).first;
    }
    const CounterLayout& layout = m_layout[counter];
    // The pointer stays good while other rows are added, because growing an unordered_map does not
    // move its values; invalidate() ends its life.
    first = found->second.data() + layout.firstSlot;
    count = layout.fields->size();
    if (m_options.defaultFormats) {
        for (std::size_t j = 0; j < count; ++j) {
            Slot& slot = first[j];
            if (!slot.hasFormat) {
                const std::string& field = (*layout.fields)[j].name;
                if (logEnabled(PW_LOG_LEVEL_DEBUG)) {
                    pwr::logFormatted(PW_LOG_LEVEL_DEBUG,
                                      "DEBUG: Data format not set for counter %s, using the default.\n",
                                      m_counters[counter].c_str());
                }
                // The default is an unsigned whole number as wide as the field: bits 15:8 give
                // U8.0. It is written into the cached slot, so this slot does not come here again
                // until the slots are dropped.
                slot.format = pwr::pv_qformat{'U', static_cast<uint8_t>(slot.msb - slot.lsb + 1), 0};
                slot.hasFormat = true;
                // Stored for the field, so that other ordinals and endpoints take it silently.
                m_formats.emplace(field, slot.format);
            }
        }
    }
    return Result::Ok;
}
