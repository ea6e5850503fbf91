// The rule expression language: lexing, parsing with its warnings, evaluation on doubles,
// the identifier table and dependency collection.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "controller/generic_rules/expression.h"
#include "support/test_support.h"

namespace {

constexpr double kNoValue = -12345.0;  // what an evaluation without a value leaves in place

// The result is an EVAL_ code, or -1 for a text that does not parse; the value is what the
// caller's variable holds afterwards, also when no value was produced.
struct EvalCase {
    const char* text;
    int result;
    double value;
};

// Parses the text under "t_rule" and evaluates the bound tree.
int parseAndEvaluate(RuleTables& tables, const std::string& text, double& value,
                     bool checkIdentifiers = false) {
    ExpressionParser parser(tables, checkIdentifiers);
    if (!parser.parse("t_rule", text)) {
        return -1;
    }
    return tables.find("t_rule")->node->evaluate(value);
}

class ExpressionEvaluationTest : public ::testing::TestWithParam<EvalCase> {};

TEST_P(ExpressionEvaluationTest, Evaluates) {
    const EvalCase& c = GetParam();
    pwr::test::ScopedEnvironment env;
    RuleTables tables;
    // Starting from kNoValue shows which outcomes leave the variable alone: a failed parse, a lone
    // nop and the failed nop + 1.
    double value = kNoValue;
    ASSERT_EQ(parseAndEvaluate(tables, c.text, value), c.result) << c.text;
    // A NaN compares unequal even to itself, so an expected NaN needs its own test.
    if (std::isnan(c.value)) {
        EXPECT_TRUE(std::isnan(value)) << c.text;
    } else {
        EXPECT_EQ(value, c.value) << c.text;
    }
}

const double kInf = std::numeric_limits<double>::infinity();

// Operators of one level group from the left: 8 - 2 - 1 is 5, not 7. || and && share a level, so 1
// || 0 && 0 is 0, and & binds tighter than ==, so 6 & 3 == 2 is 1, where C gives 1 and 0. Shift
// counts wrap at 64, so 1 << 65 is 2. Bitwise operands are cut to integers: 2.9 | 4.5 is 2 | 4, or
// 6. NaN counts as true. An if that yields EVAL_NONE still leaves its condition's value behind,
// hence 0 and 1. An else belongs to the nearest if.
INSTANTIATE_TEST_SUITE_P(
    Table, ExpressionEvaluationTest,
    ::testing::Values(EvalCase{"8 - 2 - 1", EVAL_VALUE, 5}, EvalCase{"2 + 3 * 4", EVAL_VALUE, 14},
                      EvalCase{"(2 + 3) * 4", EVAL_VALUE, 20}, EvalCase{"1 < 2 == 1", EVAL_VALUE, 1},
                      EvalCase{"6 & 3 == 2", EVAL_VALUE, 1}, EvalCase{"1 || 0 && 0", EVAL_VALUE, 0},
                      EvalCase{"0x10 + 1", EVAL_VALUE, 17}, EvalCase{"0x1.8", EVAL_VALUE, 1.5},
                      EvalCase{"1.2.3", EVAL_VALUE, 1.2}, EvalCase{"1 << 64", EVAL_VALUE, 1},
                      EvalCase{"1 << 65", EVAL_VALUE, 2}, EvalCase{"256 >> 4", EVAL_VALUE, 16},
                      EvalCase{"(0 - 1) & 255", EVAL_VALUE, 255}, EvalCase{"(0 - 1) >> 60", EVAL_VALUE, 15},
                      EvalCase{"2.9 | 4.5", EVAL_VALUE, 6},
                      EvalCase{"18446744073709551616 | 0", EVAL_VALUE, 9223372036854775808.0},
                      EvalCase{"(0 / 0) & 1", EVAL_VALUE, 0}, EvalCase{"1 / 0", EVAL_VALUE, kInf},
                      EvalCase{"(0 / 0) && 1", EVAL_VALUE, 1}, EvalCase{"(0 / 0) == (0 / 0)", EVAL_VALUE, 0},
                      EvalCase{"(0 / 0) != (0 / 0)", EVAL_VALUE, 1}, EvalCase{"(0 / 0) <= 1", EVAL_VALUE, 0},
                      EvalCase{"if 0 then 5", EVAL_NONE, 0}, EvalCase{"if 0 then 5 else 7", EVAL_VALUE, 7},
                      EvalCase{"if (0 / 0) then 1 else 2", EVAL_VALUE, 1},
                      EvalCase{"if 1 then if 0 then 1 else 2 else 3", EVAL_VALUE, 2},
                      EvalCase{"if 1 then nop else 3", EVAL_NONE, 1}, EvalCase{"nop", EVAL_NONE, kNoValue},
                      EvalCase{"nop + 1", EVAL_FAILED, kNoValue}, EvalCase{"if 1 2", EVAL_VALUE, 2},
                      EvalCase{"  1 + 2  \t\n", EVAL_VALUE, 3}, EvalCase{"((((7))))", EVAL_VALUE, 7},
                      EvalCase{"1+-2", -1, kNoValue}, EvalCase{"1 <=(2)", EVAL_VALUE, 1},
                      EvalCase{"-5", -1, kNoValue}, EvalCase{"!1", -1, kNoValue}, EvalCase{"", -1, kNoValue},
                      EvalCase{"1 2", -1, kNoValue}, EvalCase{"@", -1, kNoValue},
                      EvalCase{"1 !", -1, kNoValue}, EvalCase{"1e5", -1, kNoValue},
                      EvalCase{"IF 1 then 2", -1, kNoValue}, EvalCase{"(if 1 then 2)", -1, kNoValue},
                      EvalCase{"(1", -1, kNoValue}, EvalCase{"1 )", -1, kNoValue},
                      EvalCase{"@if", -1, kNoValue}, EvalCase{"1 $ 2", -1, kNoValue}));

// The warnings written while parsing, one per line.
std::string parseWarnings(const std::string& text, bool* parsed = nullptr) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    RuleTables tables;
    bool ok = false;
    {
        ExpressionParser parser(tables, false);
        ok = parser.parse("t_rule", text);
    }
    if (parsed != nullptr) {
        *parsed = ok;
    }
    return env.debug().text();
}

