// Rules of several features checked against each other once the collection is configured:
// which features are refused, in which order, and what the ERROR line says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/generic_rules/feature_rule_check.h"
#include "support/test_support.h"

namespace pwr::test {
namespace {

struct RuleCheckCase {
    const char* what;
    std::vector<FeatureRules> features;
    std::vector<std::string> refused;
    const char* message;  // a text the error log holds ("" when nothing is refused)
};

FeatureRules feature(const char* name, std::set<std::string> values,
                     std::map<std::string, std::set<std::string>> elements, std::set<std::string> reads,
                     std::set<std::string> constants = {}) {
    return FeatureRules{name, std::move(values), std::move(constants), std::move(elements), std::move(reads)};
}

TEST(FeatureRuleCheckTest, RefusesOnlyTheFeaturesWhoseRulesCannotBeBuiltBesideTheOthers) {
    const std::vector<RuleCheckCase> cases = {
        {"each reads its own value of a shared name",
         {feature("fa", {"X"}, {{"a", {"X"}}}, {"X"}), feature("fb", {"X"}, {{"b", {"X"}}}, {"X"})},
         {},
         ""},
        {"a value one other feature carries keeps its meaning",
         {feature("fa", {"X"}, {{"a", {"X"}}}, {"X"}), feature("fc", {"Y"}, {{"c", {"X", "Y"}}}, {"X", "Y"})},
         {},
         ""},
        {"a value two other features carry",
         {feature("fa", {"X"}, {{"a", {"X"}}}, {"X"}), feature("fb", {"X"}, {{"b", {"X"}}}, {"X"}),
          feature("fc", {"Y"}, {{"c", {"X", "Y"}}}, {"X", "Y"})},
         {"fc"},
         "ERROR: the value X is read by the features fa, fb; a rule of the feature fc names it without "
         "reading it itself -- rule refused!\n"},
        {"elements, constants and the clock of any feature are names",
         {feature("fa", {"X"}, {{"a", {"X"}}}, {"X"}, {"K"}),
          feature("fb", {"Y"}, {{"b", {"a", "K", "TSC"}}}, {"a", "K", "TSC"})},
         {},
         ""},
        {"a name nobody defines",
         {feature("fa", {"X"}, {{"a", {"X", "nowhere"}}}, {"X", "nowhere"})},
         {"fa"},
         "ERROR: a rule of the feature fa reads @nowhere, which no feature of the collection defines -- rule "
         "refused!\n"},
        {"a name read only by a rule other than SCALE",
         {feature("fa", {"X"}, {{"a", {"X"}}}, {"X", "gone"})},
         {"fa"},
         "reads @gone"},
        {"a circle through two features: the later one closes it, then the earlier loses its name",
         {feature("fe", {"E"}, {{"east", {"E", "west"}}}, {"E", "west"}),
          feature("ff", {"F"}, {{"west", {"F", "east"}}}, {"F", "east"})},
         {"ff", "fe"},
         "ERROR: an element of the feature ff refers to itself through the elements of other features (east -> "
         "west -> east) -- rule refused!\n"},
        {"an element named like another feature's value",
         {feature("fe", {"E"}, {{"east", {"E"}}}, {"E"}), feature("fh", {"H"}, {{"E", {"H"}}}, {"H"})},
         {"fh"},
         "ERROR: element E of the feature fh has the name of a message value, a constant or \"TSC\" -- rule "
         "refused!\n"},
        {"an element named like a constant or the clock",
         {feature("fa", {"X"}, {{"TSC", {"X"}}}, {"X"}), feature("fb", {"Y"}, {{"K", {"Y"}}}, {"Y"}, {"K"})},
         {"fa", "fb"},
         "element TSC of the feature fa"},
        {"a refusal that leaves a shared value to one feature lets its reader be",
         {feature("fa", {"X"}, {{"a", {"X"}}}, {"X"}), feature("fb", {"X"}, {{"b", {"X", "nowhere"}}}, {"X", "nowhere"}),
          feature("fc", {"Y"}, {{"c", {"X", "Y"}}}, {"X", "Y"})},
         {"fb"},
         "reads @nowhere"},
    };
    for (const RuleCheckCase& test : cases) {
        ScopedEnvironment environment;
        EXPECT_EQ(refuseConflictingRules(test.features), test.refused) << test.what;
        const std::string logged = environment.errors().text() + environment.debug().text();
        if (*test.message == '\0') {
            EXPECT_EQ(logged, "") << test.what;
        } else {
            EXPECT_NE(logged.find(test.message), std::string::npos) << test.what << "\n" << logged;
        }
    }
}

}  // namespace
}  // namespace pwr::test
