// The control protocol: configure, start, stop, release and set divisor; the configuration
// block and its registry copy; mapping the configured registers.
#include <sched.h>

#include <cmath>
#include <cstring>

#include "pvtracedrv.h"

namespace pvtrace {

// Holds the driver state and carries out control requests on it. A configuration arrives as a blob
// or from the registry, becomes the block behind g_Trace.ConfigBlock, and has its registers mapped
// before Start makes tracing active. Callbacks are counted through EnterCallback and
// LeaveCallback; to take registers away, the code clears Active, waits for the count to reach zero
// and only then unmaps. StateLock serialises configure, start, stop and release.
// LoadedFromRegistry marks a restored configuration, which Stop leaves running and Configure may
// replace while active.
TRACE_DRIVER_STATE g_Trace;

namespace {

// Does nothing on a block already mapped, so a repeated start keeps the pointers it has. A mapping
// that yields null is stored as it is, and UnmapRegisters passes over it.
void MapRegisters(CONFIG_BLOCK* block) {
    CONFIG_LAYOUT& layout = block->Layout;
    if (layout.Mapped) {
        return;
    }
    for (uint32_t d = 0; d < layout.DescriptorCount; ++d) {
        DESCRIPTOR_INFO& info = layout.Descriptors[d];
        for (uint32_t i = 0; i < info.MapCount; ++i) {
            info.Mapped[i] = MmMapIoSpace(info.Physical[i], info.MapBytes);
        }
    }
    layout.Mapped = true;
}

// Callers first make tracing inactive and wait for callbacks, since one may still be using these
// pointers. A null block is accepted because tracing can be stopped before any configuration
// exists.
void UnmapRegisters(CONFIG_BLOCK* block) {
    if (block == nullptr) {
        return;
    }
    CONFIG_LAYOUT& layout = block->Layout;
    for (uint32_t d = 0; d < layout.DescriptorCount; ++d) {
        DESCRIPTOR_INFO& info = layout.Descriptors[d];
        for (uint32_t i = 0; i < info.MapCount; ++i) {
            if (info.Mapped[i] != nullptr) {
                MmUnmapIoSpace(info.Mapped[i], info.MapBytes);
                // Clearing the pointer makes a second call find nothing to unmap.
                info.Mapped[i] = nullptr;
            }
        }
    }
    layout.Mapped = false;
}

// Saves the block's image to the registry value; the result does not change the request's.
void SaveToRegistry(const CONFIG_BLOCK* block) {
    KEY* key = nullptr;
    NTSTATUS status = DriverOpenParametersRegistryKey(g_Trace.Driver, KeyAccess::All, &key);
    if (!NT_SUCCESS(status)) {
        DbgPrintEx(77, DPFLTR_ERROR_LEVEL, "## pvtracedrv ## failed to open paramter reg key for writing: 0x%x\n",
                   static_cast<uint32_t>(status));
        return;
    }
    // The image is the 4-byte divisor followed by the blob, so a blob of 100 bytes is saved as
    // 104. LoadFromRegistry hands the same layout back to CreateConfigBlock.
    status = RegistryAssignBinary(key, kConfigValueName, block->Image, block->BlobBytes + 4);
    if (!NT_SUCCESS(status)) {
        DbgPrintEx(77, DPFLTR_ERROR_LEVEL, "## pvtracedrv ## failed to save config to registry: 0x%x\n",
                   static_cast<uint32_t>(status));
    }
    RegistryClose(key);
}

// Keeps a block that was replaced until unload: a callback may have read its pointer.
void Retire(CONFIG_BLOCK* block) {
    if (block == nullptr) {
        return;
    }
    if (g_Trace.RetiredCount == sizeof(g_Trace.Retired) / sizeof(g_Trace.Retired[0])) {
        // No callback runs now (the caller waited for them): the oldest can go.
        FreeConfigBlock(g_Trace.Retired[0]);
        // The array stays ordered from oldest to newest: with A, B and C filling it, A is freed, B
        // and C move down one slot and the new block takes the last.
        std::memmove(g_Trace.Retired, g_Trace.Retired + 1, sizeof(g_Trace.Retired) - sizeof(g_Trace.Retired[0]));
        --g_Trace.RetiredCount;
    }
    g_Trace.Retired[g_Trace.RetiredCount++] = block;
}

NTSTATUS Configure(const uint8_t* blob, size_t bytes) {
    // The image is 4 bytes longer than the blob and its size must fit in 32 bits, so the largest
    // blob is 0xFFFFFFFB bytes.
    if (bytes > 0xFFFFFFFFu - 4) {
        return STATUS_INVALID_PARAMETER;
    }
    KeAcquireSpinLock(&g_Trace.StateLock);
    CONFIG_BLOCK* current = g_Trace.ConfigBlock;
    // Only the blob is compared, not the divisor stored in front of it. A repeat therefore
    // succeeds even while tracing runs and leaves the block and its mappings alone.
    if (current != nullptr && current->BlobBytes == bytes && std::memcmp(BlockBlob(current), blob, bytes) == 0) {
        KeReleaseSpinLock(&g_Trace.StateLock);
        return STATUS_SUCCESS;  // the same configuration again
    }
    if (current != nullptr && g_Trace.Active && !g_Trace.LoadedFromRegistry) {
        KeReleaseSpinLock(&g_Trace.StateLock);
        return STATUS_DEVICE_BUSY;  // tracing with it: stop first
    }
    // A new image: the divisor now, then the blob.
    uint8_t* image = static_cast<uint8_t*>(ExAllocatePoolWithTag(PoolType::NonPaged, bytes + 4, kConfigTag));
    if (image == nullptr) {
        KeReleaseSpinLock(&g_Trace.StateLock);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(image, &g_Trace.Divisor, 4);
    std::memcpy(image + 4, blob, bytes);
    NTSTATUS status = STATUS_SUCCESS;
    // Built before the current block is touched, so a refused blob leaves the present
    // configuration and its tracing as they were. The temporary image is freed on either outcome.
    CONFIG_BLOCK* block = CreateConfigBlock(image, static_cast<uint32_t>(bytes + 4), kConfigTag, &status);
    ExFreePoolWithTag(image, kConfigTag);
    if (block == nullptr) {
        KeReleaseSpinLock(&g_Trace.StateLock);
        return status;
    }
    if (current != nullptr) {
        // Restored or Configured: no callback may run while the block changes.
        SetActive(false);
        WaitForCallbacks();
        UnmapRegisters(current);
        // With the mark cleared, the next LoadAndMapLocked maps the new block instead of returning
        // early. Tracing is left inactive here; replacing a configuration does not restart it.
        g_Trace.LoadedFromRegistry = false;
    }
    // The exchange publishes the new block in one step and yields the old one for retirement. On a
    // first configuration the old pointer is null, which Retire ignores.
    Retire(static_cast<CONFIG_BLOCK*>(
        InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&g_Trace.ConfigBlock), block)));
    KeReleaseSpinLock(&g_Trace.StateLock);
    SaveToRegistry(block);
    return STATUS_SUCCESS;
}

// Reads the registry value into a block (tag PVT1); false when there is none to use.
bool LoadFromRegistry() {
    KEY* key = nullptr;
    NTSTATUS status = DriverOpenParametersRegistryKey(g_Trace.Driver, KeyAccess::Query, &key);
    if (!NT_SUCCESS(status)) {
        DbgPrintEx(77, DPFLTR_ERROR_LEVEL, "## pvtracedrv ## Failed to Open registry key for reading: 0x%x\n",
                   static_cast<uint32_t>(status));
        return false;
    }
    void* value = nullptr;
    size_t length = 0;
    status = RegistryQueryBinary(key, kConfigValueName, kRegistryConfigTag, &value, &length);
    RegistryClose(key);
    if (!NT_SUCCESS(status)) {
        DbgPrintEx(77, DPFLTR_ERROR_LEVEL, "## pvtracedrv ## couldn't read memory from registry: 0x%x\n",
                   static_cast<uint32_t>(status));
        return false;
    }
    // CreateConfigBlock takes a 32-bit size, so a longer value is refused rather than cut.
    if (length == 0 || length > 0xFFFFFFFFu) {
        ExFreePoolWithTag(value, kRegistryConfigTag);
        return false;  // an empty value is no configuration
    }
    CONFIG_BLOCK* block =
        CreateConfigBlock(static_cast<const uint8_t*>(value), static_cast<uint32_t>(length), kRegistryConfigTag, &status);
    ExFreePoolWithTag(value, kRegistryConfigTag);
    if (block == nullptr) {
        DbgPrintEx(77, DPFLTR_ERROR_LEVEL, "## pvtracedrv ## saved configuration refused: 0x%x\n",
                   static_cast<uint32_t>(status));
        return false;
    }
    // No old block is retired here, because LoadAndMapLocked calls this only while ConfigBlock is
    // null.
    InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&g_Trace.ConfigBlock), block);
    g_Trace.LoadedFromRegistry = true;
    return true;
}

