/*
 * Delivers events to the tracing sessions that want them and looks up the fixed names of providers
 * and kernel event classes. The three write functions differ in where their target list comes from
 * and in the test a session must pass; all of them end in deliver, which checks the data, stamps
 * one record and stores it per session. A provider handle is the address of its ProviderState.
 * Registering and unregistering change the provider list under registryMutex(), while writers do
 * not take that mutex, so a handle must outlive every write through it. The name functions read
 * only constant tables.
 */
#include "os/trace_provider.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "os/clock.h"
#include "os/error.h"
#include "os/kernel_event_generator.h"
#include "os/trace_registry.h"

namespace pwr::os {

using namespace trace_detail;

namespace {

// Pairs a GUID with a string literal, so the name pointers handed out by the lookups below stay
// valid for the whole run and are never freed by a caller.
struct KnownProvider {
    Guid guid;
    const char* name;
};

// The providers that this system records, whose names sessions give when they enable
// them: exactly these eleven.
constexpr KnownProvider kKnownProviders[] = {
    {{0xe4383c64, 0x17ab, 0x455d, {0x81, 0x26, 0x63, 0xa0, 0xd2, 0x8e, 0x9f, 0xa3}},
     "VexelPowerDataProvider"},
    {{0x83e4e697, 0x5b98, 0x48ff, {0xa2, 0x43, 0x03, 0x36, 0x9b, 0xe1, 0xb3, 0x47}}, "VexelCsIrDataProvider"},
    {{0x50288369, 0x5da7, 0x4789, {0x95, 0x0f, 0x32, 0x84, 0x2b, 0x91, 0x04, 0x22}},
     "VexelPowerCollectionMetadataProvider"},
    {kKernelPowerProviderGuid, "Microsoft-Windows-Kernel-Power"},
    {{0xa6bf0deb, 0x3659, 0x40ad, {0x9f, 0x81, 0xe2, 0x5a, 0xf6, 0x2c, 0xe3, 0xc7}}, "Microsoft-Windows-PDC"},
    {{0xc514638f, 0x7723, 0x485b, {0xbc, 0xfc, 0x96, 0x56, 0x5d, 0x73, 0x5d, 0x4a}},
     "Microsoft-Windows-Kernel-Acpi"},
    {{0x5412704e, 0xb2e1, 0x4624, {0x8f, 0xfd, 0x55, 0x77, 0x7b, 0x8f, 0x73, 0x73}},
     "Microsoft-Windows-Kernel-Pep"},
    {{0xddcc3826, 0xa68a, 0x4e0d, {0xbc, 0xfd, 0x9c, 0x06, 0xc2, 0x7c, 0x69, 0x48}},
     "Microsoft-Windows-Energy-Estimation-Engine"},
    {{0x1418ef04, 0xb0b4, 0x4623, {0xbf, 0x7e, 0xd7, 0x4a, 0xb4, 0x7b, 0xbd, 0xaa}},
     "Microsoft-Windows-WMI-Activity"},
    {{0x59819d0a, 0xadaf, 0x46b2, {0x8d, 0x7c, 0x99, 0x0b, 0xc3, 0x9c, 0x7c, 0x15}},
     "Microsoft-Windows-Battery"},
    {kDxgKrnlProviderGuid, "Microsoft-Windows-DxgKrnl"},
};

// The kernel logger's event classes, which the platform names beside its providers.
constexpr KnownProvider kKernelEventClasses[] = {
    {kKernelPowerClassGuid, "Power"}, {kPerfInfoClassGuid, "PerfInfo"}, {kThreadClassGuid, "Thread"},
    {kProcessClassGuid, "Process"},   {kImageClassGuid, "Image"},
};

// Caches the thread's id so that only its first event pays for a system call; 0 means not asked
// yet, which works because no thread has id 0. The initial-exec model reads the variable at a
// fixed offset from the thread pointer, without a call into the dynamic linker's TLS lookup.
__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_threadId = 0;

uint32_t currentThreadId() {
    if (t_threadId == 0) {
        t_threadId = static_cast<uint32_t>(::syscall(SYS_gettid));
    }
    return t_threadId;
}

uint32_t currentProcessId() {
    static const uint32_t pid = static_cast<uint32_t>(::getpid());
    return pid;
}

// Level 0 on either side switches the level test off. Otherwise a lower number is more important:
// a session at level 4 takes levels 1 to 4 and refuses 5.
bool passes(const SessionTarget& t, const EventDescriptor& d) {
    if (t.level != 0 && d.level != 0 && d.level > t.level) {
        return false;
    }
    // A session without matchAny bits takes every keyword, and its matchAll is then not looked at;
    // an event without keywords passes every session's keyword test.
    if (t.matchAny == 0 || d.keyword == 0) {
        return true;
    }
    // One matchAny bit is enough, but all matchAll bits are needed. With matchAny 0x6 and matchAll
    // 0x4, keyword 0x2 is refused and 0x4 or 0x6 passes.
    return (d.keyword & t.matchAny) != 0 && (d.keyword & t.matchAll) == t.matchAll;
}

// Checks the pieces and gives their total size; 0 or an error code.
uint32_t userDataLength(uint32_t count, const EventDataDescriptor* data, uint16_t& length) {
    if (count != 0 && data == nullptr) {
        return kErrorInvalidParameter;
    }
    // Summed in 64 bits and checked before the narrowing cast, so an oversized total is reported
    // instead of being cut to 16 bits: pieces of 65,000 and 536 bytes make 65,536 and fail, one
    // byte less passes.
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // A null pointer is accepted for a piece of size 0, which adds nothing.
        if (data[i].size != 0 && data[i].ptr == 0) {
            return kErrorInvalidParameter;
        }
        total += data[i].size;
    }
    if (total > kMaxUserDataLength) {
        return kErrorArithmeticOverflow;
    }
    length = static_cast<uint16_t>(total);
    return kSuccess;
}

// The time and processor an event is stamped with: the writer's own unless given; and the
// process, the writer's unless given.
struct Stamp {
    // Covers timestamp and processor together. The two pointers below work independently of it,
    // null meaning the default, and are only read during the deliver call.
    bool given = false;
    uint64_t timestamp = 0;
    uint16_t processor = 0;
    const Guid* activity = nullptr;
    const uint32_t* processId = nullptr;
};

// Stamps the event and stores it into every target that `accept` lets through.
template <typename Accept>
uint32_t deliver(const TargetList* list, const Guid& source, const EventDescriptor& descriptor,
                 uint32_t count, const EventDataDescriptor* data, Accept accept, const Stamp& stamp = {}) {
    // With no session listening the call ends here, before the pieces are checked, so invalid data
    // then still gives success.
    if (list == nullptr || list->targets.empty()) {
        return kSuccess;
    }
    uint16_t length = 0;
    uint32_t status = userDataLength(count, data, length);
    if (status != kSuccess) {
        return status;
    }
    // One image serves all targets, so each session that takes the event sees the same time,
    // processor and ids.
    EventRecord image;
    image.eventHeader.size = kEventRecordSize;
    // The thread is the calling one even when the stamp supplies the time or the process.
    image.eventHeader.threadId = currentThreadId();
    image.eventHeader.processId = stamp.processId != nullptr ? *stamp.processId : currentProcessId();
    image.eventHeader.providerId = source;
    image.eventHeader.eventDescriptor = descriptor;
    if (stamp.given) {
        image.eventHeader.timeStamp = stamp.timestamp;
        image.bufferContext.processorIndex = stamp.processor;
    } else {
        image.eventHeader.timeStamp = queryPerformanceCounter();
        // sched_getcpu returns -1 on failure; the event is then recorded under processor 0.
        const int cpu = ::sched_getcpu();
        image.bufferContext.processorIndex = static_cast<uint16_t>(cpu < 0 ? 0 : cpu);
    }
    if (stamp.activity != nullptr) {
        image.eventHeader.activityId = *stamp.activity;
    }
    image.userDataLength = length;
    for (const SessionTarget& target : list->targets) {
        if (!accept(target)) {
            continue;
        }
        // A failing session does not stop the others, and the first failure is what the caller
        // gets: results 0, 8, 234 return 8.
        const uint32_t s = storeEvent(target, image, data, count);
        if (status == kSuccess) {
            status = s;
        }
    }
    return status;
}

}  // namespace

