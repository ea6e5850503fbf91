#include "metrics/position_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using pwr::DataDescriptor;
using pwr::EntityHandle;
using Cache = pwr::PositionCache<int>;

// Handles as the allocator lays them out: a fixed stride apart.
const EntityHandle* entityAt(uintptr_t index, uintptr_t stride) {
    return reinterpret_cast<const EntityHandle*>(0x10000 + index * stride);
}

const DataDescriptor* descriptorAt(uintptr_t index) {
    return reinterpret_cast<const DataDescriptor*>(0x900000 + index * 0x40);
}

// Entities that take turns at position 0 (one element per sampling point) are each found
// again after their first point, whatever their number and the stride of their addresses.
TEST(PositionCacheTest, EntitiesTakingTurnsAtOnePositionAreFoundAgain) {
    struct Case {
        uintptr_t entities;
        uintptr_t stride;
    };
    for (const Case& c : {Case{1, 0x40}, Case{8, 0x400}, Case{8, 0x1000}, Case{300, 0x100}, Case{64, 0x10000}}) {
        SCOPED_TRACE(testing::Message() << c.entities << " entities, stride " << c.stride);
        Cache cache;
        std::vector<int> states(c.entities);
        for (uintptr_t i = 0; i < c.entities; ++i) {
            ASSERT_EQ(cache.find(0, entityAt(i, c.stride), descriptorAt(0)), nullptr);
            cache.remember(0, entityAt(i, c.stride), descriptorAt(0), &states[i]);
        }
        for (int round = 0; round < 2; ++round) {
            for (uintptr_t i = 0; i < c.entities; ++i) {
                EXPECT_EQ(cache.find(0, entityAt(i, c.stride), descriptorAt(0)), &states[i]);
            }
        }
    }
}

// The descriptor is part of the pair: the same entity with another descriptor, or none, is
// a pair of its own.
TEST(PositionCacheTest, PairsDifferByEntityAndDescriptor) {
    Cache cache;
    int withFirst = 0;
    int withSecond = 0;
    int without = 0;
    const EntityHandle* entity = entityAt(1, 0x100);
    cache.remember(0, entity, descriptorAt(1), &withFirst);
    cache.remember(1, entity, descriptorAt(2), &withSecond);
    cache.remember(2, entity, nullptr, &without);
    EXPECT_EQ(cache.find(0, entity, descriptorAt(1)), &withFirst);
    EXPECT_EQ(cache.find(0, entity, descriptorAt(2)), &withSecond);
    EXPECT_EQ(cache.find(5, entity, nullptr), &without);
    EXPECT_EQ(cache.find(0, entity, descriptorAt(3)), nullptr);
    EXPECT_EQ(cache.find(0, entityAt(2, 0x100), descriptorAt(1)), nullptr);
}

}  // namespace
