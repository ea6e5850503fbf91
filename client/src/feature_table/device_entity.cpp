/*
 * Turns a GUID and PCI location into the parent entity for a feature's data elements. topEntity
 * refuses other GUIDs, derives the device name, gets the device through deviceEntity and adds a
 * child where one is needed. Both maps are keyed by that name, so endpoints with equal names share
 * a parent and a counter.
 */
#include "feature_table/device_entity.h"

#include "framework/device.h"
#include "framework/pmt_helpers.h"
#include "runtime/entity_handle.h"

std::string DeviceEntityTree::deviceName(uint32_t guid, uint16_t pciLocation) {
    _pv_pmt_pci_location location{};
    location.value = pciLocation;
    return pwr::Device::pmtDeviceStringLookup(guid) + "_" + pwr::getFormatedPCIBDF(location);
}

bool DeviceEntityTree::isDiscrete(uint32_t guid) {
    const auto type = pwr::Device::pmtDeviceTypeLookup(guid);
    return type == pwr::Device::PMT_DEVICE_DISCRETE_GFX || type == pwr::Device::PMT_DEVICE_MULTI_TILE_ROOT ||
           type == pwr::Device::PMT_DEVICE_MULTI_TILE;
}

const pwr::EntityHandle* DeviceEntityTree::deviceEntity(const std::string& device) {
    if (m_dgpuEntity == nullptr) {
        m_dgpuEntity = pwr::EntityHandle::create("dGPU", pwr::EntityHandle::getSystemHandle());
    }
    const pwr::EntityHandle*& entity = m_deviceEntities[device];
    if (entity == nullptr) {
        entity = pwr::EntityHandle::create(device, m_dgpuEntity);
    }
    return entity;
}

const pwr::EntityHandle* DeviceEntityTree::topEntity(uint32_t guid, uint16_t pciLocation,
                                                     const std::string& topLevelEntity) {
    if (!isDiscrete(guid)) {
        return nullptr;
    }
    const std::string device = deviceName(guid, pciLocation);
    const pwr::EntityHandle* parent = deviceEntity(device);
    // Counts non-tile endpoints too: if a root of the same device name comes first it takes 0, and
    // the next tile becomes Tile_1.
    const int tile = m_tileCounts[device]++;
    if (pwr::Device::pmtDeviceTypeLookup(guid) == pwr::Device::PMT_DEVICE_MULTI_TILE) {
        return pwr::EntityHandle::create("Tile_" + std::to_string(tile), parent);
    }
    return topLevelEntity.empty() ? parent : pwr::EntityHandle::create(topLevelEntity, parent);
}
