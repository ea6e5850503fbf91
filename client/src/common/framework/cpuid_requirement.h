// A requirement on the processor: bits of one register of a CPUID leaf (sub-leaf 0) have a
// given value. The HWP feature, for one, needs leaf 6 EAX bit 7.
#pragma once
#include <cstdint>

#include "framework/plugin_requirement.h"

namespace pwr {

class CPUIDRequirement : public PluginRequirement {
  public:
    // registerIndex: 0 EAX, 1 EBX, 2 ECX, 3 EDX; any other index is never satisfied.
    CPUIDRequirement(uint32_t leaf, uint32_t registerIndex, uint32_t mask, uint32_t value)
        : PluginRequirement("CPUID", false),
          leaf(leaf),
          registerIndex(registerIndex),
          mask(mask),
          value(value) {}

  protected:
    // (register & mask) == value; the system and the options are not looked at.
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                        const OptionPairs& options) const override;

  private:
    uint32_t leaf;
    uint32_t registerIndex;
    uint32_t mask;
    uint32_t value;
};

}  // namespace pwr