TEST(ExpressionParserTest, AMissingOperandIsReportedByEveryLevelFromTheTermOutwards) {
    bool parsed = true;
    // The chain also gives the precedence, tightest first: term, * and /, + and -, shifts,
    // bitwise, comparisons, logical. Each level needs its operand from the one before it, so the
    // missing number after the + fails through all seven.
    EXPECT_EQ(parseWarnings("1 +", &parsed),
              "WARNING: term_expr expects number!\n"
              "WARNING: md_expr expects term_expr!\n"
              "WARNING: pm_expr expects md_expr!\n"
              "WARNING: shift_expr expects pm_expr!\n"
              "WARNING: bit_expr expects shift_expr!\n"
              "WARNING: cond_expr expects bit_expr!\n"
              "WARNING: log_expr expects cond_expr!\n");
    EXPECT_FALSE(parsed);
}

TEST(ExpressionParserTest, WarningsNameWhatEachConstructMissed) {
    struct Case {
        const char* text;
        const char* warning;
    };
    // The parser may write more than the line listed, so the check is a search. @if fails because
    // if is a keyword, not a name. A lone ! is no symbol and has no text, hence EMPTY. In @a - b
    // the blank ends the name a, leaving b without its @.
    const Case cases[] = {
        {"if 1 2", "WARNING: if stmt expects THEN!\n"},
        {"if 1 then", "WARNING: if stmt expects stmt after \"THEN\"!\n"},
        {"if 1 then 2 else", "WARNING: if stmt expects valid \"THEN\" statement!\n"},
        {"if then 2", "WARNING: if stmt expects valid expr!\n"},
        {"@if", "WARNING: unexpected symbol 27\nWARNING: term_expr expects ident!\n"},
        {"(1", "WARNING: term_expr expects )!\n"},
        {"()", "WARNING: term_expr expects expr!\n"},
        {"1 2", "WARNING: extra symbols at end of production: 2\n"},
        {"1 !", "WARNING: extra symbols at end of production: <EMPTY>\n"},
        {"@a - b", "WARNING: term_expr expects number!\n"},
    };
    for (const Case& c : cases) {
        EXPECT_NE(parseWarnings(c.text).find(c.warning), std::string::npos) << c.text;
    }
}

TEST(ExpressionParserTest, AFailedIfStatementGoesOnFromWhereItStopped) {
    pwr::test::ScopedEnvironment env;
    RuleTables tables;
    ExpressionParser parser(tables, false);
    // The missing then makes the if fail at 2, with "if 1" already consumed. Parsing goes on from
    // there as a plain expression, so the result is the single number 2 and not a failure.
    std::unique_ptr<ParseNode> tree = parser.parseTree("if 1 2");
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->nodeKind(), NUMBER_NODE);
    EXPECT_EQ(tree->text(), "2");
}

