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
// driver's own context, and the open, close and control functions); it returns 0, or a
// Windows-numbered error code that fails the start. The unload runs once, after the
// service stopped and the last handle to the device closed; it frees what the entry
// made. A module's static storage may outlive an unload, so a driver keeps its state in
// what the entry allocates.
//
// Results are Windows-numbered error codes (os/error.h): a driver refuses a request it
// does not know with 1 (invalid function), as a driver's invalid-device-request does.
#pragma once
#include <cstdint>

extern "C" {

struct PvDriverObject;

// Opens the device: relativeName is what follows "\\.\name" in the opened path without
// its leading separator ("" for the device itself). 0 or an error code.
typedef uint32_t (*PvDriverOpenFunction)(void* context, const char* relativeName);
typedef void (*PvDriverCloseFunction)(void* context);
// One device I/O control request. Input and output may be null with size 0;
// bytesReturned (never null) receives the number of output bytes written.
typedef uint32_t (*PvDriverControlFunction)(void* context, uint32_t code, const void* input,
                                            uint32_t inputSize, void* output, uint32_t outputSize,
                                            uint32_t* bytesReturned);

struct PvDriverObject {
    // Set by the service manager.
    uint32_t interfaceVersion;  // kPvDriverInterfaceVersion
    const char* serviceName;
    const char* driverPath;
    // Set by the driver's entry.
    const char* deviceName;
    void* context;
    PvDriverOpenFunction open;
    PvDriverCloseFunction close;
    PvDriverControlFunction control;
};

typedef uint32_t (*PvDriverEntryFunction)(PvDriverObject* driver);
typedef void (*PvDriverUnloadFunction)(PvDriverObject* driver);

}  // extern "C"

namespace pwr::os {

inline constexpr uint32_t kPvDriverInterfaceVersion = 1;
inline constexpr const char* kPvDriverEntryName = "pavritDriverEntry";
inline constexpr const char* kPvDriverUnloadName = "pavritDriverUnload";

}  // namespace pwr::os
