// The 64-bit key of a pair of ids: the second id plus the first shifted into the upper 32
// bits, or the first id alone when the second is 0.
#pragma once
#include <cstdint>

inline uint64_t combineIds(uint64_t first, uint64_t second) {
    return second != 0 ? second + (first << 32) : first;
}
