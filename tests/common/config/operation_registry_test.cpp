/*
 * Checks which collector wins when two offer the same keyword. Each case offers COUNTER from both,
 * builds the registry from the pair in order and then asks for the prototype, its availability and
 * its collector, which must agree on one winner.
 */
#include "config/operation_registry.h"

#include <gtest/gtest.h>

#include "config_test_support.h"

namespace {

using pwr::test::TestCollectorPlugin;
using pwr::test::TestOperation;

// Two collectors, in this order, both offering COUNTER, each available or not.
TEST(OperationRegistryTest, LaterProviderTakesOverOnlyWhenAvailable) {
    // The later provider wins if it is available: both available gives 2, while neither available
    // leaves the first in place and reports it as unavailable.
    const struct {
        bool firstAvailable;
        bool secondAvailable;
        int winner;  // 1 or 2
    } cases[] = {{true, false, 1}, {true, true, 2}, {false, true, 2}, {false, false, 1}};
    for (const auto& c : cases) {
        TestCollectorPlugin first("first");
        TestCollectorPlugin second("second");
        auto* one = new TestOperation("COUNTER", {});
        auto* two = new TestOperation("COUNTER", {});
        first.offer(c.firstAvailable ? one : pwr::test::unavailable(first, one));
        second.offer(c.secondAvailable ? two : pwr::test::unavailable(second, two));
        pwr::OperationRegistry registry;
        const pwr::SystemMetadata system;
        ASSERT_EQ(registry.build({&first, &second}, system), 0);

        bool available = false;
        EXPECT_EQ(registry.getOperationPrototype("COUNTER", available), c.winner == 1 ? one : two);
        EXPECT_EQ(available, c.winner == 1 ? c.firstAvailable : c.secondAvailable);
        EXPECT_EQ(registry.getCollectorFor("COUNTER"), c.winner == 1 ? &first : &second);
    }
}

TEST(OperationRegistryTest, UnknownKeyword) {
    pwr::OperationRegistry registry;
    // Starts as true so that the lookup has to clear it.
    bool available = true;
    EXPECT_EQ(registry.getOperationPrototype("COUNTER", available), nullptr);
    EXPECT_FALSE(available);
    EXPECT_EQ(registry.getCollectorFor("COUNTER"), nullptr);
}

}  // namespace
