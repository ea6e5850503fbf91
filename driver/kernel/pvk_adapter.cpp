// The module side of pvk: the exported entry and unload that the os layer's service
// manager calls, and the device functions that turn opens, closes, reads, writes and I/O
// control requests into the driver's callbacks, with their NTSTATUS answers mapped to the
// Windows-numbered errors callers see. Every open, request and close is logged to
// "<service>.requests.log" as the simulated drivers log them (sim/driver_support).
#include <cstring>
#include <new>
#include <string>

#include "driver_support/simulated_driver.h"
#include "kernel/pvk.h"
#include "kernel/pvk_device.h"
#include "kernel/pvk_internal.h"
#include "os/kernel_driver.h"

namespace pvk {

namespace {

// One object per load. The service manager keeps it as object->context and passes it back as the
// context argument of the device functions below, which reach the device and the log through it.
struct Loaded {
    DRIVER driver;
    std::string serviceName;
    // pavritDriverEntry hands out a pointer into this string, so it must stay unchanged until the
    // unload.
    std::string deviceName;  // the link's last part
    // Owned here: deleted by a failed entry or by the unload.
    pwr::sim::SimulatedDriver* log = nullptr;
};

// Non-null from early in pavritDriverEntry until a failed entry or the unload. It enforces one
// driver per module, and detail::serviceName() reads the name through it.
Loaded* g_loaded = nullptr;

DEVICE* deviceOf(void* context) {
    return static_cast<Loaded*>(context)->driver.device;
}

// Runs a request through the device: the in-caller-context callback when there is one
// (it queues the request), else the queue at once.
NTSTATUS run(DEVICE* device, REQUEST& request) {
    if (device->init.inCallerContext != nullptr) {
        device->init.inCallerContext(device, &request);
    } else {
        // A refused enqueue leaves the request uncompleted, so it is completed here with the
        // refusal as its status.
        const NTSTATUS queued = DeviceEnqueueRequest(device, &request);
        if (!NT_SUCCESS(queued)) {
            RequestComplete(&request, queued);
        }
    }
    // The request lives on the caller's stack, so it has to be completed before this returns. One
    // left pending is reported as STATUS_UNSUCCESSFUL, and a callback must not keep the pointer
    // for later.
    return request.completed ? request.status : STATUS_UNSUCCESSFUL;
}

uint32_t createFile(void* context, const char* relativeName, void** fileContext) {
    auto* loaded = static_cast<Loaded*>(context);
    DEVICE* device = loaded->driver.device;
    uint32_t error = 0;
    // The stored name needs a leading backslash and a NUL. With the 260-byte array the longest
    // name accepted is 258 characters: 1 + 258 + 1 = 260.
    if (std::strlen(relativeName) + 1 >= sizeof(FILE_OBJECT::name)) {
        error = Win32ErrorOf(STATUS_OBJECT_NAME_INVALID);
    } else if (device->init.fileCreate == nullptr) {
        error = 0;
    }
    auto* file = error == 0 ? new (std::nothrow) FILE_OBJECT() : nullptr;
    if (error == 0 && file == nullptr) {
        error = Win32ErrorOf(STATUS_INSUFFICIENT_RESOURCES);
    }
    if (file != nullptr) {
        file->device = device;
        // "abc" is stored as "\abc". An empty name stays empty rather than becoming a lone
        // backslash, so the driver can tell an open of the device itself from an open of a name
        // below it.
        if (relativeName[0] != '\0') {
            file->name[0] = '\\';
            std::strcpy(file->name + 1, relativeName);
        }
        // The create callback is called directly, not through the queue, and must complete the
        // request before it returns. With no callback the open succeeds on its own.
        if (device->init.fileCreate != nullptr) {
            REQUEST request;
            request.type = RequestType::Create;
            request.file = file;
            device->init.fileCreate(device, &request, file);
            error = Win32ErrorOf(request.completed ? request.status : STATUS_UNSUCCESSFUL);
        }
        // A refused open drops the file object without calling fileClose, so a create callback
        // that fails must itself release what it put in the file's context.
        if (error != 0) {
            delete file;
            file = nullptr;
        }
    }
    *fileContext = file;
    // Logged for refused opens too, with the error the caller gets.
    loaded->log->logOpen(relativeName, error);
    return error;
}

void closeFile(void* context, void* fileContext) {
    auto* loaded = static_cast<Loaded*>(context);
    auto* file = static_cast<FILE_OBJECT*>(fileContext);
    if (file != nullptr) {
        // The close callback runs while the file object still exists, since it may need the name
        // and context stored there.
        if (file->device->init.fileClose != nullptr) {
            file->device->init.fileClose(file);
        }
        delete file;
    }
    loaded->log->logClose();
}

uint32_t control(void* context, void* fileContext, uint32_t code, const void* input, uint32_t inputSize,
                 void* output, uint32_t outputSize, uint32_t* bytesReturned) {
    auto* loaded = static_cast<Loaded*>(context);
    REQUEST request;
    request.type = RequestType::DeviceControl;
    request.file = static_cast<FILE_OBJECT*>(fileContext);
    request.code = code;
    request.input = static_cast<const uint8_t*>(input);
    request.inputLength = inputSize;
    request.output = static_cast<uint8_t*>(output);
    request.outputLength = outputSize;
    // The byte count is passed on only for a successful request whose information fits the output.
    // With outputSize 16 and information 40 the caller is told 0 bytes, so it never reads past its
    // buffer.
    const uint32_t error = Win32ErrorOf(run(deviceOf(context), request));
    *bytesReturned = error == 0 && request.information <= outputSize ? static_cast<uint32_t>(request.information) : 0;
    // Built after run(), so that the output buffer already holds what the driver wrote.
    pwr::sim::Request logged =
        pwr::sim::makeRequest(code, input, inputSize, output, outputSize);
    logged.bytesReturned = *bytesReturned;
    loaded->log->logRequest(logged, error);
    return error;
}

uint32_t transfer(void* context, void* fileContext, void* buffer, uint32_t size, uint32_t* transferred,
                  RequestType type) {
    REQUEST request;
    request.type = type;
    request.file = static_cast<FILE_OBJECT*>(fileContext);
    // Reads and writes carry their size in length, not in inputLength or outputLength. The
    // retrieve functions choose between these fields by request type, so the two must stay in
    // step.
    request.length = size;
    if (type == RequestType::Read) {
        request.output = static_cast<uint8_t*>(buffer);
    } else {
        request.input = static_cast<const uint8_t*>(buffer);
    }
    const uint32_t error = Win32ErrorOf(run(deviceOf(context), request));
    *transferred = error == 0 && request.information <= size ? static_cast<uint32_t>(request.information) : 0;
    return error;
}

uint32_t readFile(void* context, void* fileContext, void* buffer, uint32_t size, uint32_t* transferred) {
    return transfer(context, fileContext, buffer, size, transferred, RequestType::Read);
}

uint32_t writeFile(void* context, void* fileContext, void* buffer, uint32_t size, uint32_t* transferred) {
    return transfer(context, fileContext, buffer, size, transferred, RequestType::Write);
}

// Takes null, for an entry that failed before a device was created. The context goes back to the
// pool under the tag DeviceCreate allocated it with.
void destroyDevice(DEVICE* device) {
    if (device != nullptr) {
        ExFreePoolWithTag(device->context, kDeviceContextTag);
        delete device;
    }
}

}  // namespace

namespace detail {

void beginDriver(const char* serviceName) {
    // The module's statics are set afresh here: a module may outlive its unload.
    resetServices();
    (void)serviceName;
}

// The reference points into the Loaded object while one exists, so it must not be kept past the
// unload. Without one, the name is "pvk".
const std::string& serviceName() {
    static const std::string kNone = "pvk";
    return g_loaded != nullptr ? g_loaded->serviceName : kNone;
}

std::string registryPath() {
    // For a service named "pvk" this gives SYSTEM\CurrentControlSet\Services\pvk, to which
    // DriverOpenParametersRegistryKey adds "\Parameters".
    return "SYSTEM\\CurrentControlSet\\Services\\" + serviceName();
}

}  // namespace detail

}  // namespace pvk

