// The driver's entry, its control device with the file pass-through, and its unload.
#include <cstdio>
#include <cstring>

#include "os/file_version.h"
#include "pvtracedrv.h"

// Brings the driver up and down and serves its control device. Opening a name on the device opens
// the file of that name under the system temp directory; the resulting handle is kept in the file
// object's context, where reads, writes and close find it. Device control requests go through the
// same queue to HandleDeviceControl. DriverEntry resets all state before registering anything, and
// Unload stops tracing before it unbinds the platform and frees the configuration blocks.
PAVRIT_FILE_VERSION(2, 1, 0, 0);

namespace pvtrace {

namespace {

constexpr const char* kTempPrefix = "\\SystemRoot\\temp";
constexpr size_t kMaxFileName = 255;

// A pass-through name: one plain part, no separators, no "..", no ":".
bool IsPlainName(const char* name) {
    const size_t length = std::strlen(name);
    // The two dot names contain none of the characters searched for below, so they have to be
    // refused by comparison. The length limit applies to the part after the leading backslash.
    if (length == 0 || length > kMaxFileName || std::strcmp(name, "..") == 0 || std::strcmp(name, ".") == 0) {
        return false;
    }
    return std::strpbrk(name, "\\/:") == nullptr;
}

void FileCreate(DEVICE* device, REQUEST* request, FILE_OBJECT* file) {
    const char* own = FileObjectGetFileName(file);  // "\name", or "" for the bare device
    // The slot is cleared before any check, so that after a refused or failed open FileClose and
    // Transfer find null rather than a stale handle.
    HANDLE* handle = reinterpret_cast<HANDLE*>(FileObjectGetContext(file));
    *handle = nullptr;
    if (own[0] == '\0') {
        // The bare device names the temporary directory itself.
        RequestComplete(request, STATUS_FILE_IS_A_DIRECTORY);
        return;
    }
    if (own[0] != '\\' || !IsPlainName(own + 1)) {
        RequestComplete(request, STATUS_OBJECT_NAME_INVALID);
        return;
    }
    // The name brings its own leading backslash as the separator, and the extra byte is the
    // terminator. For "\a.txt" that is 16 + 6 + 1 = 23 bytes, giving "\SystemRoot\temp\a.txt".
    const size_t bytes = std::strlen(kTempPrefix) + std::strlen(own) + 1;
    char* name = static_cast<char*>(ExAllocatePoolWithTag(PoolType::Paged, bytes, kFileNameTag));
    if (name == nullptr) {
        RequestComplete(request, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    std::snprintf(name, bytes, "%s%s", kTempPrefix, own);
    const NTSTATUS status = ZwCreateFile(handle, name);
    if (!NT_SUCCESS(status)) {
        *handle = nullptr;
    } else {
        // Only a successful open is counted, matching FileClose, which counts down only when it
        // holds a handle.
        auto* extension = static_cast<CONTROL_DEVICE_EXTENSION*>(DeviceGetContext(device));
        __atomic_add_fetch(&extension->OpenFiles, 1, __ATOMIC_SEQ_CST);
    }
    ExFreePoolWithTag(name, kFileNameTag);
    RequestComplete(request, status);
}

void FileClose(FILE_OBJECT* file) {
    HANDLE* handle = reinterpret_cast<HANDLE*>(FileObjectGetContext(file));
    if (*handle != nullptr) {
        ZwClose(*handle);
        *handle = nullptr;
        auto* extension = static_cast<CONTROL_DEVICE_EXTENSION*>(DeviceGetContext(FileObjectGetDevice(file)));
        __atomic_sub_fetch(&extension->OpenFiles, 1, __ATOMIC_SEQ_CST);
    }
}

// Once queued, the request belongs to the queue and is completed by its handler. Only a request
// the queue did not accept is completed here.
void InCallerContext(DEVICE* device, REQUEST* request) {
    const NTSTATUS status = DeviceEnqueueRequest(device, request);
    if (!NT_SUCCESS(status)) {
        RequestComplete(request, status);
    }
}

HANDLE FileHandleOf(REQUEST* request) {
    FILE_OBJECT* file = RequestGetFileObject(request);
    return file != nullptr ? *reinterpret_cast<HANDLE*>(FileObjectGetContext(file)) : nullptr;
}

// A read or a write of the open file, passed through to its file from the start; without a
// pass-through handle nothing moves.
void Transfer(REQUEST* request, size_t length, bool write) {
    void* buffer = nullptr;
    // A write takes its data from the request's input buffer, while a read fills its output
    // buffer.
    NTSTATUS status = write ? RequestRetrieveInputBuffer(request, 0, &buffer, nullptr)
                            : RequestRetrieveOutputBuffer(request, 0, &buffer, nullptr);
    if (!NT_SUCCESS(status)) {
        RequestComplete(request, status);
        return;
    }
    HANDLE handle = FileHandleOf(request);
    if (handle == nullptr) {
        RequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
        return;
    }
    // The position is set back before each transfer, so two reads of 10 bytes in a row both return
    // the file's first 10 bytes, and a second write overwrites the first.
    status = ZwSetFilePosition(handle, 0);
    if (!NT_SUCCESS(status)) {
        RequestCompleteWithInformation(request, status, 0);
        return;
    }
    IO_STATUS_BLOCK io = {};
    if (write) {
        ZwWriteFile(handle, buffer, static_cast<uint32_t>(length), &io);
    } else {
        ZwReadFile(handle, buffer, static_cast<uint32_t>(length), &io);
    }
    // The byte count comes from the file operation, so a read near the end of the file reports
    // what was read and not the length asked for.
    RequestCompleteWithInformation(request, io.Status, io.Information);
}

void Read(DEVICE*, REQUEST* request, size_t length) {
    Transfer(request, length, false);
}

void Write(DEVICE*, REQUEST* request, size_t length) {
    Transfer(request, length, true);
}

void Unload(DRIVER*) {
    // Tracing stops first: callbacks then return at once, so that the waits below end.
    StopTracing();
    UnregisterDiagnosticProvider();
    // Deregister the notification first, so that no binding comes while unbinding.
    UnbindPlatform();
    // Last, because callbacks and platform bindings may use the current or a retired block until
    // the steps above have finished.
    ReleaseConfiguration();
}

// Each step runs only if the one before it succeeded, and the first failing status is returned.
// The caller undoes the provider registration and any platform binding.
NTSTATUS CreateControlDevice(DRIVER* driver, DEVICE_INIT* init) {
    DeviceInitSetExclusive(init, false);
    DeviceInitSetIoTypeBuffered(init);
    NTSTATUS status = DeviceInitAssignName(init, kDeviceName);
    if (NT_SUCCESS(status)) {
        DeviceInitSetFileObjectConfig(init, FileCreate, FileClose);
        DeviceInitSetIoInCallerContextCallback(init, InCallerContext);
        DEVICE* device = nullptr;
        status = DeviceCreate(&init, sizeof(CONTROL_DEVICE_EXTENSION), &device);
        if (NT_SUCCESS(status)) {
            g_Trace.ControlDevice = device;
            status = DeviceCreateSymbolicLink(device, kDeviceLink);
        }
        if (NT_SUCCESS(status)) {
            QueueConfig queue = {Read, Write, HandleDeviceControl};
            status = IoQueueCreate(device, &queue);
        }
        if (NT_SUCCESS(status)) {
            // A control device receives no requests until this call, so the queue and its handlers
            // have to be in place first.
            ControlFinishInitializing(device);
            return RegisterPlatformNotification(device);
        }
    }
    // DeviceCreate takes over init on success and sets the pointer to null. It is freed here only
    // if naming or creating the device failed, not after a later failure such as in the link or
    // the queue.
    if (init != nullptr) {
        DeviceInitFree(init);
    }
    (void)driver;
    return status;
}

}  // namespace

}  // namespace pvtrace

namespace pvk {

NTSTATUS DriverEntry(DRIVER* driver, const char*) {
    using namespace pvtrace;
    // Every static is set afresh: the module may have been loaded before.
    std::memset(&g_Trace, 0, sizeof(g_Trace));
    // Set after the clearing, as a divisor of zero is a value that the set-divisor request itself
    // refuses.
    g_Trace.Divisor = 1.0f;
    g_Trace.MessageBusBase = kMessageBusBase;
    g_Trace.Driver = driver;
    // Must come before registration: Register skips a provider whose handle is not zero, so a
    // leftover handle would keep it from registering.
    ResetProviders();
    ResetPlatformState();

    // Registered before the driver object exists, so each failing exit below has to unregister it
    // again.
    RegisterDiagnosticProvider();
    NTSTATUS status = DriverCreate(driver, Unload);
    if (!NT_SUCCESS(status)) {
        DbgPrint("PvTraceDrv: WdfDriverCreate failed with status 0x%x\n", static_cast<uint32_t>(status));
        UnregisterDiagnosticProvider();
        return status;
    }
    DEVICE_INIT* init = ControlDeviceInitAllocate(driver, kDeviceSecurity);
    if (init == nullptr) {
        UnregisterDiagnosticProvider();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = CreateControlDevice(driver, init);
    // Entry ends with the mark clear, so Stop can halt tracing in full and Release does not report
    // failure.
    g_Trace.LoadedFromRegistry = false;
    if (!NT_SUCCESS(status)) {
        UnregisterDiagnosticProvider();
        UnbindPlatform();
    }
    return status;
}

}  // namespace pvk
