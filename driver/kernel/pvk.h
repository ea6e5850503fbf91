// pvk: the kernel services the trace driver is written against, on this machine. A small
// stand-in for a driver framework and the kernel beside it, in the framework's shapes:
// a control device with a name, a link and a security descriptor, buffered I/O through a
// sequential queue, file objects, requests completed with NTSTATUS codes; a parameters
// registry key; pool memory counted per tag; port, MSR and I/O-space access to the
// simulated machine's registers; the performance counter; event-tracing providers;
// device-interface notification and query; files under "\SystemRoot"; debug print.
//
// The adapter (pvk_adapter.cpp) makes the driver a module of the os layer's service
// manager: its exported entry runs the driver's DriverEntry, and opens, closes, reads,
// writes and I/O control requests of the device become the driver's callbacks.
//
// Everything here is callable from driver code built without exceptions or run-time type
// information; nothing a callback uses allocates, except pool memory it asks for.
#pragma once
#include <cstddef>
#include <cstdint>

#include "os/guid.h"
#include "os/trace_event.h"

namespace pvk {

using NTSTATUS = int32_t;
using GUID = pwr::os::Guid;
using EVENT_DESCRIPTOR = pwr::os::EventDescriptor;
using EVENT_DATA_DESCRIPTOR = pwr::os::EventDataDescriptor;
using HANDLE = void*;
using REGHANDLE = uint64_t;

constexpr NTSTATUS Status(uint32_t code) { return static_cast<NTSTATUS>(code); }
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_DEVICE_BUSY = Status(0x80000011);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = Status(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = Status(0xC0000002);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = Status(0xC000000D);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = Status(0xC0000010);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = Status(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = Status(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = Status(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = Status(0xC0000034);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = Status(0xC000009A);
inline constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = Status(0xC00000BA);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = Status(0xC00000BB);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_1 = Status(0xC00000EF);

// The Windows-numbered error a status reaches a caller as: 0xC000009A 1450, 0xC0000001
// 31, 0xC0000010 and 0xC0000002 1, 0xC000000D and 0xC00000EF 87, 0xC00000BA and
// 0xC0000022 5, 0xC0000034 2, 0xC0000033 123, 0x80000011 170; any other failure 31.
uint32_t Win32ErrorOf(NTSTATUS status);

// ---- pool ----
enum class PoolType : uint8_t { NonPaged, Paged };
// A tag from its four characters as written, "PVT0".
constexpr uint32_t PoolTag(const char (&text)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}
void* ExAllocatePoolWithTag(PoolType type, size_t bytes, uint32_t tag);
void ExFreePoolWithTag(void* block, uint32_t tag);
// Allocations made with a tag since the driver loaded, and those not freed yet.
uint64_t PoolAllocations(uint32_t tag);
uint64_t PoolOutstanding(uint32_t tag);
// Allocations of every tag since the driver loaded.
uint64_t PoolAllocationsTotal();

void* InterlockedExchangePointer(void* volatile* target, void* value);

struct KSPIN_LOCK {
    volatile int32_t held;
};
void KeAcquireSpinLock(KSPIN_LOCK* lock);
void KeReleaseSpinLock(KSPIN_LOCK* lock);

// ---- clock and processor ----
// The performance counter (the planned instant of a connected-standby step while one
// plays) and, when `frequency` is given, its frequency.
uint64_t KeQueryPerformanceCounter(uint64_t* frequency);
uint32_t KeGetCurrentProcessorNumberEx();

// ---- registers of the machine ----
// Registers are read at the instant of the calling thread's latest KeQueryPerformanceCounter
// (and for the processor of its latest KeGetCurrentProcessorNumberEx), as a driver reads
// the counter at the start of the work whose registers it reads; a thread that read
// neither reads at the current time on its own processor.
// Maps a physical range; null when it cannot be mapped (no machine model, a zero size, or
// no room for more mappings).
void* MmMapIoSpace(uint64_t physicalAddress, size_t bytes);
void MmUnmapIoSpace(void* address, size_t bytes);
// 32 bits at a mapped address; all ones where the machine has no register.
uint32_t READ_REGISTER_ULONG(const volatile uint32_t* address);
// A model-specific register read that cannot fault: false for a register the machine lacks
// or denies.
bool ReadMsrGuarded(uint32_t index, uint64_t* value);
// Ports 0xCF8/0xCFC: the configuration address and data of PCI functions. A data read
// gives the addressed dword of the function's configuration space (all ones where there is
// none); function 0:0.0 offsets 0xD0 (command, written) and 0xD4 (data, read) are the
// message-bus pair, whose data is the machine's configuration-database word of the command.
void WRITE_PORT_ULONG(uint16_t port, uint32_t value);
uint32_t READ_PORT_ULONG(uint16_t port);

// ---- debug output ----
// One line of debug output to "<state>/<service>.debug.log" when `level` is 0 (errors) or
// 3 (information) or below; the text is formatted with printf's rules.
void DbgPrintEx(uint32_t component, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void DbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline constexpr uint32_t DPFLTR_ERROR_LEVEL = 0;
inline constexpr uint32_t DPFLTR_INFO_LEVEL = 3;

// ---- event tracing ----
using EtwEnableCallback = void (*)(const GUID* source, uint32_t controlCode, uint8_t level, uint64_t matchAny,
                                   uint64_t matchAll, void* context);
NTSTATUS EtwRegister(const GUID* provider, EtwEnableCallback callback, void* context, REGHANDLE* handle);
NTSTATUS EtwUnregister(REGHANDLE handle);
// Stamped with KeQueryPerformanceCounter and the current processor.
NTSTATUS EtwWrite(REGHANDLE handle, const EVENT_DESCRIPTOR* descriptor, const GUID* activity, uint32_t count,
                  EVENT_DATA_DESCRIPTOR* data);
// Stamped with the counter value and processor the caller read.
NTSTATUS EtwWriteStamped(REGHANDLE handle, const EVENT_DESCRIPTOR* descriptor, const GUID* activity,
                         uint64_t timestamp, uint32_t processor, uint32_t count, EVENT_DATA_DESCRIPTOR* data);

// ---- files under "\SystemRoot" (the state directory's "Windows" folder) ----
struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    uint64_t Information;
};
// Opens a file for reading and writing, creating it when missing. STATUS_OBJECT_NAME_INVALID
// for a name outside "\SystemRoot" or with a ".." part, STATUS_FILE_IS_A_DIRECTORY for a
// directory.
NTSTATUS ZwCreateFile(HANDLE* handle, const char* name);
NTSTATUS ZwSetFilePosition(HANDLE handle, uint64_t position);
NTSTATUS ZwReadFile(HANDLE handle, void* buffer, uint32_t length, IO_STATUS_BLOCK* status);
NTSTATUS ZwWriteFile(HANDLE handle, const void* buffer, uint32_t length, IO_STATUS_BLOCK* status);
NTSTATUS ZwClose(HANDLE handle);

// ---- driver, control device, queue, requests ----
struct DRIVER;
struct DEVICE_INIT;
struct DEVICE;
struct FILE_OBJECT;
struct REQUEST;

using DriverUnloadCallback = void (*)(DRIVER* driver);
using FileCreateCallback = void (*)(DEVICE* device, REQUEST* request, FILE_OBJECT* file);
using FileCloseCallback = void (*)(FILE_OBJECT* file);
using InCallerContextCallback = void (*)(DEVICE* device, REQUEST* request);
using IoReadWriteCallback = void (*)(DEVICE* device, REQUEST* request, size_t length);
using IoDeviceControlCallback = void (*)(DEVICE* device, REQUEST* request, size_t outputLength, size_t inputLength,
                                         uint32_t ioControlCode);

// The driver's entry, which the driver defines; pvk runs it when the module loads.
NTSTATUS DriverEntry(DRIVER* driver, const char* registryPath);

NTSTATUS DriverCreate(DRIVER* driver, DriverUnloadCallback unload);

// A control device: init record with the security descriptor; null when out of memory.
DEVICE_INIT* ControlDeviceInitAllocate(DRIVER* driver, const char* securityDescriptor);
void DeviceInitFree(DEVICE_INIT* init);
void DeviceInitSetExclusive(DEVICE_INIT* init, bool exclusive);
void DeviceInitSetIoTypeBuffered(DEVICE_INIT* init);
NTSTATUS DeviceInitAssignName(DEVICE_INIT* init, const char* name);
void DeviceInitSetFileObjectConfig(DEVICE_INIT* init, FileCreateCallback create, FileCloseCallback close);
void DeviceInitSetIoInCallerContextCallback(DEVICE_INIT* init, InCallerContextCallback callback);
// Creates the device with a zeroed context of `contextBytes`; consumes the init record
// (*init is null afterwards) on success.
NTSTATUS DeviceCreate(DEVICE_INIT** init, size_t contextBytes, DEVICE** device);
void* DeviceGetContext(DEVICE* device);
NTSTATUS DeviceCreateSymbolicLink(DEVICE* device, const char* link);
struct QueueConfig {
    IoReadWriteCallback read;
    IoReadWriteCallback write;
    IoDeviceControlCallback deviceControl;
};
// The default queue, sequential: one request at a time.
NTSTATUS IoQueueCreate(DEVICE* device, const QueueConfig* config);
void ControlFinishInitializing(DEVICE* device);
// Hands a request to the device's queue; the queue completes it.
NTSTATUS DeviceEnqueueRequest(DEVICE* device, REQUEST* request);

DEVICE* FileObjectGetDevice(FILE_OBJECT* file);
// The part of the opened path after the device name, with its leading "\" ("" for none).
const char* FileObjectGetFileName(FILE_OBJECT* file);
// A pointer-sized slot of the driver's own for the file.
void** FileObjectGetContext(FILE_OBJECT* file);

FILE_OBJECT* RequestGetFileObject(REQUEST* request);
NTSTATUS RequestRetrieveInputBuffer(REQUEST* request, size_t minimumBytes, void** buffer, size_t* length);
NTSTATUS RequestRetrieveOutputBuffer(REQUEST* request, size_t minimumBytes, void** buffer, size_t* length);
void RequestComplete(REQUEST* request, NTSTATUS status);
void RequestCompleteWithInformation(REQUEST* request, NTSTATUS status, uint64_t information);

// ---- the driver's parameters key ----
struct KEY;
enum class KeyAccess : uint8_t { Query, All };
NTSTATUS DriverOpenParametersRegistryKey(DRIVER* driver, KeyAccess access, KEY** key);
void RegistryClose(KEY* key);
NTSTATUS RegistryAssignBinary(KEY* key, const char* valueName, const void* data, size_t length);
// Reads a binary value into non-paged pool of `tag`; *block and *length describe it (the
// caller frees it). STATUS_OBJECT_NAME_NOT_FOUND without the value.
NTSTATUS RegistryQueryBinary(KEY* key, const char* valueName, uint32_t tag, void** block, size_t* length);

// ---- device interfaces ----
using PnpNotificationCallback = NTSTATUS (*)(const GUID* classId, const char* link, bool arrival, void* context);
NTSTATUS IoRegisterPlugPlayNotification(const GUID* classId, PnpNotificationCallback callback, void* context,
                                        void** entry);
NTSTATUS IoUnregisterPlugPlayNotification(void* entry);
struct IO_TARGET;
NTSTATUS IoTargetCreate(DEVICE* device, IO_TARGET** target);
NTSTATUS IoTargetOpen(IO_TARGET* target, const char* link);
// Fills `record` (`size` bytes) with the interface of `version` behind the open link.
NTSTATUS IoTargetQueryForInterface(IO_TARGET* target, const GUID* interfaceId, void* record, uint16_t size,
                                   uint16_t version);
void IoTargetClose(IO_TARGET* target);
void IoTargetDelete(IO_TARGET* target);

}  // namespace pvk