// The provider is registered even if no configuration can be loaded; tracing then stays inactive
// and the request still succeeds. If tracing is already active, this only registers the provider
// again when a Stop has removed it.
void Start() {
    KeAcquireSpinLock(&g_Trace.StateLock);
    RegisterMainProvider();
    if (!g_Trace.Active) {
        SetActive(LoadAndMapLocked());
    }
    KeReleaseSpinLock(&g_Trace.StateLock);
}

// A restored configuration stays active and mapped, and only its provider registration goes.
// Otherwise callbacks are drained before the registers are unmapped.
void Stop() {
    KeAcquireSpinLock(&g_Trace.StateLock);
    const bool wasActive = g_Trace.Active;
    if (wasActive && !g_Trace.LoadedFromRegistry) {
        SetActive(false);
        WaitForCallbacks();
        UnmapRegisters(g_Trace.ConfigBlock);
    }
    if (wasActive) {
        UnregisterMainProvider();
    }
    KeReleaseSpinLock(&g_Trace.StateLock);
}

// Flag 1 turns a restored configuration into an ordinary one, which Stop can then halt and unmap.
// Any other value changes nothing and fails while the configuration is still marked as restored.
NTSTATUS Release(uint8_t flag) {
    KeAcquireSpinLock(&g_Trace.StateLock);
    NTSTATUS status = STATUS_SUCCESS;
    if (flag == 1) {
        g_Trace.LoadedFromRegistry = false;
    } else if (g_Trace.LoadedFromRegistry) {
        status = STATUS_UNSUCCESSFUL;
    }
    KeReleaseSpinLock(&g_Trace.StateLock);
    return status;
}

}  // namespace

