// The names a feature of the configuration files may take: one that the command line can name
// and that no other feature or group answers to.
#include "controller/generic_rules/configuration_features.h"

#include <gtest/gtest.h>

#include "config/platform.h"
#include "framework/plugin_capability.h"
#include "support/test_support.h"

namespace pwr::test {
namespace {

pwr::ConfigCap configurationFeature(const std::string& name, const std::string& prefix,
                                    const std::string& group = std::string()) {
    pwr::ConfigCap capability;
    capability.setName(name);
    capability.setConfigfilePrefix(prefix);
    if (!group.empty()) {
        capability.addGroup(group);
    }
    return capability;
}

TEST(FeatureNamesTest, AConfigurationFeatureTakesOnlyANameNothingElseAnswersTo) {
    struct Row {
        const char* name;
        const char* refusal;  // the ERROR line, or null when the name is admitted
    };
    const Row rows[] = {
        {"rfw", nullptr},
        {"temp",
         "ERROR: the feature \"temp\" of the configuration (prefix P) cannot take its name: it is the name of the "
         "group temp (of soc-temp) -- feature refused!\n"},
        {"hw-cpu-cstate",
         "ERROR: the feature \"hw-cpu-cstate\" of the configuration (prefix P) cannot take its name: it is the name "
         "of the feature hw-cpu-cstate -- feature refused!\n"},
        // An earlier feature of the configuration, and a group of one.
        {"core-cstates",
         "ERROR: the feature \"core-cstates\" of the configuration (prefix P) cannot take its name: it is the name "
         "of the feature core-cstates of the configuration (prefix CSTATE) -- feature refused!\n"},
        {"cstates", "it is the name of the group cstates (of core-cstates)"},
        {"a,b", "cannot take its name: it holds a \",\", which separates feature names"},
        {"two words", "cannot take its name: it holds a blank"},
        {"tab\there", "cannot take its name: it holds a blank"},
        {"", "cannot take its name: it is empty"},
    };
    const pwr::MetricPluginCapability cstates("hw-cpu-cstate", "C-states", "HW-CPU-CSTATE", 0);
    const pwr::MetricPluginCapability temperature("soc-temp", "SoC temperature", "SOC-TEMP", 1, "temp");
    for (const Row& row : rows) {
        ScopedEnvironment environment;
        FeatureNames names;
        names.notePluginFeature(cstates);
        names.notePluginFeature(temperature);
        ASSERT_TRUE(names.admit(configurationFeature("core-cstates", "CSTATE", "cstates")));
        EXPECT_EQ(names.admit(configurationFeature(row.name, "P")), row.refusal == nullptr) << row.name;
        if (row.refusal == nullptr) {
            EXPECT_EQ(environment.errors().text(), "") << row.name;
            continue;
        }
        EXPECT_NE(environment.errors().text().find(row.refusal), std::string::npos) << environment.errors().text();
        EXPECT_EQ(names.refusedNames(), std::set<std::string>{row.name});
        // Asked again (every resolution of a feature asks), it is refused without a second line.
        const std::string said = environment.errors().text();
        EXPECT_FALSE(names.admit(configurationFeature(row.name, "P")));
        EXPECT_EQ(environment.errors().text(), said);
    }
}

}  // namespace
}  // namespace pwr::test