TEST(ExpressionParserTest, TreesCarryTheirTokensAndParents) {
    pwr::test::ScopedEnvironment env;
    RuleTables tables;
    ExpressionParser parser(tables, false);
    std::unique_ptr<ParseNode> tree = parser.parseTree("if @a-b then 0x1F");
    ASSERT_NE(tree, nullptr);
    auto* ifNode = dynamic_cast<IfNode*>(tree.get());
    ASSERT_NE(ifNode, nullptr);
    EXPECT_EQ(ifNode->text(), "if");
    ASSERT_NE(ifNode->condition(), nullptr);
    EXPECT_EQ(ifNode->condition()->nodeKind(), IDENT_NODE);
    EXPECT_EQ(ifNode->condition()->text(), "a-b");
    EXPECT_EQ(ifNode->condition()->parent(), nullptr);
    EXPECT_EQ(ifNode->left()->text(), "0x1F");
    EXPECT_EQ(ifNode->left()->parent(), ifNode);
    // A missing else becomes a nop node, so the right branch is still a node, and a false
    // condition evaluates to EVAL_NONE.
    EXPECT_EQ(ifNode->right()->nodeKind(), NOP_NODE);
    EXPECT_EQ(ifNode->right()->text(), "nop");
    EXPECT_EQ(ifNode->right()->parent(), ifNode);
}

TEST(ExpressionParserTest, DeepNestingAndHugeExpressionsFailCleanly) {
    pwr::test::ScopedEnvironment env;
    RuleTables tables;
    ExpressionParser parser(tables, false);
    // The text one level too deep comes first, so the parse at the limit also shows that the same
    // parser works again after a failure.
    const int deep = ExpressionParser::kMaxNesting + 1;
    EXPECT_FALSE(parser.parse("t_rule", std::string(deep, '(') + "1" + std::string(deep, ')')));
    const int fine = ExpressionParser::kMaxNesting;
    EXPECT_TRUE(parser.parse("t_rule", std::string(fine, '(') + "1" + std::string(fine, ')')));
    std::string ifs;
    // Each round opens an if inside the previous then, so nesting without parentheses has to be
    // bounded as well; otherwise the recursion could run out of stack.
    for (int i = 0; i < 100000; ++i) {
        ifs += "if 1 then ";
    }
    EXPECT_FALSE(parser.parse("t_rule", ifs + "1"));
    EXPECT_FALSE(parser.parse("t_rule", std::string(100000, '(')));
}

// The bound counts the terms of an expression (numbers, @names, nop), not the operators
// between them: 4,096 terms with their 4,095 operators parse.
TEST(ExpressionParserTest, TheTermBoundCountsTermsNotOperators) {
    struct Row {
        int terms;
        bool parses;
    };
    for (const Row row : {Row{4095, true}, Row{ExpressionParser::kMaxTerms, true},
                          Row{ExpressionParser::kMaxTerms + 1, false}}) {
        pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        RuleTables tables;
        ExpressionParser parser(tables, false);
        std::string sum = "@a";
        // Adds one operator and one term a round: 3 terms give @a + 1 * @a. The text thus has
        // row.terms terms and one operator fewer.
        for (int i = 1; i < row.terms; ++i) {
            sum += i % 2 == 0 ? " * @a" : " + 1";
        }
        EXPECT_EQ(parser.parse("t_rule", sum), row.parses) << row.terms;
        const bool warned =
            env.debug().text().find("WARNING: expression has more than 4096 terms (numbers, @names and nop)!\n") !=
            std::string::npos;
        // A refused text must be refused for its size and not for some other error, and an
        // accepted one must not bring this warning.
        EXPECT_EQ(warned, !row.parses) << row.terms;
    }
}

TEST(ExpressionParserTest, TheDefinitionTestNeedsTheNameInTheTable) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    RuleTables tables;
    {
        ExpressionParser parser(tables, true);
        EXPECT_FALSE(parser.parse("t_rule", "@x + 1"));
    }
    EXPECT_NE(env.debug().text().find("WARNING: Identifier x NOT already defined?!\n"), std::string::npos);
    EXPECT_FALSE(tables.isKey("t_rule"));

    // Entering a name without a value is enough to pass the parser's check. The evaluation then
    // still fails, as the entry has no value yet.
    tables.enter("x");
    ExpressionParser parser(tables, true);
    ASSERT_TRUE(parser.parse("t_rule", "@x + 1"));
    env.debug().clear();
    double value = 0;
    EXPECT_EQ(tables.find("t_rule")->node->evaluate(value), EVAL_FAILED);
    EXPECT_NE(env.debug().text().find("WARNING: x required for IDENT evaluation, but NOT available yet!\n"),
              std::string::npos);
    EXPECT_NE(env.debug().text().find("WARNING: couldn't evaluate left-subtree of expression +\n"),
              std::string::npos);
}

