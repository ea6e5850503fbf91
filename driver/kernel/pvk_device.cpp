// pvk's driver, control device, queue, requests, parameters key and device interfaces.
#include <cstring>
#include <mutex>
#include <string>

#include "kernel/pvk.h"
#include "kernel/pvk_device.h"
#include "kernel/pvk_internal.h"
#include "os/device_interface.h"
#include "os/registry.h"

namespace pvk {

namespace {

// One less than the 256-byte name arrays of pvk_device.h, which leaves room for the NUL.
constexpr size_t kMaxNameLength = 255;

// Takes only arrays of exactly 256 chars, by their type. strncpy writes no NUL when the source
// fills the count, hence the explicit one. Longer text is cut at 255 characters, so callers that
// must not shorten a name check its length first.
void copyName(char (&to)[kMaxNameLength + 1], const char* from) {
    std::strncpy(to, from, kMaxNameLength);
    to[kMaxNameLength] = '\0';
}

}  // namespace

// A second call on the same driver is refused and keeps the first unload callback.
NTSTATUS DriverCreate(DRIVER* driver, DriverUnloadCallback unload) {
    if (driver == nullptr || driver->created) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    driver->unload = unload;
    driver->created = true;
    return STATUS_SUCCESS;
}

// The caller owns the result until DeviceCreate consumes it, and must otherwise give it to
// DeviceInitFree. A descriptor longer than 255 characters is cut, not refused.
DEVICE_INIT* ControlDeviceInitAllocate(DRIVER* driver, const char* securityDescriptor) {
    if (driver == nullptr || securityDescriptor == nullptr) {
        return nullptr;
    }
    auto* init = new (std::nothrow) DEVICE_INIT();
    if (init == nullptr) {
        return nullptr;
    }
    init->driver = driver;
    copyName(init->securityDescriptor, securityDescriptor);
    return init;
}

// Null is accepted, so calling this after a successful DeviceCreate, which nulls the caller's
// pointer, does nothing.
void DeviceInitFree(DEVICE_INIT* init) {
    delete init;
}

void DeviceInitSetExclusive(DEVICE_INIT* init, bool exclusive) {
    init->exclusive = exclusive;
}

void DeviceInitSetIoTypeBuffered(DEVICE_INIT* init) {
    init->buffered = true;
}

NTSTATUS DeviceInitAssignName(DEVICE_INIT* init, const char* name) {
    // Too long a name is refused rather than cut: 255 characters pass, 256 do not.
    if (name == nullptr || std::strlen(name) > kMaxNameLength) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    copyName(init->name, name);
    return STATUS_SUCCESS;
}

void DeviceInitSetFileObjectConfig(DEVICE_INIT* init, FileCreateCallback create, FileCloseCallback close) {
    init->fileCreate = create;
    init->fileClose = close;
}

void DeviceInitSetIoInCallerContextCallback(DEVICE_INIT* init, InCallerContextCallback callback) {
    init->inCallerContext = callback;
}

// Consumes the init block on success only: it is then deleted and the caller's pointer set to
// null. On each failure path the block is untouched and still the caller's to free.
NTSTATUS DeviceCreate(DEVICE_INIT** init, size_t contextBytes, DEVICE** device) {
    if (init == nullptr || *init == nullptr || device == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* created = new (std::nothrow) DEVICE();
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    created->context = ExAllocatePoolWithTag(PoolType::NonPaged, contextBytes, kDeviceContextTag);
    if (created->context == nullptr) {
        delete created;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Pool memory is not assumed to be zero, so the driver's context is cleared before the driver
    // first sees it.
    std::memset(created->context, 0, contextBytes);
    // The device keeps its own copy of the settings and callbacks. Both this copy and the driver
    // pointer must be taken before the block is deleted.
    created->init = **init;
    created->driver = (*init)->driver;
    delete *init;
    *init = nullptr;
    // From here the adapter finds the device through the driver and is the one to destroy it,
    // whether the entry fails later or the driver is unloaded.
    created->driver->device = created;
    *device = created;
    return STATUS_SUCCESS;
}

void* DeviceGetContext(DEVICE* device) {
    return device->context;
}

NTSTATUS DeviceCreateSymbolicLink(DEVICE* device, const char* link) {
    if (link == nullptr || std::strlen(link) > kMaxNameLength) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // Only records the link. pavritDriverEntry refuses a device whose link is still empty and
    // derives the device name from this text.
    copyName(device->link, link);
    return STATUS_SUCCESS;
}

NTSTATUS IoQueueCreate(DEVICE* device, const QueueConfig* config) {
    if (config == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The configuration is copied, so the caller's may be a local. A second call replaces the
    // first queue's callbacks.
    device->queue = *config;
    device->hasQueue = true;
    return STATUS_SUCCESS;
}

void ControlFinishInitializing(DEVICE* device) {
    // Must happen before DriverEntry returns, since the adapter checks it right afterwards.
    device->initialized = true;
}

// The returned status says whether the request was taken, not how it ended. A request that the
// queue itself completes with an error still returns STATUS_SUCCESS here, with the outcome in
// request->status.
NTSTATUS DeviceEnqueueRequest(DEVICE* device, REQUEST* request) {
    if (!device->hasQueue) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The sequential queue: one request at a time.
    std::lock_guard<std::mutex> guard(device->queueLock);
    // The callbacks run with queueLock held. std::mutex is not recursive, so a callback must not
    // enqueue another request to the same device.
    switch (request->type) {
        case RequestType::Read:
        case RequestType::Write: {
            const IoReadWriteCallback callback =
                request->type == RequestType::Read ? device->queue.read : device->queue.write;
            // Checked before the length: a zero-length read fails if the driver has no read
            // callback and succeeds with 0 bytes if it has one.
            if (callback == nullptr) {
                RequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
            } else if (request->length == 0) {
                RequestComplete(request, STATUS_SUCCESS);  // zero-length requests are not handed on
            } else {
                callback(device, request, request->length);
            }
            break;
        }
        case RequestType::DeviceControl:
            if (device->queue.deviceControl == nullptr) {
                RequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
            } else {
                // The output length goes before the input length in this callback. Both are plain
                // sizes, so swapping them would compile unnoticed.
                device->queue.deviceControl(device, request, request->outputLength, request->inputLength,
                                            request->code);
            }
            break;
        default:
            // Create requests end here if queued. createFile hands them straight to the create
            // callback instead.
            RequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
    }
    return STATUS_SUCCESS;
}

DEVICE* FileObjectGetDevice(FILE_OBJECT* file) {
    return file->device;
}

const char* FileObjectGetFileName(FILE_OBJECT* file) {
    return file->name;
}

void** FileObjectGetContext(FILE_OBJECT* file) {
    return &file->context;
}

FILE_OBJECT* RequestGetFileObject(REQUEST* request) {
    return request->file;
}

// Hands out the caller's own buffer, not a copy, and clears the results first so that a failure
// leaves null and 0. An empty buffer is refused even for a minimum of 0. With 8 bytes available, a
// minimum of 8 passes and 16 gives STATUS_BUFFER_TOO_SMALL.
NTSTATUS RequestRetrieveInputBuffer(REQUEST* request, size_t minimumBytes, void** buffer, size_t* length) {
    *buffer = nullptr;
    if (length != nullptr) {
        *length = 0;
    }
    const size_t available = request->type == RequestType::Write ? request->length : request->inputLength;
    if (request->input == nullptr || available == 0 || available < minimumBytes) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *buffer = const_cast<uint8_t*>(request->input);
    if (length != nullptr) {
        *length = available;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RequestRetrieveOutputBuffer(REQUEST* request, size_t minimumBytes, void** buffer, size_t* length) {
    *buffer = nullptr;
    if (length != nullptr) {
        *length = 0;
    }
    // A read keeps its size in length, a control request in outputLength. The length returned is
    // the whole size available, not the minimum asked for.
    const size_t available = request->type == RequestType::Read ? request->length : request->outputLength;
    if (request->output == nullptr || available == 0 || available < minimumBytes) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *buffer = request->output;
    if (length != nullptr) {
        *length = available;
    }
    return STATUS_SUCCESS;
}

void RequestComplete(REQUEST* request, NTSTATUS status) {
    // Reports 0 bytes. A request that returns data has to use RequestCompleteWithInformation, or
    // the caller is told that nothing was transferred.
    RequestCompleteWithInformation(request, status, 0);
}

// Only records the outcome; run() and createFile read it once the callback has returned. A second
// completion would overwrite the first.
void RequestCompleteWithInformation(REQUEST* request, NTSTATUS status, uint64_t information) {
    request->status = status;
    request->information = information;
    request->completed = true;
}

// ---- parameters key ----
struct KEY {
    std::string path;
    // Checked when a value is written; RegistryQueryBinary works with either kind of access.
    KeyAccess access;
};

// Builds the path without touching the registry, so a missing key shows up only when a value is
// queried. The caller releases the handle with RegistryClose.
NTSTATUS DriverOpenParametersRegistryKey(DRIVER* driver, KeyAccess access, KEY** key) {
    if (driver == nullptr || key == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *key = new (std::nothrow) KEY{detail::registryPath() + "\\Parameters", access};
    return *key == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

void RegistryClose(KEY* key) {
    delete key;
}

NTSTATUS RegistryAssignBinary(KEY* key, const char* valueName, const void* data, size_t length) {
    if (key->access != KeyAccess::All) {
        return STATUS_ACCESS_DENIED;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    const uint32_t status = pwr::os::regSetValue(
        key->path, valueName, pwr::os::RegistryValue::binary(std::vector<uint8_t>(bytes, bytes + length)));
    return status == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// On success the block belongs to the caller, who frees it under the same tag. An empty value is
// also a success, but with a null block and length 0, so the status alone does not prove there is
// data.
NTSTATUS RegistryQueryBinary(KEY* key, const char* valueName, uint32_t tag, void** block, size_t* length) {
    *block = nullptr;
    *length = 0;
    pwr::os::RegistryValue value;
    if (pwr::os::regQueryValue(key->path, valueName, value) != 0) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (value.type != pwr::os::kRegBinary) {
        return STATUS_INVALID_PARAMETER;
    }
    if (value.data.empty()) {
        return STATUS_SUCCESS;
    }
    *block = ExAllocatePoolWithTag(PoolType::NonPaged, value.data.size(), tag);
    if (*block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(*block, value.data.data(), value.data.size());
    *length = value.data.size();
    return STATUS_SUCCESS;
}

// ---- device interfaces ----
namespace {

// The os layer carries a single context pointer, so this bundles the driver's callback with the
// driver's own context. It must outlive the registration.
struct Notification {
    PnpNotificationCallback callback;
    void* context;
    pwr::os::InterfaceNotificationHandle handle = 0;
};

void notifyDriver(void* context, const pwr::os::Guid& classId, const char* link, bool arrival) {
    auto* notification = static_cast<Notification*>(context);
    // Converts the os layer's call to the driver's signature: the class is passed by address and
    // the driver's own context is put back in place of the Notification.
    notification->callback(&classId, link, arrival, notification->context);
}

}  // namespace

NTSTATUS IoRegisterPlugPlayNotification(const GUID* classId, PnpNotificationCallback callback, void* context,
                                        void** entry) {
    if (classId == nullptr || callback == nullptr || entry == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* notification = new (std::nothrow) Notification{callback, context};
    if (notification == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *entry = notification;  // before the registration, whose existing interfaces are told at once
    if (pwr::os::registerInterfaceNotification(*classId, notifyDriver, notification, notification->handle) != 0) {
        *entry = nullptr;
        delete notification;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS IoUnregisterPlugPlayNotification(void* entry) {
    auto* notification = static_cast<Notification*>(entry);
    if (notification == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Unregistered before the delete, because notifyDriver reads this object on each notification.
    // The entry must not be used again afterwards.
    pwr::os::unregisterInterfaceNotification(notification->handle);
    delete notification;
    return STATUS_SUCCESS;
}

// Holds just a link and a flag; no connection is kept open behind it.
struct IO_TARGET {
    DEVICE* device;
    char link[kMaxNameLength + 1];
    bool open;
};

NTSTATUS IoTargetCreate(DEVICE* device, IO_TARGET** target) {
    *target = new (std::nothrow) IO_TARGET{device, {}, false};
    return *target == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

// Records the link without looking for the device. Success here does not mean the device exists:
// that shows in IoTargetQueryForInterface.
NTSTATUS IoTargetOpen(IO_TARGET* target, const char* link) {
    if (link == nullptr || std::strlen(link) > kMaxNameLength) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    copyName(target->link, link);
    target->open = true;
    return STATUS_SUCCESS;
}

NTSTATUS IoTargetQueryForInterface(IO_TARGET* target, const GUID* interfaceId, void* record, uint16_t size,
                                   uint16_t version) {
    if (!target->open) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Maps the os layer's error numbers back to statuses: 2 becomes not found, 87 an invalid
    // parameter, and other failures not supported.
    const uint32_t status = pwr::os::queryDeviceInterface(target->link, *interfaceId, version, record, size);
    switch (status) {
        case 0:
            return STATUS_SUCCESS;
        case 2:
            return STATUS_OBJECT_NAME_NOT_FOUND;
        case 87:
            return STATUS_INVALID_PARAMETER;
        default:
            return STATUS_NOT_SUPPORTED;
    }
}

void IoTargetClose(IO_TARGET* target) {
    // The link text stays, but queries are refused until the target is opened again.
    target->open = false;
}

void IoTargetDelete(IO_TARGET* target) {
    delete target;
}

}  // namespace pvk
