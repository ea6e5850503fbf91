// Which collector provides each operation keyword, and whether that operation is available
// on the running system. Built from the collectors' supported operations before any
// configuration file is read; the configuration rules clone its prototypes into messages.
#pragma once
#include <map>
#include <string>
#include <vector>

class CollectorPlugin;

namespace pwr {

class Operation;
struct SystemMetadata;

class OperationRegistry {
  public:
    // Registers every operation of every collector, in order. The first provider of a
    // keyword is registered whether or not its operation is available; a later provider
    // takes the keyword over only when its own operation is available. Returns 0.
    int build(const std::vector<CollectorPlugin*>& collectors, const SystemMetadata& system);

    // The prototype of a keyword (owned by its collector) or null; available is set from
    // the entry (false when there is none).
    const Operation* getOperationPrototype(const std::string& keyword, bool& available) const;
    // The collector that provides a keyword, or null.
    CollectorPlugin* getCollectorFor(const std::string& keyword) const;

    struct Entry {
        const Operation* prototype = nullptr;
        bool available = false;
        CollectorPlugin* collector = nullptr;
    };
    // Every keyword, in keyword order.
    const std::map<std::string, Entry>& getEntries() const { return m_entries; }

  private:
    std::map<std::string, Entry> m_entries;
};

}  // namespace pwr