// The caller holds StateLock. A restored configuration returns early because it was mapped in the
// same locked call that loaded it.
bool LoadAndMapLocked() {
    if (g_Trace.LoadedFromRegistry) {
        return true;
    }
    if (g_Trace.ConfigBlock == nullptr && !LoadFromRegistry()) {
        return false;
    }
    MapRegisters(g_Trace.ConfigBlock);
    BuildSubsystemTables(g_Trace.ConfigBlock);
    return true;
}

void SetActive(bool active) {
    __atomic_store_n(&g_Trace.Active, active, __ATOMIC_SEQ_CST);
}

bool EnterCallback() {
    // Inactive: return at once, leaving the count alone, so that a waiter sees it drain.
    if (!__atomic_load_n(&g_Trace.Active, __ATOMIC_SEQ_CST)) {
        return false;
    }
    __atomic_add_fetch(&g_Trace.CallbacksInFlight, 1, __ATOMIC_SEQ_CST);
    // Active is read again after counting in. If SetActive(false) came between the two reads,
    // either the waiter sees this count or this read sees the change, so no callback goes on
    // unnoticed. Only a caller that got true may call LeaveCallback.
    if (!__atomic_load_n(&g_Trace.Active, __ATOMIC_SEQ_CST)) {
        __atomic_sub_fetch(&g_Trace.CallbacksInFlight, 1, __ATOMIC_SEQ_CST);
        return false;
    }
    return true;
}

