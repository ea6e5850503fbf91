/*
 * Answers two separate power and processor questions: one copies a record out of the active
 * machine model, the other tests feature bits from cpuid.
 */
#include "os/power.h"

#include "os/cpuid.h"
#include "os/error.h"
#include "os/machine_model.h"

namespace pwr::os {

namespace {
constexpr uint32_t kVmxBit = 1u << 5;          // leaf 1, ECX
constexpr uint32_t kHypervisorBit = 1u << 31;  // leaf 1, ECX
}  // namespace

bool getSystemPowerCapabilities(SystemPowerCapabilities& out) {
    const MachineModel* machine = activeMachineModel();
    if (machine == nullptr || !machine->powerCapabilities().has_value()) {
        setLastError(kErrorFileNotFound);
        return false;
    }
    out = *machine->powerCapabilities();
    return true;
}

bool isVirtualizationFirmwareEnabled() {
    // Both bits must agree: an ECX of 0x00000020 gives true, while 0x80000020, with the hypervisor
    // bit also set, gives false.
    const CpuidResult leaf1 = cpuid(1, 0);
    return (leaf1.ecx & kVmxBit) != 0 && (leaf1.ecx & kHypervisorBit) == 0;
}

}  // namespace pwr::os
