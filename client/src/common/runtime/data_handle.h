// Data handles: the named, identified objects that reports are made of (columns, states,
// events, measured meanings, name/value pairs, attributes, entities). Handles are made
// only by their static create functions, owned by the unique-id registry until
// UniqueId::destroy, and never deleted by their users. A copy of a handle carries its
// source's id and is not registered.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/attribute_managers.h"
#include "runtime/descriptions.h"
#include "runtime/unique_id.h"

class WriterStream;

namespace pwr {

class Quantity;
class TNode;
struct SystemMetadata;

enum class DataHandleType : int {
    Attribute = 0,
    Field = 1,
    State = 2,
    Process = 3,
    Thread = 4,
    NameValuePair = 5,
    Event = 6,
    EntityHandle = 7,
    DataDescriptor = 9,
};

class DataHandle : public UniqueId {
  public:
    ~DataHandle() override = default;

    UniqueIdType getIdType() const override { return UniqueIdType::DataHandle; }
    // The name; an entity gives the path of names from the top of its tree.
    virtual std::string getQualifiedName() const;

    const std::string& getName() const { return m_name; }
    const std::string& getFieldName() const { return m_fieldName; }
    const std::string& getShortName() const { return m_shortName; }
    const std::string& getDescription() const { return m_description; }
    const std::string& getHeader() const { return m_header; }
    DataHandleType getHandleType() const { return m_handleType; }

    // The registered handle of an id: 0, or 1 with a warning for an unknown id (out
    // untouched) or for the id of a quantity (out null).
    static int get(uint64_t id, const DataHandle*& out);

  protected:
    // Takes a new unique id and copies the description's texts.
    DataHandle(const Description& description, DataHandleType type);
    DataHandle(const DataHandle&) = default;
    DataHandle(DataHandle&&) = default;
    DataHandle& operator=(const DataHandle&) = default;
    DataHandle& operator=(DataHandle&&) = default;

  private:
    std::string m_name;
    std::string m_fieldName;
    std::string m_shortName;
    std::string m_description;
    std::string m_header;
    DataHandleType m_handleType;
};

// A column; carries the expected attributes of its field description.
class Field : public DataHandle, public ExpectedAttributeManager {
  public:
    Field(const Field&) = default;
    Field(Field&&) = default;
    Field& operator=(const Field&) = default;
    Field& operator=(Field&&) = default;

    // A new field every call.
    static const Field* create(const Description& description);

  private:
    explicit Field(const Description& description);
};

class State : public DataHandle, public AttributeValueManager {
  public:
    State(const State&) = default;
    State(State&&) = default;
    State& operator=(const State&) = default;
    State& operator=(State&&) = default;

    // A new state every call.
    static const State* create(const StateDescription& description);
    // Sets the state's value for the attribute, replacing one it had; returns 0.
    int addAttributeValue(const Attribute* attribute, const Data& value);

  private:
    explicit State(const StateDescription& description);
};

class Event : public DataHandle, public AttributeValueManager {
  public:
    Event(const Event&) = default;
    Event(Event&&) = default;
    Event& operator=(const Event&) = default;
    Event& operator=(Event&&) = default;

    // The event made earlier from an equal description under the same key, else a new one.
    static const Event* create(const EventDescription& description);
    // Same name and the same value for every attribute.
    bool equal(const EventDescription& description) const;

  private:
    explicit Event(const EventDescription& description);
};

class DataDescriptor : public DataHandle, public AttributeValueManager {
  public:
    DataDescriptor(const DataDescriptor&) = default;
    DataDescriptor(DataDescriptor&&) = default;
    DataDescriptor& operator=(const DataDescriptor&) = default;
    DataDescriptor& operator=(DataDescriptor&&) = default;

    // The descriptor made earlier from an equal builder under the same key, else a new one.
    static const DataDescriptor* create(const DataDescriptorBuilder& builder);
    // A descriptor of that name, with no short name and no attributes.
    static const DataDescriptor* createNamed(const std::string& name);
    bool equal(const DataDescriptorBuilder& builder) const;

  private:
    explicit DataDescriptor(const DataDescriptorBuilder& builder);
};

// A number with its meaning, named by the info name.
class NameValuePair : public DataHandle {
  public:
    NameValuePair(const NameValuePair&) = default;
    NameValuePair(NameValuePair&&) = default;
    NameValuePair& operator=(const NameValuePair&) = default;
    NameValuePair& operator=(NameValuePair&&) = default;