namespace trace_detail {

// The caller holds registryMutex(), as registerProvider does. The list keeps a plain pointer; the
// state itself belongs to whoever holds the returned pointer, until removeProviderLocked deletes
// it.
ProviderState* addProviderLocked(const Guid& guid) {
    auto state = std::make_unique<ProviderState>();
    state->guid = guid;
    providers().push_back(state.get());
    publishProviderTargets(*state);
    return state.release();
}

// Also called with registryMutex() held. The mutex does not hold back writers, so writes through
// this provider must have ended before the delete.
void removeProviderLocked(ProviderState* provider) {
    std::erase(providers(), provider);
    delete provider;
}

uint32_t writeStampedEvent(const ProviderState& provider, const EventDescriptor& descriptor,
                           uint64_t timestamp, uint16_t processor, uint32_t count,
                           const EventDataDescriptor* data, const Guid* activity, const uint32_t* processId) {
    // Because the time is supplied by the caller, it can lie before a session's `since`; such an
    // event is skipped for that session. With since 1000, a stamp of 999 is dropped and 1000 is
    // kept.
    return deliver(
        provider.targets.current(), provider.guid, descriptor, count, data,
        [&](const SessionTarget& t) { return timestamp >= t.since && passes(t, descriptor); },
        Stamp{true, timestamp, processor, activity, processId});
}

}  // namespace trace_detail

