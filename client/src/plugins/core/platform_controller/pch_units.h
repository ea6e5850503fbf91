// The object model of a PCH activity feature. Every object is a Unit: it carries a small map of
// text properties (name, msgid, method, address, description) by which the feature finds it
// in one of its UnitStores. A PCHMessage is one driver message id whose payload holds one u32
// per PCHComponent; a component decodes its raw word (HWMetaInfo), passes the value to its
// observers and feeds its output streams. An EnableRegister with its EnableInfo bit fields is
// a register put into a known state before the counters are read.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/config_limits.h"
#include "plugins/core/platform_controller/pch_observer.h"

class HWOperation;
class OutStream;

enum PropertyId : int {
    NAME = 0,
    MSGID = 1,
    METHOD = 2,
    ADDRESS = 3,
    DESCRIPTION = 4,
};

using PropertyPair = std::pair<std::string, std::string>;

// The key text of a property id ("unknown" for an id outside the table).
const std::string& propertyKeyName(int id);
PropertyPair makePropertyPair(int id, const std::string& value);

// A unit's properties: key text to value text.
class UnitProperty {
  public:
    UnitProperty() = default;
    explicit UnitProperty(const std::string& name) { m_values["name"] = name; }

    bool hasProperty(int id) const { return m_values.count(propertyKeyName(id)) != 0; }
    bool matchesProperty(const PropertyPair& pair) const;
    // A missing key is inserted with an empty value first.
    PropertyPair getProperty(int id) { return {propertyKeyName(id), getPropertyValue(id)}; }
    void collectProperties(std::set<PropertyPair>& out) const { out.insert(m_values.begin(), m_values.end()); }
    std::string& getPropertyValue(int id) { return m_values[propertyKeyName(id)]; }
    void setPropertyValue(int id, const std::string& value) { m_values[propertyKeyName(id)] = value; }

  private:
    std::map<std::string, std::string> m_values;
};

class Unit {
  public:
    explicit Unit(UnitProperty* property = nullptr)
        : m_property(property != nullptr ? property : new UnitProperty()) {}
    virtual ~Unit() = default;
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    bool hasProperty(int id) const { return m_property->hasProperty(id); }
    bool matchesProperty(const PropertyPair& pair) const { return m_property->matchesProperty(pair); }
    PropertyPair getProperty(int id) { return m_property->getProperty(id); }
    void collectProperties(std::set<PropertyPair>& out) const { m_property->collectProperties(out); }
    std::string& getPropertyValue(int id) { return m_property->getPropertyValue(id); }
    void setPropertyValue(int id, const std::string& value) { m_property->setPropertyValue(id, value); }

  private:
    std::unique_ptr<UnitProperty> m_property;
};

// An owning set of units, walked in insertion order.
class UnitStore {
  public:
    UnitStore() = default;
    UnitStore(const UnitStore&) = delete;
    UnitStore& operator=(const UnitStore&) = delete;
    ~UnitStore() { clear(); }

    // False when the unit is there already (it is then not owned a second time).
    bool insert(Unit* unit);
    // The first unit whose property matches; null for none or an empty key.
    Unit* findUnit(const PropertyPair& pair) const;
    std::size_t countUnits(const PropertyPair& pair) const;
    void clear();
    bool empty() const { return m_units.empty(); }
    // The units in insertion order, as a copy that stays valid while the store changes.
    std::vector<Unit*> units() const { return m_units; }

  private:
    std::vector<Unit*> m_units;
    std::unordered_set<const Unit*> m_known;
};

enum MetaInfoField : int {
    START_BIT = 0,
    MASK = 1,
    SCALE = 2,
    BYTE_SWAP = 3,
    AGGREGATED_LANES = 4,
};

class MetaInfo {
  public:
    virtual ~MetaInfo() = default;
    virtual void setValue(int field, const std::string& text) = 0;
    virtual std::string getValue(int field) const = 0;
    virtual uint64_t decode(uint32_t raw) const = 0;
};

