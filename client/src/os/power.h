// Power information of the machine: the system's power capabilities. They exist only on
// the machine model (its "power" section).
#pragma once
#include <cstdint>

namespace pwr::os {

// The power capabilities that callers test.
struct SystemPowerCapabilities {
    bool aoAc = false;  // S0 low-power idle (always on, always connected)
};

// Fills the record from the machine model's "power" section, read and checked with the
// model. False (last error 2, record untouched) without a model or when the model says
// nothing about power.
bool getSystemPowerCapabilities(SystemPowerCapabilities& out);

// True when the processor offers hardware virtualisation that the firmware enabled and no
// hypervisor holds it for itself (CPUID: VMX present, no hypervisor running).
bool isVirtualizationFirmwareEnabled();

}  // namespace pwr::os
