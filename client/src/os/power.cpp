#include "os/power.h"

#include "os/cpuid.h"
#include "os/error.h"
#include "os/machine_model.h"
#include "os/model_reader.h"

namespace pwr::os {

namespace {
constexpr std::size_t kMaxModelBytes = 16u << 20;
constexpr int kMaxNesting = 32;
constexpr uint32_t kVmxBit = 1u << 5;          // leaf 1, ECX
constexpr uint32_t kHypervisorBit = 1u << 31;  // leaf 1, ECX
}  // namespace

bool getSystemPowerCapabilities(SystemPowerCapabilities& out) {
    const MachineModel* machine = activeMachineModel();
    if (machine == nullptr) {
        setLastError(kErrorFileNotFound);
        return false;
    }
    std::string text;
    std::string reason;
    if (!model::readTextFile(machine->path(), kMaxModelBytes, text, reason)) {
        setLastError(kErrorFileNotFound);
        return false;
    }
    try {
        const model::Json document = model::parseDocument(text, kMaxNesting);
        const model::Json* power = model::optionalMember(document, "power");
        if (power == nullptr) {
            setLastError(kErrorFileNotFound);
            return false;
        }
        model::expectObject(*power, "power", {"aoac"});
        SystemPowerCapabilities read;
        if (const model::Json* aoAc = model::optionalMember(*power, "aoac")) {
            read.aoAc = model::readUnsigned(*aoAc, "power.aoac", 1) == 1;
        }
        out = read;
        return true;
    } catch (const model::FieldError&) {
        setLastError(kErrorInvalidData);
        return false;
    }
}

bool isVirtualizationFirmwareEnabled() {
    const CpuidResult leaf1 = cpuid(1, 0);
    return (leaf1.ecx & kVmxBit) != 0 && (leaf1.ecx & kHypervisorBit) == 0;
}

}  // namespace pwr::os