TEST(ExpressionParserTest, AParserDiscardedWithATokenFreesItAndSaysSo) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_INFO);
    RuleTables tables;
    {
        // The 2 is read ahead but is not part of the expression. The parser still holds it when
        // the scope ends, and its destructor writes the line.
        ExpressionParser parser(tables, false);
        EXPECT_FALSE(parser.parse("t_rule", "1 2"));
    }
    EXPECT_NE(env.debug().text().find("INFO: Freeing tok 2\n"), std::string::npos);
    env.debug().clear();
    {
        ExpressionParser parser(tables, false);
        EXPECT_TRUE(parser.parse("t_rule", "1 + 2"));
    }
    EXPECT_EQ(env.debug().text().find("Freeing tok"), std::string::npos);
}

TEST(ExpressionLexerTest, SymbolsTakeTheLongestKnownPrefix) {
    struct Case {
        const char* text;
        std::vector<int> kinds;
    };
    // &&& splits into && and &. A dash continues a name, so @a-1 gives one identifier. Keywords
    // are matched in lower case, which makes IF an identifier. A number ends at the first
    // character that does not fit, so 0x1fg is 0x1f and g. After the lone = the lexer stays
    // invalid and does not go on to the 1.
    const Case cases[] = {
        {"<=(", {TOKEN_LE, TOKEN_LPAREN, TOKEN_END}},
        {"((", {TOKEN_LPAREN, TOKEN_LPAREN, TOKEN_END}},
        {"+-", {TOKEN_PLUS, TOKEN_MINUS, TOKEN_END}},
        {"&&&", {TOKEN_AND, TOKEN_BIT_AND, TOKEN_END}},
        {"@a-1 if then else nop IF",
         {TOKEN_AT, TOKEN_IDENT, TOKEN_IF, TOKEN_THEN, TOKEN_ELSE, TOKEN_NOP, TOKEN_IDENT, TOKEN_END}},
        {"0x1fg", {TOKEN_NUMBER, TOKEN_IDENT, TOKEN_END}},
        {"= 1", {TOKEN_INVALID, TOKEN_INVALID}},
    };
    for (const Case& c : cases) {
        ExpressionLexer lexer;
        const std::string text = c.text;
        lexer.reset(text);
        for (int expected : c.kinds) {
            lexer.next();
            EXPECT_EQ(lexer.kind(), expected) << c.text;
        }
    }
    ExpressionLexer lexer;
    const std::string text = "0X1f.8g";
    lexer.reset(text);
    lexer.next();
    EXPECT_EQ(lexer.text(), "0X1f.8");
    EXPECT_EQ(tokenTable().size(), 24u);
}

TEST(ParseNodeTest, TheFactoryMakesTheKindAskedFor) {
    EXPECT_EQ(createParseNode(MATH_NODE, TOKEN_PLUS, "+")->nodeKind(), MATH_NODE);
    EXPECT_EQ(createParseNode(NUMBER_NODE, TOKEN_NUMBER, "3")->text(), "3");
    EXPECT_EQ(createParseNode(IDENT_NODE, TOKEN_IDENT, nullptr)->text(), "");
    EXPECT_EQ(createParseNode(6, TOKEN_PLUS, "+"), nullptr);
    EXPECT_EQ(nodeKindForToken(TOKEN_NE), COND_NODE);
    EXPECT_EQ(nodeKindForToken(TOKEN_LPAREN), -1);

    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    // The factory does not match the token against the kind, so this odd pair is built and is
    // found out at evaluation. The warning quotes the token's number, so renumbering the tokens
    // changes the expected text.
    auto node = createParseNode(MATH_NODE, TOKEN_LT, "<");
    node->setLeft(createParseNode(NUMBER_NODE, TOKEN_NUMBER, "1"));
    node->setRight(createParseNode(NUMBER_NODE, TOKEN_NUMBER, "2"));
    double value = 0;
    EXPECT_EQ(node->evaluate(value), EVAL_FAILED);
    EXPECT_NE(env.debug().text().find("WARNING: unknown MATH symbol 14 (<)\n"), std::string::npos);
}

