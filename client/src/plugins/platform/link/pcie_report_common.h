// What the two PCIe reports share: one entity per sampled root port, and where each port's
// words lie in a sample payload.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "plugins/platform/link/pcie_device_record.h"

namespace pwr {
class EntityHandle;
}

// Message ids of the plug-in's samples: the register reads of a feature, the GBE reads, and
// the reads at the connected-standby tracepoint.
inline constexpr int kPcieReadMessageId = 0;
inline constexpr int kPcieGbeMessageId = 1;
inline constexpr int kPcieCsMessageId = 2;

// One entity per record of the registry's deviceList, in order, named by its long name and
// carrying the "Root Port" attribute; appended to `entities`.
void createPCIeDeviceEntities(std::vector<pwr::EntityHandle*>& entities);

// The index of each record's word A in a sample: the records before it and the record itself
// each take two words, one more for a cycle-router select write and two more for the VMD
// writes; word B follows word A. `wordCount` receives the words a whole sample holds.
std::vector<uint32_t> pcieWordAIndexes(const std::vector<PCIeDeviceRecord>& devices, uint32_t& wordCount);

// The little-endian 32-bit word at `index` of a payload the caller has checked to be long enough.
inline uint32_t pcieWordAt(const uint8_t* payload, uint32_t index) {
    uint32_t word = 0;
    std::memcpy(&word, payload + std::size_t{index} * sizeof(word), sizeof(word));
    return word;
}
