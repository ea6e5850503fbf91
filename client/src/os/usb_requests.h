// The USB I/O control requests of a host controller's handle and of a hub's handle, answered
// from the machine model's "usb" section in the buffer layouts the requests define: texts
// are UTF-16 (little-endian) after their length fields, numbers little-endian. Every answer
// is bounded by the caller's output buffer: one too short for the fixed part fails with
// 122, a name that does not fit is cut and its whole length reported. Internal to libPVOS.
#pragma once
#include <cstdint>
#include <string>

#include "os/usb_model.h"

namespace pwr::os {

inline constexpr uint32_t kUsbGetRootHubName = 0x220408;  // to a controller
inline constexpr uint32_t kUsbGetNodeInformation = 0x220408;  // the same code, to a hub
inline constexpr uint32_t kUsbGetNodeConnectionInformation = 0x22040C;
inline constexpr uint32_t kUsbGetDescriptorFromNodeConnection = 0x220410;
inline constexpr uint32_t kUsbGetNodeConnectionName = 0x220414;
inline constexpr uint32_t kUsbGetNodeConnectionDriverKeyName = 0x220420;
inline constexpr uint32_t kUsbGetHcdDriverKeyName = 0x220424;
inline constexpr uint32_t kUsbGetNodeConnectionInformationEx = 0x220448;
inline constexpr uint32_t kUsbGetNodeConnectionInformationExV2 = 0x22045C;

// What a request gave: success with the output bytes written, or failure with an error.
struct UsbRequestResult {
    bool ok = false;
    uint32_t error = 0;
    uint32_t returned = 0;
};

// A request to the controller's handle. `controller` is null for a host controller the
// "usb" section does not describe (it has no root hub); hcdDriverKey is empty for one whose
// node has no driver key.
UsbRequestResult answerUsbControllerRequest(const UsbModelController* controller, const std::string& hcdDriverKey,
                                            uint32_t code, const void* input, uint32_t inputSize, void* output,
                                            uint32_t outputSize);

// A request to a hub's handle.
UsbRequestResult answerUsbHubRequest(const UsbModelHub& hub, uint32_t code, const void* input, uint32_t inputSize,
                                     void* output, uint32_t outputSize);

}  // namespace pwr::os
