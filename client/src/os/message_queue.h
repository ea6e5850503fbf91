// Thread message queues: a thread's queue receives the messages posted to it, and a wait
// can end either at one of its objects or at a message arriving in the calling thread's
// queue. Hot keys deliver their messages into such a queue; here no hot key can be
// registered, since a terminal offers none.
#pragma once
#include <cstdint>

#include "os/sync.h"

namespace pwr::os {

// The calling thread's id (its kernel thread id).
uint32_t currentThreadId();

// Appends a message to the queue of a thread of this process (made on first use). False
// with last error 1444 when the process has no thread of that id.
bool postThreadMessage(uint32_t threadId, uint32_t message);

// Takes the oldest message of the calling thread's queue: false when it is empty.
bool takeThreadMessage(uint32_t& message);

// Waits until one of the objects is signalled (kWaitObject0 + its index), a message is
// posted to the calling thread's queue after the wait began or while the queue held no
// message read by an earlier wait (kWaitObject0 + count), or the time-out passes
// (kWaitTimedOut). kWaitFailed (last error 87) for a null entry. A count of 0 waits
// for messages alone.
uint32_t waitForAnyOrMessage(Waitable* const* objects, uint32_t count, uint32_t timeoutMs);

// Hot keys: modifier bits and the registration, which always fails here (last error 50).
inline constexpr uint32_t kModifierAlt = 0x0001;
bool registerHotKey(int id, uint32_t modifiers, uint32_t virtualKey);

}  // namespace pwr::os
