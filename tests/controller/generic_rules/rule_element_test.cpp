// Rule elements and token holders: parsing and recording keys, sources, evaluation with
// mappings, handlers per group, and the rules that are refused when they are built.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime/allocation_counter.h"
#include "controller/generic_rules/rule_element.h"
#include "runtime/data_handle.h"
#include "support/test_support.h"

namespace {

// Tables with the message values A and B, as metadata processing leaves them.
class ElementTest : public ::testing::Test {
  protected:
    // Both names are known as sources but have no value until setValue is called, which the tests
    // of failed evaluation rely on.
    ElementTest() : env(PW_LOG_LEVEL_WARNING) {
        for (const char* name : {"A", "B"}) {
            tables.resetSource(name);
            tables.enter(name);
        }
    }

    // Entering a known name again has to give back its existing entry, so that rules parsed
    // earlier see the new value.
    void setValue(const std::string& name, double value) { tables.setValue(tables.enter(name), value); }

    // Declared before the tables, so it is set up first and outlives them. Elements local to a
    // test are gone before either.
    pwr::test::ScopedEnvironment env;
    RuleTables tables;
};

TEST_F(ElementTest, ScaleReadsTheLatestMessageValueAndNamesItsSource) {
    Element element("E", tables);
    ASSERT_TRUE(element.setRuleToken("SCALE", "@A * 2"));
    EXPECT_EQ(element.getSources(), (std::set<std::string>{"A"}));
    // An accepted rule binds the element's name to the element, which is how another rule reaches
    // it as @E.
    EXPECT_EQ(tables.find("E")->node, &element);
    EXPECT_TRUE(tables.isKey("E_SCALE"));
    setValue("A", 21);
    double value = 0;
    EXPECT_EQ(element.evaluate(value), EVAL_VALUE);
    EXPECT_EQ(value, 42);
    // The rule isn't set again here: a new message value alone must make the next evaluation
    // compute afresh.
    setValue("A", 4);
    EXPECT_EQ(element.evaluate(value), EVAL_VALUE);
    EXPECT_EQ(value, 8);
}

TEST_F(ElementTest, AnElementReferringToAnotherInheritsItsSourcesAndItsMappedValue) {
    Element e0("E0", tables);
    Element e1("E1", tables);
    ASSERT_TRUE(e0.setRuleToken("SCALE", "@A"));
    ASSERT_TRUE(e0.setRuleToken("MAP-3", "30"));
    ASSERT_TRUE(e1.setRuleToken("SCALE", "@E0 + @B"));
    EXPECT_EQ(e1.getSources(), (std::set<std::string>{"A", "B"}));
    // E1 never names A itself. It is listed under A by way of E0, so a message from A concerns
    // both elements.
    EXPECT_EQ(tables.sourceDependencies().at("A"), (std::set<std::string>{"E0", "E1"}));
    setValue("A", 3);
    setValue("B", 1);
    double value = 0;
    EXPECT_EQ(e1.evaluate(value), EVAL_VALUE);
    // E0 computes 3, which its mapping turns into 30 before E1 sees it: 30 + 1 = 31. Unmapped it
    // would be 4.
    EXPECT_EQ(value, 31);
}

TEST_F(ElementTest, MappingsUseTheValueAsPercentGWritesIt) {
    Element element("E", tables);
    ASSERT_TRUE(element.setRuleToken("SCALE", "@A"));
    ASSERT_TRUE(element.setRuleToken("MAP-1", "100"));
    ASSERT_TRUE(element.setRuleToken("MAP-2", "200"));
    ASSERT_TRUE(element.setRuleToken("MAP-5", "0x1"));
    ASSERT_TRUE(element.setRuleToken("MAP-6", "12"));
    struct Case {
        double computed;
        double reported;
    };
    // Keys are matched as text with six significant digits, so 2.0000001 is written as 2 and finds
    // MAP-2. The mapped 0x1 is read as hexadecimal. 3 has no entry and passes through unchanged,
    // with a warning.
    for (const Case& c : {Case{1, 100}, Case{2.0000001, 200}, Case{5, 1}, Case{6, 12}, Case{3, 3}}) {
        setValue("A", c.computed);
        double value = 0;
        EXPECT_EQ(element.evaluate(value), EVAL_VALUE);
        EXPECT_EQ(value, c.reported) << c.computed;
    }
    EXPECT_NE(env.debug().text().find("WARNING: generic metric plugin has no mapping for key: 3.000000\n"),
              std::string::npos);
    EXPECT_EQ(Element("plain", tables).mapValue(7.5), 7.5);
}

TEST_F(ElementTest, AMappingThatDoesNotParseIsRefusedAndMapsNothing) {
    Element element("E", tables);
    ASSERT_TRUE(element.setRuleToken("SCALE", "@A"));
    EXPECT_FALSE(element.setRuleToken("MAP-7", "abc"));
    EXPECT_NE(env.errors().text().find("1ERROR: invalid value abc passed to ELEMENT E\n"), std::string::npos);
    EXPECT_FALSE(element.hasMapping());
    // The refused token is not kept either, so 7 is not looked up in a mapping and stays 7.
    EXPECT_EQ(element.getTokens().count("MAP-7"), 0u);
    EXPECT_EQ(element.mapValue(7), 7);
}

TEST_F(ElementTest, AMappingWithoutALeadingNumberGivesZeroWithTheExtractionWarning) {
    Element element("E", tables);
    // The parser takes (4) as an expression, so the token is accepted, unlike abc above. The
    // mapped value is then read as a plain number, which the parentheses prevent, and comes out as
    // 0.
    ASSERT_TRUE(element.setRuleToken("MAP-4", "(4)"));
    EXPECT_EQ(element.mapValue(4), 0);
    EXPECT_NE(env.debug().text().find("2WARNING: Failed to extract numeric value of (4)\n"),
              std::string::npos);
}

TEST_F(ElementTest, ResultsWithoutValueOrRuleAreReported) {
    Element none("N", tables);
    double value = 0;
    EXPECT_EQ(none.evaluate(value), EVAL_FAILED);
    EXPECT_NE(env.debug().text().find("WARNING: element N doesn't have a \"SCALE\" rule!\n"),
              std::string::npos);

    Element discarding("D", tables);
    // With no else branch, a false condition yields no value. That is EVAL_NONE, a normal outcome
    // to be kept apart from EVAL_FAILED.
    ASSERT_TRUE(discarding.setRuleToken("SCALE", "if @A > 5 then @A"));
    setValue("A", 1);
    EXPECT_EQ(discarding.evaluate(value), EVAL_NONE);

    Element failing("F", tables);
    ASSERT_TRUE(failing.setRuleToken("SCALE", "@B + 1"));  // B has no value yet
    EXPECT_EQ(failing.evaluate(value), EVAL_FAILED);
    EXPECT_NE(env.errors().text().find("1ERROR: handler F couldn't evaluate result for rule F_SCALE\n"),
              std::string::npos);
}

TEST_F(ElementTest, EveryGroupGetsAHandlerOfItsOwnConfiguredFromTheElement) {
    Element element("E", tables);
    ASSERT_TRUE(element.setRuleToken("SCALE", "@A"));
    element.setCounterModes("RESET-AT-START", "ROLLING");
    Handler* first = element.setHandler(createHandler(Handler::DIFF));
    // The first pointer is still used after this call, so adding a handler must neither replace
    // nor move the earlier one.
    Handler* second = element.setHandler(createHandler(Handler::DIFF));
    ASSERT_NE(first, second);
    EXPECT_EQ(first->name(), "E");
    EXPECT_EQ(first->settings().at("SCALE"), "@A");
    EXPECT_EQ(second->settings().at("COUNTER-READ"), "ROLLING");
    // A later change of the modes also reaches the handlers that the element already has.
    element.setCounterModes("RESET-AT-START", "RESET-ON-READ");
    EXPECT_EQ(first->settings().at("COUNTER-READ"), "RESET-ON-READ");

    // Both groups see the increase of every message.
    for (double sample : {10.0, 15.0}) {
        double a = sample;
        double b = sample;
        ASSERT_TRUE(first->handleValue(a));
        // Each handler keeps a previous sample of its own. With a shared one, the second handler
        // would compare 15 with 15 and report 0 instead of 5.
        ASSERT_TRUE(second->handleValue(b));
        EXPECT_EQ(a, b);
    }

    // Once a handler is set the rule is fixed, because the handler was configured from it; the new
    // rule is refused.
    EXPECT_FALSE(element.setRuleToken("SCALE", "@B"));
    EXPECT_NE(env.debug().text().find("WARNING: setting a \"CALC\" token but handler already set?!\n"),
              std::string::npos);
}

TEST_F(ElementTest, AnElementThatRefersToItselfIsRefusedNamingTheCycle) {
    Element e0("E0", tables);
    Element e1("E1", tables);
    Element e2("E2", tables);
    EXPECT_FALSE(e0.setRuleToken("SCALE", "@E0 + 1"));
    EXPECT_NE(env.debug().text().find("WARNING: element E0 refers to itself (E0 -> E0) -- rule refused!\n"),
              std::string::npos);
    // A refused rule must leave no key behind, or the element would seem to have a rule.
    EXPECT_FALSE(tables.isKey("E0_SCALE"));

    ASSERT_TRUE(e2.setRuleToken("MAP-1", "1"));  // E2 is known from here on
    ASSERT_TRUE(e0.setRuleToken("SCALE", "@E2 + 1"));
    ASSERT_TRUE(e1.setRuleToken("SCALE", "@A * @E0"));
    // Drops the earlier warnings, so the cycle searched for below can only come from the next
    // rule.
    env.debug().clear();
    // The reference sits in one branch of a condition, yet it is refused when the rule is set,
    // whatever @A would be at evaluation. The path is named from E2 through E1 and E0 back to E2.
    EXPECT_FALSE(e2.setRuleToken("SCALE", "if @A then @E1 else 0"));
    EXPECT_NE(env.debug().text().find("(E2 -> E1 -> E0 -> E2)"), std::string::npos);

    // The old rule stays; a rule that only shares a source is fine.
    ASSERT_TRUE(e2.setRuleToken("SCALE", "@A"));
    setValue("A", 2);
    double value = 0;
    EXPECT_EQ(e1.evaluate(value), EVAL_VALUE);
    // E2 gives 2, for which it has no mapping, so E0 is 2 + 1 = 3 and E1 is 2 * 3 = 6.
    EXPECT_EQ(value, 6);
}

TEST_F(ElementTest, AnElementNamedLikeAValueIsRefused) {
    // Together with A from the fixture, these cover the three kinds of reserved name: a message
    // value, TSC and a constant.
    tables.bind("TSC", createParseNode(NUMBER_NODE, TOKEN_NUMBER, "10"));
    tables.bind("xtal", createParseNode(NUMBER_NODE, TOKEN_NUMBER, "100"));
    for (const char* name : {"A", "TSC", "xtal"}) {
        Element element(name, tables);
        EXPECT_FALSE(element.setRuleToken("SCALE", "1")) << name;
    }
    EXPECT_NE(env.debug().text().find("WARNING: element xtal has the name of a message value, a constant or "
                                      "\"TSC\" -- rule refused!\n"),
              std::string::npos);
    double value = 0;
    // The refused element is already destroyed here. Neither the refusal nor the destructor may
    // touch a binding the element doesn't own, so xtal is still 100.
    ASSERT_NE(tables.find("xtal")->node, nullptr);
    EXPECT_EQ(tables.find("xtal")->node->evaluate(value), EVAL_VALUE);
    EXPECT_EQ(value, 100);
}

TEST_F(ElementTest, AGoneElementLeavesNoBindingBehind) {
    {
        Element element("E", tables);
        ASSERT_TRUE(element.setRuleToken("SCALE", "1"));
    }
    ASSERT_TRUE(tables.isKey("E"));
    // The name stays known, but its node is cleared; otherwise the table would point at a
    // destroyed element. The release that follows has to cope with such an entry.
    EXPECT_EQ(tables.find("E")->node, nullptr);
    releaseIdentifierTable(tables);
}

TEST_F(ElementTest, TheElementHasAnEntityNamedAfterIt) {
    Element element("E", tables);
    // The entity exists from construction on, before a rule is set.
    ASSERT_NE(element.getEntity(), nullptr);
    EXPECT_EQ(element.getEntity()->getName(), "E");
}

TEST(ElementEvaluationTest, ValuesAndEvaluationAllocateNothingOnceResolved) {
    pwr::test::ScopedEnvironment env;
    RuleTables tables;
    tables.resetSource("C1CTR");
    IdentifierEntry& counter = tables.enter("C1CTR");
    tables.bind("xtal", createParseNode(NUMBER_NODE, TOKEN_NUMBER, "100"));
    Element c1("C1", tables);
    Element twice("twice", tables);
    // The counter times 10 / 100 gives a tenth of it, so 1000 becomes 100.
    ASSERT_TRUE(c1.setRuleToken("SCALE", "if @C1CTR >= 0 then @C1CTR * 10 / @xtal"));
    ASSERT_TRUE(c1.setRuleToken("MAP-0", "0"));
    ASSERT_TRUE(twice.setRuleToken("SCALE", "@C1 << 1"));
    Handler* handler = c1.setHandler(createHandler(Handler::DIFF));
    double value = 0;
    tables.setValue(counter, 1000);
    // Evaluating twice also evaluates C1, so both rules are resolved before the allocations are
    // counted.
    ASSERT_EQ(twice.evaluate(value), EVAL_VALUE);  // resolves the identifiers
    const std::size_t before = pwr::test::allocationCount();
    double total = 0;
    for (uint64_t sample = 2000; sample <= 20000; sample += 1000) {
        tables.setValue(counter, static_cast<double>(sample));
        ASSERT_EQ(c1.evaluate(value), EVAL_VALUE);
        // The handler gets its first sample inside the counted stretch, so even its first call
        // must not allocate.
        ASSERT_TRUE(handler->handleValue(value));
        total += value;
        // The handler changed only the local value, so @C1 is still the computed reading and not
        // the difference.
        ASSERT_EQ(twice.evaluate(value), EVAL_VALUE);
    }
    EXPECT_EQ(pwr::test::allocationCount(), before);
    // C1 runs from 200 to 2000. The first difference is 0 and the others add up to 2000 - 200 =
    // 1800. The last value is 2000 shifted left by one, which is 4000.
    EXPECT_EQ(total, 1800.0);
    EXPECT_EQ(value, 4000.0);
}

// Elements that refer to each other in a diamond, 24 levels deep: each level refers twice to
// the level below it, so evaluated anew at every reference the top would evaluate the bottom
// 2^24 times. Each element is evaluated once per sample, and a new sample is seen at once.
TEST_F(ElementTest, ADiamondOfTwentyFourLevelsEvaluatesEachElementOncePerSample) {
    constexpr int kLevels = 24;
    // The tables keep pointers to the elements, so each one is allocated by itself; stored
    // directly in the vector, they would move as it grows.
    std::vector<std::unique_ptr<Element>> levels;
    levels.push_back(std::make_unique<Element>("L0", tables));
    ASSERT_TRUE(levels.back()->setRuleToken("SCALE", "@A"));
    for (int level = 1; level <= kLevels; ++level) {
        const std::string below = "@L" + std::to_string(level - 1);
        levels.push_back(std::make_unique<Element>("L" + std::to_string(level), tables));
        // Half of the doubled value plus 1 adds one per level, so level n gives the sample plus n:
        // for sample 5, level 12 gives 17 and level 24 gives 29.
        ASSERT_TRUE(levels.back()->setRuleToken("SCALE", "(" + below + " + " + below + ") / 2 + 1"));
    }
    const auto start = std::chrono::steady_clock::now();
    for (double sample : {1.0, 5.0, 9.0}) {
        setValue("A", sample);
        double value = 0;
        ASSERT_EQ(levels.back()->evaluate(value), EVAL_VALUE);
        EXPECT_EQ(value, sample + kLevels);
        ASSERT_EQ(levels[kLevels / 2]->evaluate(value), EVAL_VALUE);  // a shared element, evaluated already
        EXPECT_EQ(value, sample + kLevels / 2);
    }
    // The limit covers all three samples. Evaluating at each reference would take 3 * 2^24, about
    // 50 million, evaluations of the bottom element.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.25);
}

TEST(ElementTokenTest, ElementTokensAreScaleDescriptionAndMappings) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    // Only the key is checked, not the value. A mapping key may have any of these suffixes after
    // MAP-, but MAP alone is refused, and case matters.
    for (const char* key : {"SCALE", "DESCRIPTION", "MAP-1", "MAP-x"}) {
        EXPECT_TRUE(isValidElementToken(key, "anything")) << key;
    }
    for (const char* key : {"CALC", "scale", "MAP"}) {
        EXPECT_FALSE(isValidElementToken(key, "1")) << key;
    }
    EXPECT_NE(env.debug().text().find(
                  "2WARNING: Invalid \"CALC\" token key scale passed to generic metric plugin!\n"),
              std::string::npos);
}

