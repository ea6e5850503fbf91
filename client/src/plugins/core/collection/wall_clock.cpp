/*
 * Rounds the system clock down: 1,234 ns becomes 1,200 ns.
 */
#include "plugins/core/collection/wall_clock.h"

#include "os/clock.h"

uint64_t getWallClockNanoseconds() {
    constexpr uint64_t kFileTimeUnit = 100;
    return pwr::os::preciseSystemTimeNs() / kFileTimeUnit * kFileTimeUnit;
}
