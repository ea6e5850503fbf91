// Plug-ins that forward their slots to one implementation object warn the same way when the
// object is missing: at WARNING verbosity, or below it when "null-tracker" is switched on.
#pragma once

#include "plugins/core/core_log_tags.h"
#include "runtime/logging.h"

// True when `impl` exists; otherwise logs the warning naming the qualified slot
// ("Power::process") and returns false.
inline bool instanceOrWarn(const void* impl, const char* qualifiedSlot) {
    if (impl != nullptr) {
        return true;
    }
    PW_LOG_TAG(PW_LOG_LEVEL_WARNING, kNullTrackerLogTag,
               "WARNING: %s Invalid instance. Metadata may be missing or corrupted.\n", qualifiedSlot);
    return false;
}
