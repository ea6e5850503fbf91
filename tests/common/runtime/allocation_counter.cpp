#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {

std::size_t g_allocations = 0;
std::size_t g_releases = 0;

void* allocate(std::size_t size) {
    ++g_allocations;
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void release(void* block) noexcept {
    if (block != nullptr) {
        ++g_releases;
        std::free(block);
    }
}

}  // namespace

namespace pwr::test {

std::size_t allocationCount() {
    return g_allocations;
}
std::size_t liveAllocationCount() {
    return g_allocations - g_releases;
}

}  // namespace pwr::test

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* block) noexcept {
    release(block);
}
void operator delete[](void* block) noexcept {
    release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    release(block);
}
