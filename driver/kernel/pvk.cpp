// pvk's kernel services: pool, locks, clock, registers, debug print, event tracing and
// files. The device and request side is pvk_device.cpp.
#include <sched.h>

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "kernel/pvk.h"
#include "kernel/pvk_internal.h"
#include "os/clock.h"
#include "os/device_interface.h"
#include "os/env.h"
#include "os/machine_boot.h"
#include "os/machine_model.h"
#include "os/machine_registers.h"
#include "os/registry.h"
#include "os/standby_timeline.h"
#include "os/trace_provider_control.h"

namespace pvk {

namespace {

// ---- pool accounting: a few tags, counted without allocating ----
constexpr int kMaxTags = 32;
// A tag of 0 marks a free slot. Once claimed, a slot keeps its tag for good: resetServices zeroes
// the two counts but not the tag.
struct TagCount {
    std::atomic<uint32_t> tag{0};
    std::atomic<uint64_t> allocations{0};
    // Rises with each counted allocation and falls with each counted free, while allocations only
    // grows until resetServices.
    std::atomic<int64_t> outstanding{0};
};
TagCount g_tags[kMaxTags];
std::atomic<uint64_t> g_totalAllocations{0};

// Finds the slot of a tag without a lock by walking from the first slot and claiming the first
// free one it meets. Looking up is therefore also adding: PoolAllocations for a tag not seen
// before takes a slot too. Null means that all 32 slots hold other tags, and the callers then go
// on without counting.
TagCount* countOf(uint32_t tag) {
    for (TagCount& slot : g_tags) {
        uint32_t seen = slot.tag.load(std::memory_order_acquire);
        if (seen == tag) {
            return &slot;
        }
        // When another thread claims the slot first, the failed exchange puts that thread's tag
        // into seen. The test below then catches the case where both threads were adding the same
        // tag, so one tag never gets two slots.
        if (seen == 0 && slot.tag.compare_exchange_strong(seen, tag)) {
            return &slot;
        }
        if (seen == tag) {
            return &slot;
        }
    }
    return nullptr;
}

// ---- the machine's registers ----
constexpr int kMaxMappings = 1024;
// A slot is free while base is null. The block at base only supplies a range of addresses to hand
// out: READ_REGISTER_ULONG turns an address into an offset and never reads the block's contents.
struct Mapping {
    uint8_t* base = nullptr;
    uint64_t physical = 0;
    size_t bytes = 0;
    // The register last read through the mapping, looked up once: a mapped register is
    // read at every sample.
    bool resolved = false;
    uint64_t resolvedAddress = 0;
    // Belongs to the current MachineRegisters object, so it must be forgotten whenever that object
    // is deleted. The resolved flag, not a null test, tells whether the lookup was done.
    pwr::os::MachineRegisters::RegisterHandle resolvedRegister = nullptr;
};

// A lock of a few instructions: every register read takes it.
class SpinLock {
  public:
    // The inner loop waits on a plain load, so waiting threads don't keep writing the flag, and
    // yields the processor between looks. The lock is not recursive: a thread that takes it twice
    // waits forever.
    void lock() {
        while (m_held.exchange(true, std::memory_order_acquire)) {
            while (m_held.load(std::memory_order_relaxed)) {
                sched_yield();
            }
        }
    }
    void unlock() { m_held.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> m_held{false};
};

// The module's register state. It lives in the module's own data and has nothing to
// destroy: what it owns (the registers, the mappings) is released by releaseMachine at the
// driver's unload, so a module that is unloaded leaves nothing behind and one that stays
// loaded to the end of the process is never torn down under a running callback.
struct Machine {
    // Guards every other field here, including the cached register inside each mapping.
    SpinLock lock;
    pwr::os::MachineRegisters* registers = nullptr;  // owned
    Mapping mappings[kMaxMappings];
    // Unmapping does not lower it; only releaseMachine sets it back to 0.
    uint32_t mappingsUsed = 0;  // slots below this may be in use
    uint32_t configAddress = 0;      // port 0xCF8
    uint32_t messageBusCommand = 0;  // 0:0.0 offset 0xD0
};
static_assert(std::is_trivially_destructible_v<Machine>);

constinit Machine g_machine;

Machine& machine() {
    return g_machine;
}

// The registers of the active machine model, made on first use; null without a model.
pwr::os::MachineRegisters* registersLocked(Machine& m) {
    // The caller holds m.lock, or two threads could each make an object. Without a model the
    // pointer stays null and the next call tries again; once made, the same object serves until
    // releaseMachine.
    if (m.registers == nullptr) {
        if (const pwr::os::MachineModel* model = pwr::os::activeMachineModel()) {
            m.registers = new pwr::os::MachineRegisters(*model, pwr::os::machineBootCounter());
        }
    }
    return m.registers;
}

// Frees the registers and every mapping, and forgets the ports.
void releaseMachine(Machine& m) {
    // Every address MmMapIoSpace gave out is invalid after this, so no driver code may still be
    // reading through one.
    std::lock_guard<SpinLock> guard(m.lock);
    delete m.registers;
    m.registers = nullptr;
    for (Mapping& mapping : m.mappings) {
        std::free(mapping.base);
        // Clears the cached handle as well, which came from the registers just deleted.
        mapping = Mapping{};
    }
    m.mappingsUsed = 0;
    m.configAddress = 0;
    m.messageBusCommand = 0;
}

// The instant and processor of the thread's latest counter and processor reads: a driver
// reads them at the start of the work whose registers it reads.
thread_local uint64_t t_sampleInstant = 0;
// UINT32_MAX stands for "not read yet", because 0 is a real processor number.
thread_local uint32_t t_processor = UINT32_MAX;

uint64_t sampleInstant() {
    // The fallback call stores the instant it returns, so later register reads on this thread
    // share it until the counter is read again.
    return t_sampleInstant != 0 ? t_sampleInstant : KeQueryPerformanceCounter(nullptr);
}

uint32_t sampleProcessor() {
    return t_processor != UINT32_MAX ? t_processor : KeGetCurrentProcessorNumberEx();
}

// Takes the instant before the lock, so time spent waiting for the lock does not move it. Returns
// false without a model or when the read reports an error.
bool readRegister(pwr::os::RegisterKind kind, uint64_t key, uint64_t& value) {
    const uint64_t now = sampleInstant();
    Machine& m = machine();
    std::lock_guard<SpinLock> guard(m.lock);
    pwr::os::MachineRegisters* registers = registersLocked(m);
    if (registers == nullptr) {
        return false;
    }
    // The host may have more processors than the model: host processor 13 on a model of 8 reads as
    // processor 5.
    const uint32_t processor = sampleProcessor() % registers->processorCount();
    return registers->read(kind, key, processor, now, value) == 0;
}

// ---- debug output ----
std::mutex g_debugLock;
// Opened by the first message and kept open until releaseServices; guarded by g_debugLock.
FILE* g_debugLog = nullptr;

// A message is dropped when there is no state directory or the log cannot be opened. The pointer
// then stays null, so the next message tries again.
void writeDebug(const char* format, va_list args) {
    std::lock_guard<std::mutex> guard(g_debugLock);
    if (g_debugLog == nullptr) {
        const std::string dir = pwr::os::stateDirectory();
        if (dir.empty()) {
            return;
        }
        std::error_code error;
        std::filesystem::create_directories(dir, error);
        const std::string path = dir + pwr::os::kPathSeparator + detail::serviceName() + ".debug.log";
        g_debugLog = std::fopen(path.c_str(), "a");
        if (g_debugLog == nullptr) {
            return;
        }
    }
    std::vfprintf(g_debugLog, format, args);
    // Flushed per message, so the text has left the stdio buffer even if the process dies right
    // after.
    std::fflush(g_debugLog);
}

// ---- files ----
constexpr const char* kSystemRoot = "\\SystemRoot";

std::string systemRootDirectory() {
    return pwr::os::stateDirectory() + pwr::os::kPathSeparator + "Windows";
}

// What a file HANDLE points to: made by ZwCreateFile, deleted by ZwClose.
struct OpenFile {
    FILE* file = nullptr;
};

}  // namespace

// ---- status ----
uint32_t Win32ErrorOf(NTSTATUS status) {
    struct Row {
        NTSTATUS status;
        uint32_t error;
    };
    static constexpr Row kRows[] = {
        {STATUS_SUCCESS, 0},
        {STATUS_INSUFFICIENT_RESOURCES, 1450},
        {STATUS_UNSUCCESSFUL, 31},
        {STATUS_INVALID_DEVICE_REQUEST, 1},
        {STATUS_NOT_IMPLEMENTED, 1},
        {STATUS_INVALID_PARAMETER, 87},
        {STATUS_INVALID_PARAMETER_1, 87},
        {STATUS_FILE_IS_A_DIRECTORY, 5},
        {STATUS_ACCESS_DENIED, 5},
        {STATUS_OBJECT_NAME_NOT_FOUND, 2},
        {STATUS_DEVICE_BUSY, 170},
        {STATUS_OBJECT_NAME_INVALID, 123},
    };
    for (const Row& row : kRows) {
        if (row.status == status) {
            return row.error;
        }
    }
    // Statuses without a row end here. STATUS_NOT_SUPPORTED, for example, is negative as an
    // NTSTATUS and gives 31, while an unlisted non-negative status gives 0.
    return NT_SUCCESS(status) ? 0 : 31;
}

// ---- pool ----
void* ExAllocatePoolWithTag(PoolType, size_t bytes, uint32_t tag) {
    // malloc(0) may return null, so one byte is asked for instead; a null result then always means
    // out of memory.
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block == nullptr) {
        return nullptr;
    }
    // Counted before the tag lookup, so the total includes allocations whose tag found no slot and
    // can exceed the sum over the tags.
    g_totalAllocations.fetch_add(1, std::memory_order_relaxed);
    if (TagCount* count = countOf(tag)) {
        count->allocations.fetch_add(1, std::memory_order_relaxed);
        count->outstanding.fetch_add(1, std::memory_order_relaxed);
    }
    return block;
}

// The tag must be the one the block was allocated with. It is not checked against the block and
// only selects the count to lower.
void ExFreePoolWithTag(void* block, uint32_t tag) {
    if (block == nullptr) {
        return;
    }
    std::free(block);
    if (TagCount* count = countOf(tag)) {
        count->outstanding.fetch_sub(1, std::memory_order_relaxed);
    }
}

uint64_t PoolAllocations(uint32_t tag) {
    const TagCount* count = countOf(tag);
    return count == nullptr ? 0 : count->allocations.load();
}

uint64_t PoolOutstanding(uint32_t tag) {
    const TagCount* count = countOf(tag);
    return count == nullptr ? 0 : static_cast<uint64_t>(count->outstanding.load());
}

uint64_t PoolAllocationsTotal() {
    return g_totalAllocations.load();
}

void* InterlockedExchangePointer(void* volatile* target, void* value) {
    // The swap is one atomic step, so when several threads exchange the same pointer for null,
    // only one of them gets the old value.
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

void KeAcquireSpinLock(KSPIN_LOCK* lock) {
    // The same waiting scheme as SpinLock, on a plain struct the driver owns. held must be 0
    // before the first use, and the holder must not acquire the lock again.
    while (__atomic_exchange_n(&lock->held, 1, __ATOMIC_ACQUIRE) != 0) {
        while (__atomic_load_n(&lock->held, __ATOMIC_RELAXED) != 0) {
            sched_yield();
        }
    }
}

void KeReleaseSpinLock(KSPIN_LOCK* lock) {
    // The release order makes everything written under the lock visible to the next thread that
    // acquires it.
    __atomic_store_n(&lock->held, 0, __ATOMIC_RELEASE);
}

// ---- clock ----
uint64_t KeQueryPerformanceCounter(uint64_t* frequency) {
    if (frequency != nullptr) {
        *frequency = pwr::os::queryPerformanceFrequency();
    }
    // A nonzero planned instant replaces the real counter, so stamps and register reads follow the
    // planned time.
    const uint64_t planned = pwr::os::standbyInstant();
    // Also fixes the instant for this thread's later register reads, which sampleInstant picks up.
    t_sampleInstant = planned != 0 ? planned : pwr::os::queryPerformanceCounter();
    return t_sampleInstant;
}

uint32_t KeGetCurrentProcessorNumberEx() {
    const int cpu = ::sched_getcpu();
    // A failed query counts as processor 0. Casting -1 directly would store UINT32_MAX, the mark
    // for "not read yet".
    t_processor = cpu < 0 ? 0 : static_cast<uint32_t>(cpu);
    return t_processor;
}

// ---- registers ----
void* MmMapIoSpace(uint64_t physicalAddress, size_t bytes) {
    if (bytes == 0 || pwr::os::activeMachineModel() == nullptr) {
        return nullptr;
    }
    Machine& m = machine();
    std::lock_guard<SpinLock> guard(m.lock);
    for (uint32_t i = 0; i < kMaxMappings; ++i) {
        Mapping& mapping = m.mappings[i];
        if (mapping.base == nullptr) {
            // Gives the mapping distinct addresses of the requested length; the register values
            // come from the model at each read.
            mapping.base = static_cast<uint8_t*>(std::calloc(1, bytes));
            if (mapping.base == nullptr) {
                return nullptr;
            }
            mapping.physical = physicalAddress;
            mapping.bytes = bytes;
            // Takes the lowest free slot, so the mark rises only past the old end: filling slot 5
            // when it is 5 makes it 6, and refilling slot 2 leaves it at 6.
            m.mappingsUsed = i + 1 > m.mappingsUsed ? i + 1 : m.mappingsUsed;
            return mapping.base;
        }
    }
    return nullptr;
}

void MmUnmapIoSpace(void* address, size_t) {
    Machine& m = machine();
    std::lock_guard<SpinLock> guard(m.lock);
    for (Mapping& mapping : m.mappings) {
        // The address must be exactly the one MmMapIoSpace returned; one inside the range matches
        // nothing and is ignored. The null test keeps a null address from matching a free slot.
        if (mapping.base != nullptr && mapping.base == address) {
            std::free(mapping.base);
            mapping = Mapping{};
            return;
        }
    }
}

// The slot of the thread's latest mapped read: reads walk the mappings in order.
thread_local uint32_t t_lastMapping = 0;

// Finds the mapping that holds the address, turns the offset into a physical address and asks the
// model for it. Each failure on the way gives all ones.
uint32_t READ_REGISTER_ULONG(const volatile uint32_t* address) {
    const auto* at = reinterpret_cast<const volatile uint8_t*>(address);
    const uint64_t now = sampleInstant();
    const uint32_t processor = sampleProcessor();
    Machine& m = machine();
    std::lock_guard<SpinLock> guard(m.lock);
    const uint32_t used = m.mappingsUsed;
    uint32_t i = t_lastMapping;
    for (uint32_t n = 0; n < used; ++n) {
        // Starts after the slot of the last hit and wraps, so that slot is tried last: with 3
        // slots and a last hit in slot 2, the order is 0, 1, 2. A remembered index beyond the
        // current end also wraps to 0.
        i = i + 1 < used ? i + 1 : 0;  // the next one first
        Mapping& mapping = m.mappings[i];
        // All four bytes must lie inside the mapping: in one of 16 bytes, offset 12 is accepted
        // and offset 13 is not.
        if (mapping.base != nullptr && at >= mapping.base && at + 4 <= mapping.base + mapping.bytes) {
            t_lastMapping = i;
            pwr::os::MachineRegisters* registers = registersLocked(m);
            if (registers == nullptr) {
                return 0xFFFFFFFFu;
            }
            const uint64_t physical = mapping.physical + static_cast<uint64_t>(at - mapping.base);
            // Configuration space seen through memory, as the collection driver reads it.
            uint8_t bytes[4];
            // Tried before the register lookup; an address outside the configuration window falls
            // through to the memory-mapped registers.
            if (registers->readPciWindow(physical, sizeof(bytes), bytes, now)) {
                uint32_t word = 0;
                std::memcpy(&word, bytes, sizeof(word));
                return word;
            }
            // Repeated reads of one address skip the lookup. Each mapping remembers a single
            // address, so alternating between two within it resolves again every time.
            if (!mapping.resolved || mapping.resolvedAddress != physical) {
                mapping.resolvedRegister = registers->resolve(pwr::os::RegisterKind::Mmio, physical);
                mapping.resolvedAddress = physical;
                mapping.resolved = true;
            }
            const uint32_t count = registers->processorCount();
            uint64_t value = 0;
            // The division is done only when the processor number is beyond the model's count; the
            // result is the same wrap as in readRegister.
            if (registers->read(mapping.resolvedRegister, processor < count ? processor : processor % count, now,
                                value) != 0) {
                return 0xFFFFFFFFu;
            }
            return static_cast<uint32_t>(value);
        }
    }
    return 0xFFFFFFFFu;
}

bool ReadMsrGuarded(uint32_t index, uint64_t* value) {
    uint64_t read = 0;
    // The caller's value is written only on success and keeps its old content otherwise.
    if (!readRegister(pwr::os::RegisterKind::Msr, index, read)) {
        return false;
    }
    *value = read;
    return true;
}

void WRITE_PORT_ULONG(uint16_t port, uint32_t value) {
    Machine& m = machine();
    std::lock_guard<SpinLock> guard(m.lock);
    // Only stores the address; the access happens at the following 0xCFC call. The module has one
    // such address for all threads, so a driver must keep another thread from writing it between
    // the two calls.
    if (port == 0xCF8) {
        m.configAddress = value;
    } else if (port == 0xCFC && (m.configAddress & 0x80FFFFFCu) == 0x800000D0u) {
        // The mask keeps the enable bit, bus, device, function and dword offset, so 0x800000D0 and
        // 0x800000D3 both match. Writes to any other configuration address are ignored.
        m.messageBusCommand = value;
    }
}

uint32_t READ_PORT_ULONG(uint16_t port) {
    if (port != 0xCFC) {
        return 0xFFFFFFFFu;
    }
    uint32_t address = 0;
    uint32_t command = 0;
    {
        // The scope drops the lock before readRegister below, which takes the same lock and would
        // otherwise wait forever.
        Machine& m = machine();
        std::lock_guard<SpinLock> guard(m.lock);
        address = m.configAddress;
        command = m.messageBusCommand;
    }
    // Bit 31 enables configuration access; without it the data port answers all ones.
    if ((address & 0x80000000u) == 0) {
        return 0xFFFFFFFFu;
    }
    // For example, 0x8000FA44 splits into bus 0, device 31, function 2, offset 0x44.
    const uint32_t bus = (address >> 16) & 0xFF, device = (address >> 11) & 0x1F, function = (address >> 8) & 7,
                   offset = address & 0xFC;
    if (bus == 0 && device == 0 && function == 0 && offset == 0xD4) {
        uint64_t value = 0;
        // The whole stored command word is the key, and the read uses the thread's sample instant
        // and processor like any other register read.
        return readRegister(pwr::os::RegisterKind::ConfigDb, command, value) ? static_cast<uint32_t>(value)
                                                                              : 0xFFFFFFFFu;
    }
    Machine& m = machine();
    std::lock_guard<SpinLock> guard(m.lock);
    pwr::os::MachineRegisters* registers = registersLocked(m);
    uint8_t bytes[4];
    if (registers == nullptr || !registers->readPci(bus, device, function, offset, 4, bytes)) {
        return 0xFFFFFFFFu;
    }
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

// ---- debug output ----
void DbgPrintEx(uint32_t, uint32_t level, const char* format, ...) {
    // Higher levels are less important and are dropped before any formatting. DbgPrint has no
    // level and always writes.
    if (level > DPFLTR_INFO_LEVEL) {
        return;
    }
    va_list args;
    va_start(args, format);
    writeDebug(format, args);
    va_end(args);
}

void DbgPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeDebug(format, args);
    va_end(args);
}

// ---- event tracing ----
NTSTATUS EtwRegister(const GUID* provider, EtwEnableCallback callback, void* context, REGHANDLE* handle) {
    if (provider == nullptr || handle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    pwr::os::ProviderHandle registered = 0;
    // The caller's handle is set only when registration succeeds.
    if (pwr::os::registerProvider(*provider, callback, context, registered) != 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *handle = registered;
    return STATUS_SUCCESS;
}

NTSTATUS EtwUnregister(REGHANDLE handle) {
    return pwr::os::unregisterProvider(handle) == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS EtwWrite(REGHANDLE handle, const EVENT_DESCRIPTOR* descriptor, const GUID* activity, uint32_t count,
                  EVENT_DATA_DESCRIPTOR* data) {
    // Checked here as well as in EtwWriteStamped, so a refused call leaves the thread's sample
    // instant and processor alone.
    if (handle == 0 || descriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Both calls replace the thread's sample instant and processor, so register reads after this
    // event use the new ones. A driver in the middle of a sample keeps its own by using
    // EtwWriteStamped.
    return EtwWriteStamped(handle, descriptor, activity, KeQueryPerformanceCounter(nullptr),
                           KeGetCurrentProcessorNumberEx(), count, data);
}

NTSTATUS EtwWriteStamped(REGHANDLE handle, const EVENT_DESCRIPTOR* descriptor, const GUID* activity,
                         uint64_t timestamp, uint32_t processor, uint32_t count, EVENT_DATA_DESCRIPTOR* data) {
    if (handle == 0 || descriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return pwr::os::writeStampedEvent(handle, *descriptor, activity, timestamp, static_cast<uint16_t>(processor),
                                      count, data) == 0
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}

// ---- files ----
NTSTATUS ZwCreateFile(HANDLE* handle, const char* name) {
    *handle = nullptr;
    const size_t rootLength = std::strlen(kSystemRoot);
    // The prefix must end at the end of the name or at a backslash, so "\SystemRootX" is refused.
    // The comparison is case-sensitive.
    if (name == nullptr || std::strncmp(name, kSystemRoot, rootLength) != 0 ||
        (name[rootLength] != '\0' && name[rootLength] != '\\')) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::string path = systemRootDirectory();
    std::string part;
    // Treats the final null like a separator, so the last part is added too:
    // "\SystemRoot\temp\.\a.bin" becomes temp and a.bin under the Windows folder, with the empty
    // and "." parts dropped.
    for (const char* c = name + rootLength;; ++c) {
        if (*c == '\\' || *c == '\0') {
            if (part == "..") {
                return STATUS_OBJECT_NAME_INVALID;
            }
            if (!part.empty() && part != ".") {
                path += pwr::os::kPathSeparator;
                path += part;
            }
            part.clear();
            if (*c == '\0') {
                break;
            }
        } else if (*c == '/') {
            // A slash is refused because a part such as "a/.." would pass the ".." test as a whole
            // and still climb on the host.
            return STATUS_OBJECT_NAME_INVALID;
        } else {
            part.push_back(*c);
        }
    }
    std::error_code error;
    // Tested before opening, so "\SystemRoot" alone, which names the folder itself, gets the
    // directory status.
    if (std::filesystem::is_directory(path, error)) {
        return STATUS_FILE_IS_A_DIRECTORY;
    }
    // "r+b" keeps existing contents but cannot create a file; "w+b" creates one. Neither makes
    // folders, so a name in a missing folder ends in STATUS_OBJECT_NAME_NOT_FOUND.
    FILE* file = std::fopen(path.c_str(), "r+b");
    if (file == nullptr) {
        file = std::fopen(path.c_str(), "w+b");
    }
    if (file == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *handle = new OpenFile{file};
    return STATUS_SUCCESS;
}

NTSTATUS ZwSetFilePosition(HANDLE handle, uint64_t position) {
    auto* open = static_cast<OpenFile*>(handle);
    if (open == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // C requires a positioning call between a read and a following write on one stream, unless the
    // read reached the end of the file, so callers set the position before they switch to writing.
    return std::fseek(open->file, static_cast<long>(position), SEEK_SET) == 0 ? STATUS_SUCCESS
                                                                              : STATUS_UNSUCCESSFUL;
}

NTSTATUS ZwReadFile(HANDLE handle, void* buffer, uint32_t length, IO_STATUS_BLOCK* status) {
    auto* open = static_cast<OpenFile*>(handle);
    if (open == nullptr || status == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Reaching the end of the file is not an error: the status is success and Information holds
    // the smaller count, down to 0.
    const size_t read = std::fread(buffer, 1, length, open->file);
    status->Status = std::ferror(open->file) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    status->Information = read;
    // Cleared after the status is taken, so an error or end-of-file mark does not carry over into
    // the next call.
    std::clearerr(open->file);
    return status->Status;
}

NTSTATUS ZwWriteFile(HANDLE handle, const void* buffer, uint32_t length, IO_STATUS_BLOCK* status) {
    auto* open = static_cast<OpenFile*>(handle);
    if (open == nullptr || status == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const size_t written = std::fwrite(buffer, 1, length, open->file);
    // Success needs both the full length and a working flush. Information still reports how many
    // bytes the stream accepted when the call fails.
    status->Status = written == length && std::fflush(open->file) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    status->Information = written;
    return status->Status;
}

NTSTATUS ZwClose(HANDLE handle) {
    auto* open = static_cast<OpenFile*>(handle);
    if (open == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The handle is freed here and must not be passed to any of these calls again.
    std::fclose(open->file);
    delete open;
    return STATUS_SUCCESS;
}

namespace detail {

void resetServices() {
    // Runs first so that registers, mappings and the log of an earlier load are gone before the
    // counts restart.
    releaseServices();
    for (TagCount& slot : g_tags) {
        // The tags stay in their slots, so a tag used before the reset finds the same slot again.
        slot.allocations = 0;
        slot.outstanding = 0;
    }
    g_totalAllocations = 0;
    // "\SystemRoot\temp" is where the driver's files go.
    if (!pwr::os::stateDirectory().empty()) {
        std::error_code error;
        // Creates the Windows folder above it as well. Failure is ignored here and shows up later,
        // when a file cannot be opened.
        std::filesystem::create_directories(systemRootDirectory() + pwr::os::kPathSeparator + "temp", error);
    }
}

// Can be called repeatedly, since everything it frees is set back to null. The two locks are taken
// one after the other, never together, and later service calls make the registers and reopen the
// log on demand.
void releaseServices() {
    releaseMachine(machine());
    std::lock_guard<std::mutex> guard(g_debugLock);
    if (g_debugLog != nullptr) {
        std::fclose(g_debugLog);
        g_debugLog = nullptr;
    }
}

}  // namespace detail

}  // namespace pvk
