// PvTraceDrv: the trace driver. A control device through which the collector configures,
// starts and stops tracing and through which a client reads and writes one file
// (driver_entry.cpp); the configuration block, its registry copy, the mapping and reading
// of its registers (control_protocol.cpp, config_layout.cpp); two event providers
// (etw_events.cpp); and the platform power driver's callbacks with the SoC-subsystem
// accounting (platform_callbacks.cpp). Built without exceptions or run-time type
// information; nothing a callback runs allocates.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel/pvk.h"
#include "kernel/pvk_platform_power.h"

namespace pvtrace {

using namespace pvk;

// ---- control device (driver_entry.cpp) ----
// The context of the control device: the count of pass-through files open. Each file
// object keeps its own file handle.
struct CONTROL_DEVICE_EXTENSION {
    uint32_t OpenFiles;
};

inline constexpr const char* kDeviceName = "\\Device\\PvTraceDrv";
inline constexpr const char* kDeviceLink = "\\DosDevices\\PvTraceDrv";
inline constexpr const char* kDeviceSecurity = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
inline constexpr uint32_t kFileNameTag = PoolTag("FILE");

// ---- control protocol (control_protocol.cpp) ----
inline constexpr uint32_t IOCTL_PVTRACE_CONFIGURE = 0x9C402400;
inline constexpr uint32_t IOCTL_PVTRACE_START = 0x9C402404;
inline constexpr uint32_t IOCTL_PVTRACE_STOP = 0x9C402408;
inline constexpr uint32_t IOCTL_PVTRACE_RELEASE = 0x9C402430;
inline constexpr uint32_t IOCTL_PVTRACE_SET_DIVISOR = 0x9C40243C;

inline constexpr uint32_t kConfigTag = PoolTag("PVT0");
inline constexpr uint32_t kRegistryConfigTag = PoolTag("PVT1");
inline constexpr uint32_t kLayoutTag = PoolTag("PVT2");
inline constexpr const char* kConfigValueName = "PvTraceDrvConfig";
inline constexpr uint32_t kMessageBusBase = 0xE0000000;

// Descriptor kinds (collector ids of the collection driver's table).
enum DescriptorKind : uint16_t {
    KindMsr = 0,
    KindMmio = 2,
    KindPci = 3,
    KindMessageBus = 4,
    KindNivmor = 7,
    KindTelem = 11,
    KindPchMailbox = 12,
    KindMailbox = 13,
};

inline constexpr uint32_t kDescriptorBytes = 58;
inline constexpr uint32_t kSectionHeadBytes = 29;
inline constexpr uint32_t kBlobHeadBytes = 4;
inline constexpr uint32_t kRecordHeaderWords = 2;
// One sample set of a trigger bit: 204 words; the interval-entry values and the
// subsystem tables: 200.
inline constexpr uint32_t kSampleWords = 204;
inline constexpr uint32_t kMaxSubsystems = 200;
inline constexpr uint32_t kEntryValueWords = 200;
// What one blob may hold is what the driver can act on: the sections read for one trigger
// bit fit its sample set with a place for every descriptor (one of a kind that is not read
// takes a place as if it were), and the blob holds no more descriptors than the three
// sample sets together.
inline constexpr uint32_t kMaxBlobDescriptors = 3 * kSampleWords;

inline constexpr uint64_t kTriggerSnapshot = 1u << 1;  // interval boundaries and subsystem snapshots
inline constexpr uint64_t kTriggerDevice = 1u << 2;    // device notifications
inline constexpr uint64_t kTriggerBatch = 1u << 3;     // the batch event 5012

// One descriptor of the configuration, where its bytes lie and what mapping pass made.
struct DESCRIPTOR_INFO {
    uint32_t Offset;  // in the blob
    uint16_t Kind;
    uint16_t MapBytes;
    const char* Name;    // its NUL-terminated name in the blob
    void* Mapped[3];     // kinds 2, 12, 13
    uint64_t Physical[3];
    uint8_t MapCount;
};

struct SECTION_INFO {
    uint64_t TriggerMask;
    uint16_t PluginId;
    uint16_t MetricId;
    uint16_t MessageId;
    uint16_t DescriptorCount;
    uint32_t FirstDescriptor;  // in the layout's descriptor array
};

// The configuration as walked once when the block is made: sections and descriptors.
struct CONFIG_LAYOUT {
    uint32_t SectionCount;
    uint32_t DescriptorCount;
    SECTION_INFO* Sections;
    DESCRIPTOR_INFO* Descriptors;
    bool Mapped;
};

// The configuration block, one pool allocation of its tag: this head, then the image
// kept in the registry (the divisor, then the blob as received).
struct CONFIG_BLOCK {
    uint32_t Tag;
    uint32_t BlobBytes;
    CONFIG_LAYOUT Layout;
    uint8_t* Image;  // BlobBytes + 4 bytes, right after the head
    // The trigger bits whose reads have logged the descriptors they cannot read: the
    // configuration never changes, so the refusal is logged once, with its count.
    mutable uint32_t RefusalsLogged;
};
// The divisor of the block: the processor's base frequency in MHz, with which the package
// C-state handlers turn their counts into time.
float BlockDivisor(const CONFIG_BLOCK* block);
const uint8_t* BlockBlob(const CONFIG_BLOCK* block);
// Makes a block of the tag from an image of divisor and blob, with its layout; null (and
// *status set) when the blob is refused or pool runs out.
CONFIG_BLOCK* CreateConfigBlock(const uint8_t* image, uint32_t imageBytes, uint32_t tag, NTSTATUS* status);
void FreeConfigBlock(CONFIG_BLOCK* block);

// Checks a blob of `bytes` bytes and walks it into a layout (pool of kLayoutTag).
// STATUS_INVALID_PARAMETER for a blob whose counts, lengths or names run past its end,
// that has bytes after its last section, or whose records would not fit the sample
// buffers.
NTSTATUS BuildConfigLayout(const uint8_t* blob, uint32_t bytes, CONFIG_LAYOUT* layout);
void FreeConfigLayout(CONFIG_LAYOUT* layout);

// Reads the registers of the sections with the trigger bit into `words` (room for
// kSampleWords): records of an 8-byte header and the values. Returns the registers read;
// *wordCount is the words written.
uint32_t CollectRegisters(const CONFIG_BLOCK* block, uint64_t triggerBit, uint32_t* words, uint32_t* wordCount);

void HandleDeviceControl(DEVICE* device, REQUEST* request, size_t outputLength, size_t inputLength,
                         uint32_t code);
// Load-and-map: whether tracing can run. The first takes the state lock, the second is
// called with it held.
bool LoadAndMap();
bool LoadAndMapLocked();
// Stops tracing as the stop request does, and frees every block (unload).
void StopTracing();
void ReleaseConfiguration();

// Driver-wide state of the protocol.
struct TRACE_DRIVER_STATE {
    DRIVER* Driver;
    DEVICE* ControlDevice;
    volatile bool Active;
    bool LoadedFromRegistry;
    CONFIG_BLOCK* volatile ConfigBlock;
    CONFIG_BLOCK* Retired[8];  // replaced blocks, freed at unload
    uint32_t RetiredCount;
    float Divisor;
    uint32_t MessageBusBase;
    KSPIN_LOCK StateLock;  // load-and-map, replacement, start and stop, SoC-subsystem queries
    KSPIN_LOCK TraceLock;  // the accounting state, between interval callbacks and queries
    KSPIN_LOCK PortLock;   // the 0xCF8/0xCFC pair
    volatile int32_t CallbacksInFlight;
};
extern TRACE_DRIVER_STATE g_Trace;

// Callbacks enter and leave: false when tracing is off (the callback then does nothing).
// WaitForCallbacks waits until none is running. Active is written only through SetActive,
// under StateLock: callbacks read it without the lock.
void SetActive(bool active);
bool EnterCallback();
void LeaveCallback();
void WaitForCallbacks();

// ---- event providers (etw_events.cpp) ----
struct TRACE_CONTEXT {
    REGHANDLE RegHandle;
    uint8_t Level;
    uint64_t MatchAnyKeyword;
    uint64_t MatchAllKeyword;
    volatile uint32_t IsEnabled;
    volatile uint32_t EnableBits;
    uint8_t EventClassLevel;
    uint64_t EventClassKeyword;
};
extern TRACE_CONTEXT g_MainProvider;
extern TRACE_CONTEXT g_DiagnosticProvider;

// With the state lock held. Unregistering waits for the callbacks that may be writing.
void RegisterMainProvider();
void UnregisterMainProvider();
void RegisterDiagnosticProvider();
void UnregisterDiagnosticProvider();
void ResetProviders();

// The sample events 5006 to 5010 and 5012: timestamp, processor, records.
void WriteSampleEvent(uint16_t id, uint64_t timestamp, uint32_t processor, const uint32_t* words,
                      uint32_t wordCount);
void WriteDeviceEvent(uint32_t processor, uint32_t type, uint32_t component, uint32_t state, uint8_t complete, uint64_t timestamp,
                      uint32_t idLength, const uint32_t* words, uint32_t wordCount, const char16_t* name);
void WriteDiagnosticPhase(uint16_t id, uint32_t first, uint32_t phase);  // ids 1 and 3
void WriteDiagnosticCount(uint64_t count, uint32_t phase);               // id 0
void WriteDiagnosticLookup(uint32_t phase);                              // id 4

inline constexpr uint16_t kEventReset = 5006;
inline constexpr uint16_t kEventFirstBlocking = 5007;
inline constexpr uint16_t kEventEntry = 5008;
inline constexpr uint16_t kEventExit = 5009;
inline constexpr uint16_t kEventCancel = 5010;
inline constexpr uint16_t kEventDevice = 5011;
inline constexpr uint16_t kEventBatch = 5012;

// ---- platform callbacks (platform_callbacks.cpp) ----
NTSTATUS RegisterPlatformNotification(DEVICE* device);
void UnbindPlatform();
void ResetPlatformState();
// Builds the SoC-subsystem tables from the block (load-and-map's last step).
void BuildSubsystemTables(const CONFIG_BLOCK* block);

void DeviceNotification(uint32_t idLength, const char16_t* name, uint32_t type, uint32_t component,
                        uint32_t targetState, uint8_t complete);
void IntervalNotification(void* context, uint32_t kind);
NTSTATUS SocSubsystemQuery(uint32_t code, void* record);
NTSTATUS SOCDiagnosticsFillMetaData(uint32_t index, UNICODE_STRING* key, UNICODE_STRING* value);

// What the blocking-time handlers take and give.
struct HANDLER_INPUT {
    uint64_t EntryValue;
    uint64_t ExitValue;
    uint64_t EntryTimestamp;
    uint64_t ExitTimestamp;
    uint64_t Frequency;
};
using BlockingHandler = bool (*)(const HANDLER_INPUT* input, int64_t* delta);
bool LtrHandler(const HANDLER_INPUT* input, int64_t* delta);
bool AggregateHandler(const HANDLER_INPUT* input, int64_t* delta);
bool SlpS0Handler(const HANDLER_INPUT* input, int64_t* delta);
bool PackageCStateHandler(const HANDLER_INPUT* input, int64_t* delta);

}  // namespace pvtrace
