// Event providers of the event-tracing facility, kernel events, and the names of the
// platform's providers.
//
// A provider is registered by GUID and writes events with a descriptor and user data
// given in pieces. Each event goes to every running session that enabled the provider
// and whose level and keywords let it pass (trace_session.h); it costs no lock and no
// allocation. An event is stamped with the performance counter, the processor it is
// written on, the thread and the process.
#pragma once
#include <cstdint>
#include <string>

#include "os/guid.h"
#include "os/trace_event.h"

namespace pwr::os {

using ProviderHandle = uint64_t;

// Registers a provider; several registrations may share a GUID. 0 or 8.
uint32_t registerProvider(const Guid& provider, ProviderHandle& handle);
// Unregisters it; no write may use the handle any more. 0, or 6 for a null handle.
uint32_t unregisterProvider(ProviderHandle handle);

// Writes an event: `count` pieces of user data, stored back to back. Returns 0 when every
// session that takes it stored it (also when none takes it); 8 when a session had no
// free buffer, or 234 when the event does not fit a session's buffers: either way the
// event is counted lost there; 534 when the user data exceed 65,535 bytes; 87 for a piece
// without bytes; 6 for a null handle.
uint32_t writeEvent(ProviderHandle handle, const EventDescriptor& descriptor, uint32_t count,
                    const EventDataDescriptor* data);

// Writes a kernel event of an event class (trace_provider.cpp lists the classes) to
// every running kernel-logger session whose system flag word `flagWord` has a bit of
// `flagMask`. Results as writeEvent; 87 for a flag word above 7.
uint32_t writeKernelEvent(const Guid& eventClass, uint32_t flagWord, uint32_t flagMask,
                          const EventDescriptor& descriptor, uint32_t count, const EventDataDescriptor* data);

// The platform's providers and kernel event classes by name.
//
// enumerateProviders fills buffer with a ProviderEnumerationInfo, then numberOfProviders
// TraceProviderInfo entries, then the names (UTF-16, NUL-terminated) at the entries'
// offsets from the start of the buffer. When *bufferSize is too small (or buffer is
// null) it returns 122 and sets *bufferSize to the size needed.
struct ProviderEnumerationInfo {
    uint32_t numberOfProviders = 0;
    uint32_t reserved = 0;
};
struct TraceProviderInfo {
    Guid providerGuid;
    uint32_t schemaSource = 0;
    uint32_t providerNameOffset = 0;
};
static_assert(sizeof(ProviderEnumerationInfo) == 8 && sizeof(TraceProviderInfo) == 24);

uint32_t enumerateProviders(void* buffer, uint32_t* bufferSize);

// The name of one of the eleven providers this system records, or null: sessions name the
// providers they enable from it.
const char* knownProviderName(const Guid& guid);
// The GUID of one of those providers by its exact name; false for any other name.
bool knownProviderGuid(const std::string& name, Guid& guid);
// The name the platform gives a GUID: one of those providers or a kernel event class; null
// for any other.
const char* platformProviderName(const Guid& guid);

}  // namespace pwr::os
