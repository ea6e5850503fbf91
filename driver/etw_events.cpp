// The two event providers: the main provider's sample and device events, and the
// diagnostic provider's timing marks; the enable callback both share.
#include <cstring>

#include "pvtracedrv.h"

namespace pvtrace {

// Registers two event providers and writes their events. Each provider has a context that holds
// its registration handle and the enable state EnableCallback sets when a session turns it on or
// off. The writers describe their fields as pointer and size pairs, then send them only if the
// handle is set and the enable bit is on. Main-provider events also carry the timestamp and
// processor passed in by the caller. ResetProviders must run before the first registration.
TRACE_CONTEXT g_MainProvider;
TRACE_CONTEXT g_DiagnosticProvider;

namespace {

constexpr GUID kMainProviderGuid = {0x83E4E697, 0x5B98, 0x48FF, {0xA2, 0x43, 0x03, 0x36, 0x9B, 0xE1, 0xB3, 0x47}};
constexpr GUID kDiagnosticProviderGuid = {
    0xA0F832F1, 0xE0DD, 0x4601, {0xB1, 0x89, 0x6E, 0x04, 0xC3, 0x76, 0x4A, 0xF1}};
constexpr uint64_t kMainKeyword = 0x8000000000000000ull;

struct SampleEvent {
    uint16_t id;
    uint8_t opcode;
};
// Maps each sample event's id to its opcode; WriteSampleEvent searches it, and an id not listed is
// written with opcode 0.
constexpr SampleEvent kSampleEvents[] = {
    {kEventReset, 19}, {kEventFirstBlocking, 20}, {kEventEntry, 16},
    {kEventExit, 17},  {kEventCancel, 18},        {kEventBatch, 23},
};

EVENT_DESCRIPTOR MainDescriptor(uint16_t id, uint8_t opcode, uint16_t task) {
    EVENT_DESCRIPTOR descriptor;
    descriptor.id = id;
    descriptor.version = 2;
    descriptor.channel = 16;
    descriptor.level = 0;
    descriptor.opcode = opcode;
    descriptor.task = task;
    descriptor.keyword = kMainKeyword;
    return descriptor;
}

EVENT_DESCRIPTOR DiagnosticDescriptor(uint16_t id, uint16_t task) {
    EVENT_DESCRIPTOR descriptor;
    descriptor.id = id;
    descriptor.task = task;
    return descriptor;
}

// Runs for both providers, told apart by the context given at registration. Code 1 enables and
// code 0 disables; other codes leave the state as it is.
void EnableCallback(const GUID*, uint32_t controlCode, uint8_t level, uint64_t matchAny, uint64_t matchAll,
                    void* context) {
    auto* trace = static_cast<TRACE_CONTEXT*>(context);
    if (trace == nullptr) {
        return;
    }
    if (controlCode == 1) {
        trace->Level = level;
        trace->MatchAnyKeyword = matchAny;
        trace->MatchAllKeyword = matchAll;
        __atomic_store_n(&trace->IsEnabled, 1u, __ATOMIC_RELEASE);
        // Level 0 from the session accepts every level. For the main provider, whose class keyword
        // is the top bit, a matchAny of 0x8000000000000000 with matchAll 0 passes, while a
        // matchAny of 1 shares no bit and fails. A class keyword of 0, as the diagnostic provider
        // has, passes any mask.
        const bool levelPasses = level == 0 || trace->EventClassLevel <= level;
        const bool keywordPasses = trace->EventClassKeyword == 0 ||
                                   ((trace->EventClassKeyword & matchAny) != 0 &&
                                    (trace->EventClassKeyword & matchAll) == matchAll);
        // This bit decides whether events are written. It can be 0 while IsEnabled is 1, when a
        // session is on but its level or keywords leave the provider out.
        __atomic_store_n(&trace->EnableBits, levelPasses && keywordPasses ? 1u : 0u, __ATOMIC_RELEASE);
    } else if (controlCode == 0) {
        __atomic_store_n(&trace->IsEnabled, 0u, __ATOMIC_RELEASE);
        trace->Level = 0;
        trace->MatchAnyKeyword = 0;
        trace->MatchAllKeyword = 0;
        __atomic_store_n(&trace->EnableBits, 0u, __ATOMIC_RELEASE);
    }
}

bool Enabled(const TRACE_CONTEXT& trace) {
    return (__atomic_load_n(&trace.EnableBits, __ATOMIC_ACQUIRE) & 1u) != 0;
}

void Register(const GUID& guid, TRACE_CONTEXT& trace) {
    // Already registered: keep the handle, so repeated starts do not register twice.
    if (__atomic_load_n(&trace.RegHandle, __ATOMIC_ACQUIRE) != 0) {
        return;
    }
    REGHANDLE handle = 0;
    // On failure the handle stays 0, so writers skip the provider and a later call can try again.
    // The context is handed to EnableCallback by address and must outlive the registration.
    if (NT_SUCCESS(EtwRegister(&guid, EnableCallback, &trace, &handle))) {
        __atomic_store_n(&trace.RegHandle, handle, __ATOMIC_RELEASE);
    }
}

void Unregister(TRACE_CONTEXT& trace) {
    // Taking the handle out first makes later writers find 0 and return, and gives it to one
    // caller only, so a repeated call does not unregister twice. Callbacks that had already read
    // it are waited for below.
    const REGHANDLE handle = __atomic_exchange_n(&trace.RegHandle, 0, __ATOMIC_SEQ_CST);
    if (handle != 0) {
        WaitForCallbacks();  // none may still write with it
        EtwUnregister(handle);
    }
    __atomic_store_n(&trace.EnableBits, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&trace.IsEnabled, 0u, __ATOMIC_RELEASE);
}

void Write(const TRACE_CONTEXT& trace, const EVENT_DESCRIPTOR& descriptor, const GUID* activity, uint32_t count,
           EVENT_DATA_DESCRIPTOR* data) {
    // Read once into a local, so that the handle tested is also the handle used, even if
    // Unregister clears the field in between.
    const REGHANDLE handle = __atomic_load_n(&trace.RegHandle, __ATOMIC_ACQUIRE);
    if (handle == 0 || !Enabled(trace)) {
        return;
    }
    EtwWrite(handle, &descriptor, activity, count, data);
}

// A main-provider event, stamped with the counter value its callback read.
void WriteMain(const EVENT_DESCRIPTOR& descriptor, uint64_t timestamp, uint32_t processor, uint32_t count,
               EVENT_DATA_DESCRIPTOR* data) {
    const REGHANDLE handle = __atomic_load_n(&g_MainProvider.RegHandle, __ATOMIC_ACQUIRE);
    if (handle == 0 || !Enabled(g_MainProvider)) {
        return;
    }
    EtwWriteStamped(handle, &descriptor, &kMainProviderGuid, timestamp, processor, count, data);
}

// Stores the address and not the data, so the value described must stay alive until the write call
// returns.
void Item(EVENT_DATA_DESCRIPTOR& item, const void* data, uint32_t size) {
    item.ptr = reinterpret_cast<uint64_t>(data);
    item.size = size;
    item.reserved = 0;
}

}  // namespace

void ResetProviders() {
    // Clears the handles without unregistering them, so it must not run while a registration is
    // live.
    std::memset(&g_MainProvider, 0, sizeof(g_MainProvider));
    std::memset(&g_DiagnosticProvider, 0, sizeof(g_DiagnosticProvider));
    // Only the main provider filters by keyword; the diagnostic one keeps 0.
    g_MainProvider.EventClassKeyword = kMainKeyword;
}

void RegisterMainProvider() {
    Register(kMainProviderGuid, g_MainProvider);
}

void UnregisterMainProvider() {
    Unregister(g_MainProvider);
}

void RegisterDiagnosticProvider() {
    Register(kDiagnosticProviderGuid, g_DiagnosticProvider);
}

void UnregisterDiagnosticProvider() {
    Unregister(g_DiagnosticProvider);
}

void WriteSampleEvent(uint16_t id, uint64_t timestamp, uint32_t processor, const uint32_t* words,
                      uint32_t wordCount) {
    uint8_t opcode = 0;
    for (const SampleEvent& event : kSampleEvents) {
        if (event.id == id) {
            opcode = event.opcode;
        }
    }
    // The 64-bit timestamp travels as two 32-bit fields, high half first: 0x0000000500000007
    // becomes 5, then 7.
    const uint32_t high = static_cast<uint32_t>(timestamp >> 32);
    const uint32_t low = static_cast<uint32_t>(timestamp);
    // Words become bytes, and this length precedes the data so that a reader knows its size: 3
    // words give 12.
    const uint32_t length = wordCount * 4;
    EVENT_DATA_DESCRIPTOR items[5];
    Item(items[0], &high, 4);
    Item(items[1], &low, 4);
    Item(items[2], &processor, 4);
    Item(items[3], &length, 4);
    Item(items[4], words, length);
    WriteMain(MainDescriptor(id, opcode, 9001), timestamp, processor, 5, items);
}

void WriteDeviceEvent(uint32_t processor, uint32_t type, uint32_t component, uint32_t state, uint8_t complete, uint64_t timestamp,
                      uint32_t idLength, const uint32_t* words, uint32_t wordCount, const char16_t* name) {
    // Widened to a local because the event field is 4 bytes while the argument is only one.
    const uint32_t completeWord = complete;
    const uint32_t high = static_cast<uint32_t>(timestamp >> 32);
    const uint32_t low = static_cast<uint32_t>(timestamp);
    const uint32_t length = wordCount * 4;
    // The name as given, cut at the id length and always terminated; "NULL" without one.
    static constexpr char16_t kNoName[] = u"NULL";
    char16_t text[257];
    uint32_t characters = 0;
    const char16_t* source = name != nullptr ? name : kNoName;
    // Leaves room for the terminator in the 257 characters: an idLength of 300 is cut to 256.
    // Without a name the limit is the 4 letters of "NULL". The loop also ends at a zero character,
    // so a shorter name is not read past its end.
    const uint32_t limit = name != nullptr ? (idLength < 256 ? idLength : 256) : 4;
    while (characters < limit && source[characters] != 0) {
        text[characters] = source[characters];
        ++characters;
    }
    text[characters] = 0;
    EVENT_DATA_DESCRIPTOR items[10];
    Item(items[0], &type, 4);
    Item(items[1], &component, 4);
    Item(items[2], &state, 4);
    Item(items[3], &completeWord, 4);
    Item(items[4], &high, 4);
    Item(items[5], &low, 4);
    Item(items[6], &idLength, 4);
    Item(items[7], &length, 4);
    Item(items[8], words, length);
    // Size in bytes with the terminator: "NULL" takes (4 + 1) * 2 = 10, and an empty name takes 2.
    Item(items[9], text, (characters + 1) * 2);
    WriteMain(MainDescriptor(kEventDevice, 22, 9002), timestamp, processor, 10, items);
}

// Id 1 is written under task 1 and any other id under task 3.
void WriteDiagnosticPhase(uint16_t id, uint32_t first, uint32_t phase) {
    EVENT_DATA_DESCRIPTOR items[2];
    Item(items[0], &first, 4);
    Item(items[1], &phase, 4);
    Write(g_DiagnosticProvider, DiagnosticDescriptor(id, id == 1 ? 1 : 3), nullptr, 2, items);
}

void WriteDiagnosticCount(uint64_t count, uint32_t phase) {
    EVENT_DATA_DESCRIPTOR items[2];
    // The count is sent whole as one 8-byte field, unlike the split timestamps of the main
    // provider.
    Item(items[0], &count, 8);
    Item(items[1], &phase, 4);
    Write(g_DiagnosticProvider, DiagnosticDescriptor(0, 2), nullptr, 2, items);
}

void WriteDiagnosticLookup(uint32_t phase) {
    EVENT_DATA_DESCRIPTOR items[1];
    Item(items[0], &phase, 4);
    Write(g_DiagnosticProvider, DiagnosticDescriptor(4, 4), nullptr, 1, items);
}

}  // namespace pvtrace