uint32_t registerProvider(const Guid& provider, ProviderHandle& handle) {
    try {
        std::lock_guard<std::mutex> lock(registryMutex());
        handle = reinterpret_cast<ProviderHandle>(addProviderLocked(provider));
    } catch (const std::bad_alloc&) {
        // Running out of memory becomes an error code here, and handle keeps its former value.
        return kErrorNotEnoughMemory;
    }
    return kSuccess;
}

uint32_t unregisterProvider(ProviderHandle handle) {
    if (handle == 0) {
        return kErrorInvalidHandle;
    }
    std::lock_guard<std::mutex> lock(registryMutex());
    removeProviderLocked(reinterpret_cast<ProviderState*>(handle));
    return kSuccess;
}

uint32_t writeEvent(ProviderHandle handle, const EventDescriptor& descriptor, uint32_t count,
                    const EventDataDescriptor* data) {
    if (handle == 0) {
        return kErrorInvalidHandle;
    }
    const auto* state = reinterpret_cast<const ProviderState*>(handle);
    return deliver(state->targets.current(), state->guid, descriptor, count, data,
                   [&](const SessionTarget& t) { return passes(t, descriptor); });
}

uint32_t writeKernelEvent(const Guid& eventClass, uint32_t flagWord, uint32_t flagMask,
                          const EventDescriptor& descriptor, uint32_t count,
                          const EventDataDescriptor* data) {
    // Checked first because the test below indexes systemFlags with it for each target.
    if (flagWord >= kSystemTraceFlagWords) {
        return kErrorInvalidParameter;
    }
    // Any one bit of flagMask suffices, and a mask of 0 reaches no session. Level and keywords
    // play no part for kernel events. The event class takes the provider's place in the record.
    return deliver(kernelTargets().current(), eventClass, descriptor, count, data,
                   [&](const SessionTarget& t) { return (t.systemFlags[flagWord] & flagMask) != 0; });
}

uint32_t enumerateProviders(void* buffer, uint32_t* bufferSize) {
    if (bufferSize == nullptr) {
        return kErrorInvalidParameter;
    }
    // The providers, then the kernel event classes. Names are matched exactly.
    std::vector<const KnownProvider*> entries;
    for (const auto& known : kKnownProviders) {
        entries.push_back(&known);
    }
    for (const auto& eventClass : kKernelEventClasses) {
        entries.push_back(&eventClass);
    }
    const auto count = static_cast<uint32_t>(entries.size());
    // Must add up exactly what the loop below writes: the header, one fixed entry per name, and
    // two bytes per character with the terminator counted.
    uint32_t needed = sizeof(ProviderEnumerationInfo) + count * sizeof(TraceProviderInfo);
    for (const KnownProvider* entry : entries) {
        needed += static_cast<uint32_t>(std::strlen(entry->name) + 1) * 2;
    }
    // A null buffer is the way to ask for the size; nothing is written to the buffer on this path.
    if (buffer == nullptr || *bufferSize < needed) {
        *bufferSize = needed;
        return kErrorInsufficientBuffer;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    ProviderEnumerationInfo head;
    head.numberOfProviders = count;
    std::memcpy(out, &head, sizeof(head));
    // Names start right behind the entries. With 16 entries that is 8 + 16 * 24 = 392; the first
    // name has 22 characters and takes 46 bytes, so the second starts at 438.
    uint32_t nameOffset = sizeof(ProviderEnumerationInfo) + count * sizeof(TraceProviderInfo);
    for (uint32_t i = 0; i < count; ++i) {
        TraceProviderInfo info;
        info.providerGuid = entries[i]->guid;
        info.providerNameOffset = nameOffset;
        std::memcpy(out + sizeof(head) + i * sizeof(TraceProviderInfo), &info, sizeof(info));
        // The names are ASCII: each character is one UTF-16 unit.
        for (const char* c = entries[i]->name;; ++c) {
            const auto unit = static_cast<char16_t>(static_cast<unsigned char>(*c));
            std::memcpy(out + nameOffset, &unit, 2);
            nameOffset += 2;
            // Tested after the copy, so that the terminator is written too and nameOffset already
            // points at the next name.
            if (*c == '\0') {
                break;
            }
        }
    }
    *bufferSize = needed;
    return kSuccess;
}

const char* knownProviderName(const Guid& guid) {
    for (const auto& known : kKnownProviders) {
        if (known.guid == guid) {
            return known.name;
        }
    }
    return nullptr;
}

// Searches the providers only: a kernel event class such as "Thread" is not found, and guid is
// then left untouched.
bool knownProviderGuid(const std::string& name, Guid& guid) {
    for (const auto& known : kKnownProviders) {
        if (name == known.name) {
            guid = known.guid;
            return true;
        }
    }
    return false;
}

// Providers are searched before event classes, so a provider's name would win if a GUID stood in
// both tables.
const char* platformProviderName(const Guid& guid) {
    if (const char* name = knownProviderName(guid)) {
        return name;
    }
    for (const auto& eventClass : kKernelEventClasses) {
        if (eventClass.guid == guid) {
            return eventClass.name;
        }
    }
    return nullptr;
}

}  // namespace pwr::os
