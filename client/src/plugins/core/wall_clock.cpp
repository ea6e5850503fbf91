/*
 * Cuts the precise system time down to whole 100 ns, so 1234567 becomes 1234500.
 */
#include "plugins/core/wall_clock.h"

#include "os/clock.h"

uint64_t getWallClockNanoseconds() {
    return pwr::os::preciseSystemTimeNs() / 100 * 100;
}
