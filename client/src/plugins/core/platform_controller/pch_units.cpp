/*
 * Implements the unit model's lookups, decoding and register writes. Units are found by comparing
 * key and value texts exactly, and a store deletes what it accepted. A raw word goes through byte
 * swap, shift and mask to a count, then through the scale to a value; observers are handed the
 * count. Enable registers work out each new value from the current one, write it through a cloned
 * operation and read it back before going on to the next field.
 */
#include "plugins/core/platform_controller/pch_units.h"

#include <array>
#include <cmath>
#include <sstream>

#include "framework/pmt_helpers.h"
#include "hw_operations/hw_operation.h"
#include "plugins/core/platform_controller/pch_out_streams.h"
#include "runtime/logging.h"

namespace {

// Indexed by PropertyId, so the order here must follow that enum.
const std::array<std::string, 5> kPropertyKeys = {"name", "msgid", "method", "address", "description"};
const std::string kUnknownKey = "unknown";

// Walks both texts together and stops at the first difference. Both must end at the same place, so
// "None" equals "none" but "nonesuch" does not.
bool equalsIgnoringCase(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return i == a.size() && b[i] == '\0';
}

}  // namespace

// Ids outside the table all share one key, so values set under two such ids overwrite each other.
const std::string& propertyKeyName(int id) {
    return id >= 0 && id < static_cast<int>(kPropertyKeys.size()) ? kPropertyKeys[static_cast<std::size_t>(id)]
                                                                  : kUnknownKey;
}

PropertyPair makePropertyPair(int id, const std::string& value) {
    return {propertyKeyName(id), value};
}

bool UnitProperty::matchesProperty(const PropertyPair& pair) const {
    // Looked up with find, since operator[] would insert the missing key and make hasProperty true
    // afterwards.
    const auto found = m_values.find(pair.first);
    return found != m_values.end() && found->second == pair.second;
}

// UnitStore

bool UnitStore::insert(Unit* unit) {
    // The set's insert does the duplicate test and the registration in one step. After false for a
    // duplicate, the store still owns the unit from its first insertion.
    if (unit == nullptr || !m_known.insert(unit).second) {
        return false;
    }
    m_units.push_back(unit);
    return true;
}

Unit* UnitStore::findUnit(const PropertyPair& pair) const {
    if (pair.first.empty()) {
        return nullptr;
    }
    for (Unit* unit : m_units) {
        if (unit->matchesProperty(pair)) {
            return unit;
        }
    }
    return nullptr;
}

std::size_t UnitStore::countUnits(const PropertyPair& pair) const {
    if (pair.first.empty()) {
        return 0;
    }
    std::size_t count = 0;
    for (const Unit* unit : m_units) {
        count += unit->matchesProperty(pair) ? 1 : 0;
    }
    return count;
}

void UnitStore::clear() {
    std::vector<Unit*> units;
    // The list is emptied before the deletions, so the store holds no dangling pointers while the
    // destructors run.
    units.swap(m_units);
    m_known.clear();
    for (Unit* unit : units) {
        delete unit;
    }
}

// HWMetaInfo

void HWMetaInfo::setValue(int field, const std::string& text) {
    switch (field) {
        case START_BIT:
            m_startBit = pwr::stringToNumber<uint32_t>(text);
            break;
        case AGGREGATED_LANES:
            m_aggregatedLanes = pwr::stringToNumber<pwr::config_limits::AggregatedLanes>(text);
            break;
        case MASK:
            m_mask = pwr::stringToNumber<uint64_t>(text);
            break;
        case SCALE: {
            std::istringstream stream(text);
            double value = 0.0;
            // Text that does not start with a number gives scale 0, which makes the scaled product
            // 0 for every count.
            if (!(stream >> value)) {
                value = 0.0;
            }
            m_scale = value;
            break;
        }
        case BYTE_SWAP:
            m_byteSwap = pwr::stringToNumber<uint32_t>(text) != 0;
            break;
        default:
            break;
    }
}

