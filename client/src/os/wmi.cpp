/*
 * Copies the active model's signed driver list to the caller, emptying the output first so that a
 * failure leaves no old entries behind.
 */
#include "os/wmi.h"

#include "os/machine_model.h"

namespace pwr::os {

HResult querySignedDrivers(std::vector<SignedDriver>& drivers) {
    drivers.clear();
    if (!isComInitialized()) {
        return kNotInitialized;
    }
    const MachineModel* machine = activeMachineModel();
    if (machine == nullptr || !machine->signedDrivers().has_value()) {
        return kClassNotRegistered;
    }
    drivers = *machine->signedDrivers();
    return kSOk;
}

}  // namespace pwr::os
