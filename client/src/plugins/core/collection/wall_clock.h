// The wall time of the collectors of this library.
#pragma once
#include <cstdint>

// The current system time in nanoseconds since 1970-01-01 00:00:00 UTC, read from the most
// precise system clock in steps of 100 nanoseconds (the unit of the system's file times).
uint64_t getWallClockNanoseconds();