std::string HWMetaInfo::getValue(int field) const {
    switch (field) {
        case START_BIT:
            return std::to_string(m_startBit);
        case AGGREGATED_LANES:
            return std::to_string(m_aggregatedLanes);
        case MASK:
            return std::to_string(m_mask);
        case SCALE: {
            std::ostringstream stream;
            // Default stream precision keeps six significant digits, so a scale read back as text
            // may be rounded: 0.123456789 gives "0.123457".
            stream << m_scale;
            return stream.str();
        }
        case BYTE_SWAP:
            return m_byteSwap ? "1" : "0";
        default:
            return "unknown";
    }
}

// With byte swap, start bit 8 and mask 0xFF, the raw word 0x11223344 becomes 0x44332211, is
// shifted to 0x443322 and gives 0x22. The start bit is taken modulo 32 because a shift by the full
// width is undefined; mask bits above 31 are dropped.
uint64_t HWMetaInfo::count(uint32_t raw) const {
    uint32_t r = raw;
    if (m_byteSwap) {
        r = (r >> 24) | ((r >> 8) & 0xFF00u) | ((r << 8) & 0xFF0000u) | (r << 24);
    }
    return (r >> (m_startBit % 32)) & static_cast<uint32_t>(m_mask);
}

uint64_t HWMetaInfo::scaled(uint64_t count) const {
    return pwr::truncatedTicks(static_cast<double>(count) * m_scale);
}

uint64_t HWMetaInfo::decode(uint32_t raw) const {
    return scaled(count(raw));
}

// PCHComponent

PCHComponent::PCHComponent(UnitProperty* property, HWMetaInfo* meta)
    : Unit(property), m_meta(meta != nullptr ? meta : new HWMetaInfo()) {
    // Reading the name inserts an empty one if the property is missing, so every component has a
    // NAME afterwards.
    m_name = getPropertyValue(NAME);
}

PCHComponent::~PCHComponent() {
    for (OutStream* stream : m_streams) {
        delete stream;
    }
}

// Property and copy must change together: lookups match the property, while notifications send the
// copy.
void PCHComponent::setName(const std::string& name) {
    setPropertyValue(NAME, name);
    m_name = name;
}

bool PCHComponent::addOutStream(OutStream* stream) {
    if (stream == nullptr) {
        PW_DEBUG("DEBUG: PCHComponent->addOutStream(): stream == nullptr\n");
        return false;
    }
    m_streams.push_back(stream);
    return true;
}

// Sends the unscaled count, not m_value, so m_count must be up to date before the call.
void PCHComponent::notify() {
    for (Observer* observer : m_observers) {
        observer->update(m_name, m_count);
    }
}

void PCHComponent::notifyUnread() {
    for (Observer* observer : m_observers) {
        observer->unread(m_name);
    }
}

// PCHMessage

std::vector<PCHComponent*> PCHMessage::findComponents(const PropertyPair& pair) const {
    std::vector<PCHComponent*> found;
    for (PCHComponent* component : m_components) {
        if (component == nullptr) {
            continue;
        }
        std::set<PropertyPair> properties;
        component->collectProperties(properties);
        if (properties.count(pair) != 0) {
            found.push_back(component);
        }
    }
    return found;
}

// EnableInfo

EnableInfo::EnableInfo(const std::string& name) : Unit(new UnitProperty(name)), m_meta(new HWMetaInfo()) {}

void EnableInfo::field(uint32_t& mask, uint32_t& shift) const {
    // The position is read back as text, so a mask beyond 32 bits reads as 0.
    mask = pwr::stringToNumber<uint32_t>(m_meta->getValue(MASK));
    shift = pwr::stringToNumber<uint32_t>(m_meta->getValue(START_BIT)) % 32;
}