TEST(ToUnsigned64Test, ConvertsAsTheBitwiseOperatorsNeed) {
    EXPECT_EQ(toUnsigned64(3.9), 3u);
    // Negative values wrap as in two's complement, so -1 has all 64 bits set and (0 - 1) & 255 is
    // 255.
    EXPECT_EQ(toUnsigned64(-1.0), ~uint64_t{0});
    EXPECT_EQ(toUnsigned64(-0.5), 0u);
    // NaN and 2 to the power of 64, which no 64-bit integer can hold, give just the top bit. The
    // last value tested is the largest double below that limit, 2048 less, and stays exact.
    EXPECT_EQ(toUnsigned64(std::nan("")), uint64_t{1} << 63);
    EXPECT_EQ(toUnsigned64(18446744073709551616.0), uint64_t{1} << 63);
    EXPECT_EQ(toUnsigned64(-9223372036854775808.0), uint64_t{1} << 63);
    EXPECT_EQ(toUnsigned64(18446744073709549568.0), 18446744073709549568u);
}

TEST(RuleTablesTest, ValuesUpdateInPlaceAndIdentifiersFollowThem) {
    pwr::test::ScopedEnvironment env;
    RuleTables tables;
    IdentifierEntry& a = tables.enter("A");
    ExpressionParser parser(tables, true);
    ASSERT_TRUE(parser.parse("t_rule", "@A * 2"));
    ParseNode* tree = tables.find("t_rule")->node;
    tables.setValue(a, 21);
    ParseNode* valueNode = a.node;
    double value = 0;
    EXPECT_EQ(tree->evaluate(value), EVAL_VALUE);
    EXPECT_EQ(value, 42);
    tables.setValueText(a, "0x10");
    EXPECT_EQ(a.node, valueNode);
    EXPECT_EQ(tree->evaluate(value), EVAL_VALUE);
    EXPECT_EQ(value, 32);

    // A constant bound later replaces the value node; the reference sees it.
    tables.bind("A", createParseNode(NUMBER_NODE, TOKEN_NUMBER, "5"));
    EXPECT_EQ(tree->evaluate(value), EVAL_VALUE);
    EXPECT_EQ(value, 10);
}

TEST(RuleTablesTest, ReleasingDeletesAllButElementNodesAndIdentifiersFindTheirNewEntries) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_DEBUG);
    RuleTables tables;
    NumberNode element(TOKEN_NUMBER, "3");  // stands in for an element's own node
    // bindElement() leaves the node with its owner. Here it is a local variable, which the table
    // must not delete, while the value node of A belongs to the table and goes with it.
    tables.bindElement("E", &element);
    tables.setValue(tables.enter("A"), 1);
    ExpressionParser parser(tables, true);
    std::unique_ptr<ParseNode> tree = parser.parseTree("@A + 1");
    double value = 0;
    ASSERT_EQ(tree->evaluate(value), EVAL_VALUE);

    releaseIdentifierTable(tables);
    EXPECT_FALSE(tables.isKey("E"));
    EXPECT_FALSE(tables.isKey("A"));
    EXPECT_NE(env.debug().text().find("3DEBUG: not cleaning up element node E\n"), std::string::npos);
    EXPECT_EQ(element.evaluate(value), EVAL_VALUE);  // still alive

    // The old node of A is gone. The identifier has to find the new entry, since a pointer kept
    // from the first evaluation would dangle: 41 + 1 is 42.
    tables.setValue(tables.enter("A"), 41);
    ASSERT_EQ(tree->evaluate(value), EVAL_VALUE);
    EXPECT_EQ(value, 42);
}

TEST(RuleTablesTest, DependenciesReachElementsDirectlyAndThroughOtherElements) {
    pwr::test::ScopedEnvironment env;
    RuleTables tables;
    // resetSource() makes A and B sources with empty sets; k is just an identifier and gets no
    // set.
    tables.resetSource("A");
    tables.resetSource("B");
    tables.enter("A");
    tables.enter("B");
    tables.enter("k");
    ExpressionParser parser(tables, true);
    auto e0 = parser.parseTree("@A + @k");
    e0->collectDependencies("E0", tables.sourceDependencies());
    tables.enter("E0");
    auto e1 = parser.parseTree("if @B then @E0 else 1");
    // E0 is already in the set of A, which is how E1 gets there too without naming A. An element
    // therefore has to be collected after the ones it refers to.
    e1->collectDependencies("E1", tables.sourceDependencies());
    EXPECT_EQ(tables.sourceDependencies().at("A"), (std::set<std::string>{"E0", "E1"}));
    EXPECT_EQ(tables.sourceDependencies().at("B"), (std::set<std::string>{"E1"}));
    EXPECT_EQ(tables.sourceDependencies().count("k"), 0u);

    // Resetting a source empties its set but keeps the source; resetting the tables removes the
    // sources as well.
    tables.resetSource("A");
    EXPECT_TRUE(tables.sourceDependencies().at("A").empty());
    tables.reset();
    EXPECT_TRUE(tables.sourceDependencies().empty());
}

}  // namespace
