// The objects behind pvk's driver, device, file and request handles. Internal to pvk.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "kernel/pvk.h"

namespace pvk {

// Shared by the allocation in DeviceCreate and the free in the adapter's destroyDevice, which must
// use the same tag.
inline constexpr uint32_t kDeviceContextTag = PoolTag("DevC");

struct DRIVER {
    DriverUnloadCallback unload = nullptr;
    bool created = false;
    DEVICE* device = nullptr;
};

// Settings gathered before the device exists. DeviceCreate copies them into DEVICE::init, so later
// changes to this block have no effect on the device.
struct DEVICE_INIT {
    DRIVER* driver = nullptr;
    char securityDescriptor[256] = {};
    char name[256] = {};
    bool exclusive = false;
    bool buffered = false;
    FileCreateCallback fileCreate = nullptr;
    FileCloseCallback fileClose = nullptr;
    InCallerContextCallback inCallerContext = nullptr;
};

struct DEVICE {
    DEVICE_INIT init;
    DRIVER* driver = nullptr;
    void* context = nullptr;
    char link[256] = {};
    QueueConfig queue{};
    bool hasQueue = false;
    bool initialized = false;
    // Held while a queue callback runs, so reads, writes and control requests of a device go one
    // at a time.
    std::mutex queueLock;
};

struct FILE_OBJECT {
    DEVICE* device = nullptr;
    // Room for a leading backslash, 258 characters and the NUL; createFile sizes its check by this
    // array.
    char name[260] = {};
    void* context = nullptr;
};

enum class RequestType : uint8_t { Create, Read, Write, DeviceControl };

struct REQUEST {
    RequestType type = RequestType::DeviceControl;
    FILE_OBJECT* file = nullptr;
    uint32_t code = 0;
    // Both buffers belong to the caller of the request and are not freed with it.
    const uint8_t* input = nullptr;
    size_t inputLength = 0;
    uint8_t* output = nullptr;
    size_t outputLength = 0;
    size_t length = 0;  // read and write
    NTSTATUS status = STATUS_SUCCESS;
    uint64_t information = 0;
    // Tells a finished request from one still pending; status starts as success and means nothing
    // until this is set.
    bool completed = false;
};

}  // namespace pvk
