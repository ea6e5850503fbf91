/*
 * Reads one CPUID leaf and tests masked bits of a register, checking the index before it reads the
 * array.
 */
#include "framework/cpuid_requirement.h"

#include "runtime/pw_utils.h"

namespace pwr {

bool CPUIDRequirement::isPluginRequirementSatisfied_i(const SystemMetadata&, const OptionPairs&) const {
    uint32_t registers[4] = {};
    getCpuid(leaf, &registers[0], &registers[1], &registers[2], &registers[3]);
    return registerIndex < 4 && (registers[registerIndex] & mask) == value;
}

}  // namespace pwr
