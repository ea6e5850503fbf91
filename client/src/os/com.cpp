/*
 * Counts initialisations in a thread-local counter, so one thread's calls never change another's
 * state and the counter needs no lock.
 */
#include "os/com.h"

namespace pwr::os {

namespace {
thread_local uint32_t t_initializations = 0;
}

HResult coInitializeEx(bool multithreaded) {
    if (!multithreaded) {
        return kChangedMode;
    }
    return t_initializations++ == 0 ? kSOk : kSFalse;
}

void coUninitialize() {
    if (t_initializations > 0) {
        --t_initializations;
    }
}

bool isComInitialized() {
    return t_initializations > 0;
}

}  // namespace pwr::os
