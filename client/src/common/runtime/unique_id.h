// Identified objects and their one registry. Everything a report can name (a column, a
// state, an event, a measured meaning, an attribute, a process, a thread, an entity, a
// quantity) carries a 64-bit unique id. The registry owns every such object, indexes it
// by id, deduplicates events and data descriptors by key, and announces each object to
// the attached writer stream so that writers learn an id before they meet it in a table.
//
// The registry is used by one thread at a time; nothing here takes a lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class WriterStream;

namespace pwr {

class Attribute;
class DataDescriptor;
class DataHandle;
class Event;

enum class UniqueIdType : int {
    Quantity = 0,
    DataHandle = 1,
};

class UniqueId {
  public:
    virtual ~UniqueId() = default;
    virtual UniqueIdType getIdType() const = 0;

    uint64_t getId() const { return m_id; }

    // Creates the registry (with the standard quantities) when there is none.
    static void initialize();
    // Deletes every registered object and the registry, and empties the process registry
    // and the CPU entity map, so that a following collection finds nothing of this one.
    // The id counter goes on: ids of the deleted objects are never issued again. Does
    // nothing without a registry. The attached writer stream is not touched.
    static void destroy();

  protected:
    // Takes the next value of the process-wide id counter.
    UniqueId();
    // A copy carries its source's id and is known to nobody.
    UniqueId(const UniqueId&) = default;
    UniqueId& operator=(const UniqueId&) = default;

  private:
    uint64_t m_id;
};

// Attribute types; the standard attributes are made by the registry. Plug-ins make their
// own attributes with type 0 or 5, which name no standard attribute.
enum class AttributeType : uint8_t {
    Custom = 0,
    Frequency = 1,
    IRQ = 2,
    Process = 3,
    Thread = 4,
    Source = 6,
    Target = 7,
};

class UniqueIdRegistry {
  public:
    // Events and descriptors created under one key text, in creation order.
    using EventBuckets = std::map<std::string, std::vector<const Event*>, std::less<>>;
    using DescriptorBuckets = std::map<std::string, std::vector<const DataDescriptor*>, std::less<>>;

    UniqueIdRegistry(const UniqueIdRegistry&) = delete;
    UniqueIdRegistry& operator=(const UniqueIdRegistry&) = delete;

    // The registry, created with the standard quantities when there is none.
    static UniqueIdRegistry* getInstance();

    // Takes ownership of the object, indexes it by id (the first object of an id stays)
    // and announces it to the attached stream. An object already registered is left as
    // it is. Returns 0.
    int registerId(const UniqueId* object);
    // registerId, then indexes the attribute under its type (the first one stays).
    int registerAttribute(AttributeType type, const Attribute* attribute);
    // Creates the six standard attributes once.
    void createStandardAttributes();
    // Pushes an id message with just this object to the attached stream; returns 0.
    int announce(const UniqueId* object);
    // The body of DataHandle::get.
    int findHandle(uint64_t id, const DataHandle*& out) const;
    // The attribute indexed under the type, or null.
    const Attribute* findStandardAttribute(AttributeType type) const;

    // Attaches the stream after pushing it every registered object in one id message.
    void attachStream(WriterStream* stream);
    // Forgets the stream when it is the attached one, so that later registrations are
    // not pushed into it; a stream calls it when it is deleted. Does not create a registry.
    static void detachStream(const WriterStream* stream);

    // What is registered now, for releaseSince.
    std::size_t mark() const { return m_owned.size(); }
    // Deletes every object registered after the mark (a run's: its reports' handles, its entity
    // trees, the processes and threads of its trace), so that a process that runs again and
    // again holds no more than one run's objects. Their ids are never issued again; an entity
    // registered before the mark forgets its children among them, and the CPU entity map and
    // the process registry, which are the run's, are emptied when they hold any. Objects
    // registered before the mark stay as they are.
    void releaseSince(std::size_t mark);

    EventBuckets& getEventBuckets() { return m_eventBuckets; }
    DescriptorBuckets& getDescriptorBuckets() { return m_descriptorBuckets; }
    // Reusable texts for building keys without allocating once they have grown.
    std::string& keyScratch() { return m_keyScratch; }
    std::string& valueScratch() { return m_valueScratch; }

  private:
    friend class UniqueId;

    UniqueIdRegistry() = default;
    ~UniqueIdRegistry();

    WriterStream* m_stream = nullptr;
    std::vector<const UniqueId*> m_owned;
    EventBuckets m_eventBuckets;
    DescriptorBuckets m_descriptorBuckets;
    std::map<uint64_t, const UniqueId*> m_idIndex;
    std::map<AttributeType, const Attribute*> m_standardAttributes;
    bool m_standardAttributesCreated = false;
    std::string m_keyScratch;
    std::string m_valueScratch;
};

}  // namespace pwr
