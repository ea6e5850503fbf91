// The platform power driver's callbacks: binding to its interface, interval and device
// notifications, and the SoC-subsystem accounting with its blocking-time handlers.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pvtracedrv.h"

namespace pvtrace {

namespace {

constexpr GUID kPlatformPowerClass = {0x00F11CE2, 0x94D9, 0x44A7, {0xB8, 0x58, 0x9D, 0x89, 0x40, 0x44, 0xFF, 0x43}};
constexpr uint32_t kMetadataCount = 3;
// Compared with the latency that LtrHandler decodes. At the scale of 1048576, a value of 2 gives
// 2097152 and lies below; 3 gives 3145728 and does not.
constexpr uint32_t kLtrThreshold = 2751000;
constexpr uint32_t kAggregateThreshold = 2750;
constexpr uint64_t kSlpS0CountTime = 1042;  // 104.2 us in 100-ns units
// A 32-bit register word that reads all ones was not read: the machine answers so for a
// register that is gone or powered down.
constexpr uint64_t kNoReading32 = 0xFFFFFFFFu;
// Used by PackageCStateHandler when there is no configuration block or its divisor is zero or not
// finite.
constexpr float kDefaultDivisor = 2200.0f;  // MHz
constexpr double kHundredNsPerMicrosecond = 10.0;
constexpr size_t kMaxNameCompare = 100;

// A null Description makes the describe query report the register's own name. A null Handler means
// that no blocking time is ever added for the row, as with "SCC".
struct SUBSYSTEM_ROW {
    const char* Name;
    const char* Description;
    BlockingHandler Handler;
};

// clang-format off
constexpr SUBSYSTEM_ROW kSubsystemTable[] = {
    {"AGGREGATE-SUBSYSTEM", "Aggregated Subystems LTR below threshold", AggregateHandler},
    {"XHCI", "XHCI LTR below threshold", LtrHandler},
    {"PCIe-SPA", "PCIe Controller 1 (Device 28:Function 0-3) LTR below threshold", LtrHandler},
    {"PCIe-SPB", "PCIe Controller 2 (Device 28:Function 4-7) LTR below threshold", LtrHandler},
    {"PCIe-SPC", "PCIe Controller 3 (Device 29:Function 0-3) LTR below threshold", LtrHandler},
    {"PCIe-SPD", "PCIe Controller 4 (Device 29:Function 4-7) LTR below threshold", LtrHandler},
    {"PCIe-SPE", "PCIe Controller 5 (Device 27:Function 0-3) LTR below threshold", LtrHandler},
    {"CAM", "Integrated Camera LTR below threshold", LtrHandler},
    {"ESPI", "SPI LTR below threshold", LtrHandler},
    {"GBE", "Gigabit Ethernet LTR below threshold", LtrHandler},
    {"HD-AUDIO", "HD AUDIO LTR below theshold", LtrHandler},
    {"ISH", "Integrated Sensor Hub LTR below threshold", LtrHandler},
    {"LPSS", "Low Power Subsystem LTR below threshold", LtrHandler},
    {"ME", "Management controller LTR below threshold", LtrHandler},
    {"SATA", "SATA LTR below threshold", LtrHandler},
    {"SCC", "Always Blocking (for Debug)", nullptr},
    {"PCH-SLPS0", "Time NOT in SLP-S0", SlpS0Handler},
    {"PC2", nullptr, PackageCStateHandler},
    {"PC3", nullptr, PackageCStateHandler},
    {"PC6", nullptr, PackageCStateHandler},
    {"PC7", nullptr, PackageCStateHandler},
    {"PC8", nullptr, PackageCStateHandler},
    {"PC9", nullptr, PackageCStateHandler},
};
// clang-format on

// The trace state of the accounting.
struct TRACE_STATE {
    // Bounds the index that describe and blocking-time queries accept, so while it is 0 both
    // refuse whatever index they are given.
    uint32_t SubsystemCount;
    // Pointers to the names in the configuration's layout, not copies, so the layout must outlive
    // this state.
    const char* Names[kMaxSubsystems];
    // Where subsystem i's value lies in a trigger-bit-1 sample set, and whether it is 64-bit.
    uint16_t ValueWord[kMaxSubsystems];
    bool Value64[kMaxSubsystems];
    uint64_t LastEntryTimestamp;
    // Whether an interval is open: entered since the reset and not exited yet.
    bool IntervalOpen;
    uint32_t EntryValues[kEntryValueWords];
    uint32_t EntryWordCount;
    uint64_t BlockingTime[kMaxSubsystems];
    BlockingHandler Handlers[kMaxSubsystems];
    // Points at the aggregate register's word inside EntryValues, so it follows each new entry
    // reading without being set again.
    const uint32_t* AggregateSnapshot;  // in EntryValues, or null
    uint32_t MetadataCount;
    int32_t SlpS0Word;  // PCH-SLPS0's word in a sample set, or -1
    uint32_t SlpS0StartCount;
    uint32_t SlpS0EndCount;
    // Zero means that no interval was entered since the reset; the first entry then also takes the
    // SLP_S0 start count.
    uint64_t FirstEntryTimestamp;
    uint64_t LastExitTimestamp;
};

// Shared by the notification callbacks and the queries. Interval data is changed under TraceLock.
// It is cleared with memset, so its members must stay plain data.
TRACE_STATE g_State;
// Set by the reset query and cleared by the first blocking-time query after it, so that one
// kEventFirstBlocking snapshot is written per reset.
volatile uint16_t g_AccountingArmed;
// Kept after binding so that UnbindPlatform can drop the reference; meaningful only while
// g_Registered is true.
PLATFORM_POWER_INTERFACE g_Interface;
bool g_Registered;
void* g_Notification;

const PLATFORM_POWER_CALLBACKS kCallbacks = {DeviceNotification, IntervalNotification, SocSubsystemQuery};

CONFIG_BLOCK* Block() {
    // The acquire load makes the block's contents, written before the pointer was published,
    // visible to the callback that reads them. The result may be null.
    return __atomic_load_n(&g_Trace.ConfigBlock, __ATOMIC_ACQUIRE);
}

const SUBSYSTEM_ROW* FindRow(const char* name) {
    const SUBSYSTEM_ROW* found = nullptr;
    for (const SUBSYSTEM_ROW& row : kSubsystemTable) {
        if (std::strncmp(row.Name, name, kMaxNameCompare) == 0) {
            found = &row;  // the last match wins
        }
    }
    return found;
}

uint64_t ValueAt(const uint32_t* words, uint32_t wordCount, uint32_t index) {
    // The position was fixed when the tables were built, but a sample may hold fewer words. A
    // missing word reads as 0, and a missing upper half leaves just the lower 32 bits.
    const uint32_t at = g_State.ValueWord[index];
    if (at >= wordCount) {
        return 0;
    }
    uint64_t value = words[at];
    if (g_State.Value64[index] && at + 1 < wordCount) {
        value |= static_cast<uint64_t>(words[at + 1]) << 32;
    }
    return value;
}

// The interval's length in 100-ns units. At a frequency of 3000000, 3000 ticks give 3000 x
// 10000000 / 3000000 = 10000 units, or 1 ms. An unknown frequency or an exit before the entry
// gives 0.
int64_t IntervalOf(const HANDLER_INPUT* input) {
    if (input->Frequency == 0 || input->ExitTimestamp < input->EntryTimestamp) {
        return 0;
    }
    const uint64_t ticks = input->ExitTimestamp - input->EntryTimestamp;
    // Computed in double because ticks x 10000000 could overflow 64 bits. Results near the limit
    // become INT64_MAX, as converting a larger double to int64_t is undefined.
    const double interval = static_cast<double>(ticks) * 10000000.0 / static_cast<double>(input->Frequency);
    return interval < 9.2e18 ? static_cast<int64_t>(interval) : INT64_MAX;
}

// A snapshot of trigger bits 3 and 1 with events 5012 and `id`.
void WriteSnapshot(uint16_t id, uint64_t timestamp, uint32_t processor) {
    // One buffer serves both collections, so the batch event has to be written before the second
    // collection overwrites it.
    uint32_t words[kSampleWords];
    uint32_t count = 0;
    CollectRegisters(Block(), kTriggerBatch, words, &count);
    WriteSampleEvent(kEventBatch, timestamp, processor, words, count);
    CollectRegisters(Block(), kTriggerSnapshot, words, &count);
    WriteSampleEvent(id, timestamp, processor, words, count);
}

// Formats an ASCII text into a counted UTF-16 string of the caller: at most its maximum
// length, always terminated; the length is set to the bytes before the NUL.
void FormatInto(UNICODE_STRING* target, const char* text) {
    if (target == nullptr || target->Buffer == nullptr || target->MaximumLength < 2) {
        if (target != nullptr) {
            target->Length = 0;
        }
        return;
    }
    // The capacity is in characters and includes the NUL. A MaximumLength of 8 holds 4 characters,
    // so "SATA" is stored as "SAT" with a Length of 6.
    const uint32_t capacity = target->MaximumLength / 2;
    uint32_t i = 0;
    for (; i + 1 < capacity && text[i] != '\0'; ++i) {
        target->Buffer[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
    }
    target->Buffer[i] = 0;
    target->Length = static_cast<uint16_t>(i * 2);
}

// Opens the interface behind the link, asks for its record and registers the callbacks. The target
// is needed just for the query, so it is closed and deleted again before returning.
NTSTATUS BindInterface(const char* link) {
    IO_TARGET* target = nullptr;
    NTSTATUS status = IoTargetCreate(g_Trace.ControlDevice, &target);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = IoTargetOpen(target, link);
    if (!NT_SUCCESS(status)) {
        IoTargetDelete(target);
        return status;
    }
    PLATFORM_POWER_INTERFACE record;
    // Zeroed so that RegisterCallbacks is null, and not garbage, if the query leaves it unfilled.
    std::memset(&record, 0, sizeof(record));
    PLATFORM_POWER_CALLBACKS callbacks = kCallbacks;
    status = IoTargetQueryForInterface(target, &kPlatformPowerInterfaceId, &record, sizeof(record), 2);
    // If version 2 is refused for whatever reason, version 1 is tried. That version takes no
    // subsystem query, so the callback is set to null in the local copy and kCallbacks stays as it
    // is.
    if (!NT_SUCCESS(status)) {
        status = IoTargetQueryForInterface(target, &kPlatformPowerInterfaceId, &record, sizeof(record), 1);
        callbacks.SocSubsystemQuery = nullptr;
    }
    if (NT_SUCCESS(status) && record.RegisterCallbacks != nullptr) {
        // The record and the flag are stored before the registration call, so that they are
        // already in place if a callback or another arrival comes in during it.
        g_Interface = record;
        g_Registered = true;
        record.RegisterCallbacks(&callbacks);
    }
    IoTargetClose(target);
    IoTargetDelete(target);
    return status;
}

NTSTATUS OnInterfaceChange(const GUID*, const char* link, bool arrival, void*) {
    // Only an arrival binds; a removal leaves the registration to the unload.
    return arrival && !g_Registered ? BindInterface(link) : STATUS_SUCCESS;
}

// Adds one finished interval to the subsystems' totals. Called with TraceLock held, since it reads
// the entry values and changes BlockingTime. Index i must mean the same register in the entry
// sample, the exit sample and the tables.
void BlockingTimePass(const uint32_t* exitWords, uint32_t exitCount, uint32_t n, uint64_t exitTimestamp,
                      uint64_t frequency) {
    HANDLER_INPUT input;
    input.EntryTimestamp = g_State.LastEntryTimestamp;
    input.ExitTimestamp = exitTimestamp;
    input.Frequency = frequency;
    // n is the number of registers read at the exit, which may differ from the number in the
    // tables, so the smaller of the two bounds the loop.
    for (uint32_t i = 0; i < n && i < g_State.SubsystemCount; ++i) {
        if (g_State.Handlers[i] == nullptr) {
            continue;
        }
        input.EntryValue = ValueAt(g_State.EntryValues, g_State.EntryWordCount, i);
        input.ExitValue = ValueAt(exitWords, exitCount, i);
        int64_t delta = 0;
        // Time is added only when the handler returns true with a positive delta, which also keeps
        // the cast to unsigned from wrapping.
        if (g_State.Handlers[i](&input, &delta) && delta > 0) {
            g_State.BlockingTime[i] += static_cast<uint64_t>(delta);
        }
    }
}

}  // namespace

// ---- handlers ----
bool LtrHandler(const HANDLER_INPUT* input, int64_t* delta) {
    *delta = 0;
    // Judged by the reading at the entry alone; the exit value plays no part. Without bit 15 the
    // register states no latency, and no time is added.
    const uint64_t value = input->EntryValue;
    // A word that reads all ones was not read (its block is gone or powered down): no latency.
    if (value == kNoReading32 || (value & 0x8000) == 0) {
        return false;
    }
    static constexpr uint64_t kMultipliers[8] = {1, 32, 1024, 32768, 1048576, 33554432, 0, 0};
    // Bits 0-9 are the value and bits 10-12 pick the multiplier. 0x8803 has bit 15 set, scale 2
    // and value 3, so the latency is 3 x 1024 = 3072, below the threshold, and the whole interval
    // counts. Scales 6 and 7 multiply by 0 and so also come out below it.
    const uint64_t latency = (value & 0x3FF) * kMultipliers[(value >> 10) & 7];
    if (latency < kLtrThreshold) {
        *delta = IntervalOf(input);
        return true;
    }
    return false;
}

bool AggregateHandler(const HANDLER_INPUT* input, int64_t* delta) {
    // Null when the configuration has no AGGREGATE-SUBSYSTEM register among those sampled.
    if (g_State.AggregateSnapshot == nullptr) {
        return false;
    }
    if (input->EntryValue == kNoReading32) {
        *delta = 0;
        return false;
    }
    const uint64_t d = *g_State.AggregateSnapshot >> 8;
    bool below = false;
    // Looks at three 9-bit fields, 16 bits apart. A field of 0 is skipped by leaving t at its
    // maximum. A field of 100 gives 2 x 100 - 2 = 198, below 2750. The value 511 takes its number
    // from the snapshot word instead: d = 1375 gives 2748 and is below, d = 1376 gives 2750 and is
    // not.
    for (uint32_t i = 0; i < 3; ++i) {
        const uint64_t v = (input->EntryValue >> (16 * i)) & 0x1FF;
        uint64_t t = ~uint64_t{0};
        if (v == 511) {
            t = 2 * d - 2;
        } else if (v != 0) {
            t = 2 * v - 2;
        }
        below = below || t < kAggregateThreshold;
    }
    *delta = below ? IntervalOf(input) : 0;
    return below;
}

bool SlpS0Handler(const HANDLER_INPUT* input, int64_t* delta) {
    // A count that reads all ones was not read: the interval's time is not measured.
    if (input->EntryValue == kNoReading32 || input->ExitValue == kNoReading32) {
        *delta = 0;
        return false;
    }
    // The 32-bit counter may wrap between entry and exit.
    const uint64_t counts = static_cast<uint32_t>(static_cast<uint32_t>(input->ExitValue) -
                                                  static_cast<uint32_t>(input->EntryValue));
    int64_t notInSlpS0 = IntervalOf(input) - static_cast<int64_t>(kSlpS0CountTime * counts);
    // The counter and the timestamps are read at slightly different moments, so the counted time
    // can exceed the interval; it is then taken as 0.
    if (notInSlpS0 < 0) {
        notInSlpS0 = 0;
    }
    *delta = notInSlpS0;
    return notInSlpS0 != 0;
}

// Reports the time spent in the state, taken from the counter's growth and not from the interval's
// length.
bool PackageCStateHandler(const HANDLER_INPUT* input, int64_t* delta) {
    const CONFIG_BLOCK* block = Block();
    float divisor = block != nullptr ? BlockDivisor(block) : kDefaultDivisor;
    if (divisor == 0.0f || !std::isfinite(divisor)) {
        divisor = kDefaultDivisor;
    }
    // The counter counts at the processor's base frequency and the divisor is that frequency
    // in MHz: ticks / (MHz x 10^6) seconds, that is ticks x 10 / MHz in 100-ns units.
    const uint64_t residency = input->ExitValue >= input->EntryValue ? input->ExitValue - input->EntryValue : 0;
    // With a divisor of 2200, 22000 ticks give 22000 x 10 / 2200 = 100 units, or 10 us. A counter
    // that went backwards has a residency of 0 and adds nothing.
    const double scaled = static_cast<double>(residency) * kHundredNsPerMicrosecond / static_cast<double>(divisor);
    *delta = scaled >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(scaled);
    return *delta != 0;
}

// ---- tables ----
void ResetPlatformState() {
    std::memset(&g_State, 0, sizeof(g_State));
    // Zero would be a valid word position, so "absent" needs -1 after the memset.
    g_State.SlpS0Word = -1;
    g_AccountingArmed = 0;
    std::memset(&g_Interface, 0, sizeof(g_Interface));
    g_Registered = false;
    // The handle is forgotten, not unregistered, and no lock is taken. This therefore has to run
    // before RegisterPlatformNotification or after UnbindPlatform.
    g_Notification = nullptr;
}

void BuildSubsystemTables(const CONFIG_BLOCK* block) {
    // The registers are read now.
    KeGetCurrentProcessorNumberEx();
    KeQueryPerformanceCounter(nullptr);
    // The callbacks use the same tables, so they are rebuilt under the lock. Spin locks are not
    // recursive: the caller must not hold TraceLock already.
    KeAcquireSpinLock(&g_Trace.TraceLock);
    std::memset(&g_State, 0, sizeof(g_State));
    g_State.SlpS0Word = -1;
    uint32_t count = 0;
    // This count comes from the collection, while the names and positions come from the walk
    // below. The walk must visit the registers in the order in which CollectRegisters stores them,
    // or values would be credited to the wrong subsystem.
    g_State.SubsystemCount = CollectRegisters(block, kTriggerSnapshot, g_State.EntryValues, &count);
    g_State.EntryWordCount = count;
    // Names and value positions, of the registers read only.
    const CONFIG_LAYOUT& layout = block->Layout;
    uint32_t subsystem = 0;
    uint32_t word = 0;
    for (uint32_t s = 0; s < layout.SectionCount; ++s) {
        const SECTION_INFO& section = layout.Sections[s];
        if ((section.TriggerMask & kTriggerSnapshot) == 0) {
            continue;
        }
        // A section's values follow a header of kRecordHeaderWords words. An MSR register followed
        // by an MMIO one thus lie at header + 0 and header + 2, and the next section starts at
        // header + 3.
        uint32_t at = word + kRecordHeaderWords;
        for (uint32_t d = 0; d < section.DescriptorCount; ++d) {
            const DESCRIPTOR_INFO& info = layout.Descriptors[section.FirstDescriptor + d];
            const uint32_t words = info.Kind == KindMsr ? 2
                                   : (info.Kind == KindMmio || info.Kind == KindPci || info.Kind == KindMessageBus)
                                       ? 1
                                       : 0;
            // Descriptors of other kinds take no word and no index. Once the tables are full,
            // further registers are skipped too.
            if (words == 0 || subsystem >= kMaxSubsystems) {
                continue;
            }
            g_State.Names[subsystem] = info.Name;
            g_State.ValueWord[subsystem] = static_cast<uint16_t>(at);
            g_State.Value64[subsystem] = words == 2;
            const SUBSYSTEM_ROW* row = FindRow(info.Name);
            // A register whose name is not in the table is still listed and can be described, but
            // has no handler and so keeps a blocking time of 0.
            g_State.Handlers[subsystem] = row != nullptr ? row->Handler : nullptr;
            if (std::strcmp(info.Name, "PCH-SLPS0") == 0) {
                g_State.SlpS0Word = static_cast<int32_t>(at);
            } else if (std::strcmp(info.Name, "AGGREGATE-SUBSYSTEM") == 0) {
                g_State.AggregateSnapshot = &g_State.EntryValues[at];
            }
            at += words;
            ++subsystem;
        }
        // A section that yielded no register takes no room at all, not even for its header, so the
        // position stays where it was.
        if (at != word + kRecordHeaderWords) {
            word = at;
        }
    }
    g_State.MetadataCount = kMetadataCount;
    KeReleaseSpinLock(&g_Trace.TraceLock);
}

// ---- binding ----
NTSTATUS RegisterPlatformNotification(DEVICE* device) {
    (void)device;
    // Interfaces that exist already are reported during this call, so the binding may be finished
    // before it returns. g_Trace.ControlDevice must be set by then, because BindInterface uses it
    // rather than the parameter.
    return IoRegisterPlugPlayNotification(&kPlatformPowerClass, OnInterfaceChange, nullptr, &g_Notification);
}

void UnbindPlatform() {
    // Notifications stop first, so that no new arrival can bind again while the reference is being
    // dropped. The cleared handle and flag make a second call do nothing.
    if (g_Notification != nullptr) {
        IoUnregisterPlugPlayNotification(g_Notification);
        g_Notification = nullptr;
    }
    if (g_Registered) {
        if (g_Interface.InterfaceDereference != nullptr) {
            g_Interface.InterfaceDereference(nullptr);
        }
        g_Registered = false;
    }
}

// ---- callbacks ----
void IntervalNotification(void*, uint32_t kind) {
    // Once this succeeds, the path has to reach LeaveCallback at the end. An early return added in
    // between would leave the callback counted as running.
    if (!EnterCallback()) {
        return;
    }
    const uint32_t processor = KeGetCurrentProcessorNumberEx();
    uint64_t frequency = 0;
    // Taken once, before the registers are read, so that the batch and the entry or exit event of
    // a notification carry the same time.
    const uint64_t timestamp = KeQueryPerformanceCounter(&frequency);
    uint32_t words[kSampleWords];
    uint32_t count = 0;
    CONFIG_BLOCK* block = Block();
    if (kind == 0) {
        CollectRegisters(block, kTriggerBatch, words, &count);
        WriteSampleEvent(kEventBatch, timestamp, processor, words, count);
        // The entry values are shared with the exit, the handlers and the reset, so they are read
        // and written out as an event under the lock. The batch above uses a local buffer and
        // needs none.
        KeAcquireSpinLock(&g_Trace.TraceLock);
        WriteDiagnosticPhase(1, 0, 0);
        CollectRegisters(block, kTriggerSnapshot, g_State.EntryValues, &g_State.EntryWordCount);
        WriteDiagnosticPhase(1, 0, 1);
        // Later entries leave the start count alone, so the SLP_S0 metadata spans from the first
        // entry after a reset to the last counted exit.
        if (g_State.FirstEntryTimestamp == 0) {
            g_State.FirstEntryTimestamp = timestamp;
            if (g_State.SlpS0Word >= 0) {
                g_State.SlpS0StartCount = g_State.EntryValues[g_State.SlpS0Word];
            }
        }
        // A further entry without an exit in between restarts the interval at this time with the
        // new values.
        g_State.LastEntryTimestamp = timestamp;
        g_State.IntervalOpen = true;
        WriteSampleEvent(kEventEntry, timestamp, processor, g_State.EntryValues, g_State.EntryWordCount);
        KeReleaseSpinLock(&g_Trace.TraceLock);
    } else if (kind == 1) {
        CollectRegisters(block, kTriggerBatch, words, &count);
        WriteSampleEvent(kEventBatch, timestamp, processor, words, count);
        uint32_t exitWords[kSampleWords];
        uint32_t exitCount = 0;
        WriteDiagnosticPhase(1, 1, 0);
        // Read into a local buffer before the lock is taken, which keeps the register access out
        // of the locked part and leaves the entry values intact for comparison.
        const uint32_t n = CollectRegisters(block, kTriggerSnapshot, exitWords, &exitCount);
        WriteDiagnosticPhase(1, 1, 1);
        KeAcquireSpinLock(&g_Trace.TraceLock);
        g_State.LastExitTimestamp = timestamp;
        // An exit closes the open interval once. One with no open interval (none entered
        // since the accounting reset, or closed already by an earlier exit) adds no blocking
        // time and takes no SLP_S0 end count.
        const bool entered = g_State.IntervalOpen;
        g_State.IntervalOpen = false;
        // The exit sample may be shorter than the one the position was derived from, hence the
        // check against exitCount.
        if (entered && g_State.SlpS0Word >= 0 && static_cast<uint32_t>(g_State.SlpS0Word) < exitCount) {
            g_State.SlpS0EndCount = exitWords[g_State.SlpS0Word];
        }
        WriteDiagnosticCount(n, 0);
        if (entered) {
            BlockingTimePass(exitWords, exitCount, n, timestamp, frequency);
        }
        WriteDiagnosticCount(n, 1);
        KeReleaseSpinLock(&g_Trace.TraceLock);
        WriteSampleEvent(kEventExit, timestamp, processor, exitWords, exitCount);
    } else if (kind == 2) {
        // A cancel is traced without register words and changes nothing in the accounting. Kinds
        // above 2 are ignored.
        WriteSampleEvent(kEventCancel, timestamp, processor, words, 0);
    }
    LeaveCallback();
}

void DeviceNotification(uint32_t idLength, const char16_t* name, uint32_t type, uint32_t component,
                        uint32_t targetState, uint8_t complete) {
    // Type 0 is tested first, so such a notification returns without having entered the callback
    // and owes no LeaveCallback.
    if (type == 0 || !EnterCallback()) {
        return;
    }
    const uint32_t processor = KeGetCurrentProcessorNumberEx();
    const uint64_t timestamp = KeQueryPerformanceCounter(nullptr);
    uint32_t words[kSampleWords];
    uint32_t count = 0;
    CollectRegisters(Block(), kTriggerDevice, words, &count);
    WriteDeviceEvent(processor, type, component, targetState, complete, timestamp, idLength, words, count, name);
    LeaveCallback();
}

// Fills one key and value pair: 0 is the start count, 1 the end count, 2 the residency between
// them. Another index fails and leaves both strings untouched.
NTSTATUS SOCDiagnosticsFillMetaData(uint32_t index, UNICODE_STRING* key, UNICODE_STRING* value) {
    char text[64];
    switch (index) {
        case 0:
        case 1: {
            // A snapshot that read all ones was not read.
            const uint32_t snapshot = index == 0 ? g_State.SlpS0StartCount : g_State.SlpS0EndCount;
            FormatInto(key, index == 0 ? "SLP_S0 Start Snapshot" : "SLP_S0 End Snapshot");
            if (snapshot == kNoReading32) {
                std::snprintf(text, sizeof(text), "Unavailable");
            } else {
                std::snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(snapshot));
            }
            break;
        }
        case 2:
            FormatInto(key, "SLP_S0 Residency");
            if (g_State.SlpS0StartCount == kNoReading32 || g_State.SlpS0EndCount == kNoReading32) {
                // Unlike SlpS0Handler, an end count below the start is not taken as one wrap: over
                // many intervals the number of wraps is unknown, so no figure is given.
                std::snprintf(text, sizeof(text), "Residency Unavailable");
            } else if (g_State.SlpS0EndCount < g_State.SlpS0StartCount) {
                DbgPrintEx(77, DPFLTR_INFO_LEVEL,
                           "## pvtracedrv ## SLPS0 Counter Rollover Detected: Starting: 0x%x, Ending: 0x%x\n",
                           g_State.SlpS0StartCount, g_State.SlpS0EndCount);
                std::snprintf(text, sizeof(text), "Residency Unavailable");
            } else {
                // A count is 104.2 us: 1000 counts are shown as "104200 us". Fractions are cut
                // off.
                const double residency =
                    static_cast<double>(g_State.SlpS0EndCount - g_State.SlpS0StartCount) * 1.042 * 100;
                std::snprintf(text, sizeof(text), "%llu us", static_cast<unsigned long long>(residency));
            }
            break;
        default:
            DbgPrintEx(77, DPFLTR_ERROR_LEVEL, "## pvtracedrv ## %s: unknown metadata index requested\n",
                       "SOCDiagnosticsFillMetaData");
            return STATUS_UNSUCCESSFUL;
    }
    FormatInto(value, text);
    return STATUS_SUCCESS;
}

// Answers the queries under StateLock. Where TraceLock is needed as well it is taken inside
// StateLock, and that order must be kept to avoid a deadlock. Cases leave by break, not return, so
// that the lock is released and the closing diagnostic event written.
NTSTATUS SocSubsystemQuery(uint32_t code, void* record) {
    if (record == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    WriteDiagnosticPhase(3, code, 0);
    NTSTATUS status = STATUS_SUCCESS;
    KeAcquireSpinLock(&g_Trace.StateLock);
    switch (code) {
        case kSocQueryCount: {
            // The first count query may load the configuration; later ones find the trace active
            // and skip that. SetActive records the result either way, and a configuration without
            // subsystems is reported as a failure.
            const bool loaded = g_Trace.Active || LoadAndMapLocked();
            SetActive(loaded);
            auto* query = static_cast<SOC_QUERY_COUNT*>(record);
            query->SubsystemCount = loaded ? g_State.SubsystemCount : 0;
            status = query->SubsystemCount != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
            break;
        }
        case kSocQueryDescribe: {
            auto* query = static_cast<SOC_QUERY_DESCRIBE*>(record);
            if (query->SubsystemIndex >= g_State.SubsystemCount) {
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            const char* name = g_State.Names[query->SubsystemIndex];
            const SUBSYSTEM_ROW* row = FindRow(name);
            // The package C-state rows have no description and unknown registers have no row, so
            // for both the name itself is shown: "PC2" is reported as "PC2".
            FormatInto(&query->SubsystemName, row != nullptr && row->Description != nullptr ? row->Description : name);
            FormatInto(&query->ParentName, "\\");
            // The handle is simply the index; the blocking-time query turns it back into one.
            query->SubsystemHandle = query->SubsystemIndex;
            query->MetadataCount = kMetadataCount;
            break;
        }
        case kSocQueryReset: {
            KeAcquireSpinLock(&g_Trace.TraceLock);
            g_State.LastEntryTimestamp = 0;
            // Closing the open interval means that an exit whose entry came before the reset adds
            // nothing to the new totals. Names, positions and handlers are kept.
            g_State.IntervalOpen = false;
            std::memset(g_State.EntryValues, 0, sizeof(g_State.EntryValues));
            std::memset(g_State.BlockingTime, 0, sizeof(g_State.BlockingTime));
            g_State.SlpS0StartCount = 0;
            g_State.SlpS0EndCount = 0;
            g_State.FirstEntryTimestamp = 0;
            g_State.LastExitTimestamp = 0;
            g_AccountingArmed = 1;
            KeReleaseSpinLock(&g_Trace.TraceLock);
            const uint32_t processor = KeGetCurrentProcessorNumberEx();
            // Written after TraceLock is released, as the snapshot uses its own buffer and none of
            // the accounting state.
            WriteSnapshot(kEventReset, KeQueryPerformanceCounter(nullptr), processor);
            break;
        }
        case kSocQueryBlockingTime: {
            auto* query = static_cast<SOC_QUERY_BLOCKING_TIME*>(record);
            const uint32_t index = static_cast<uint32_t>(query->SubsystemHandle);
            if (index >= g_State.SubsystemCount) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            WriteDiagnosticLookup(0);
            // The interval callback adds to these totals under the same lock, so the value read is
            // never from the middle of an update.
            KeAcquireSpinLock(&g_Trace.TraceLock);
            query->BlockingTime = g_State.BlockingTime[index];
            KeReleaseSpinLock(&g_Trace.TraceLock);
            WriteDiagnosticLookup(1);
            if (g_AccountingArmed != 0) {
                const uint32_t processor = KeGetCurrentProcessorNumberEx();
                WriteSnapshot(kEventFirstBlocking, KeQueryPerformanceCounter(nullptr), processor);
                // Disarmed after the snapshot, so the queries for the remaining subsystems do not
                // write another one.
                g_AccountingArmed = 0;
            }
            break;
        }
        case kSocQueryMetadata: {
            auto* query = static_cast<SOC_QUERY_METADATA*>(record);
            // The caller's entry count decides how many are filled. Three can be: asking for four
            // fills the first three and then fails the query. A count of 0 succeeds without
            // touching an entry.
            for (uint32_t i = 0; i < query->EntryCount; ++i) {
                SOC_METADATA_ENTRY* entry = query->Entries[i];
                status = entry != nullptr ? SOCDiagnosticsFillMetaData(i, &entry->Key, &entry->Value)
                                          : STATUS_INVALID_PARAMETER;
                if (!NT_SUCCESS(status)) {
                    DbgPrintEx(77, DPFLTR_ERROR_LEVEL,
                               "## pvtracedrv: ## failed to get metadata: failed with status 0x%x",
                               static_cast<uint32_t>(status));
                    break;
                }
            }
            break;
        }
        default:
            status = STATUS_NOT_IMPLEMENTED;
    }
    KeReleaseSpinLock(&g_Trace.StateLock);
    WriteDiagnosticPhase(3, code, 1);
    return status;
}

}  // namespace pvtrace
