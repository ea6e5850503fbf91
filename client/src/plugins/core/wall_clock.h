// The collectors' wall times.
#pragma once
#include <cstdint>

// The current system time in nanoseconds since 1970-01-01 00:00:00 UTC, in the 100-ns
// steps of the system's precise time.
uint64_t getWallClockNanoseconds();
