/*
 * Answers CPUID queries from the installed override first and falls back to the instruction when
 * there is none or it declines.
 */
#include "os/cpuid.h"

#include <cpuid.h>

#include <atomic>

namespace pwr::os {

namespace {
std::atomic<CpuidOverride> g_override{nullptr};
}

CpuidResult cpuid(uint32_t leaf, uint32_t subleaf) {
    CpuidResult result;
    CpuidOverride fn = g_override.load(std::memory_order_acquire);
    if (fn != nullptr && fn(leaf, subleaf, result)) {
        return result;
    }
    // Sets all four registers, so nothing that a declining override wrote into result remains.
    __cpuid_count(leaf, subleaf, result.eax, result.ebx, result.ecx, result.edx);
    return result;
}

void setCpuidOverride(CpuidOverride fn) { g_override.store(fn, std::memory_order_release); }

}  // namespace pwr::os
