/*
 * Opens devices of the machine model by path and passes their control requests to the function for
 * their kind. An interface path is looked up in the device tree, a device path among the USB hubs;
 * either fills the ModelDeviceFile whose kind later selects the row of kControls.
 */
#include "os/model_device_io.h"

#include "os/error.h"
#include "os/machine_model.h"
#include "os/model_reader.h"

namespace pwr::os {

namespace {

constexpr const char* kInterfacePrefix = "\\\\?\\";
constexpr const char* kDevicePrefix = "\\\\.\\";
// Length of both prefixes; what follows it in a device path is the hub name.
constexpr std::size_t kPrefixLength = 4;

struct KindControl {
    ModelDeviceKind kind;
    ModelDeviceControl control;
};
constexpr KindControl kControls[] = {
    {ModelDeviceKind::StorageDrive, storageDriveControl},
    {ModelDeviceKind::UsbHostController, usbHostControllerControl},
    {ModelDeviceKind::UsbHub, usbHubControl},
};

}  // namespace

bool openModelDevice(const MachineModel& machine, const std::string& path, ModelDeviceFile& file) {
    if (path.compare(0, kPrefixLength, kInterfacePrefix) == 0) {
        // Interface paths match without regard to ASCII case, so both sides are folded.
        const std::string folded = model::foldCase(path);
        const DeviceTree& tree = machine.deviceTree();
        for (const auto& entry : tree.interfaces()) {
            // A node that is not present keeps its entry in the tree but cannot be opened.
            if (tree.node(entry.node)->present && model::foldCase(entry.path) == folded) {
                file = ModelDeviceFile{&machine, entry.kind, entry.index, nullptr};
                return true;
            }
        }
        return false;
    }
    return path.compare(0, kPrefixLength, kDevicePrefix) == 0 && path.size() > kPrefixLength &&
           findUsbHub(machine, path.substr(kPrefixLength), file);
}

uint32_t modelDeviceControl(const ModelDeviceFile& file, uint32_t code, const void* input, uint32_t inputSize,
                            void* output, uint32_t outputSize, uint32_t& returned) {
    // Cleared first, so an unknown kind reports no output bytes.
    returned = 0;
    for (const auto& row : kControls) {
        if (row.kind == file.kind) {
            return row.control(file, code, input, inputSize, output, outputSize, returned);
        }
    }
    return kErrorInvalidFunction;
}

}  // namespace pwr::os
