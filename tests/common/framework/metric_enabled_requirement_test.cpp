#include "framework/metric_enabled_requirement.h"

#include <gtest/gtest.h>

#include "framework/system_metadata.h"
#include "support/test_support.h"

namespace {

// Only an explicit TRUE enables; the last valid METRIC-ENABLED option decides.
TEST(MetricEnabledRequirementTest, TheLastValidOptionDecides) {
    struct Case {
        pwr::OptionPairs options;
        bool satisfied;
        const char* error;
    };
    const Case cases[] = {
        {{}, false, ""},
        {{{"METRIC-ENABLED", "TRUE"}}, true, ""},
        {{{"METRIC-ENABLED", "TRUE"}, {"METRIC-ENABLED", "FALSE"}}, false, ""},
        {{{"PLATFORM-METRIC-ENABLED", "TRUE"}, {"OTHER", "FALSE"}}, true, ""},
        {{{"METRIC-ENABLED", "true"}},
         false,
         "ERROR: invalid METRIC-ENABLED value true received: MUST be TRUE or FALSE\n"},
        {{{"METRIC-ENABLED", "TRUE"}, {"METRIC-ENABLED", "YES"}},
         true,
         "ERROR: invalid METRIC-ENABLED value YES received: MUST be TRUE or FALSE\n"},
    };
    const pwr::MetricEnabledRequirement requirement;
    for (const Case& c : cases) {
        pwr::test::ScopedEnvironment env;
        EXPECT_EQ(requirement.isPluginRequirementSatisfied(pwr::SystemMetadata(), c.options), c.satisfied)
            << c.options.size();
        EXPECT_EQ(env.errors().text(), c.error);
    }
}

}  // namespace
