/*
 * Builds a topology change from a driver record or from its stored form, and writes it back out or
 * prints it. The stored form carries no field tags, so serialize and deserialize_i have to visit
 * the fields in the same order and widths. The action's name is not stored: both ways of filling
 * an object derive it from the action through setActionName_i.
 */
#include "framework/topology_change.h"

#include "framework/metadata_io.h"
#include "runtime/logging.h"
#include "runtime/serializer.h"

namespace pwr {

using metadata_io::readValue;
using metadata_io::writeValue;

// With coresPerModule 4, cores 4 to 7 all land in module 1 (5 / 4 = 1); testing for 0 first avoids
// a division by zero.
TopologyChange::TopologyChange(const pv_driver_topology_change& record, uint64_t coresPerModule)
    : m_timestamp(record.timestamp),
      m_action(static_cast<cpu_action>(record.action)),
      m_logicalProcessorId(record.logicalProcessorId),
      m_coreId(record.coreId),
      m_packageId(record.packageId),
      m_moduleId(coresPerModule == 0 ? -1 : static_cast<int32_t>(record.coreId / coresPerModule)) {
    setActionName_i(record.action);
}

// Takes the raw number because a record may hold one outside the enum: 7, say, stays in m_action
// but is named NOP.
void TopologyChange::setActionName_i(uint32_t action) {
    switch (action) {
        case CPU_ACTION_OFFLINE:
            m_actionName = "OFFLINE";
            break;
        case CPU_ACTION_ONLINE_PREPARE:
            m_actionName = "ONLINE PREPARE";
            break;
        case CPU_ACTION_ONLINE:
            m_actionName = "ONLINE";
            break;
        default:
            m_actionName = "NOP";
            break;
    }
}

void TopologyChange::serialize(Serializer& s) const {
    writeValue(s, m_timestamp);
    writeValue(s, static_cast<uint32_t>(m_action));
    writeValue(s, m_logicalProcessorId);
    writeValue(s, m_coreId);
    writeValue(s, m_packageId);
    writeValue(s, m_moduleId);
}

int TopologyChange::deserialize_i(Serializer& s) {
    const auto read = [&s](auto& field, const char* name) {
        if (readValue(s, field)) {
            return true;
        }
        PW_WARNING("WARNING: couldn't extract %s for topology change!\n", name);
        return false;
    };
    // Read into a local first, so a failed read leaves m_action and its name as they were.
    uint32_t action = 0;
    if (!read(m_timestamp, "timestamp") || !read(action, "type")) {
        return -1;
    }
    m_action = static_cast<cpu_action>(action);
    // Set before the remaining reads, so a record cut short later still has a name that matches
    // its action.
    setActionName_i(action);
    // The reads stop at the first failure, so one warning names the first field that is absent.
    if (!read(m_logicalProcessorId, "cpu id") || !read(m_coreId, "core id") || !read(m_packageId, "pkg id") ||
        !read(m_moduleId, "module id")) {
        return -1;
    }
    return 0;
}

int TopologyChange::deserialize(Serializer& s) {
    if (deserialize_i(s) != 0) {
        PW_WARNING("WARNING: error extracting topology changes!\n");
        return -1;
    }
    return 0;
}

std::ostream& operator<<(std::ostream& os, const TopologyChange& change) {
    os << "Top Change:" << std::endl;
    os << "\ttsc = " << change.getTimestamp() << std::endl;
    os << "\ttype = " << change.getActionName() << std::endl;
    os << "\tlogicalProcID = " << change.getLogicalProcessorID() << std::endl;
    os << "\tcoreID = " << change.getCoreID() << std::endl;
    os << "\tmoduleID = " << change.getModuleID() << std::endl;
    os << "\tpkgID = " << change.getPackageID() << std::endl;
    return os;
}

}  // namespace pwr
