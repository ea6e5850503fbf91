// The waits of a collection that do not belong to the collector manager itself.
#pragma once
#include <cstdint>

#include "os/com.h"
#include "os/sync.h"

// One wait for any of the handles or for a message arriving in the calling thread's queue
// (the result then is kWaitObject0 + count). With enableAltS the ALT+S hot key is
// registered first; it can only be where the system offers hot keys.
uint32_t waitWithStopHotKey(uint32_t count, pwr::os::Waitable* const* handles, uint32_t timeoutMs, bool enableAltS);

// Puts the machine into connected standby and returns once it has woken after the given
// seconds (the milliseconds wrap at 32 bits). The calling thread has the component runtime
// initialised. The request's result: negative for a failure.
pwr::os::HResult enterConnectedStandby(uint32_t seconds);
