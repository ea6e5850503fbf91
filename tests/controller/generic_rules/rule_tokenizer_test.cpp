// The configuration keys of the generic rules: three parts, the kind of token, the record
// keys, and the report of a missing required token.
#include "controller/generic_rules/rule_tokenizer.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

// Empty parts do not count: a run of underscores separates once and outer ones add nothing, so
// "_A_B_C_" still yields B and C. A fourth part makes the key invalid instead of joining the
// operation.
TEST(RuleTokenizerTest, AKeyHasExactlyThreePartsSeparatedByRunsOfUnderscores) {
    struct Case {
        const char* key;
        bool valid;
        const char* name;
        const char* operation;
    };
    const Case cases[] = {
        {"C_cpu0_CALC-SCALE", true, "cpu0", "CALC-SCALE"},
        {"A__B___C", true, "B", "C"},
        {"_A_B_C_", true, "B", "C"},
        {"A_B", false, "", ""},
        {"A_B_C_D", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        RuleKey key;
        EXPECT_EQ(splitRuleKey(c.key, key), c.valid) << c.key;
        if (c.valid) {
            EXPECT_EQ(key.name, c.name) << c.key;
            EXPECT_EQ(key.operation, c.operation) << c.key;
        }
    }
}

// The hyphen belongs to the marker, so "T_x_CALC" is a constant. A key with both markers is an
// element whichever comes first, as "CALC-X_g_REPORT-GROUP" shows.
TEST(RuleTokenizerTest, CalcIsTestedBeforeReportAnywhereInTheKey) {
    EXPECT_EQ(classifyRuleKey("C_e_CALC-SCALE"), RuleTokenKind::Element);
    EXPECT_EQ(classifyRuleKey("G_g_REPORT-GROUP"), RuleTokenKind::Group);
    EXPECT_EQ(classifyRuleKey("REPORT-X_g_CALC-SCALE"), RuleTokenKind::Element);
    EXPECT_EQ(classifyRuleKey("CALC-X_g_REPORT-GROUP"), RuleTokenKind::Element);
    EXPECT_EQ(classifyRuleKey("T_tscfreq_CONST"), RuleTokenKind::Constant);
    EXPECT_EQ(classifyRuleKey("T_x_CALC"), RuleTokenKind::Constant);
}

// Only the first marker is cut off, so the second "CALC-" stays part of "MAP-CALC-1".
TEST(RuleTokenizerTest, TheTokenKeyFollowsTheFirstMarker) {
    std::string key;
    EXPECT_TRUE(tokenKeyAfter("CALC-MAP-CALC-1", "CALC-", key));
    EXPECT_EQ(key, "MAP-CALC-1");
    EXPECT_FALSE(tokenKeyAfter("SCALE", "CALC-", key));
    std::string name;
    EXPECT_TRUE(splitRecordKey("cpu0,SCALE", name, key));
    EXPECT_EQ(name, "cpu0");
    EXPECT_EQ(key, "SCALE");
    // A record key needs exactly one comma: none and two are both refused.
    EXPECT_FALSE(splitRecordKey("cpu0", name, key));
    EXPECT_FALSE(splitRecordKey("a,b,c", name, key));
}

TEST(RuleTokenizerTest, OnlyTheFirstNameLackingATokenIsReportedWithTwoBlanksBeforeItsTokens) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    EXPECT_TRUE(checkRequiredTokens({{"a", {}}, {"b", {}}}, "GROUP"));
    // Name a lacks nothing and is passed over, pkg is reported, and z goes unmentioned although it
    // lacks a token too. The tokens come out sorted, not in the order given here.
    EXPECT_FALSE(checkRequiredTokens(
        {{"a", {}}, {"pkg", {"REPORT-SEMANTIC", "REPORT-GROUP"}}, {"z", {"REPORT-GROUP"}}}, "GROUP"));
    EXPECT_EQ(
        env.errors().text(),
        "1ERROR: GROUP pkg doesn't have the following required tokens:  REPORT-GROUP REPORT-SEMANTIC\n");
}

}  // namespace
