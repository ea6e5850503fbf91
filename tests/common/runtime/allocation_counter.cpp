#include "allocation_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Atomic: worker threads of the code under test allocate too.
std::atomic<std::size_t> g_allocations{0};
std::atomic<std::size_t> g_releases{0};
// Counted with the allocator's own size of each block, which it gives again at release.
std::atomic<std::size_t> g_liveBytes{0};

void* allocate(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    g_liveBytes.fetch_add(malloc_usable_size(block), std::memory_order_relaxed);
    return block;
}

void release(void* block) noexcept {
    if (block != nullptr) {
        g_releases.fetch_add(1, std::memory_order_relaxed);
        g_liveBytes.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
        std::free(block);
    }
}

}  // namespace

namespace pwr::test {

std::size_t allocationCount() {
    return g_allocations.load(std::memory_order_relaxed);
}
std::size_t liveAllocationCount() {
    return g_allocations.load(std::memory_order_relaxed) - g_releases.load(std::memory_order_relaxed);
}
std::size_t liveAllocatedBytes() {
    return g_liveBytes.load(std::memory_order_relaxed);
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
// The non-throwing forms allocate through the same counter, so that every form of new is
// paired with the delete that is replaced here.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    release(block);
}
