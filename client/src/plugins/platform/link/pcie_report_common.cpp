/*
 * Prepares what a report needs before its first sample: an entity for each port and the position
 * of its words. The entities follow the registry's deviceList while the indexes follow the list
 * passed in, so they match only if both hold the same devices in the same order.
 */
#include "plugins/platform/link/pcie_report_common.h"

#include "plugins/platform/link/pcie_device_registry.h"
#include "runtime/descriptions.h"
#include "runtime/data_handle.h"

void createPCIeDeviceEntities(std::vector<pwr::EntityHandle*>& entities) {
    const pwr::Attribute* rootPort =
        pwr::Attribute::create("Root Port", nullptr, static_cast<pwr::AttributeType>(0));
    const pwr::EntityHandle* system = pwr::EntityHandle::getSystemHandle();
    const PCIeDeviceRegistry& registry = getPCIeDeviceRegistry();
    for (uint32_t i = 0; i < registry.deviceList.size(); ++i) {
        const std::string name = registry.getLongName(i, false);
        pwr::EntityHandle* entity = pwr::EntityHandle::create(pwr::Description(name, name), system);
        entity->addAttributeValue(rootPort, pwr::Data(registry.getRootPortBDFText(i)));
        entities.push_back(entity);
    }
}

std::vector<uint32_t> pcieWordAIndexes(const std::vector<PCIeDeviceRecord>& devices, uint32_t& wordCount) {
    std::vector<uint32_t> indexes;
    indexes.reserve(devices.size());
    uint32_t next = 0;
    for (const PCIeDeviceRecord& record : devices) {
        // For a first record with both extras, next goes 0, 1, 3: word A is 3, word B is 4, and
        // the next record starts at 5.
        next += record.m_CycleRouter != 0 ? 1 : 0;
        next += record.m_VmdRemapped ? 2 : 0;
        indexes.push_back(next);
        next += 2;
    }
    wordCount = next;
    return indexes;
}