// A holder with the kinds of keys a group has.
class TestHolder : public TokenHolder {
  public:
    // The name REPORT becomes the prefix of the full token names. The flag marks a token as
    // required. A spec without a value list takes free text, and an allowed value may name further
    // tokens that it needs; COUNT is listed twice on purpose, to settle which entry counts.
    TestHolder() : TokenHolder("REPORT") {
        addTokenSpec("GROUP", TokenSpec(true));
        addTokenSpec("SEMANTIC", TokenSpec({{"COUNTER"}, {"VALUE"}}, true));
        addTokenSpec(
            "QUANTITY-TYPE",
            TokenSpec({{"TIME"}, {"COUNT", {"QUANTITY-UNIT", "QUANTITY-NAME"}}, {"COUNT", {"X"}}}, false));
    }
    TokenSpec* spec(const std::string& key) { return tokenSpec(key); }
};

TEST(TokenHolderTest, SpecsAllowValuesAndNameRequirements) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    TestHolder holder;
    EXPECT_TRUE(holder.isValidToken("SEMANTIC", "COUNTER"));
    EXPECT_FALSE(holder.isValidToken("SEMANTIC", "OTHER"));
    EXPECT_NE(
        env.debug().text().find("2WARNING: Invalid value OTHER given for \"REPORT\" token key SEMANTIC; "
                                "allowed values are:  COUNTER VALUE\n"),
        std::string::npos);
    EXPECT_TRUE(holder.isValidToken("GROUP", "a,b"));

    std::vector<std::string> required;
    holder.getRequiredTokens(required);
    // The names come back with the holder's prefix, and QUANTITY-TYPE is missing because it is
    // optional.
    EXPECT_EQ(required, (std::vector<std::string>{"REPORT-GROUP", "REPORT-SEMANTIC"}));
    // The first COUNT entry decides, so X is not among the results. The names come back sorted,
    // not in the order the spec lists them.
    EXPECT_EQ(holder.getTokenDependencies("REPORT-QUANTITY-TYPE", "COUNT"),
              (std::vector<std::string>{"REPORT-QUANTITY-NAME", "REPORT-QUANTITY-UNIT"}));
    EXPECT_TRUE(holder.getTokenDependencies("REPORT-QUANTITY-TYPE", "TIME").empty());
    EXPECT_TRUE(holder.getTokenDependencies("REPORT-NOPE", "COUNT").empty());

    // A refused value returns 1 and is not stored; an accepted one returns 0. The earlier
    // isValidToken calls only checked their values, so nothing is stored yet.
    EXPECT_EQ(holder.spec("SEMANTIC")->setValue("OTHER"), 1);
    EXPECT_EQ(holder.getTokenValue("SEMANTIC"), "");
    EXPECT_EQ(holder.spec("SEMANTIC")->setValue("VALUE"), 0);
    EXPECT_EQ(holder.getTokenValue("SEMANTIC"), "VALUE");
    EXPECT_EQ(holder.getTokenValue("NOPE"), "");
}

}  // namespace
