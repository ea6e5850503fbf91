// One CPU going offline or online during a collection. Stored inside the system metadata as a
// 22-byte record: timestamp (uint64), action (uint32), logical processor, core and package
// ids (uint16 each) and module id (int32).
#pragma once
#include <cstdint>
#include <ostream>
#include <string>

namespace pwr {

class Serializer;

enum cpu_action : uint32_t {
    CPU_ACTION_OFFLINE = 1,
    CPU_ACTION_ONLINE_PREPARE = 2,
    CPU_ACTION_ONLINE = 3,
};

}  // namespace pwr

#pragma pack(push, 1)
// The collection driver's topology-change record (its first 18 bytes).
struct pv_driver_topology_change {
    uint64_t timestamp;
    uint32_t action;
    uint16_t logicalProcessorId;
    uint16_t coreId;
    uint16_t packageId;
};
#pragma pack(pop)
static_assert(sizeof(pv_driver_topology_change) == 18, "driver topology change record is 18 bytes");

namespace pwr {

class TopologyChange {
  public:
    // The size of the stored form.
    static constexpr size_t kStoredSize = 22;

    TopologyChange() = default;
    // From the driver's record; the module is the core id divided by coresPerModule, or -1
    // when that is 0.
    TopologyChange(const pv_driver_topology_change& record, uint64_t coresPerModule);

    uint64_t getTimestamp() const { return m_timestamp; }
    void resetTimestamp(uint64_t timestamp) { m_timestamp = timestamp; }
    cpu_action getActionType() const { return m_action; }
    int getLogicalProcessorID() const { return m_logicalProcessorId; }
    int getCoreID() const { return m_coreId; }
    int getPackageID() const { return m_packageId; }
    int getModuleID() const { return m_moduleId; }
    // "OFFLINE", "ONLINE PREPARE", "ONLINE", or "NOP" for any other action.
    const std::string& getActionName() const { return m_actionName; }

    // Appends the 22-byte form.
    void serialize(Serializer& s) const;
    // Reads the 22-byte form: 0 on success, -1 with warnings when it is cut short (the
    // fields read before keep their new values).
    int deserialize(Serializer& s);

  private:
    void setActionName_i(uint32_t action);
    int deserialize_i(Serializer& s);

    uint64_t m_timestamp = 0;
    cpu_action m_action = static_cast<cpu_action>(0);
    uint16_t m_logicalProcessorId = 0;
    uint16_t m_coreId = 0;
    uint16_t m_packageId = 0;
    int32_t m_moduleId = -1;
    std::string m_actionName = "NOP";
};

std::ostream& operator<<(std::ostream& os, const TopologyChange& change);

}  // namespace pwr
