// Rules of several features checked against each other once the collection is configured:
// which features are refused, in which order, and what the ERROR line says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/generic_rules/feature_rule_check.h"
#include "support/test_support.h"

namespace pwr::test {
namespace {

// One row of the table. The features and the ones refused before go to refuseConflictingRules
// together; its result must equal refused, and the log must hold message. A null message would
// crash the loop below, which looks at its first character.
struct RuleCheckCase {
    const char* what;
    std::vector<FeatureRules> features;
    // Compared as a list, so the order counts: it is the order of refusal, not of the features.
    // The circle row gives fe before ff but expects ff first.
    std::vector<std::string> refused;
    const char* message;  // a text the error log holds ("" when nothing is refused)
    // Last and defaulted, so that only the rows about features refused earlier have to give it.
    std::vector<FeatureRules> before = {};  // the features refused before the check
};

// Builds a feature from plain sets. The elements map an element to the names its rule reads, and
// reads is given by hand, not gathered from them. A row can therefore list a name there that no
// element reads, such as "gone", to stand for a rule other than SCALE.
FeatureRules feature(const char* name, std::set<std::string> values,
                     std::map<std::string, std::set<std::string>> elements, std::set<std::string> reads,
                     std::set<std::string> constants = {}) {
    FeatureRules rules;
    rules.feature = name;
    rules.values = std::move(values);
    rules.constants = std::move(constants);
    // The parameter is moved from here, so the loop below has to walk rules.elements and not
    // elements.
    rules.elements = std::move(elements);
    rules.reads = std::move(reads);
    // An element that reads nothing has no SCALE rule (it is inferred).
    for (const auto& [element, read] : rules.elements) {
        // For {"a", {"X"}} and {"idle", {}} only a enters scaled. The rows in which idle cannot be
        // read, or has to be inferred by a group, depend on this.
        if (!read.empty()) {
            rules.scaled.insert(element);
        }
    }
    return rules;
}

// The feature with a group listing the elements, of the semantic.
FeatureRules withGroup(FeatureRules rules, const char* group, std::vector<std::string> elements,
                       const char* semantic) {
    // The rules come in by value and go out again, so the helpers can be wrapped around feature()
    // inside a row. A second call with the same group name would replace the first group.
    rules.groups[group] = FeatureRules::GroupRules{std::move(elements), semantic};
    return rules;
}

// The feature with the element's tokens.
FeatureRules withTokens(FeatureRules rules, const char* element, const char* tokens) {
    // The text decides whether an element defined in two features is the same one.
    // "CALC-SCALE=@X;" in both is accepted, while "@X * 2" in the second refuses the later
    // feature. Elements built without this helper have no entry here.
    rules.elementTokens[element] = tokens;
    return rules;
}

// A refusal changes what the remaining features can rely on, so the verdict on one feature depends
// on those before it. With fa and fb both carrying X, fc reads X without saying whose it is and is
// refused. When fb falls first for reading @nowhere, X belongs to fa alone and fc stays.
TEST(FeatureRuleCheckTest, RefusesOnlyTheFeaturesWhoseRulesCannotBeBuiltBesideTheOthers) {
    // The circle row shows the order at work: east reads west and west reads east, so ff, which
    // closes the circle, is refused. Now west is defined only by a refused feature, and fe, which
    // reads it, follows. Some rows change only one detail of another, for instance the same tokens
    // against different ones, so keep both when editing.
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
        {"a rule reads an element without a SCALE rule, of its own feature or another's",
         {feature("fa", {"X"}, {{"a", {"X"}}, {"idle", {}}}, {"X"}),
          feature("fb", {"Y"}, {{"b", {"Y", "idle"}}}, {"Y", "idle"})},
         {"fb"},
         "ERROR: a rule of the feature fb reads @idle, an element that no feature gives a SCALE rule (it has no "
         "value to read) -- rule refused!\n"},
        {"a group lists an element nobody defines",
         {withGroup(feature("fa", {"X"}, {{"a", {"X"}}}, {"X"}), "g", {"a", "ghost"}, "COUNTER")},
         {"fa"},
         "ERROR: the group g of the feature fa lists the element ghost, which no feature of the collection "
         "defines -- rule refused!\n"},
        {"a residency group infers its one element that reads no message",
         {withGroup(feature("fa", {"X"}, {{"a", {"X"}}, {"idle", {}}}, {"X"}), "g", {"a", "idle"}, "RESIDENCY")},
         {},
         ""},
        {"an element reads messages through another feature's element",
         {withGroup(feature("fa", {"X"}, {{"a", {"X"}}}, {"X"}), "g", {"a"}, "COUNTER"),
          withGroup(feature("fb", {"Y"}, {{"b", {"a", "K"}}}, {"a", "K"}, {"K"}), "h", {"b"}, "COUNTER")},
         {},
         ""},
        {"a counter group cannot infer an element",
         {withGroup(feature("fa", {"X"}, {{"a", {"X"}}, {"idle", {"K"}}}, {"X", "K"}, {"K"}), "g", {"a", "idle"},
                    "COUNTER")},
         {"fa"},
         "ERROR: the element idle of the group g of the feature fa reads no message value; only a RESIDENCY "
         "group can infer an element -- rule refused!\n"},
        {"a residency group infers one element",
         {withGroup(feature("fa", {"X"}, {{"a", {"X"}}, {"idle", {}}, {"rest", {}}}, {"X"}), "g",
                    {"a", "idle", "rest"}, "RESIDENCY")},
         {"fa"},
         "ERROR: the elements idle and rest of the group g of the feature fa read no message value; a RESIDENCY "
         "group infers one element -- rule refused!\n"},
        {"two features with one group name: the later is refused",
         {withGroup(feature("fa", {"X"}, {{"a", {"X"}}}, {"X"}), "g", {"a"}, "COUNTER"),
          withGroup(feature("fb", {"Y"}, {{"b", {"Y"}}}, {"Y"}), "g", {"b"}, "COUNTER")},
         {"fb"},
         "ERROR: the group g of the feature fb is also a group of the feature fa -- rule refused!\n"},
        {"one element with other rules in two features",
         {withTokens(feature("fa", {"X"}, {{"a", {"X"}}}, {"X"}), "a", "CALC-SCALE=@X;"),
          withTokens(feature("fb", {"X"}, {{"a", {"X"}}}, {"X"}), "a", "CALC-SCALE=@X * 2;")},
         {"fb"},
         "ERROR: the element a of the feature fb is also an element of the feature fa, with other rules -- rule "
         "refused!\n"},
        {"a name only a feature refused before defines is that feature's",
         {feature("fb", {"Y"}, {{"b", {"Y", "X"}}}, {"X", "Y"})},
         {"fb"},
         "ERROR: a rule of the feature fb reads @X, defined only by the feature fa, which cannot be collected -- "
         "rule refused!\n",
         {feature("fa", {"X"}, {{"a", {"X"}}}, {"X"})}},
        {"a group lists an element of a feature refused before",
         {withGroup(feature("fb", {"Y"}, {{"b", {"Y"}}}, {"Y"}), "g", {"b", "a"}, "RESIDENCY")},
         {"fb"},
         "ERROR: the group g of the feature fb lists the element a, defined only by the feature fa, which cannot "
         "be collected -- rule refused!\n",
         {feature("fa", {"X"}, {{"a", {"X"}}}, {"X"})}},
        {"a feature refused by the check takes its names along",
         {feature("fa", {"X"}, {{"a", {"X", "nowhere"}}}, {"X", "nowhere"}),
          feature("fb", {"Y"}, {{"b", {"Y", "X"}}}, {"X", "Y"})},
         {"fa", "fb"},
         "ERROR: a rule of the feature fb reads @X, defined only by the feature fa, which cannot be collected -- "
         "rule refused!\n"},
        {"a name defined by a refused feature and one still collected keeps its meaning",
         {feature("fc", {"X"}, {{"c", {"X"}}}, {"X"}), feature("fb", {"Y"}, {{"b", {"Y", "X"}}}, {"X", "Y"})},
         {},
         "",
         {feature("fa", {"X"}, {{"a", {"X"}}}, {"X"})}},
        {"one element with the same rules in two features",
         {withTokens(feature("fa", {"X"}, {{"a", {"X"}}}, {"X"}), "a", "CALC-SCALE=@X;"),
          withTokens(feature("fb", {"X"}, {{"a", {"X"}}}, {"X"}), "a", "CALC-SCALE=@X;")},
         {},
         ""},
    };
    for (const RuleCheckCase& test : cases) {
        // Each row gets its own environment, because the accepted rows demand empty logs right
        // after rows that logged a refusal.
        ScopedEnvironment environment;
        // An expectation and not an assertion, so one wrong row does not hide the results of those
        // after it.
        EXPECT_EQ(refuseConflictingRules(test.features, test.before), test.refused) << test.what;
        // Both logs are joined: a refusal may be found in either, and an accepted row must have
        // written to neither.
        const std::string logged = environment.errors().text() + environment.debug().text();
        // An empty message is a check of its own: the features must be accepted without a word,
        // not merely without an ERROR line.
        if (*test.message == '\0') {
            EXPECT_EQ(logged, "") << test.what;
        } else {
            // Only a part has to match, so a row may give a fragment such as "reads @gone". Where
            // two features are refused, the row checks the line of one of them; the other is
            // covered by the refused list alone.
            EXPECT_NE(logged.find(test.message), std::string::npos) << test.what << "\n" << logged;
        }
    }
}

}  // namespace
}  // namespace pwr::test
