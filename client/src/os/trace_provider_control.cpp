/*
 * Merges what the sessions taking a provider's events ask for into one setting and reports it to
 * the provider's callback when it differs from the last report. Registration makes the first
 * report itself; later ones come through publishProviderTargets as sessions change. Both paths
 * share the ProviderEnableState, guarded by the registry mutex. The handle given out is the
 * ProviderState's address, which stamped writes turn back into a reference without locking.
 */
#include "os/trace_provider_control.h"

#include <mutex>
#include <new>

#include "os/error.h"
#include "os/trace_registry.h"

namespace pwr::os {

using namespace trace_detail;

namespace trace_detail {

void notifyProviderEnable(ProviderState& provider) {
    ProviderEnableState& state = provider.enable;
    if (state.callback == nullptr) {
        return;
    }
    const TargetList* list = provider.targets.current();
    if (list == nullptr || list->targets.empty()) {
        if (state.enabled) {
            // Clears the remembered settings but keeps the callback, so a later enable is reported
            // even with identical values.
            state = ProviderEnableState{state.callback, state.context};
            state.callback(&provider.guid, kProviderDisable, 0, 0, 0, state.context);
        }
        return;
    }
    bool anyLevel = false;
    uint8_t level = 0;
    uint64_t matchAny = 0;
    // All ones is neutral for the AND below: masks 0x6 and 0x3 leave 0x2.
    uint64_t matchAll = ~uint64_t{0};
    for (const SessionTarget& target : list->targets) {
        anyLevel = anyLevel || target.level == 0;
        level = target.level > level ? target.level : level;
        matchAny |= target.matchAny == 0 ? ~uint64_t{0} : target.matchAny;
        matchAll &= target.matchAll;
    }
    // Level 0 beats any maximum: levels 0 and 3 give 0, not 3.
    if (anyLevel) {
        level = 0;
    }
    if (state.enabled && state.level == level && state.matchAny == matchAny && state.matchAll == matchAll) {
        return;
    }
    state.enabled = true;
    state.level = level;
    state.matchAny = matchAny;
    state.matchAll = matchAll;
    state.callback(&provider.guid, kProviderEnable, level, matchAny, matchAll, state.context);
}

}  // namespace trace_detail

uint32_t registerProvider(const Guid& provider, ProviderEnableCallback callback, void* context,
                          ProviderHandle& handle) {
    try {
        std::lock_guard<std::mutex> lock(registryMutex());
        ProviderState* state = addProviderLocked(provider);
        state->enable.callback = callback;
        state->enable.context = context;
        notifyProviderEnable(*state);
        handle = reinterpret_cast<ProviderHandle>(state);
    } catch (const std::bad_alloc&) {
        return kErrorNotEnoughMemory;
    }
    return kSuccess;
}

uint32_t writeStampedEvent(ProviderHandle handle, const EventDescriptor& descriptor, const Guid* activity,
                           uint64_t timestamp, uint16_t processor, uint32_t count, const EventDataDescriptor* data) {
    // Only zero is caught; any other value is dereferenced, so it must belong to a provider still
    // registered.
    if (handle == 0) {
        return kErrorInvalidHandle;
    }
    return trace_detail::writeStampedEvent(*reinterpret_cast<const ProviderState*>(handle), descriptor, timestamp,
                                           processor, count, data, activity);
}

}  // namespace pwr::os