// How a raw register word becomes a value: byte order, bit field, scale. A counter's wraps,
// resets and outruns are told from the field as it counts (count), before the scale.
class HWMetaInfo : public MetaInfo {
  public:
    void setValue(int field, const std::string& text) override;
    std::string getValue(int field) const override;
    uint64_t decode(uint32_t raw) const override;
    // The field the word holds, in byte order, shifted and masked: what the counter counts.
    uint64_t count(uint32_t raw) const;
    // What `count` counts stand for: the count times the scale.
    uint64_t scaled(uint64_t count) const;

    uint32_t startBit() const { return m_startBit; }
    uint64_t mask() const { return m_mask; }
    double scale() const { return m_scale; }
    pwr::config_limits::AggregatedLanes aggregatedLanes() const { return m_aggregatedLanes; }

  private:
    uint32_t m_startBit = 0;
    uint64_t m_mask = 0xFFFFFFFF;
    double m_scale = 1.0;
    bool m_byteSwap = false;
    pwr::config_limits::AggregatedLanes m_aggregatedLanes = 1;
};

// One counter or register of a PCH IP block.
class PCHComponent : public Unit, public Subject {
  public:
    // Takes both.
    PCHComponent(UnitProperty* property, HWMetaInfo* meta);
    ~PCHComponent() override;

    // Appends a non-null stream (owned); false with a DEBUG line for null.
    bool addOutStream(OutStream* stream);
    const std::vector<OutStream*>& streams() const { return m_streams; }
    HWMetaInfo& meta() { return *m_meta; }

    void attach(Observer* observer) override { m_observers.push_back(observer); }
    void notify() override;
    // The sample's word read all ones (it was not read): the observers are told.
    void notifyUnread();

    // The NAME property, kept as a copy for the per-sample path.
    const std::string& name() const { return m_name; }
    void setName(const std::string& name);

    uint64_t m_value = 0;  // the decoded value
    uint64_t m_count = 0;  // the field it was decoded from (HWMetaInfo::count)
    bool m_resetUnread = false;  // a reset came with a sample whose word was not read

  private:
    std::unique_ptr<HWMetaInfo> m_meta;
    std::vector<OutStream*> m_streams;
    std::vector<Observer*> m_observers;
    std::string m_name;
};

// One driver message id: its payload words belong to m_components in order.
class PCHMessage : public Unit {
  public:
    PCHMessage() = default;
    // The components, in message order, that carry the pair; null entries are skipped.
    std::vector<PCHComponent*> findComponents(const PropertyPair& pair) const;

    std::vector<PCHComponent*> m_components;  // not owned
};

// One bit field of an enable register.
class EnableInfo : public Unit {
  public:
    explicit EnableInfo(const std::string& name);
    // The register value with this field set to its enable value.
    uint32_t mergeInto(uint32_t reg) const;
    // The register value with this field set to the complement of its enable value.
    uint32_t clearInto(uint32_t reg) const;

    std::unique_ptr<HWMetaInfo> m_meta;
    bool m_overwrite = false;
    uint32_t m_enableValue = 0;

  private:
    // The field's mask and shift, read back from the meta information.
    void field(uint32_t& mask, uint32_t& shift) const;
};

// A register whose fields are brought into a wanted state for the collection.
class EnableRegister : public Unit {
  public:
    EnableRegister();
    ~EnableRegister() override;

    // True when every field is in the wanted state afterwards; writes through a copy of the
    // operation, reads back. Every write that reached the register becomes the current value,
    // also one whose read-back differs, so that it is restored.
    bool setEnabled(bool enable);
    void setOperation(HWOperation* operation);
    HWOperation* operation() const { return m_operation; }

    UnitStore m_infos;
    uint32_t m_initialValue = 0;
    uint32_t m_currentValue = 0;
    // Whether the set-up read the register (its INIT value was given): one that gave no
    // reading is never written, its fields are not known.
    bool m_read = false;

  private:
    bool writeChecked(uint32_t value, const char* action);

    HWOperation* m_operation = nullptr;
};

// True when every name other than "none" (in any case) is the NAME of a component.
bool hasAllComponents(const UnitStore& components, const std::vector<std::string>& names);