    static const NameValuePair* create(uint32_t value, const std::string& valueDesc,
                                       const std::string& infoName);

    uint32_t getValue() const { return m_value; }
    const std::string& getValueDesc() const { return m_valueDesc; }
    const std::string& getInfoName() const { return m_infoName; }

  private:
    NameValuePair(uint32_t value, const std::string& valueDesc, const std::string& infoName);

    uint32_t m_value;
    std::string m_valueDesc;
    std::string m_infoName;
};

class Attribute : public DataHandle {
  public:
    Attribute(const Attribute&) = default;
    Attribute(Attribute&&) = default;
    Attribute& operator=(const Attribute&) = default;
    Attribute& operator=(Attribute&&) = default;

    // A new attribute; with a quantity its field name is the quantity's title text. Not a
    // standard attribute, whatever its type.
    static const Attribute* create(const std::string& name, const Quantity* quantity, AttributeType type);
    // The standard attribute of a type (the six are made at the first call); null with a
    // warning for a type that has none.
    static const Attribute* get(AttributeType type);

    const Quantity* getQuantity() const { return m_quantity; }
    AttributeType getAttributeType() const { return m_attributeType; }

  private:
    friend class UniqueIdRegistry;

    Attribute(const std::string& name, const Quantity* quantity, AttributeType type);

    const Quantity* m_quantity;
    AttributeType m_attributeType;
};

// A thing that table rows are about: the system, a CPU package, core or thread, a device.
// Entities form a tree through parent links. Unlike other handles they are handed out
// modifiable, so that their creator can add attribute values.
class EntityHandle : public DataHandle, public AttributeValueManager {
  public:
    EntityHandle(const EntityHandle&) = default;
    EntityHandle& operator=(const EntityHandle&) = default;

    static EntityHandle* create(const Description& description, const EntityHandle* parent);
    // Name, field name and short name all the name.
    static EntityHandle* create(const std::string& name, const EntityHandle* parent);
    // As a plain description of the two texts (an empty short name falls back to the name).
    static EntityHandle* create(const std::string& name, const std::string& shortName,
                                const EntityHandle* parent);

    const EntityHandle* getParent() const { return m_parent; }
    // The entities created with this one as parent, in creation order.
    const std::vector<const EntityHandle*>& getChildren() const { return m_children; }

    // The CPU entity tree (entity_handle.cpp).
    // The names from the top down to this entity joined by "/"; the system entity and
    // everything above a nameless ancestor are left out.
    std::string getQualifiedName() const override;
    // The "SYSTEM" entity; null, with a warning, before DataHandleProvider::initTopology.
    static const EntityHandle* getSystemHandle();
    // The entity of a topology node; the "CPU" entity for a null node; null for a node
    // without entity, and with a warning before initTopology.
    static const EntityHandle* getCPUEntityHandle(const TNode* node);
    // The package, module, core or thread entity that contains a logical CPU; null for a
    // CPU without one, and with a warning before initTopology.
    static const EntityHandle* getCPUPackageHandle(int cpu);
    static const EntityHandle* getCPUModuleHandle(int cpu);
    static const EntityHandle* getCPUCoreHandle(int cpu);
    static const EntityHandle* getCPUThreadHandle(int cpu);
    // The number of distinct package, module, core or thread entities that hold a logical
    // CPU; -1, with a warning, before initTopology.
    static int getCPUPackageCount();
    static int getCPUModuleCount();
    static int getCPUCoreCount();
    static int getCPUThreadCount();

  private:
    friend class UniqueIdRegistry;

    EntityHandle(const Description& description, const EntityHandle* parent);

    const EntityHandle* m_parent;
    std::vector<const EntityHandle*> m_children;
};

class DataHandleProvider {
  public:
    // Pushes every registered object, in registration order, to the stream in one id
    // message and attaches the stream, replacing an earlier one; from then on each new
    // registration is announced to it at once. A null stream returns 1 and changes nothing.
    static int addStream(WriterStream* stream);

    // The CPU entity tree (entity_handle.cpp). initTopology builds the CPU entity map from
    // the metadata's topology when there is none; resetTopology replaces it (the earlier
    // entities stay registered). Both return 0.
    static int initTopology(const SystemMetadata& metadata);
    static int resetTopology(const SystemMetadata& metadata);
};

}  // namespace pwr
