/*
 * Builds the named handles of the data model and hands them to the unique-id registry, which owns
 * them. Each create function constructs the object first and registers it last, so an attached
 * stream is told only about complete handles. Events and data descriptors are deduplicated:
 * findOrCreate looks in the registry's buckets by key, confirms a match with equal() and
 * constructs a handle only on a miss. Fields, states, name/value pairs, attributes and entities
 * get a new object and id on every create call. Entities are also linked into their parent's list
 * of children.
 */
#include "runtime/data_handle.h"

#include "runtime/logging.h"
#include "runtime/quantity.h"

namespace pwr {

namespace {

// The one equality rule of events and data descriptors: the same name, as many attribute
// values, and for each of the handle's attributes the same value in the description.
bool sameNameAndValues(const DataHandle& handle, const AttributeValueManager& handleValues,
                       const Description& description, const AttributeValueManager& descriptionValues) {
    if (handle.getName() != description.getName()) {
        return false;
    }
    // The loop below looks only from the handle's side, so the count is what catches extra
    // attributes in the description. With equal counts, {A=1, B=2} against {A=1, C=2} still fails,
    // because B is not found.
    if (handleValues.getAttributeCount() != descriptionValues.getAttributeCount()) {
        return false;
    }
    for (const auto& [attribute, value] : handleValues) {
        if (attribute == nullptr) {
            PW_WARNING("WARNING: Please provide a valid non-null attribute to set.\n");
            return false;
        }
        const Data* other = descriptionValues.getAttributeValue(attribute);
        // Data's comparison includes the type: a signed 1 and an unsigned 1 differ, and so give
        // two separate events.
        if (other == nullptr || value != *other) {
            return false;
        }
    }
    return true;
}

// Deduplication shared by events and data descriptors: the first handle of the key's
// bucket that is equal to the description, else a new handle made by `make`, appended to
// the bucket and registered. The key is built in the registry's reusable texts, so a
// handle that exists already is found without allocating.
template <class Handle, class Builder, class Buckets, class Make>
const Handle* findOrCreate(UniqueIdRegistry& registry, Buckets& buckets, const Builder& builder, Make make) {
    // Both texts are shared scratch space of the registry, so the key holds only until the next
    // use of it; nothing between here and the emplace below may start another lookup.
    std::string& key = registry.keyScratch();
    builder.getKey(key, registry.valueScratch());
    auto bucket = buckets.find(key);
    if (bucket != buckets.end()) {
        // The key only narrows the search. Different descriptions may share a bucket, so equal()
        // decides, and the earliest match wins.
        for (const Handle* handle : bucket->second) {
            if (handle->equal(builder)) {
                return handle;
            }
        }
    } else {
        bucket = buckets.emplace(key, std::vector<const Handle*>{}).first;
    }
    // The bucket iterator is used again after make(), so make() must not change the buckets. A
    // handle found above returns early and is never registered twice.
    const Handle* handle = make();
    bucket->second.push_back(handle);
    registry.registerId(handle);
    return handle;
}

// The base class needs its texts before the attribute's own members exist, hence a function that
// prepares the whole description. Without a quantity the field name stays as Description set it.
Description attributeDescription(const std::string& name, const Quantity* quantity) {
    Description description(name, "");
    if (quantity != nullptr) {
        std::string title;
        quantity->toTitleString(title);
        description.setFieldName(title);
    }
    return description;
}

}  // namespace

// DataHandle

DataHandle::DataHandle(const Description& description, DataHandleType type)
    : m_name(description.getName()),
      m_fieldName(description.getFieldName()),
      m_shortName(description.getShortName()),
      m_description(description.getDescription()),
      m_header(description.getHeader()),
      m_handleType(type) {}

std::string DataHandle::getQualifiedName() const {
    return m_name;
}

int DataHandle::get(uint64_t id, const DataHandle*& out) {
    return UniqueIdRegistry::getInstance()->findHandle(id, out);
}

// Field

Field::Field(const Description& description)
    : DataHandle(description, DataHandleType::Field), ExpectedAttributeManager(description) {}

const Field* Field::create(const Description& description) {
    const Field* field = new Field(description);
    UniqueIdRegistry::getInstance()->registerId(field);
    return field;
}

// State

State::State(const StateDescription& description)
    : DataHandle(description, DataHandleType::State), AttributeValueManager(description) {}

const State* State::create(const StateDescription& description) {
    const State* state = new State(description);
    UniqueIdRegistry::getInstance()->registerId(state);
    return state;
}

int State::addAttributeValue(const Attribute* attribute, const Data& value) {
    // The qualified name is needed: an unqualified call would find this method again and recurse
    // without end.
    return AttributeValueManager::addAttributeValue(attribute, value);
}

// Event

Event::Event(const EventDescription& description)
    : DataHandle(description, DataHandleType::Event), AttributeValueManager(description) {}

const Event* Event::create(const EventDescription& description) {
    UniqueIdRegistry* registry = UniqueIdRegistry::getInstance();
    // The lambda is written inside the member function because the constructor is private and
    // findOrCreate could not call it. It runs before create returns, if at all, so capturing the
    // description by reference is sound.
    return findOrCreate<Event>(*registry, registry->getEventBuckets(), description,
                               [&description] { return new Event(description); });
}

bool Event::equal(const EventDescription& description) const {
    // Each object is passed twice, once for its name and once for its attribute values. Other
    // texts are not compared, so a match keeps the short name and description of the first event.
    return sameNameAndValues(*this, *this, description, description);
}

// DataDescriptor

DataDescriptor::DataDescriptor(const DataDescriptorBuilder& builder)
    : DataHandle(builder, DataHandleType::DataDescriptor), AttributeValueManager(builder) {}

const DataDescriptor* DataDescriptor::create(const DataDescriptorBuilder& builder) {
    UniqueIdRegistry* registry = UniqueIdRegistry::getInstance();
    return findOrCreate<DataDescriptor>(*registry, registry->getDescriptorBuckets(), builder,
                                        [&builder] { return new DataDescriptor(builder); });
}

const DataDescriptor* DataDescriptor::createNamed(const std::string& name) {
    // Goes through the deduplicating create, so asking again for the same name yields the same
    // descriptor.
    return create(DataDescriptorBuilder(name, ""));
}

bool DataDescriptor::equal(const DataDescriptorBuilder& builder) const {
    return sameNameAndValues(*this, *this, builder, builder);
}

// NameValuePair

NameValuePair::NameValuePair(uint32_t value, const std::string& valueDesc, const std::string& infoName)
    : DataHandle(Description(infoName, ""), DataHandleType::NameValuePair),
      m_value(value),
      m_valueDesc(valueDesc),
      m_infoName(infoName) {}

const NameValuePair* NameValuePair::create(uint32_t value, const std::string& valueDesc,
                                           const std::string& infoName) {
    const NameValuePair* pair = new NameValuePair(value, valueDesc, infoName);
    UniqueIdRegistry::getInstance()->registerId(pair);
    return pair;
}

// Attribute

Attribute::Attribute(const std::string& name, const Quantity* quantity, AttributeType type)
    : DataHandle(attributeDescription(name, quantity), DataHandleType::Attribute),
      m_quantity(quantity),
      m_attributeType(type) {}

const Attribute* Attribute::create(const std::string& name, const Quantity* quantity, AttributeType type) {
    const Attribute* attribute = new Attribute(name, quantity, type);
    UniqueIdRegistry::getInstance()->registerId(attribute);
    return attribute;
}

const Attribute* Attribute::get(AttributeType type) {
    UniqueIdRegistry* registry = UniqueIdRegistry::getInstance();
    // Must precede the lookup, which would otherwise find no standard attribute on first use.
    registry->createStandardAttributes();
    const Attribute* attribute = registry->findStandardAttribute(type);
    if (attribute == nullptr) {
        PW_WARNING("WARNING: No attribute of type %d found\n", static_cast<int>(type));
    }
    return attribute;
}

// EntityHandle

EntityHandle::EntityHandle(const Description& description, const EntityHandle* parent)
    : DataHandle(description, DataHandleType::EntityHandle), m_parent(parent) {}

EntityHandle* EntityHandle::create(const Description& description, const EntityHandle* parent) {
    auto* entity = new EntityHandle(description, parent);
    if (parent != nullptr) {
        // Entities are created modifiable and owned by the registry; linking a child
        // changes the parent's list of children only.
        const_cast<EntityHandle*>(parent)->m_children.push_back(entity);
    }
    UniqueIdRegistry::getInstance()->registerId(entity);
    return entity;
}

EntityHandle* EntityHandle::create(const std::string& name, const EntityHandle* parent) {
    return create(Description(name, ""), parent);
}

EntityHandle* EntityHandle::create(const std::string& name, const std::string& shortName,
                                   const EntityHandle* parent) {
    return create(Description(name, shortName), parent);
}

// DataHandleProvider

int DataHandleProvider::addStream(WriterStream* stream) {
    if (stream == nullptr) {
        return 1;
    }
    UniqueIdRegistry::getInstance()->attachStream(stream);
    return 0;
}

}  // namespace pwr
