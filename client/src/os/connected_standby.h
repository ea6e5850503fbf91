// Connected standby: the request that puts the machine to sleep in connected standby and
// returns once it has woken after the given time. The device test framework that serves
// it on the real system is answered by the machine model:
//
//   "connectedStandby": {"result": "0x80070032"}   the request fails with that value
//   "connectedStandby": {"maxSleepMs": 200}        it succeeds after the wake-up time,
//                                                  slept for at most 200 ms (default 1000)
//
//   "connectedStandby": {"timeline": [...]}       while asleep the platform goes through
//                                                  the timeline's steps (standby_timeline.h,
//                                                  sim/README.md); the request returns
//                                                  after its last after-wake step
//
// Without a model, or without that section, the framework is not installed (0x80040154).
// Each request is logged as one line in "connected_standby.log" in the state directory.
#pragma once
#include <cstdint>
#include <vector>

#include "os/com.h"
#include "os/standby_timeline.h"

namespace pwr::os {

inline constexpr HResult kStandbyNotSupported = static_cast<HResult>(0x80070032);

// What the machine model says about connected standby.
struct ConnectedStandbyModel {
    HResult result = kSOk;
    uint32_t maxSleepMs = 1000;
    std::vector<StandbyTimelineStep> timeline;
};

// Enters connected standby and wakes after wakeTimeMs. The calling thread must have the
// component runtime initialised (else kNotInitialized).
HResult requestConnectedStandby(uint32_t wakeTimeMs);

}  // namespace pwr::os
