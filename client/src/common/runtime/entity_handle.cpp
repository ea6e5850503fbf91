/*
 * Turns the CPU topology into a tree of entities and answers which entity of a level holds a
 * logical CPU. buildCPUEntityMap makes the entities from the packages down, then mapLogicalCpus
 * climbs from the threads to fill the per-level maps and counts. The finished map sits in one
 * static pointer, so initTopology or resetTopology has to run before the handle and count queries,
 * which until then log a warning and return null or -1.
 */
#include "runtime/entity_handle.h"

#include <memory>
#include <set>

#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "runtime/logging.h"

namespace pwr {

namespace {

std::unique_ptr<CPUEntityMap> s_cpuEntityMap;

const CPUEntityMap* mapForHandles() {
    if (s_cpuEntityMap == nullptr) {
        PW_WARNING("WARNING: Cannot retrieve a CPU Entity handle until it has been initialized\n");
    }
    return s_cpuEntityMap.get();
}

// Null means that the map is not built or that no entity of this level holds the CPU, as on a
// topology without that level.
const EntityHandle* levelHandle(top_node_type level, int cpu) {
    const CPUEntityMap* map = mapForHandles();
    if (map == nullptr) {
        return nullptr;
    }
    const auto found = map->levels[level].find(cpu);
    return found != map->levels[level].end() ? found->second : nullptr;
}

int levelCount(top_node_type level) {
    if (s_cpuEntityMap == nullptr) {
        PW_WARNING("WARNING: Cannot retrieve a CPU Entity count until it has been initialized\n");
        // -1 sets a missing map apart from a built one whose level has no entities, which gives 0.
        return -1;
    }
    return s_cpuEntityMap->counts[level];
}

// Creates the entity of a node and then, depth-first in child order, those of its subtree.
void createNodeEntities(CPUEntityMap& map, const TNode& node) {
    const TNode* parent = node.getParent();
    // A node without a parent looks up -1, which buildCPUEntityMap has mapped to "CPU" beforehand.
    // If a parent is not in the index, the entity is still created, with a null parent.
    const auto found = map.nodeIndex.find(parent != nullptr ? parent->getUniqueID() : -1);
    const EntityHandle* parentEntity = nullptr;
    if (found != map.nodeIndex.end()) {
        parentEntity = found->second;
    } else {
        PW_WARNING("WARNING: Error processing topology\n");
    }
    const std::string name = node.getName();
    PW_INFO("INFO: node name = %s\n", name.c_str());
    const EntityHandle* entity = EntityHandle::create(name, parentEntity);
    PW_INFO("INFO: NODE %p maps to ENTITY %p\n", static_cast<const void*>(&node),
            static_cast<const void*>(entity));
    // Must come before the loop, since the children find their parent entity through this entry.
    map.nodeIndex.emplace(node.getUniqueID(), entity);
    for (const TNode* child : node) {
        createNodeEntities(map, *child);
    }
}

// Enters every logical CPU into the level maps of its thread and of each ancestor, and
// counts the distinct entities of each level.
void mapLogicalCpus(CPUEntityMap& map, const TopTree& tree) {
    std::vector<const TNode*> threads;
    tree.getAllNodesOfType(threads, TOP_NODE_THREAD);
    std::set<const EntityHandle*> distinct[kNumTopNodeTypes];
    for (const TNode* thread : threads) {
        const int cpu = thread->getID();
        const auto found = map.nodeIndex.find(thread->getUniqueID());
        if (found == map.nodeIndex.end()) {
            PW_WARNING("WARNING: Topology is broken");
            break;
        }
        const EntityHandle* entity = found->second;
        map.levels[TOP_NODE_THREAD].emplace(cpu, entity);
        distinct[TOP_NODE_THREAD].insert(entity);
        const TNode* node = thread->getParent();
        entity = entity->getParent();
        // Node and entity climb in step, so the node's type names the level of the entity. At a
        // package without a parent node the walk ends before it would enter "CPU".
        for (; node != nullptr && entity != nullptr; node = node->getParent(), entity = entity->getParent()) {
            map.levels[node->getType()].emplace(cpu, entity);
            distinct[node->getType()].insert(entity);
        }
    }
    for (int level = 0; level < kNumTopNodeTypes; ++level) {
        // The sets drop repeats: with one package, four cores and eight threads, the package map
        // has eight entries but its count is 1, while the cores count 4 and the threads 8.
        map.counts[level] = static_cast<int>(distinct[level].size());
    }
}

void buildCPUEntityMap(const SystemMetadata& metadata) {
    auto map = std::make_unique<CPUEntityMap>();
    EntityHandle* system = EntityHandle::create("SYSTEM", nullptr);
    map->system = system;
    map->cpu = EntityHandle::create("CPU", system);
    map->nodeIndex.emplace(-1, map->cpu);
    const TopTree& tree = metadata.getCPUTopology();
    std::vector<const TNode*> packages;
    tree.getAllPackages(packages);
    for (const TNode* package : packages) {
        createNodeEntities(*map, *package);
    }
    mapLogicalCpus(*map, tree);
    // Set once the map is complete, so an exception thrown while building leaves the previous
    // pointer in place.
    s_cpuEntityMap = std::move(map);
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->setTopologyManager(s_cpuEntityMap.get());
    }
}

}  // namespace

