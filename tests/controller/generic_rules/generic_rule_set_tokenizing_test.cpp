// The checks of a feature's rules at collection start, the records they make, and the
// constants, elements and groups built from the records at post-processing.
#include <gtest/gtest.h>

#include "controller/generic_rules/expression.h"
#include "controller/generic_rules/rule_set_test_support.h"
#include "support/test_support.h"

namespace pwr::test {
namespace {

using Values = pwr::MetadataValues;

// The tests below give pairs to collect, look at the records it makes, and in part build the rule
// set from them with initReports. This class adds the lookup of a record by its kind and the
// tokens of a complete group.
class RuleTokenizingTest : public RuleSetTest {
  protected:
    // The pairs of the record of that kind among those collected; null when there is none.
    const pwr::MetricMetadata* record(int kind) const {
        for (const pwr::Metadata* made : records) {
            // The type is checked before the cast, because only metric metadata has a metric id
            // that tells its kind. The first match is returned.
            if (made->getType() == pwr::Metadata::METRIC_METADATA &&
                static_cast<const pwr::MetricMetadata*>(made)->getMetricID() == kind) {
                return static_cast<const pwr::MetricMetadata*>(made);
            }
        }
        // The tests use the result without a null check, so they first assert that collect
        // succeeded or that the number of records is right.
        return nullptr;
    }
    // GROUP and SEMANTIC for the group.
    static Pairs groupBasics(const std::string& group) {
        // The group lists an element a that these pairs do not define. That is accepted at this
        // stage, so a test can use them without any rule for a.
        return {{"G_" + group + "_REPORT-GROUP", "a"},
                {"G_" + group + "_REPORT-SEMANTIC", "COUNTER"},
                {"G_" + group + "_REPORT-TABLE-NAME", "Table " + group}};
    }
};

// A feature is checked by itself here, so @later may belong to another feature and is no error. Of
// the key C_cpu0_CALC-SCALE the record keeps the name and the token without CALC-, joined as
// "cpu0,SCALE".
TEST_F(RuleTokenizingTest, ElementTokensAreRecordedUnderNameAndKeyAndMayNameWhatNoRuleDefinesYet) {
    ASSERT_EQ(collect({{"C_cpu0_CALC-SCALE", "@later * 2"}, {"C_cpu0_CALC-DESCRIPTION", "Core 0"}}), 0);
    // One record for the elements and one for the groups, which is made even when it stays empty.
    // A third appears only when there are constants.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(record(0)->getPluginID(), 0);
    EXPECT_EQ(record(0)->getValues(), (Values{{"cpu0,SCALE", "@later * 2"}, {"cpu0,DESCRIPTION", "Core 0"}}));
    EXPECT_TRUE(record(1)->getValues().empty());
    // The trees bound while checking are released.
    EXPECT_EQ(checker->getTables().find("cpu0"), nullptr);
}

TEST_F(RuleTokenizingTest, TheRecordsCarryThePluginIdOfTheRuleSet) {
    // Has to be set before collecting, since the id is written into the records as they are made.
    checker->setSID(7);
    ASSERT_EQ(collect({{"T_tscfreq_CONST", "24"}}), 0);
    // The constant adds the third record; the element and group records are there although no such
    // rule was given.
    ASSERT_EQ(records.size(), 3u);
    for (const pwr::Metadata* made : records) {
        EXPECT_EQ(made->getPluginID(), 7);
    }
    EXPECT_EQ(record(2)->getValues(), (Values{{"tscfreq,CONST", "24"}}));
}

// A key needs exactly three parts, and a single bad one refuses the whole feature: the sound SCALE
// rule before it leaves no record either.
TEST_F(RuleTokenizingTest, AKeyOfTwoOrFourPartsFailsTheFeature) {
    for (const char* key : {"A_B", "A_B_C_D"}) {
        environment->debug().clear();
        EXPECT_EQ(collect({{"C_e_CALC-SCALE", "1"}, {key, "1"}}), 1) << key;
        EXPECT_TRUE(records.empty());
        EXPECT_EQ(warnings(),
                  std::string("WARNING: invalid key format for key ") + key + " in generic metric plugin!\n");
    }
    // A run of underscores separates only once, so this key has the three parts A, B and C and
    // passes.
    EXPECT_EQ(collect({{"A__B___C", "1"}}), 0);
}

// The group lacks its table name too, but the exact text below names only REPORT-GROUP: a missing
// table name is refused by a check of its own, with another message.
TEST_F(RuleTokenizingTest, AGroupWithoutItsGroupTokenFailsNamingTheMissingToken) {
    EXPECT_EQ(collect({{"G_pkg_REPORT-SEMANTIC", "COUNTER"}}), 1);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(errors(), "1ERROR: GROUP pkg doesn't have the following required tokens:  REPORT-GROUP\n");
    EXPECT_EQ(warnings(), "WARNING: generic metric plugin reports some required tokens not present\n");
}

// The quantity COUNT makes a name and a unit necessary. Within one group the order of the tokens
// does not matter, so they cannot be demanded at the moment COUNT is read.
TEST_F(RuleTokenizingTest, CustomQuantityTypesRequireANameAndAUnitGivenBeforeOrAfter) {
    const Pairs count = {{"G_pkg_REPORT-QUANTITY-TYPE", "COUNT"}};
    const Pairs nameAndUnit = {{"G_pkg_REPORT-QUANTITY-NAME", "Wakes"},
                               {"G_pkg_REPORT-QUANTITY-UNIT", "NONE"}};
    const Pairs otherGroup = {{"G_other_REPORT-GROUP", "b"},
                              {"G_other_REPORT-SEMANTIC", "VALUE"},
                              {"G_other_REPORT-TABLE-NAME", "Other"},
                              {"G_other_REPORT-QUANTITY-NAME", "Wakes"},
                              {"G_other_REPORT-QUANTITY-UNIT", "NONE"}};
    struct Case {
        const char* what;
        std::vector<Pairs> parts;
        int result;
    };
    // The last two rows differ only in order: name and unit of another group satisfy pkg when they
    // come earlier, but not when they come later.
    const Case cases[] = {
        {"alone", {groupBasics("pkg"), count}, 1},
        {"after", {groupBasics("pkg"), count, nameAndUnit}, 0},
        {"before", {groupBasics("pkg"), nameAndUnit, count}, 0},
        {"earlier for another group", {otherGroup, groupBasics("pkg"), count}, 0},
        {"later for another group", {groupBasics("pkg"), count, otherGroup}, 1},
    };
    for (const Case& c : cases) {
        Pairs pairs;
        for (const Pairs& part : c.parts) {
            // The parts are joined in the order given, since the position of the tokens is what
            // the rows differ in.
            pairs.insert(pairs.end(), part.begin(), part.end());
        }
        // The message is compared as a whole, so nothing may be left from the row before.
        environment->errors().clear();
        EXPECT_EQ(collect(pairs), c.result) << c.what;
        if (c.result != 0) {
            EXPECT_EQ(errors(),
                      "1ERROR: GROUP pkg doesn't have the following required tokens:  REPORT-QUANTITY-NAME "
                      "REPORT-QUANTITY-UNIT\n")
                << c.what;
        }
    }
}

// The object that holds the tokens knows the allowed values and warns first; the caller then adds
// which key and value were refused, and the error comes on top. The whole text is compared, so the
// order of the two warnings is fixed here.
TEST_F(RuleTokenizingTest, ASemanticOutsideItsValuesIsRefusedWithTheHoldersWarningFirst) {
    EXPECT_EQ(collect({{"G_pkg_REPORT-GROUP", "a"}, {"G_pkg_REPORT-SEMANTIC", "AVERAGE"}}), 1);
    EXPECT_EQ(warnings(),
              "2WARNING: Invalid value AVERAGE given for \"REPORT\" token key SEMANTIC; allowed values are:  "
              "COUNTER "
              "RESIDENCY UVALUE VALUE\n"
              "WARNING: \"REPORT\" key, value SEMANTIC, AVERAGE not valid!\n");
    EXPECT_EQ(errors(), "1ERROR: Invalid \"GROUP\" token REPORT-SEMANTIC passed to generic metric plugin\n");
}

TEST_F(RuleTokenizingTest, ElementKeysOutsideTheTableFailExceptMappings) {
    // Token names come from a fixed table, so an unknown one is an error and is not passed on.
    EXPECT_EQ(collect({{"C_e_CALC-FOO", "1"}}), 1);
    EXPECT_NE(errors().find("Invalid \"CALC\" token CALC-FOO passed to generic metric plugin"),
              std::string::npos);
    environment->errors().clear();
    // The mappings are the exception, as the number after MAP- is free. One is accepted here even
    // for an element without a SCALE rule.
    ASSERT_EQ(collect({{"C_e_CALC-MAP-3", "7"}}), 0);
    EXPECT_EQ(record(0)->getValues(), (Values{{"e,MAP-3", "7"}}));
    // A mapping value is an expression too.
    EXPECT_EQ(collect({{"C_e_CALC-MAP-3", "7 +"}}), 1);
    // "7 +" lacks its second operand. The error names the token, the text and the element, so the
    // rule can be found among many.
    EXPECT_NE(errors().find("invalid syntax for CALC key, value = MAP-3, 7 + in rule e"), std::string::npos);
}

TEST_F(RuleTokenizingTest, ASyntaxErrorInTheScalingFactorFailsTheFeature) {
    Pairs pairs = groupBasics("pkg");
    // The division has no right side. The other tokens of the group are complete, so the refusal
    // can only come from this one.
    pairs.emplace_back("G_pkg_REPORT-TSC-SCALING-FACTOR", "@TSC /");
    EXPECT_EQ(collect(pairs), 1);
    EXPECT_NE(errors().find("invalid syntax for GROUP key, value = TSC-SCALING-FACTOR, @TSC / in rule pkg"),
              std::string::npos);
}

// A SCALE rule that leads back to its own element refuses the feature, naming the cycle and
// the rule; references to values and to elements that lead nowhere are fine.
TEST_F(RuleTokenizingTest, ARuleThatLeadsBackToItsElementFailsTheFeature) {
    struct Row {
        Pairs pairs;
        const char* refusal;  // the ERROR line, or null when the feature is accepted
        const char* cycle;
    };
    // In the second row b names c only inside one branch of an if, and that counts as a reference
    // although the branch may never be taken. In the third row b is read twice and along two ways,
    // which is no cycle because no path returns to its start.
    const Row rows[] = {
        {{{"R_x_CALC-SCALE", "@x + @U"}}, "invalid value @x + @U passed to ELEMENT x", "x -> x"},
        {{{"R_a_CALC-SCALE", "@b * 2"}, {"R_b_CALC-SCALE", "if @U then @c else 1"}, {"R_c_CALC-SCALE", "@a"}},
         "invalid value @b * 2 passed to ELEMENT a", "a -> b -> c -> a"},
        {{{"R_a_CALC-SCALE", "@b + @b"}, {"R_b_CALC-SCALE", "@U"}, {"R_c_CALC-SCALE", "@a + @b"}}, nullptr, ""},
        // A later SCALE token replaces the rule that closed the cycle.
        {{{"R_a_CALC-SCALE", "@b"}, {"R_b_CALC-SCALE", "@a"}, {"R_b_CALC-SCALE", "@U"}}, nullptr, ""},
    };
    for (const Row& row : rows) {
        environment->debug().clear();
        environment->errors().clear();
        // The rows share the fixture's list, and an accepted row leaves its records in it. They
        // have to go, or the check that a refused row made none would fail.
        for (pwr::Metadata* made : records) {
            delete made;
        }
        // Must follow the deletes, so that no pointer to a freed record stays in the list.
        records.clear();
        EXPECT_EQ(collect(row.pairs), row.refusal != nullptr ? 1 : 0) << row.pairs.front().second;
        if (row.refusal == nullptr) {
            EXPECT_EQ(errors(), "");
            // The cycle is named only for refused rows; for the others the empty error log was the
            // last thing to check.
            continue;
        }
        EXPECT_TRUE(records.empty());
        EXPECT_NE(errors().find(row.refusal), std::string::npos) << errors();
        // At the default verbosity, naming the elements of the cycle.
        EXPECT_NE(errors().find(std::string("refers to itself (") + row.cycle + ") -- rule refused!"),
                  std::string::npos)
            << errors();
    }
}

// What a rule divides by, when the feature's constants (and numbers) make it, is known before
// collecting: 0 divides nothing, and a group's TSC-SCALING-FACTOR divides by a rate of ticks.
TEST_F(RuleTokenizingTest, ConstantDivisorsAreCheckedBeforeCollecting) {
    struct Row {
        Pairs pairs;
        const char* refusal;  // a text of the ERROR line, or null when the feature is accepted
    };
    // Divides by the constant k, which each row using it sets to another value. It refers to
    // element a, so those rows define that too.
    const Pairs factor = {{"G_g_REPORT-GROUP", "a"},
                          {"G_g_REPORT-SEMANTIC", "COUNTER"},
                          {"G_g_REPORT-TABLE-NAME", "Scaled"},
                          {"G_g_REPORT-TSC-SCALING-FACTOR", "@TSC / @k"}};
    // Works on a copy and appends, so factor itself stays unchanged for the rows that follow.
    const auto with = [](Pairs pairs, const Pairs& more) {
        pairs.insert(pairs.end(), more.begin(), more.end());
        return pairs;
    };
    // A divisor is judged only when it can be worked out from numbers and constants: k * 2 with k
    // = 0 is 0 and refused, k + 1 is 1 and accepted, and k + @U stays open. A negative constant
    // may divide in a SCALE rule, so -100 passes there, but not in the scaling factor, which must
    // be positive.
    const Row rows[] = {
        {{{"T_k_MHZ", "0"}, {"C_a_CALC-SCALE", "@U / @k"}},
         "ERROR: the SCALE rule of the element a of the feature  (@U / @k) divides by 0, made of its constants; a "
         "divisor cannot be 0 -- rule refused!\n"},
        // The constant given after the rule that reads it.
        {{{"C_a_CALC-SCALE", "if @U > 1 then @U / (@k * 2) else 0"}, {"T_k_MHZ", "0"}}, "divides by 0"},
        {{{"C_a_CALC-SCALE", "@U / (2 - 2)"}}, "divides by 0"},
        {{{"T_k_MHZ", "0"}, {"C_a_CALC-SCALE", "@U / (@k + 1)"}}, nullptr},
        {{{"T_k_MHZ", "0"}, {"C_a_CALC-SCALE", "@U / (@k + @U)"}}, nullptr},  // known only when collected
        {{{"T_k_MHZ", "-100"}, {"C_a_CALC-SCALE", "@U / @k"}}, nullptr},
        {with({{"T_k_MHZ", "-100"}, {"C_a_CALC-SCALE", "@U"}}, factor),
         "ERROR: the TSC-SCALING-FACTOR of the group g of the feature  (@TSC / @k) divides by -100, made of its "
         "constants; a rate of ticks is positive -- rule refused!\n"},
        {with({{"T_k_MHZ", "0"}, {"C_a_CALC-SCALE", "@U"}}, factor), "divides by 0"},
        {with({{"T_k_MHZ", "100"}, {"C_a_CALC-SCALE", "@U"}}, factor), nullptr},
    };
    for (const Row& row : rows) {
        environment->errors().clear();
        EXPECT_EQ(collect(row.pairs), row.refusal != nullptr ? 1 : 0) << row.pairs.back().second;
        if (row.refusal != nullptr) {
            EXPECT_NE(errors().find(row.refusal), std::string::npos) << errors();
        } else {
            // An accepted row must also be silent: no error may be logged for a divisor that is
            // merely unknown.
            EXPECT_EQ(errors(), "") << row.pairs.back().second;
        }
    }
}

// Rules whose record the result file could not store whole are refused at collection start
// (a record holds 14 bytes, and each pair its two strings with their lengths).
TEST_F(RuleTokenizingTest, RulesTooLargeForTheResultFileAreRefused) {
    struct Row {
        Pairs pairs;
        bool accepted;
    };
    // The longest description that still fits under the key "e,DESCRIPTION" of 13 characters. One
    // more character makes 65532 bytes, and the second row expects that to be refused.
    const std::string at = std::string(65500, 'd');  // 14 + 2 + 13 + 2 + 65500 = 65531 bytes
    // The size is counted for the whole record. Two descriptions of 40000 would each fit alone,
    // but together they need 14 + 2 * 40017 = 80048 bytes. Spaces count as well, since a rule is
    // stored as written. In the last row the table name alone would fit a record, but with the
    // other two pairs of the group it comes to 65561 bytes.
    const Row rows[] = {
        {{{"R_e_CALC-DESCRIPTION", at}}, true},
        {{{"R_e_CALC-DESCRIPTION", at + "d"}}, false},
        {{{"R_a_CALC-DESCRIPTION", std::string(40000, 'd')}, {"R_b_CALC-DESCRIPTION", std::string(40000, 'd')}},
         false},
        {{{"R_e_CALC-SCALE", "1" + std::string(99999, ' ')}}, false},
        {{{"G_g_REPORT-GROUP", "e"}, {"G_g_REPORT-SEMANTIC", "VALUE"}, {"G_g_REPORT-TABLE-NAME", at}}, false},
    };
    for (const Row& row : rows) {
        environment->errors().clear();
        EXPECT_EQ(collect(row.pairs), row.accepted ? 0 : 1) << row.pairs.front().first;
        // Compares both ways: a refused row must give this reason and not another, and an accepted
        // row must not mention it.
        EXPECT_EQ(errors().find("bytes a result file stores for them -- rules refused!") == std::string::npos,
                  row.accepted)
            << errors();
    }
}

// A feature without rules is valid. Its two records are still made, so code that looks for them
// finds both.
TEST_F(RuleTokenizingTest, NoPairsGiveTwoEmptyRecords) {
    ASSERT_EQ(collect({}), 0);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(record(0)->getValues().empty());
    EXPECT_TRUE(record(1)->getValues().empty());
}

// The constant goes the whole way: collected as a pair, stored in the third record, bound as a
// number by initReports and read by the rule.
TEST_F(RuleTokenizingTest, AMessageConstantIsReadByTheRulesThatNameIt) {
    ASSERT_EQ(collect({{"T_tscfreq_CONST", "24"}, {"C_e_CALC-SCALE", "@tscfreq * 2"}}), 0);
    ASSERT_EQ(initReports(), 0);
    EXPECT_EQ(boundValue("tscfreq"), 24);
    double value = 0;
    // No message has been sent, yet the element has a value: 24 * 2 = 48 needs nothing but the
    // constant.
    ASSERT_EQ(rules->findElement("e")->evaluate(value), EVAL_VALUE);
    EXPECT_EQ(value, 48);
}

// The tokens treat a repetition differently. A second GROUP adds its elements to the first, while
// a second SEMANTIC is refused and the first one stays.
TEST_F(RuleTokenizingTest, GroupTokensAreAppliedInRecordOrderAndARefusedOneIsSkipped) {
    ASSERT_EQ(collect({{"G_g_REPORT-GROUP", "a,b"},
                       {"G_g_REPORT-SEMANTIC", "COUNTER"},
                       {"G_g_REPORT-SEMANTIC", "VALUE"},
                       {"G_g_REPORT-GROUP", "c"},
                       {"G_g_REPORT-TABLE-NAME", "T"},
                       {"C_a_CALC-DESCRIPTION", "A"}}),
              0);
    // Applied directly instead of through initReports, so the elements b and c, which have no
    // rules, do not matter. The result is true although one token was refused, and the tokens
    // after it still take effect.
    ASSERT_TRUE(rules->applyGroupValues(rules->getBufferedGroupValues()));
    EXPECT_EQ(group("g").getTokenValue("SEMANTIC"), "COUNTER");
    EXPECT_EQ(group("g").getElementNames(), (std::set<std::string>{"a", "b", "c"}));
    EXPECT_NE(
        errors().find("cannot set SEMANTIC value twice: previous value = COUNTER, requested value = VALUE"),
        std::string::npos);
}

// The key e has no comma, so it cannot be split into an element and a token. The record is still
// taken with 0, because keys are looked at only when the reports are initialized.
TEST_F(RuleTokenizingTest, AMalformedRecordKeyLeavesOutItsFeature) {
    pwr::MetricMetadata calc(0, GenericRuleSet::CALC_RECORD);
    calc.addValue("e", "1");
    ASSERT_EQ(rules->processMetadata(&calc), 0);
    EXPECT_EQ(initReports(), 0);
    EXPECT_NE(errors().find("generic metric plugin has invalid calc key e"), std::string::npos);
    EXPECT_NE(errors().find("ERROR: the rule e of the feature (unnamed) could not be built"), std::string::npos);
    // Without a record saying whose rules they are, nothing tells which reports to keep.
    EXPECT_FALSE(rules->applyCalcValues({{"e", "1"}}));
}

// What would cost a feature its reports only when they are made, after the whole collection,
// is refused when the collection is configured, naming the rule and the reason at the
// default verbosity.
TEST_F(RuleTokenizingTest, RulesThatCouldNotReportAreRefusedBeforeCollecting) {
    struct Case {
        const char* what;
        Pairs pairs;
        const char* said;
    };
    // Several rows pass the syntax checks and fail for what they mean: "," is a list without a
    // name, "1OO" is written with letters for its zeros, and "1 + 1" is a valid expression but no
    // plain number. The commas in names are refused because the record keys join name and token
    // with one.
    const Case cases[] = {
        {"a group without a table name",
         {{"C_a_CALC-SCALE", "@x"}, {"G_g_REPORT-GROUP", "a"}, {"G_g_REPORT-SEMANTIC", "COUNTER"}},
         "ERROR: the group g of the feature  has no REPORT-TABLE-NAME, without which it cannot report -- rule "
         "refused!\n"},
        {"a group that lists no element",
         {{"C_a_CALC-SCALE", "@x"},
          {"G_g_REPORT-GROUP", ","},
          {"G_g_REPORT-SEMANTIC", "COUNTER"},
          {"G_g_REPORT-TABLE-NAME", "T"}},
         "ERROR: the group g of the feature  lists no element -- rule refused!\n"},
        {"an element name with a comma",
         {{"C_a,b_CALC-SCALE", "@x"}},
         "ERROR: the rule name a,b of the feature  holds a \",\", which a rule name cannot -- rule refused!\n"},
        {"a token with a comma", {{"C_a_CALC-MAP-1,5", "2"}},
         "ERROR: the token CALC-MAP-1,5 of the rule a of the feature  holds a \",\", which a token cannot -- rule "
         "refused!\n"},
        {"a residency of another quantity",
         {{"C_a_CALC-SCALE", "@x"},
          {"G_g_REPORT-GROUP", "a"},
          {"G_g_REPORT-SEMANTIC", "RESIDENCY"},
          {"G_g_REPORT-QUANTITY-TYPE", "POWER"},
          {"G_g_REPORT-TABLE-NAME", "T"}},
         "ERROR: the group g of the feature  is a RESIDENCY group of the quantity POWER; a residency is a TIME "
         "-- rule refused!\n"},
        {"a constant with a typo", {{"T_xtal_MHZ", "1OO"}},
         "ERROR: the constant xtal of the feature  is 1OO, which is no number -- rule refused!\n"},
        {"a mapping that is no number", {{"C_a_CALC-SCALE", "@x"}, {"C_a_CALC-MAP-5", "1 + 1"}},
         "ERROR: the mapping MAP-5 of the element a is 1 + 1, which is no number -- rule refused!\n"},
    };
    for (const Case& c : cases) {
        environment->errors().clear();
        EXPECT_EQ(collect(c.pairs), 1) << c.what;
        // The refusal covers the whole feature: no record is made, not even for the pairs of the
        // row that are sound.
        EXPECT_TRUE(records.empty()) << c.what;
        EXPECT_NE(environment->errors().text().find(c.said), std::string::npos)
            << c.what << "\n" << environment->errors().text();
    }
}

// A rule past one of the parser's bounds (nesting, terms) is refused saying which bound, in
// plain words and at the default verbosity, where the parser's warning is hidden; the rule's
// whole text is not repeated.
TEST_F(RuleTokenizingTest, ARulePastABoundIsRefusedNamingTheBound) {
    // One name and kMaxTerms times " + 1" give 4097 terms, one more than the 4096 allowed.
    std::string terms = "@a";
    for (int i = 1; i <= ExpressionParser::kMaxTerms; ++i) {
        terms += " + 1";
    }
    // The first rule has 70 pairs of parentheses, above the bound of 64. Both rules are well
    // formed, so the bound is the only ground for refusing them.
    const struct {
        std::string rule;
        const char* said;
    } cases[] = {
        {std::string(70, '(') + "1" + std::string(70, ')'),
         "ERROR: the CALC key SCALE of the rule e nests deeper than 64 levels, the deepest an expression may nest -- "
         "rule refused!\n"},
        {terms,
         "ERROR: the CALC key SCALE of the rule e has more than 4096 terms (numbers, @names and nop), the most an "
         "expression may hold -- rule refused!\n"},
    };
    for (const auto& c : cases) {
        // An inner environment that lets only errors through, because the reason has to be
        // readable there and not just in a warning.
        pwr::test::ScopedEnvironment quiet(PW_LOG_LEVEL_ERROR);
        std::vector<pwr::InputMsg*> messages;
        std::vector<pwr::Metadata*> made;
        // The checker is called directly with lists of its own, so the output of the refusal falls
        // into the quiet environment and the fixture's records stay untouched.
        EXPECT_EQ(checker->initializeCollection(messages, made, {{"C_e_CALC-SCALE", c.rule}}), 1);
        EXPECT_TRUE(made.empty());
        const std::string& said = quiet.errors().text();
        // Only the first 2000 characters are shown when this fails, as the rule itself runs to
        // thousands of terms.
        EXPECT_NE(said.find(c.said), std::string::npos) << said.substr(0, 2000);
        // The rules are not misspelled, so the general message about syntax would send the reader
        // looking for the wrong thing.
        EXPECT_EQ(said.find("invalid syntax"), std::string::npos) << said.substr(0, 2000);
    }
}

}  // namespace
}  // namespace pwr::test
