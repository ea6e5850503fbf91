// Counts heap allocations of the test program (global operator new is replaced in
// allocation_counter.cpp), so tests can show that a path does not allocate and that
// everything allocated is given back.
#pragma once
#include <cstddef>

namespace pwr::test {

// Allocations made since the program started.
std::size_t allocationCount();
// Allocations not yet given back.
std::size_t liveAllocationCount();
// Bytes of the allocations not yet given back, as the allocator sized them.
std::size_t liveAllocatedBytes();

}  // namespace pwr::test
