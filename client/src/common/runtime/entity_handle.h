// The CPU entity tree: one "SYSTEM" entity, a "CPU" entity under it and one entity per node
// of the CPU topology, with the answers to "which package, module, core and thread entity
// holds logical CPU n". The entity queries are static members of pwr::EntityHandle and the
// builders static members of pwr::DataHandleProvider (runtime/data_handle.h).
//
// The map is one record per process, also published through the plug-in environment
// (setTopologyManager). It refers to entities owned by the unique-id registry, so
// UniqueId::destroy forgets it together with them.
#pragma once
#include <map>

#include "framework/top_tree.h"
#include "runtime/data_handle.h"

namespace pwr {

struct CPUEntityMap {
    // Per topology level: logical CPU number -> the entity of that level holding it.
    std::map<int, const EntityHandle*> levels[kNumTopNodeTypes];
    // Topology node unique id -> its entity; -1 stands for no node and maps to "CPU".
    std::map<int, const EntityHandle*> nodeIndex;
    // Per level: the number of distinct entities of that level that hold a logical CPU.
    int counts[kNumTopNodeTypes] = {};
    const EntityHandle* system = nullptr;
    const EntityHandle* cpu = nullptr;
};

// The map of the process, or null before DataHandleProvider::initTopology.
const CPUEntityMap* getCPUEntityMap();
// Forgets the map (a following initTopology builds a new one). The entities stay with the
// registry.
void resetCPUEntityMap();

}  // namespace pwr
