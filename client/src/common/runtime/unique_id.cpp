#include "runtime/unique_id.h"

#include <unordered_set>

#include "framework/writer_stream.h"
#include "runtime/data_handle.h"
#include "runtime/entity_handle.h"
#include "runtime/logging.h"
#include "runtime/process_manager.h"
#include "runtime/quantity.h"
#include "runtime/writer_message.h"

namespace pwr {

namespace {

// The process-wide id counter: 0 at load and never reset, not even by UniqueId::destroy,
// so that a handle kept from an earlier collection never names an object of a later one.
uint64_t g_nextUniqueId = 0;

UniqueIdRegistry* g_registry = nullptr;

struct StandardAttribute {
    AttributeType type;
    const char* name;
    bool withFrequency;
};

const StandardAttribute kStandardAttributes[] = {
    {AttributeType::Frequency, "Frequency", true}, {AttributeType::IRQ, "IRQ", false},
    {AttributeType::Process, "Process", false},    {AttributeType::Thread, "Thread", false},
    {AttributeType::Source, "Source", false},      {AttributeType::Target, "Target", false},
};

}  // namespace

// The registry comes first: a process's first identified object finds the standard
// quantities already holding ids 0 to 11.
UniqueId::UniqueId() {
    UniqueIdRegistry::getInstance();
    m_id = g_nextUniqueId++;
}

void UniqueId::initialize() {
    UniqueIdRegistry::getInstance();
}

void UniqueId::destroy() {
    if (g_registry == nullptr) {
        return;
    }
    delete g_registry;
    g_registry = nullptr;
    Quantity::forgetStandardQuantities();
    ProcessManager::reset();
    resetCPUEntityMap();
}

UniqueIdRegistry* UniqueIdRegistry::getInstance() {
    if (g_registry == nullptr) {
        g_registry = new UniqueIdRegistry;
        Quantity::createStandardQuantities(*g_registry);
    }
    return g_registry;
}

UniqueIdRegistry::~UniqueIdRegistry() {
    for (const UniqueId* object : m_owned) {
        delete object;
    }
}

int UniqueIdRegistry::registerId(const UniqueId* object) {
    if (object == nullptr) {
        return 0;
    }
    const auto [position, inserted] = m_idIndex.emplace(object->getId(), object);
    if (!inserted && position->second == object) {
        return 0;  // registered before; owning it twice would delete it twice
    }
    m_owned.push_back(object);
    announce(object);
    return 0;
}

int UniqueIdRegistry::registerAttribute(AttributeType type, const Attribute* attribute) {
    registerId(attribute);
    m_standardAttributes.emplace(type, attribute);
    return 0;
}

void UniqueIdRegistry::createStandardAttributes() {
    if (m_standardAttributesCreated) {
        return;
    }
    for (const StandardAttribute& entry : kStandardAttributes) {
        registerAttribute(
            entry.type,
            new Attribute(entry.name, entry.withFrequency ? Quantity::frequency() : nullptr, entry.type));
    }
    m_standardAttributesCreated = true;
}

int UniqueIdRegistry::announce(const UniqueId* object) {
    if (m_stream == nullptr) {
        return 0;
    }
    IdMessage message;
    message.addUniqueId(object);
    m_stream->pushMessage(message);
    return 0;
}

int UniqueIdRegistry::findHandle(uint64_t id, const DataHandle*& out) const {
    const auto found = m_idIndex.find(id);
    if (found == m_idIndex.end()) {
        PW_WARNING("WARNING: Handle id %llu not found in UniqueId map\n",
                   static_cast<unsigned long long>(id));
        return 1;
    }
    if (found->second->getIdType() != UniqueIdType::DataHandle) {
        out = nullptr;
        PW_WARNING("WARNING: UniqueId isn't a DataHandle type\n");
        return 1;
    }
    out = static_cast<const DataHandle*>(found->second);
    return 0;
}

const Attribute* UniqueIdRegistry::findStandardAttribute(AttributeType type) const {
    const auto found = m_standardAttributes.find(type);
    return found != m_standardAttributes.end() ? found->second : nullptr;
}

namespace {

// Drops the objects going from every bucket of a key index, and the buckets left empty.
template <class Buckets, class Going>
void pruneBuckets(Buckets& buckets, const Going& going) {
    for (auto bucket = buckets.begin(); bucket != buckets.end();) {
        std::erase_if(bucket->second,
                      [&going](const auto* object) { return going.count(static_cast<const UniqueId*>(object)) != 0; });
        bucket = bucket->second.empty() ? buckets.erase(bucket) : std::next(bucket);
    }
}

}  // namespace

void UniqueIdRegistry::releaseSince(std::size_t mark) {
    if (mark >= m_owned.size()) {
        return;
    }
    const std::unordered_set<const UniqueId*> going(m_owned.begin() + static_cast<std::ptrdiff_t>(mark), m_owned.end());
    std::erase_if(m_idIndex, [&going](const auto& entry) { return going.count(entry.second) != 0; });
    pruneBuckets(m_eventBuckets, going);
    pruneBuckets(m_descriptorBuckets, going);
    const std::size_t standard = m_standardAttributes.size();
    std::erase_if(m_standardAttributes,
                  [&going](const auto& entry) { return going.count(static_cast<const UniqueId*>(entry.second)) != 0; });
    if (m_standardAttributes.size() != standard) {
        m_standardAttributesCreated = false;  // made in this run: made again on the next need
    }
    bool processes = false;
    for (auto it = m_owned.begin() + static_cast<std::ptrdiff_t>(mark); it != m_owned.end(); ++it) {
        if ((*it)->getIdType() != UniqueIdType::DataHandle) {
            continue;
        }
        const auto* handle = static_cast<const DataHandle*>(*it);
        const DataHandleType type = handle->getHandleType();
        processes = processes || type == DataHandleType::Process || type == DataHandleType::Thread;
        if (type != DataHandleType::EntityHandle) {
            continue;
        }
        const auto* entity = static_cast<const EntityHandle*>(handle);
        const EntityHandle* parent = entity->getParent();
        if (parent != nullptr && going.count(parent) == 0) {
            std::erase(const_cast<EntityHandle*>(parent)->m_children, entity);
        }
    }
    const CPUEntityMap* map = getCPUEntityMap();
    if (map != nullptr && going.count(map->system) != 0) {
        resetCPUEntityMap();
    }
    if (processes) {
        ProcessManager::reset();
    }
    while (m_owned.size() > mark) {
        delete m_owned.back();
        m_owned.pop_back();
    }
}

void UniqueIdRegistry::detachStream(const WriterStream* stream) {
    if (g_registry != nullptr && g_registry->m_stream == stream) {
        g_registry->m_stream = nullptr;
    }
}

void UniqueIdRegistry::attachStream(WriterStream* stream) {
    IdMessage message;
    for (const UniqueId* object : m_owned) {
        message.addUniqueId(object);
    }
    stream->pushMessage(message);
    m_stream = stream;
}

}  // namespace pwr