extern "C" __attribute__((visibility("default"))) uint32_t pavritDriverEntry(PvDriverObject* object) {
    using namespace pvk;
    if (g_loaded != nullptr) {
        return 183;  // one driver per module
    }
    auto* loaded = new (std::nothrow) Loaded();
    if (loaded == nullptr) {
        return Win32ErrorOf(STATUS_INSUFFICIENT_RESOURCES);
    }
    loaded->serviceName = object->serviceName != nullptr ? object->serviceName : "pvk";
    // Set before DriverEntry runs, because registryPath() and the parameters key take the service
    // name from g_loaded.
    g_loaded = loaded;
    detail::beginDriver(loaded->serviceName.c_str());
    loaded->log = new pwr::sim::SimulatedDriver(loaded->serviceName.c_str());
    const NTSTATUS status = DriverEntry(&loaded->driver, detail::registryPath().c_str());
    DEVICE* device = loaded->driver.device;
    // Success from DriverEntry is not enough: there must also be a device with a symbolic link,
    // and ControlFinishInitializing must have been called. Otherwise the load fails with 87. The
    // unload callback runs only if DriverEntry succeeded, so a DriverEntry that fails has to undo
    // its own work.
    if (!NT_SUCCESS(status) || device == nullptr || device->link[0] == '\0' || !device->initialized) {
        if (NT_SUCCESS(status) && loaded->driver.unload != nullptr) {
            loaded->driver.unload(&loaded->driver);
        }
        destroyDevice(device);
        delete loaded->log;
        delete loaded;
        g_loaded = nullptr;
        detail::releaseServices();
        return NT_SUCCESS(status) ? 87 : Win32ErrorOf(status);
    }
    // A link "\DosDevices\Abc" gives the device name "Abc". A link without a backslash is used
    // whole.
    const char* last = std::strrchr(device->link, '\\');
    loaded->deviceName = last != nullptr ? last + 1 : device->link;
    // This pointer and the security descriptor below aim into the Loaded object and its device,
    // which live until the unload.
    object->deviceName = loaded->deviceName.c_str();
    object->securityDescriptor = device->init.securityDescriptor;
    object->context = loaded;
    object->create = createFile;
    object->close = closeFile;
    object->control = control;
    object->read = readFile;
    object->write = writeFile;
    return 0;
}

extern "C" __attribute__((visibility("default"))) void pavritDriverUnload(PvDriverObject* object) {
    using namespace pvk;
    auto* loaded = static_cast<Loaded*>(object->context);
    // An object that was not loaded, or was unloaded already and no longer matches g_loaded, is
    // ignored.
    if (loaded == nullptr || loaded != g_loaded) {
        return;
    }
    // The driver's own unload comes first, while its device, log and register services still exist
    // for it to use.
    if (loaded->driver.unload != nullptr) {
        loaded->driver.unload(&loaded->driver);
    }
    destroyDevice(loaded->driver.device);
    delete loaded->log;
    // Cleared before the delete, so that serviceName() falls back to "pvk" instead of reading a
    // freed object.
    g_loaded = nullptr;
    delete loaded;
    // The service manager may unmap the module next: nothing it holds may outlive this.
    detail::releaseServices();
}
