// The entities of discrete telemetry devices: one "dGPU" entity under the system, one entity
// per device under it, named "<code>_<bus:dev:fn>", and the tiles of a multi-tile device,
// "Tile_<n>", numbered per device in the order the device's entity indexes are first seen.
// Each feature worker keeps one tree, so its devices and tiles are made once per worker.
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace pwr {
class EntityHandle;
}

class DeviceEntityTree {
  public:
    // "<code>_<bus:dev:fn>" of a telemetry endpoint.
    static std::string deviceName(uint32_t guid, uint16_t pciLocation);

    // Whether the PMT device type of a GUID is a discrete device or one of its tiles.
    static bool isDiscrete(uint32_t guid);

    // The top entity of a newly seen entity index of a discrete endpoint: a new "Tile_<n>"
    // under the device for a tile endpoint; otherwise a new entity named `topLevelEntity`
    // under the device, or the device itself when that name is empty. Every call counts one
    // more entity index of the device. Null when the GUID is not a discrete endpoint.
    const pwr::EntityHandle* topEntity(uint32_t guid, uint16_t pciLocation, const std::string& topLevelEntity);

    // The device's entity under "dGPU", made on first need.
    const pwr::EntityHandle* deviceEntity(const std::string& device);

  private:
    const pwr::EntityHandle* m_dgpuEntity = nullptr;
    std::map<std::string, const pwr::EntityHandle*> m_deviceEntities;  // device name -> entity
    std::map<std::string, int> m_tileCounts;                           // device name -> next tile number
};