const CPUEntityMap* getCPUEntityMap() {
    return s_cpuEntityMap.get();
}

void resetCPUEntityMap() {
    // Withdraws the pointer before the map is destroyed, and leaves alone a different manager set
    // in the meantime.
    if (g_pluginEnvironment != nullptr && g_pluginEnvironment->getTopologyManager() == s_cpuEntityMap.get()) {
        g_pluginEnvironment->setTopologyManager(nullptr);
    }
    s_cpuEntityMap.reset();
}

// ---- EntityHandle: the CPU entity tree -----------------------------------------------------

std::string EntityHandle::getQualifiedName() const {
    std::string name = getName();
    const EntityHandle* system = s_cpuEntityMap != nullptr ? s_cpuEntityMap->system : nullptr;
    // Puts the ancestors in front, nearest first: "core" under "package" under "CPU" becomes
    // "CPU/package/core". The walk stops below the system entity or at an unnamed ancestor.
    // Without a map the system entity is not known, so its name is included too.
    for (const EntityHandle* ancestor = m_parent;
         ancestor != nullptr && ancestor != system && !ancestor->getName().empty();
         ancestor = ancestor->m_parent) {
        name = ancestor->getName() + "/" + name;
    }
    return name;
}

const EntityHandle* EntityHandle::getSystemHandle() {
    const CPUEntityMap* map = mapForHandles();
    return map != nullptr ? map->system : nullptr;
}

const EntityHandle* EntityHandle::getCPUEntityHandle(const TNode* node) {
    const CPUEntityMap* map = mapForHandles();
    if (map == nullptr) {
        return nullptr;
    }
    // A null node gives the "CPU" entity, through the same -1 entry that the build uses.
    const auto found = map->nodeIndex.find(node != nullptr ? node->getUniqueID() : -1);
    return found != map->nodeIndex.end() ? found->second : nullptr;
}

const EntityHandle* EntityHandle::getCPUPackageHandle(int cpu) {
    return levelHandle(TOP_NODE_PACKAGE, cpu);
}

const EntityHandle* EntityHandle::getCPUModuleHandle(int cpu) {
    return levelHandle(TOP_NODE_MODULE, cpu);
}

const EntityHandle* EntityHandle::getCPUCoreHandle(int cpu) {
    return levelHandle(TOP_NODE_CORE, cpu);
}

const EntityHandle* EntityHandle::getCPUThreadHandle(int cpu) {
    return levelHandle(TOP_NODE_THREAD, cpu);
}

int EntityHandle::getCPUPackageCount() {
    return levelCount(TOP_NODE_PACKAGE);
}

int EntityHandle::getCPUModuleCount() {
    return levelCount(TOP_NODE_MODULE);
}

int EntityHandle::getCPUCoreCount() {
    return levelCount(TOP_NODE_CORE);
}

int EntityHandle::getCPUThreadCount() {
    return levelCount(TOP_NODE_THREAD);
}

// ---- DataHandleProvider: building the map --------------------------------------------------

int DataHandleProvider::initTopology(const SystemMetadata& metadata) {
    // A later call keeps the first map, even when given other metadata.
    if (s_cpuEntityMap == nullptr) {
        buildCPUEntityMap(metadata);
    }
    return 0;
}

int DataHandleProvider::resetTopology(const SystemMetadata& metadata) {
    // Destroys the old map, so a pointer from getCPUEntityMap must not be kept across this call.
    resetCPUEntityMap();
    buildCPUEntityMap(metadata);
    return 0;
}

}  // namespace pwr
