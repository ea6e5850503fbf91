// The processor identification instruction. A machine model may answer instead
// of the processor (see the simulated machine).
#pragma once
#include <cstdint>

namespace pwr::os {

struct CpuidResult {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Executes CPUID for leaf/subleaf, unless an override is installed.
CpuidResult cpuid(uint32_t leaf, uint32_t subleaf = 0);

// An override answers every cpuid() call while installed; return false to fall
// back to the instruction. Pass null to remove it.
using CpuidOverride = bool (*)(uint32_t leaf, uint32_t subleaf, CpuidResult& out);
void setCpuidOverride(CpuidOverride fn);

}  // namespace pwr::os
