// What a driver module offers the service manager (service.h), which loads the module
// when its kernel-driver service starts.
//
// A driver file is a loadable module that exports two C functions:
//
//   extern "C" uint32_t pavritDriverEntry(PvDriverObject* driver);
//   extern "C" void pavritDriverUnload(PvDriverObject* driver);
//
// The entry runs once per load, before anything else: it sets up the driver's state and
// fills in the device fields of the object (the device name that "\\.\name" opens, the
// security descriptor of the device, the driver's own context, and the create, close,
// control, read and write functions); it returns 0, or a Windows-numbered error code that
// fails the start. The unload runs once, after the service stopped and the last handle to
// the device closed; it frees what the entry made. A module's static storage may outlive
// an unload, so a driver sets its state afresh at every entry.
//
// Every open of the device is a file of its own: create gives the driver's context for
// that file, which close, control, read and write receive; close runs once per file.
//
// Results are Windows-numbered error codes (os/error.h): a driver refuses a request it
// does not know with 1 (invalid function), as a driver's invalid-device-request does.
#pragma once
#include <cstdint>

extern "C" {

struct PvDriverObject;

// Opens a file of the device: relativeName is what follows "\\.\name" in the opened path
// without its leading separator ("" for the device itself). 0 or an error code; on
// success *fileContext (null before the call) is the driver's context for the file.
typedef uint32_t (*PvDriverCreateFunction)(void* context, const char* relativeName, void** fileContext);
typedef void (*PvDriverCloseFunction)(void* context, void* fileContext);
// One device I/O control request. Input and output may be null with size 0;
// bytesReturned (never null) receives the number of output bytes written.
typedef uint32_t (*PvDriverControlFunction)(void* context, void* fileContext, uint32_t code, const void* input,
                                            uint32_t inputSize, void* output, uint32_t outputSize,
                                            uint32_t* bytesReturned);
// A read into buffer, or a write from it, of `size` bytes; *transferred (never null)
// receives the bytes moved.
typedef uint32_t (*PvDriverTransferFunction)(void* context, void* fileContext, void* buffer, uint32_t size,
                                             uint32_t* transferred);

struct PvDriverObject {
    // Set by the service manager.
    uint32_t interfaceVersion;  // kPvDriverInterfaceVersion
    const char* serviceName;
    const char* driverPath;
    // Set by the driver's entry.
    const char* deviceName;
    // Who may open the device, as a descriptor text ("D:P(A;;GA;;;SY)(A;;GA;;;BA)"); null
    // lets everyone open it.
    const char* securityDescriptor;
    void* context;
    PvDriverCreateFunction create;
    PvDriverCloseFunction close;  // may be null
    PvDriverControlFunction control;
    PvDriverTransferFunction read;   // may be null: reads are refused with 1
    PvDriverTransferFunction write;  // may be null: writes are refused with 1
};

typedef uint32_t (*PvDriverEntryFunction)(PvDriverObject* driver);
typedef void (*PvDriverUnloadFunction)(PvDriverObject* driver);

}  // extern "C"

namespace pwr::os {

inline constexpr uint32_t kPvDriverInterfaceVersion = 2;
inline constexpr const char* kPvDriverEntryName = "pavritDriverEntry";
inline constexpr const char* kPvDriverUnloadName = "pavritDriverUnload";

}  // namespace pwr::os