// With mask 0x3, shift 4 and enable value 2, 0xFF becomes 0x20 | 0xCF = 0xEF; bits outside the
// field are kept.
uint32_t EnableInfo::mergeInto(uint32_t reg) const {
    uint32_t mask = 0;
    uint32_t shift = 0;
    field(mask, shift);
    return ((m_enableValue & mask) << shift) | (reg & ~(mask << shift));
}

// The complement is taken within the mask and need not be zero: for the same field, ~2 & 3 is 1,
// so 0xFF becomes 0x10 | 0xCF = 0xDF.
uint32_t EnableInfo::clearInto(uint32_t reg) const {
    uint32_t mask = 0;
    uint32_t shift = 0;
    field(mask, shift);
    return ((~m_enableValue & mask) << shift) | (reg & ~(mask << shift));
}

// EnableRegister

EnableRegister::EnableRegister() = default;

EnableRegister::~EnableRegister() {
    delete m_operation;
}

void EnableRegister::setOperation(HWOperation* operation) {
    // Setting the operation already held must not delete it; any other one is replaced and freed,
    // as the register owns it.
    if (operation != m_operation) {
        delete m_operation;
        m_operation = operation;
    }
}

// Needs a non-null operation, which setEnabled checks first. VALUE and the all-ones setting go to
// the clone, which is freed on return.
bool EnableRegister::writeChecked(uint32_t value, const char* action) {
    std::unique_ptr<pwr::Operation> copy(m_operation->clone());
    auto* hardware = static_cast<HWOperation*>(copy.get());
    hardware->set("VALUE", pwr::toString(value));
    if (hardware->write(std::string("ANY")) != 0) {
        PW_WARNING("WARNING: pch-ip-active couldn't %s %s because couldn't write %u\n", action,
                   hardware->getName().c_str(), value);
        return false;
    }
    // The write reached the register: whatever the check below finds, the register no longer
    // holds its initial value and is put back when the collection ends or the feature is dropped.
    m_currentValue = value;
    uint32_t readBack = 0;
    // A register written all ones reads all ones back as a value.
    hardware->setAllOnesIsValue(value == UINT32_MAX);
    if (hardware->immediateRead(readBack) != 0) {
        PW_WARNING("WARNING: pch-ip-active couldn't %s %s because couldn't read\n", action,
                   hardware->getName().c_str());
        return false;
    }
    if (readBack != value) {
        PW_WARNING("WARNING: pch-ip-active couldn't %s %s because got %u instead of %u\n", action,
                   hardware->getName().c_str(), readBack, value);
        return false;
    }
    return true;
}

bool EnableRegister::setEnabled(bool enable) {
    const char* action = enable ? "enable" : "disable";
    for (Unit* unit : m_infos.units()) {
        const auto* info = static_cast<const EnableInfo*>(unit);
        // Judged on the initial value, not on what this loop has written. When disabling, a field
        // counts as set only if it holds exactly its enable value; any other content is left
        // alone.
        const bool isSet = m_initialValue == info->mergeInto(m_initialValue);
        if (enable == isSet) {
            continue;
        }
        // Tested only once a field needs changing, so a register already in the wanted state
        // succeeds without an operation. On failure, fields written earlier in the loop stay
        // written.
        if (m_operation == nullptr || !info->m_overwrite) {
            return false;
        }
        // Disabling puts the field at the complement of its enable value; the register's
        // other bits keep what they hold.
        const uint32_t value = enable ? info->mergeInto(m_currentValue) : info->clearInto(m_currentValue);
        if (!writeChecked(value, action)) {
            return false;
        }
    }
    return true;
}

// An empty list gives true. Apart from "none", names must match in case as well.
bool hasAllComponents(const UnitStore& components, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (equalsIgnoringCase(name, "none")) {
            continue;
        }
        if (components.countUnits(makePropertyPair(NAME, name)) == 0) {
            return false;
        }
    }
    return true;
}
