/*
 * Runs one metric-enabled requirement over several option lists and checks both its answer and the
 * error text it leaves.
 */
#include "framework/metric_enabled_requirement.h"

#include <gtest/gtest.h>

#include "framework/system_metadata.h"
#include "support/test_support.h"

namespace {

// Only an explicit TRUE enables; the last METRIC-ENABLED option decides, and one that is
// neither TRUE nor FALSE refuses, naming its key.
TEST(MetricEnabledRequirementTest, TheLastValidOptionDecides) {
    struct Case {
        pwr::OptionPairs options;
        bool satisfied;
        const char* error;
    };
    // No option means not satisfied. A longer key ending in METRIC-ENABLED counts too, while the
    // later FALSE under OTHER changes nothing. Values are case-sensitive, so "true" is refused,
    // and a bad last value refuses even after a TRUE.
    const Case cases[] = {
        {{}, false, ""},
        {{{"METRIC-ENABLED", "TRUE"}}, true, ""},
        {{{"METRIC-ENABLED", "TRUE"}, {"METRIC-ENABLED", "FALSE"}}, false, ""},
        {{{"PLATFORM-METRIC-ENABLED", "TRUE"}, {"OTHER", "FALSE"}}, true, ""},
        {{{"METRIC-ENABLED", "true"}},
         false,
         "ERROR: METRIC-ENABLED=true is none of TRUE or FALSE; the feature is not collected.\n"},
        {{{"S0IX-SUBS-RES_ON_METRIC-ENABLED", "TRUE"}, {"S0IX-SUBS-RES_ON_METRIC-ENABLED", "YES"}},
         false,
         "ERROR: S0IX-SUBS-RES_ON_CONSTANT_METRIC-ENABLED=YES is none of TRUE or FALSE; the feature is not "
         "collected.\n"},
    };
    const pwr::MetricEnabledRequirement requirement;
    for (const Case& c : cases) {
        // A new environment for each case keeps the error text of one from showing up in the next.
        pwr::test::ScopedEnvironment env;
        EXPECT_EQ(requirement.isPluginRequirementSatisfied(pwr::SystemMetadata(), c.options), c.satisfied)
            << c.options.size();
        EXPECT_EQ(env.errors().text(), c.error);
    }
}

}  // namespace