void LeaveCallback() {
    __atomic_sub_fetch(&g_Trace.CallbacksInFlight, 1, __ATOMIC_SEQ_CST);
}

// Clear Active before waiting: otherwise new callbacks can keep entering and the count may not
// settle at zero.
void WaitForCallbacks() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    while (__atomic_load_n(&g_Trace.CallbacksInFlight, __ATOMIC_SEQ_CST) != 0) {
        sched_yield();
    }
}

bool LoadAndMap() {
    KeAcquireSpinLock(&g_Trace.StateLock);
    const bool loaded = LoadAndMapLocked();
    KeReleaseSpinLock(&g_Trace.StateLock);
    return loaded;
}

// Unlike Stop, this ignores LoadedFromRegistry, since unloading must end a restored configuration
// too.
void StopTracing() {
    KeAcquireSpinLock(&g_Trace.StateLock);
    SetActive(false);
    WaitForCallbacks();
    UnmapRegisters(g_Trace.ConfigBlock);
    // A start that could not make tracing active still registered the provider: the driver
    // is unloaded after this, and no registration may outlive its enable callback.
    UnregisterMainProvider();
    KeReleaseSpinLock(&g_Trace.StateLock);
}

// Takes no lock, so it must run after callbacks have ended and the platform is unbound, as Unload
// arranges.
void ReleaseConfiguration() {
    FreeConfigBlock(static_cast<CONFIG_BLOCK*>(
        InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&g_Trace.ConfigBlock), nullptr)));
    for (uint32_t i = 0; i < g_Trace.RetiredCount; ++i) {
        FreeConfigBlock(g_Trace.Retired[i]);
        g_Trace.Retired[i] = nullptr;
    }
    g_Trace.RetiredCount = 0;
}

void HandleDeviceControl(DEVICE*, REQUEST* request, size_t, size_t, uint32_t code) {
    void* input = nullptr;
    size_t length = 0;
    NTSTATUS status = STATUS_SUCCESS;
    // Cases only set the status; the single RequestComplete after the switch finishes the request
    // once, whichever way a case ends.
    switch (code) {
        case IOCTL_PVTRACE_CONFIGURE:
            status = RequestRetrieveInputBuffer(request, 0, &input, &length);
            status = NT_SUCCESS(status) ? Configure(static_cast<const uint8_t*>(input), length)
                                        : STATUS_INSUFFICIENT_RESOURCES;
            break;
        case IOCTL_PVTRACE_START:
            Start();
            break;
        case IOCTL_PVTRACE_STOP:
            Stop();
            break;
        case IOCTL_PVTRACE_RELEASE:
            status = RequestRetrieveInputBuffer(request, 0, &input, &length);
            status = NT_SUCCESS(status) ? Release(*static_cast<const uint8_t*>(input)) : STATUS_INSUFFICIENT_RESOURCES;
            break;
        case IOCTL_PVTRACE_SET_DIVISOR: {
            status = RequestRetrieveInputBuffer(request, 0, &input, &length);
            if (!NT_SUCCESS(status)) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            float divisor;
            std::memcpy(&divisor, input, length < 4 ? length : 4);
            // The length is tested first, so a short input is refused before the partly filled
            // float is examined: 2 bytes copy 2 and fail here, and 8 bytes copy 4 and fail too.
            // Zero, infinities and NaN are refused as divisors.
            if (length != 4 || !std::isfinite(divisor) || divisor == 0.0f) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            g_Trace.Divisor = divisor;
            break;
        }
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
    }
    RequestComplete(request, status);
}

}  // namespace pvtrace
