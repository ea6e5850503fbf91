/*
 * Fills a map from operation keyword to prototype, availability and collector, and answers lookups
 * from it. build() starts by emptying the map, so it has to run before a lookup can find anything.
 * The map holds plain pointers and deletes none of them, so the collectors have to outlive its
 * use.
 */
#include "config/operation_registry.h"

#include "config/operation.h"
#include "framework/plugin.h"
#include "runtime/logging.h"

namespace pwr {

int OperationRegistry::build(const std::vector<CollectorPlugin*>& collectors, const SystemMetadata& system) {
    m_entries.clear();
    for (CollectorPlugin* collector : collectors) {
        for (const Operation* operation : collector->getSupportedOperations()) {
            const std::string& keyword = operation->getOperation();
            const bool available =
                operation->isOperationSuitableFor(system) != PLUGIN_REQUIREMENT_NOT_SUITABLE;
            PW_INFO("INFO: requirements for operation %s %s met\n", keyword.c_str(),
                    available ? "were" : "were NOT");
            if (m_entries.count(keyword) != 0) {
                if (!available) {
                    PW_DEBUG(
                        "DEBUG: multiple providers found for %s read operation and the current one is not "
                        "available\n",
                        keyword.c_str());
                    continue;
                }
                PW_INFO(
                    "INFO: multiple providers found for %s read operation, but allowing override since the "
                    "current "
                    "one is available!\n",
                    keyword.c_str());
            }
            // Reached by a first provider even when it is unavailable, so a lookup can tell a
            // known but unusable keyword from an unknown one. With providers A unavailable, B
            // available, C unavailable and D available, the entry goes A, B, stays B, then D: the
            // last available one wins.
            m_entries[keyword] = Entry{operation, available, collector};
            PW_INFO("INFO: OK, added collector for op %s\n", keyword.c_str());
        }
    }
    return 0;
}

const Operation* OperationRegistry::getOperationPrototype(const std::string& keyword, bool& available) const {
    auto it = m_entries.find(keyword);
    if (it == m_entries.end()) {
        available = false;
        return nullptr;
    }
    available = it->second.available;
    return it->second.prototype;
}

CollectorPlugin* OperationRegistry::getCollectorFor(const std::string& keyword) const {
    auto it = m_entries.find(keyword);
    return it != m_entries.end() ? it->second.collector : nullptr;
}

}  // namespace pwr
