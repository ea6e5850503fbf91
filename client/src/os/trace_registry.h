// Internal to the event-tracing facility: the process's table of sessions and providers
// that trace_session.cpp and trace_provider.cpp share.
//
// Writers never take a lock of the registry. What they read is published for them:
// each provider (and the kernel) has an immutable list of the sessions that take its
// events, replaced as a whole when a session enables, disables, starts or stops; earlier
// lists stay allocated until the provider is unregistered, since a writer may still be
// reading one. A writer stores into a session through its own thread slot, locked only
// against the session's flush and stop.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "os/guid.h"
#include "os/trace_event.h"
#include "os/trace_session.h"

namespace pwr::os::trace_detail {

inline constexpr uint32_t kMaxSessions = 64;

// A session that takes an event, as a writer sees it.
struct SessionTarget {
    uint32_t index = 0;       // in the session table
    uint64_t generation = 0;  // of the session running there
    uint64_t since = 0;       // its start: provider events of the activity stamped before it are not its own
    uint8_t level = 0;
    uint64_t matchAny = 0;
    uint64_t matchAll = 0;
    uint32_t systemFlags[kSystemTraceFlagWords] = {};  // kernel targets only
};

struct TargetList {
    std::vector<SessionTarget> targets;
};

// The current target list of a provider (or of the kernel) and all earlier ones.
class PublishedTargets {
  public:
    const TargetList* current() const { return m_current.load(std::memory_order_acquire); }
    void publish(std::vector<SessionTarget> targets);  // under the registry mutex

  private:
    std::atomic<const TargetList*> m_current{nullptr};
    std::vector<std::unique_ptr<TargetList>> m_all;
};

// The enable callback of a provider (trace_provider_control.h) and what it was last told.
struct ProviderEnableState {
    void (*callback)(const Guid* source, uint32_t controlCode, uint8_t level, uint64_t matchAny,
                     uint64_t matchAll, void* context) = nullptr;
    void* context = nullptr;
    bool enabled = false;
    uint8_t level = 0;
    uint64_t matchAny = 0;
    uint64_t matchAll = 0;
};

struct ProviderState {
    Guid guid;
    PublishedTargets targets;
    ProviderEnableState enable;
};

// Tells a provider's enable callback, if any, what its published targets now ask of it,
// when that changed. With the registry mutex held (trace_provider_control.cpp).
void notifyProviderEnable(ProviderState& provider);

// Stores one event into a session, through the calling thread's slot. The image is
// complete but for the logger id; data holds userDataLength bytes in count pieces.
uint32_t storeEvent(const SessionTarget& target, EventRecord& image, const EventDataDescriptor* data,
                    uint32_t count);

// A provider of the facility's own, added and removed with the registry mutex held.
ProviderState* addProviderLocked(const Guid& guid);
void removeProviderLocked(ProviderState* provider);
// Writes an event of the provider as writeEvent does, stamped with the timestamp and
// processor given, with the activity id when one is given, and with the process id when one
// is given (else the writer's).
uint32_t writeStampedEvent(const ProviderState& provider, const EventDescriptor& descriptor, uint64_t timestamp,
                           uint16_t processor, uint32_t count, const EventDataDescriptor* data,
                           const Guid* activity = nullptr, const uint32_t* processId = nullptr);

// Called with the registry mutex held.
std::mutex& registryMutex();
std::vector<ProviderState*>& providers();
PublishedTargets& kernelTargets();
// Publishes the targets of one provider from the sessions that run now.
void publishProviderTargets(ProviderState& provider);

}  // namespace pwr::os::trace_detail
