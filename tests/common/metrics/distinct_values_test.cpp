#include "metrics/distinct_values.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using pwr::Data;
using pwr::DistinctValues;

// Past its bound a group keeps no value, but counts the distinct values it met once each;
// past the count's own limit it only says there were more.
TEST(DistinctValuesTest, ValuesPastTheBoundAreCountedOnceEach) {
    DistinctValues values(2);
    for (double value : {1.0, 2.0, 3.0, 1.0, 3.0, 4.0, 3.0}) {
        values.findOrAdd(Data(value));
    }
    EXPECT_EQ(values.size(), 2u);
    EXPECT_EQ(values.find(Data(2.0)), 1u);
    EXPECT_EQ(values.find(Data(3.0)), DistinctValues::kNotListed);
    EXPECT_EQ(values.otherCount(), 2u);
    EXPECT_FALSE(values.moreOthersThanCounted());

    DistinctValues crowded(0);
    for (uint64_t i = 0; i < DistinctValues::kMaxOthersCounted; ++i) {
        crowded.findOrAdd(Data(i));
    }
    crowded.findOrAdd(Data(uint64_t{0}));
    EXPECT_EQ(crowded.otherCount(), DistinctValues::kMaxOthersCounted);
    EXPECT_FALSE(crowded.moreOthersThanCounted());
    crowded.findOrAdd(Data(DistinctValues::kMaxOthersCounted));
    EXPECT_EQ(crowded.otherCount(), DistinctValues::kMaxOthersCounted);
    EXPECT_TRUE(crowded.moreOthersThanCounted());
}

}  // namespace
