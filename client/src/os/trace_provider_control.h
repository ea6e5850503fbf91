// Providers that want to know whether anyone listens: a provider registered with an enable
// callback is told, with control code 1, the level and keywords that the sessions enabling
// it ask for (at registration when one does already, and whenever that changes), and with
// control code 0 when the last of them disables it or stops. A match-any keyword of 0 is
// handed on as all ones, as the writers treat it. With several sessions the provider gets
// the widest level, the union of the match-any keywords and the common match-all bits.
//
// The callback runs with the facility's lock held, on the thread that changed a session:
// it only records what it is told and calls nothing of the facility.
//
// Such a provider may also stamp its events itself: the timestamp and processor it read,
// and an activity id.
#pragma once
#include <cstdint>

#include "os/trace_provider.h"

namespace pwr::os {

inline constexpr uint32_t kProviderDisable = 0;
inline constexpr uint32_t kProviderEnable = 1;

using ProviderEnableCallback = void (*)(const Guid* source, uint32_t controlCode, uint8_t level,
                                        uint64_t matchAny, uint64_t matchAll, void* context);

// Registers a provider with an enable callback (may be null). 0 or 8.
uint32_t registerProvider(const Guid& provider, ProviderEnableCallback callback, void* context,
                          ProviderHandle& handle);

// Writes an event as writeEvent does, stamped with the given performance-counter time and
// processor, and carrying the activity id when one is given.
uint32_t writeStampedEvent(ProviderHandle handle, const EventDescriptor& descriptor, const Guid* activity,
                           uint64_t timestamp, uint16_t processor, uint32_t count, const EventDataDescriptor* data);

}  // namespace pwr::os
