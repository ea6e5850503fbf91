/*
 * Sets up the sampled energy metric for either package or DRAM power, with the data elements its
 * readings are filed under. The constructor takes the kind from the name, labels the metric and
 * adds one element per topology node, or a single one when there are no nodes. The destructor
 * frees the metric and the elements.
 */
#include <cstdio>

#include "framework/system_metadata.h"
#include "framework/top_tree.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/power/power.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"

namespace {

constexpr const char* kPackageName = "Package Power";
constexpr const char* kDramName = "DRAM Power";
constexpr const char* kDieNote =
    "Note: Die-level power is included in package power on platforms with a multi-die CPU topology.";

// The CPU entity of the node; a topology without entities still gets one by the node's name.
const pwr::EntityHandle* packageEntity(const pwr::TNode& node) {
    const pwr::EntityHandle* entity = pwr::EntityHandle::getCPUEntityHandle(&node);
    return entity != nullptr
               ? entity
               : pwr::EntityHandle::create(node.getName(), pwr::EntityHandle::getSystemHandle());
}

}  // namespace

PowerSample::PowerSample(const std::string& name, const pwr::SystemMetadata& system,
                         const std::vector<const pwr::TNode*>& nodes) {
    // The name is compared in full, and whatever is not the package name must be the DRAM name.
    // The throw comes before the first allocation, so a refused name leaves nothing behind. It
    // throws a string literal, which a handler for std::exception does not catch.
    const bool package = name == kPackageName;
    if (!package && name != kDramName) {
        throw "Invalid name passed to PowerSample constructor";
    }
    m_metric = new pwr::Metric(name, pwr::Metric::SampledDelta,
                               package ? "PACKAGE-POWER-REPORT" : "DRAM-POWER-REPORT",
                               package ? "PKG-PWR" : "DRAM-PWR", system, pwr::Quantity::energy());
    m_metric->setEntityGroupInfo(pwr::FieldDescription("Component", ""));
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription("Metric Type", ""));
    if (package) {
        m_metric->setPreMetricTextInfo(kDieNote);
    }
    const pwr::DataDescriptor* power = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Power", ""));
    const pwr::EntityHandle* systemEntity = pwr::EntityHandle::getSystemHandle();
    // With no nodes the one element hangs directly under the system entity, so a constructed
    // sample has at least one element.
    if (nodes.empty()) {
        m_elements.push_back(new pwr::DataElement(
            pwr::EntityHandle::create(package ? "Package" : "DRAM", systemEntity), power));
        return;
    }
    // Parent of the per-node DRAM entities: node 1 becomes DRAM_1 below DRAM. Packages need no
    // such parent, so it stays null for them.
    const pwr::EntityHandle* dram = package ? nullptr : pwr::EntityHandle::create("DRAM", systemEntity);
    m_elements.reserve(nodes.size());
    for (const pwr::TNode* node : nodes) {
        if (package) {
            m_elements.push_back(new pwr::DataElement(packageEntity(*node), power));
            continue;
        }
        char entityName[100];
        pw_snprintf(entityName, sizeof(entityName), "DRAM_%d", node->getID());
        m_elements.push_back(new pwr::DataElement(pwr::EntityHandle::create(entityName, dram), power));
    }
}

// Deletes just what the constructor made with new; the entity handles and the descriptor came from
// create() calls and are left alone.
PowerSample::~PowerSample() {
    for (pwr::DataElement* element : m_elements) {
        delete element;
    }
    delete m_metric;
}
