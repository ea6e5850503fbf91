// The grammar of the collection configuration files, one statement at a time.
#include "config/config_rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "config/parser.h"
#include "config_test_support.h"
#include "support/test_support.h"

namespace {

using pwr::test::parseText;
using pwr::test::reportedRules;
using pwr::test::specifiersOf;

struct StatementCase {
    // May hold several statements separated by line feeds.
    const char* statement;
    int result;
    std::vector<std::string> reports;     // failed rules, innermost first
    std::vector<std::string> specifiers;  // of ZETA afterwards
};

// Found by GoogleTest through the argument's type, so a failing case is shown by its statement.
void PrintTo(const StatementCase& c, std::ostream* os) {
    *os << c.statement;
}

class StatementTest : public ::testing::TestWithParam<StatementCase> {};

// Each case runs on a fresh parser. The failed rules are picked out of the debug text, which is
// captured at warning level. The specifiers are compared after failures as well, because what a
// statement stored before it failed remains.
TEST_P(StatementTest, AppliesTheStatementOrReportsTheFailedRules) {
    const StatementCase& c = GetParam();
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    pwr::Parser parser;
    EXPECT_EQ(parseText(parser, c.statement), c.result);
    EXPECT_EQ(reportedRules(scope.debug().text()), c.reports);
    EXPECT_EQ(specifiersOf(parser, "ZETA"), c.specifiers);
}

// The innermost rule reports first and each rule around it follows, so a bad range is reported
// from modelRangeSub outwards to platformSub.
const std::vector<std::string> kRangeChain = {"modelRangeSub",  "modelRange", "modelSpec",
                                              "modelOtherRule", "modelRule",  "platformSub"};

INSTANTIATE_TEST_SUITE_P(
    ModelStatements, StatementTest,
    ::testing::Values(
        StatementCase{"  ZETA_MODEL_FMS_CONSTANT_VALUE=200.17   # comment", 0, {}, {"FMS=200.17"}},
        StatementCase{
            "ZETA_MODEL_FMS_CONSTANT_VALUE=200.17, 200.18.2", 0, {}, {"FMS=200.17", "FMS=200.18.2"}},
        StatementCase{"ZETA_MODEL_FMS_CONSTANT_VALUE=", 0, {}, {}},
        StatementCase{"ZETA_MODEL_FMS_CONSTANT_VALUE=200.17,,200.18",
                      -1,
                      {"fmsValue", "fmsValues", "modelFMSRule", "modelRule", "platformSub"},
                      {"FMS=200.17"}},
        StatementCase{"ZETA_MODEL_FMS_CONSTANT_VALUE=262.17",
                      -1,
                      {"fmsValue", "fmsValues", "modelFMSRule", "modelRule", "platformSub"},
                      {}},
        StatementCase{"ZETA_MODEL_FMS_CONSTANT_VALUE=6.0x8c, 06.010.2", 0, {}, {"FMS=6.140", "FMS=6.16.2"}},
        StatementCase{
            "ZETA_MODEL_FMS_CONSTANT_RANGE=1,2", -1, {"modelFMSRule", "modelRule", "platformSub"}, {}},
        StatementCase{"ZETA_MODEL_PCI_CONSTANT_VALUE=VENDOR=0x1,DEVICE=0x2", 0, {}, {"PCI=1,2"}},
        StatementCase{"ZETA_MODEL_PCI_CONSTANT_VALUE=VENDOR=1,DEVICE=2",
                      -1,
                      {"pciValue", "modelPCIRule", "modelRule", "platformSub"},
                      {}},
        StatementCase{"ZETA_MODEL_PCI_CONSTANT_VALUE=VENDOR=0x0,DEVICE=0x10",
                      -1,
                      {"pciValue", "modelPCIRule", "modelRule", "platformSub"},
                      {}},
        StatementCase{"ZETA_MODEL_PCI_CONSTANT_VALUE=VENDOR=0x100000001,DEVICE=0x10",
                      -1,
                      {"pciValue", "modelPCIRule", "modelRule", "platformSub"},
                      {}},
        StatementCase{"ZETA_MODEL_PMT_CONSTANT_VALUE=GUID=0x1A2B", 0, {}, {"PMT=0x1a2b"}},
        StatementCase{"ZETA_MODEL_PMT_CONSTANT_VALUE=GUID=0x0",
                      -1,
                      {"PMTValue", "modelPMTRule", "modelRule", "platformSub"},
                      {}},
        StatementCase{"ZETA_MODEL_CHIP_CONSTANT_VALUE=ABC", 0, {}, {"CHIP=ABC"}},
        StatementCase{"ZETA_MODEL_CHIP_CONSTANT_VALUE=4294967296", 0, {}, {"CHIP=4294967296"}},
        StatementCase{"ZETA_MODEL_CHIP_CONSTANT_VALUE=-1", 0, {}, {"CHIP=-1"}},
        StatementCase{"ZETA_MODEL_CHIP_CONSTANT_VALUE=", 0, {}, {"CHIP="}},
        StatementCase{"ZETA_MODEL_CHIP_CONSTANT_RANGE=0x10, 31", 0, {}, {"CHIP=16,31"}},
        StatementCase{"ZETA_MODEL_CHIP_CONSTANT_RANGE=010,20,99", 0, {}, {"CHIP=16,20"}},
        StatementCase{"ZETA_MODEL_CHIP_CONSTANT_RANGE=0,019", 0, {}, {"CHIP=0,25"}},
        StatementCase{"ZETA_MODEL_CHIP_CONSTANT_RANGE=1.5,20", -1, kRangeChain, {}},
        StatementCase{"ZETA_MODEL_CHIP_CONSTANT_RANGE=-1,20", -1, kRangeChain, {}},
        StatementCase{"ZETA_MODEL_CHIP_CONSTANT_RANGE=16", -1, kRangeChain, {}},
        StatementCase{"ZETA_MODEL_CHIP_CONSTANT_RANGE=1,0x100000000", -1, kRangeChain, {}},
        StatementCase{"ZETA_MODEL_CHIP_CONSTANT_RANGE=1,two", -1, kRangeChain, {}},
        StatementCase{"ZETA_MODEL_CHIP_CONSTANT_LIST=1",
                      -1,
                      {"modelSpec", "modelOtherRule", "modelRule", "platformSub"},
                      {}},
        StatementCase{"ZETA_MODEL_9CHIP_CONSTANT_VALUE=1",
                      -1,
                      {"tag", "modelOtherRule", "modelRule", "platformSub"},
                      {}},
        StatementCase{"-ZETA_MODEL_CHIP_CONSTANT_VALUE=1", -1, {"platformHead", "platformRule"}, {}}));

// ALL is the root of the platform tree, and the same specifier that ZETA may carry is an error on
// it.
TEST(ModelStatementTest, FmsIsRefusedOnTheRoot) {
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    pwr::Parser parser;
    EXPECT_EQ(parseText(parser, "ALL_MODEL_FMS_CONSTANT_VALUE=200.17"), -1);
    EXPECT_EQ(reportedRules(scope.debug().text()),
              (std::vector<std::string>{"modelFMSRule", "modelRule", "platformSub"}));
    // Two lines are expected: the rule gives the reason, then the statement loop names the line
    // that failed.
    EXPECT_EQ(scope.errors().text(),
              "1ERROR: ERROR: \"ALL\" is NOT allowed to have \"FMS\" as a model specifier!\n"
              "1ERROR: ERROR parsing line ALL_MODEL_FMS_CONSTANT_VALUE=200.17\n");
}

// A zero id must come back as -1 with an error text, not as an exception.
TEST(ModelStatementTest, ZeroPciIdIsAnOrdinaryRuleFailure) {
    pwr::test::ScopedEnvironment scope;
    pwr::Parser parser;
    EXPECT_EQ(parseText(parser,
                        "ZETA-LITE_MODEL_PCI_CONSTANT_VALUE=VENDOR=0x0,DEVICE=0x10\n"
                        "ZETA-LITE_MODEL_PCI_CONSTANT_VALUE=VENDOR=0x1,DEVICE=0x10\n"),
              -1);
    EXPECT_EQ(scope.errors().text(),
              "1ERROR: Invalid version and/or device passed to PCI specifier\n"
              "1ERROR: ERROR parsing line ZETA-LITE_MODEL_PCI_CONSTANT_VALUE=VENDOR=0x0,DEVICE=0x10\n");
    // The second statement is valid but is not applied, because the first one ended the parse.
    EXPECT_EQ(specifiersOf(parser, "ZETA-LITE"), std::vector<std::string>{});
}

// The chain for a capability property that no rule knows. A known property with a bad value or a
// misspelt last key reports its own rule in front of these.
const std::vector<std::string> kCapChain = {"capSub", "capRule", "metricRule", "platformSub"};

// None of these statements is a model statement, so the expected specifiers are empty throughout.
// INHERIT values are matched by case, so Extend is refused. A command-line name must be unique
// among the features of one platform: FOO may repeat its own name, and BAR may use it on
// ZETA-LITE, but BAR on ZETA may not.
INSTANTIATE_TEST_SUITE_P(
    FeatureStatements, StatementTest,
    ::testing::Values(StatementCase{"ZETA_FOO_CAPABILITY_HIDDEN_VALUE=yes",
                                    -1,
                                    {"capSubHidden", "capSub", "capRule", "metricRule", "platformSub"},
                                    {}},
                      StatementCase{"ZETA_FOO_CAPABILITY_HIDDEN_VALU=TRUE",
                                    -1,
                                    {"capSubHidden", "capSub", "capRule", "metricRule", "platformSub"},
                                    {}},
                      StatementCase{"ZETA_FOO_CAPABILITY_COMMAND-LINE_VALU=foo",
                                    -1,
                                    {"capSubCmdline", "capSub", "capRule", "metricRule", "platformSub"},
                                    {}},
                      StatementCase{"ZETA_FOO_CAPABILITY_ICON_VALUE=x", -1, kCapChain, {}},
                      StatementCase{"ZETA_FOO_INHERIT_MODE_VALUE=Extend",
                                    -1,
                                    {"inheritValue", "inheritMode", "inheritSub", "inheritRule", "metricRule",
                                     "platformSub"},
                                    {}},
                      StatementCase{"ZETA_FOO_INHERIT_KIND_VALUE=EXTEND",
                                    -1,
                                    {"inheritSub", "inheritRule", "metricRule", "platformSub"},
                                    {}},
                      StatementCase{"ZETA_FOO_INHERIT_MODE_VALUES=EXTEND",
                                    -1,
                                    {"inheritMode", "inheritSub", "inheritRule", "metricRule", "platformSub"},
                                    {}},
                      StatementCase{"ZETA_FOO_9RES_MSG_ID=1", -1, {"tag", "metricRule", "platformSub"}, {}},
                      // A feature is chosen by its name: a blank one, or the name of another
                      // feature of the platform, could not be chosen.
                      StatementCase{"ZETA_FOO_CAPABILITY_COMMAND-LINE_VALUE=  ",
                                    -1,
                                    {"capSubCmdline", "capSub", "capRule", "metricRule", "platformSub"},
                                    {}},
                      StatementCase{"ZETA_FOO_CAPABILITY_COMMAND-LINE_VALUE=foo\n"
                                    "ZETA_BAR_CAPABILITY_COMMAND-LINE_VALUE=foo",
                                    -1,
                                    {"capSubCmdline", "capSub", "capRule", "metricRule", "platformSub"},
                                    {}},
                      StatementCase{"ZETA_FOO_CAPABILITY_COMMAND-LINE_VALUE=foo\n"
                                    "ZETA_FOO_CAPABILITY_COMMAND-LINE_VALUE=foo\n"
                                    "ZETA-LITE_BAR_CAPABILITY_COMMAND-LINE_VALUE=foo",
                                    0,
                                    {},
                                    {}}));

// Repeated properties behave differently. The last help string replaces the earlier one, groups
// collect in a set without duplicates, and HIDDEN stays on once it was set, even when a later
// statement says false. The value of HIDDEN is accepted in any of the spellings used here, True,
// false and FALSE.
TEST(CapabilityStatementTest, CapabilityCollectsItsProperties) {
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    pwr::Parser parser;
    ASSERT_EQ(parseText(parser,
                        "ZETA_FOO_CAPABILITY_COMMAND-LINE_VALUE= foo-states \n"
                        "ZETA_FOO_CAPABILITY_HELP-STRING_VALUE=first\n"
                        "ZETA_FOO_CAPABILITY_HELP-STRING_VALUE=Foo residencies\n"
                        "ZETA_FOO_CAPABILITY_GROUP_VALUE=power\n"
                        "ZETA_FOO_CAPABILITY_GROUP_VALUE=all\n"
                        "ZETA_FOO_CAPABILITY_GROUP_VALUE=power\n"
                        "ZETA_FOO_CAPABILITY_HIDDEN_VALUE=True\n"
                        "ZETA_FOO_CAPABILITY_HIDDEN_VALUE=false\n"
                        "ZETA_BAR_CAPABILITY_HIDDEN_VALUE=FALSE\n"),
              0);
    const auto& caps = parser.findPlatform("ZETA")->getConfigCaps();
    ASSERT_EQ(caps.size(), 2u);
    // The key holds the prefix twice, after the platform's name. at() throws if the entry is
    // missing, so a wrong key fails the test instead of adding an empty entry.
    const pwr::ConfigCap& foo = *caps.at("ZETA_FOO_FOO");
    // The blanks around the name in the statement are gone.
    EXPECT_EQ(foo.getName(), "foo-states");
    EXPECT_EQ(foo.getDescription(), "Foo residencies");
    EXPECT_EQ(foo.getConfigfilePrefix(), "FOO");
    EXPECT_EQ(foo.getGroups(), (pwr::PWSet<std::string>{"all", "power"}));
    EXPECT_TRUE(foo.isHidden());
    EXPECT_FALSE(caps.at("ZETA_BAR_BAR")->isHidden());
}

// The mode belongs to a platform and a prefix together, and a later statement for the same pair
// replaces the earlier one.
TEST(CapabilityStatementTest, InheritModeIsStoredPerPrefix) {
    pwr::Parser parser;
    ASSERT_EQ(parseText(parser,
                        "ZETA_FOO_INHERIT_MODE_VALUE=EXTEND\nZETA_BAR_INHERIT_MODE_VALUE=EXTEND\n"
                        "ZETA_BAR_INHERIT_MODE_VALUE=OVERRIDE\n"),
              0);
    // Starts as the opposite of what FOO should give. The lookup for FOO then leaves EXTEND
    // behind, so the OVERRIDE expected for BAR must also have been written by its own lookup.
    pwr::InheritMode mode = pwr::INHERIT_OVERRIDE;
    const pwr::Platform& zeta = *parser.findPlatform("ZETA");
    ASSERT_TRUE(zeta.getInheritMode("FOO", mode));
    EXPECT_EQ(mode, pwr::INHERIT_EXTEND);
    ASSERT_TRUE(zeta.getInheritMode("BAR", mode));
    EXPECT_EQ(mode, pwr::INHERIT_OVERRIDE);
    // A prefix without a statement is reported through the return value, so a caller has to check
    // it before using the mode.
    EXPECT_FALSE(zeta.getInheritMode("BAZ", mode));
}

// A statement that cannot be cut into six tokens ends in an exception, unlike a failed rule, which
// returns -1. The first text has its four underscores but no equals sign; the second has an equals
// sign but one underscore too few.
TEST(StatementLoopTest, StatementThatIsNotSixTokensIsThrown) {
    for (const char* statement : {"ZETA_FOO_RESIDENCY_MSG_ID", "ZETA_FOO_RESIDENCY_MSG=1"}) {
        pwr::Parser parser;
        try {
            parseText(parser, statement);
            // Reached when the call returned normally, whatever its result was.
            ADD_FAILURE() << "no exception for " << statement;
        } catch (const std::string& text) {
            EXPECT_EQ(text, std::string("ERROR parsing line ") + statement);
        }
    }
}

// The last line would be a complete statement without its #, so an empty platform table shows that
// comments are dropped before the rules see them.
TEST(StatementLoopTest, CommentsAndBlankLinesAddNothing) {
    pwr::Parser parser;
    EXPECT_EQ(parseText(parser, "# only comments\n\n   \t\n# ZETA_MODEL_FMS_CONSTANT_VALUE=1.2\n"), 0);
    EXPECT_TRUE(parser.getPlatformTable().getPlatforms().empty());
}

// Parsing is not undone on failure. The first value stays, the incomplete range ends the parse,
// and the third statement is not applied.
TEST(StatementLoopTest, StopsAtTheFirstFailingStatement) {
    pwr::Parser parser;
    EXPECT_EQ(parseText(parser,
                        "ZETA_MODEL_CHIP_CONSTANT_VALUE=1\nZETA_MODEL_CHIP_CONSTANT_RANGE=1\n"
                        "ZETA_MODEL_CHIP_CONSTANT_VALUE=3\n"),
              -1);
    EXPECT_EQ(specifiersOf(parser, "ZETA"), std::vector<std::string>{"CHIP=1"});
}

// Children may be defined before their parents, as long as every parent has been defined when
// checkUndefinedParents() runs. The chain here is ZETA-LITE-X, ZETA-LITE, ZETA and then the root
// ALL.
TEST(PlatformTreeTest, ParentsMayComeLaterAndMustComeAtAll) {
    pwr::test::ScopedEnvironment scope;
    pwr::Parser parser;
    // The third statement writes the platform as "ZETA-". It counts as the definition of ZETA,
    // since ALL is the one parent reported as missing below.
    ASSERT_EQ(parseText(parser,
                        "ZETA-LITE-X_MODEL_CHIP_CONSTANT_VALUE=1\nZETA-LITE_MODEL_CHIP_CONSTANT_VALUE=2\n"
                        "ZETA-_MODEL_CHIP_CONSTANT_VALUE=3\n"),
              0);
    EXPECT_FALSE(parser.checkUndefinedParents());
    EXPECT_EQ(scope.errors().text(),
              "1ERROR: the following \"parent\" platforms have not been defined: ALL\n");
    const pwr::Platform* zeta = parser.findPlatform("ZETA");
    ASSERT_NE(zeta, nullptr);
    EXPECT_EQ(parser.findPlatform("ZETA-LITE")->getParent(), zeta);
    EXPECT_EQ(parser.findPlatform("ZETA-LITE-X")->getParent(), parser.findPlatform("ZETA-LITE"));
    // With ALL undefined, ZETA has no parent yet.
    EXPECT_EQ(zeta->getParent(), nullptr);

    // Any statement defines a platform, so an inheritance mode for ALL is enough. The same parser
    // takes further text and keeps its earlier platforms.
    ASSERT_EQ(parseText(parser, "ALL_FOO_INHERIT_MODE_VALUE=OVERRIDE\n"), 0);
    EXPECT_TRUE(parser.checkUndefinedParents());
    const pwr::Platform* all = parser.findPlatform("ALL");
    EXPECT_EQ(zeta->getParent(), all);
    EXPECT_EQ(all->getParent(), nullptr);
    // The list holds direct children; ZETA-LITE and ZETA-LITE-X are reached through ZETA.
    EXPECT_EQ(all->getChildren(), std::vector<pwr::Platform*>{parser.findPlatform("ZETA")});
}

}  // namespace

namespace {

using pwr::test::fullNames;
using pwr::test::operationNames;
using pwr::test::settingsOf;

// Message statements against the test collectors.
class MessageRulesTest : public ::testing::Test {
  protected:
    // The registry must be built before any message statement is parsed, because the rules look up
    // the mechanism and category names in it. The flag decides whether the constants collector is
    // available.
    explicit MessageRulesTest(bool constants = true) : m_collectors(constants) {
        m_parser.buildOperationRegistry(m_collectors.all(), m_collectors.system);
    }
    int parse(const std::string& text) { return parseText(m_parser, text); }
    // Gives null for an unknown platform, so a test can assert on the result before using it.
    pwr::InputMsg* message(const std::string& platform, const std::string& fullName) {
        const pwr::Platform* p = m_parser.findPlatform(platform);
        return p != nullptr ? p->getMessage(fullName) : nullptr;
    }
    // Dereferences the message unchecked, so the name must already have been parsed for ZETA.
    const pwr::TriggerGroup& group(const std::string& fullName, bool maxDetail) {
        return pwr::Parser::getTriggerGroup(*message("ZETA", fullName), maxDetail);
    }

    // Declared before the parser and therefore destroyed after it, since the parser's registry is
    // built from these collectors.
    pwr::test::TestCollectors m_collectors;
    pwr::Parser m_parser;
};

// As in the cases above, the text may hold several statements; the reports then come from the one
// that failed.
struct RuleCase {
    const char* text;
    int result;
    std::vector<std::string> reports;
};

void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.text;
}

// Takes its parameter through WithParamInterface because MessageRulesTest already derives from
// ::testing::Test. TestWithParam would bring in that base a second time.
class MessageRuleChainTest : public MessageRulesTest, public ::testing::WithParamInterface<RuleCase> {};

// Some refusals also write to standard error, for instance when read and write commands meet in
// one message. That text is captured to keep it out of the test output and is not compared here.
TEST_P(MessageRuleChainTest, AcceptsOrReportsTheFailedRules) {
    const RuleCase& c = GetParam();
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(parse(c.text), c.result);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reportedRules(scope.debug().text()), c.reports);
}

// Appends the three rules that enclose every message statement. For example, {"msgSub"} becomes
// msgSub, tagSub, metricRule, platformSub.
std::vector<std::string> chain(std::vector<std::string> inner) {
    for (const char* outer : {"tagSub", "metricRule", "platformSub"}) {
        inner.push_back(outer);
    }
    return inner;
}

// Trigger lists allow no blank after a comma, and the CPU is a whole number or ANY in capitals.
// Once a message has a command or an operation, a conflicting one is refused: a write trigger
// after COUNTER, MAILBOX after COUNTER, a constant after MAILBOX, INIT after BEGIN. SENSOR after
// COUNTER passes because SENSOR is not available here and adds no operation. Setting the same
// category or constant twice is refused. An empty READ-WHEN is accepted, but an empty id, CPU or
// source is not.
INSTANTIATE_TEST_SUITE_P(
    Statements, MessageRuleChainTest,
    ::testing::Values(
        RuleCase{"ZETA_FOO_R_MSG_ID=", -1, chain({"msgIDValue", "msgID", "msgSub"})},
        RuleCase{"ZETA_FOO_R_MSG_ID=1.5", -1, chain({"msgIDValue", "msgID", "msgSub"})},
        RuleCase{"ZETA_FOO_R_MSG_READ-WHEN=BEGIN, END", -1,
                 chain({"trigger", "triggers", "msgReadWhen", "msgSub"})},
        RuleCase{"ZETA_FOO_R_MSG_READ-WHEN=BEGIN,,END", -1,
                 chain({"trigger", "triggers", "msgReadWhen", "msgSub"})},
        RuleCase{"ZETA_FOO_R_MSG_READ-WHEN=NOTIFIER", -1,
                 chain({"notifierTrigger", "trigger", "triggers", "msgReadWhen", "msgSub"})},
        RuleCase{"ZETA_FOO_R_MSG_READ-WHEN=NOTIFIER=", -1,
                 chain({"notifierTrigger", "trigger", "triggers", "msgReadWhen", "msgSub"})},
        RuleCase{"ZETA_FOO_R_MSG_READ-WHEN=NOTIFIERX=ABC", -1,
                 chain({"notifierTrigger", "trigger", "triggers", "msgReadWhen", "msgSub"})},
        RuleCase{"ZETA_FOO_R_MSG_WRITE-WHEN-MAX-DETAIL=TRACEPOINTS=x", -1,
                 chain({"traceTrigger", "trigger", "triggers", "msgWriteWhenMaxDetail", "msgSub"})},
        RuleCase{"ZETA_FOO_R_COUNTER_INDEX=1\nZETA_FOO_R_MSG_WRITE-WHEN=BEGIN", -1,
                 chain({"trigger", "triggers", "msgWriteWhen", "msgSub"})},
        RuleCase{"ZETA_FOO_R_MSG_READ-WHEN=BEGIN\nZETA_FOO_R_MSG_WRITE-WHEN-MAX-DETAIL=END", -1,
                 chain({"trigger", "triggers", "msgWriteWhenMaxDetail", "msgSub"})},
        RuleCase{"ZETA_FOO_R_MSG_READ-WHEN=BEGIN\nZETA_FOO_R_MSG_READ-WHEN=INIT", -1,
                 chain({"trigger", "triggers", "msgReadWhen", "msgSub"})},
        RuleCase{"ZETA_FOO_R_MSG_READ-WHICH-CPU=any", -1, chain({"readWriteCPU", "msgReadWhere", "msgSub"})},
        RuleCase{"ZETA_FOO_R_MSG_READ-WHICH-CPU=1.5", -1, chain({"readWriteCPU", "msgReadWhere", "msgSub"})},
        RuleCase{"ZETA_FOO_R_MSG_READ-WHICH-CPU=99999999999999999999", -1,
                 chain({"readWriteCPU", "msgReadWhere", "msgSub"})},
        RuleCase{"ZETA_FOO_R_MSG_WRITE-WHICH-CPU=", -1, chain({"readWriteCPU", "msgWriteWhere", "msgSub"})},
        RuleCase{"ZETA_FOO_R_MSG_COLOR=red", -1, chain({"msgSub"})},
        RuleCase{"ZETA_FOO_R_MSG_GROUP=A,,B", -1, chain({"name", "msgGroupList", "msgGroup", "msgSub"})},
        RuleCase{"ZETA_FOO_R_MSG_GROUP=A, 9B", -1, chain({"name", "msgGroupList", "msgGroup", "msgSub"})},
        RuleCase{"ZETA_FOO_R_MSG_SOURCE=NOPE", -1, chain({"msgSourceRule", "msgSource", "msgSub"})},
        RuleCase{"ZETA_FOO_R_MSG_SOURCE=", -1, chain({"msgSourceRule", "msgSource", "msgSub"})},
        RuleCase{"ZETA_FOO_R_CONSTANT_MAX=1\nZETA_FOO_R_CONSTANT_MAX=2", -1,
                 chain({"constantAnyValue", "constantAny", "constantSub"})},
        RuleCase{"ZETA_FOO_R_MAILBOX_COMMAND=1\nZETA_FOO_R_CONSTANT_MAX=2", -1, chain({"constantSub"})},
        RuleCase{"ZETA_FOO_R_COUNTER_NOSUCH=1", -1, chain({"hwCatRule"})},
        RuleCase{"ZETA_FOO_R_COUNTER_INDEX=1\nZETA_FOO_R_COUNTER_INDEX=2", -1,
                 chain({"directValue", "value"})},
        RuleCase{"ZETA_FOO_R_NOSUCH_INDEX=1", -1, chain({"hwMechRule"})},
        RuleCase{"ZETA_FOO_R_COUNTER_INDEX=1\nZETA_FOO_R_MAILBOX_COMMAND=2", -1, chain({"hwMechRule"})},
        RuleCase{"ZETA_FOO_R_COUNTER_INDEX=1\nZETA_FOO_R_SENSOR_INDEX=1", 0, {}},
        RuleCase{"ZETA_FOO_R_MSG_READ-WHEN=", 0, {}},
        RuleCase{"ZETA_FOO_R_MSG_READ-WHICH-CPU=3\nZETA_FOO_R_MSG_WRITE-WHICH-CPU=ANY", 0, {}},
        // A misspelt category is refused also for an operation this system does not offer.
        RuleCase{"ZETA_FOO_R_SENSOR_NOSUCH=1", -1, chain({"hwCatRule"})},
        RuleCase{"ZETA_FOO_R_SENSOR_INDEX=1", 0, {}},
        // A sample's record holds the message id in 8 bits.
        RuleCase{"ZETA_FOO_R_MSG_ID=256", -1, chain({"msgIDValue", "msgID", "msgSub"})},
        RuleCase{"ZETA_FOO_R_MSG_ID=0xFF", 0, {}}));

// Numbering starts at 1 for each platform and prefix and follows the first mention, even a mention
// as a group member. A takes 1, B takes 2 inside A's group statement, so C gets 3. An explicit id
// replaces the counted one and need not be unique: 0x10 and 010 are both 16. BAR and ZETA-LITE
// count for themselves and start at 1 again.
TEST_F(MessageRulesTest, MessageIdsCountPerPrefixInOrderOfFirstMention) {
    ASSERT_EQ(
        parse("ZETA_FOO_A_MSG_GROUP=B\nZETA_FOO_C_MSG_READ-WHEN=BEGIN\nZETA_FOO_D_MSG_ID=0x10\n"
              "ZETA_FOO_E_MSG_ID=010\nZETA_BAR_X_MSG_READ-WHEN=END\nZETA-LITE_FOO_A_MSG_READ-WHEN=END\n"),
        0);
    const struct {
        const char* platform;
        const char* name;
        int id;
    } expected[] = {{"ZETA", "ZETA_FOO_A", 1},  {"ZETA", "ZETA_FOO_C", 3},
                    {"ZETA", "ZETA_FOO_D", 16}, {"ZETA", "ZETA_FOO_E", 16},
                    {"ZETA", "ZETA_BAR_X", 1},  {"ZETA-LITE", "ZETA-LITE_FOO_A", 1}};
    for (const auto& e : expected) {
        // Stops the test before the next line would use a null message.
        ASSERT_NE(message(e.platform, e.name), nullptr) << e.name;
        EXPECT_EQ(message(e.platform, e.name)->getMsgID(), e.id) << e.name;
    }
    // B was made by the group statement with id 2; its name now leads to A.
    EXPECT_EQ(message("ZETA", "ZETA_FOO_B"), message("ZETA", "ZETA_FOO_A"));
}

// A trigger with a name is stored in two parts. The kind, such as NOTIFIER, goes into the triggers
// and the name after its equals sign into a separate set. The normal and the max-detail statements
// fill separate groups, and a read trigger makes the message a read command.
TEST_F(MessageRulesTest, TriggersFillTheirGroups) {
    ASSERT_EQ(parse("ZETA_FOO_R_MSG_READ-WHEN=BEGIN,NOTIFIER=ABC,END\n"
                    "ZETA_FOO_R_MSG_READ-WHEN-MAX-DETAIL=TRACEPOINT=tp,POLL\n"),
              0);
    EXPECT_EQ(group("ZETA_FOO_R", false).triggers, (pwr::PWSet<std::string>{"BEGIN", "END", "NOTIFIER"}));
    EXPECT_EQ(group("ZETA_FOO_R", false).notifierNames, pwr::PWSet<std::string>{"ABC"});
    EXPECT_EQ(group("ZETA_FOO_R", true).triggers, (pwr::PWSet<std::string>{"POLL", "TRACEPOINT"}));
    EXPECT_EQ(group("ZETA_FOO_R", true).tracepointNames, pwr::PWSet<std::string>{"tp"});
    EXPECT_EQ(message("ZETA", "ZETA_FOO_R")->getCommand(), pwr::PV_OP_READ);
}

// The first trigger fixes the message's command as a read, so the write trigger cannot join it,
// although BEGIN itself is known for both.
TEST_F(MessageRulesTest, WriteTriggerAfterReadTriggerIsRefused) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(parse("ZETA_FOO_R_MSG_READ-WHEN=BEGIN\nZETA_FOO_R_MSG_WRITE-WHEN=BEGIN\n"), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Commands are not compatible!\n");
}

// Grouping moves the members' triggers and operations into the message that carries the group, and
// the members' names lead to that message from then on.
TEST_F(MessageRulesTest, GroupMergesMembersIntoTheGroupsMessage) {
    // Naming a message in its own group does no harm and is mentioned in the debug text, which
    // needs the debug level to be captured.
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_DEBUG);
    ASSERT_EQ(parse("ZETA_FOO_A_MSG_READ-WHEN=BEGIN\nZETA_FOO_A_COUNTER_INDEX=1\n"
                    "ZETA_FOO_B_MSG_READ-WHEN=BEGIN,END\nZETA_FOO_B_COUNTER_INDEX=2\n"
                    "ZETA_FOO_A_MSG_GROUP=A, B\nZETA_FOO_B_COUNTER_OFFSET=4\n"),
              0);
    EXPECT_NE(scope.debug().text().find("told to add a group ZETA_FOO_A to itself?!"), std::string::npos);
    pwr::InputMsg* a = message("ZETA", "ZETA_FOO_A");
    EXPECT_EQ(message("ZETA", "ZETA_FOO_B"), a);
    EXPECT_EQ(group("ZETA_FOO_A", false).triggers, (pwr::PWSet<std::string>{"BEGIN", "END"}));
    EXPECT_EQ(operationNames(*a), (std::vector<std::string>{"FOO_A_COUNTER", "FOO_B_COUNTER"}));
    // The OFFSET statement came after the merge and still names B. It reaches B's operation inside
    // the merged message and leaves A's own operation alone.
    EXPECT_EQ(settingsOf(a->getOperations()[1]), (std::vector<std::string>{"INDEX=2", "OFFSET=4"}));
    std::vector<pwr::InputMsg*> resolved;
    ASSERT_EQ(m_parser.getMessagesFor_i(resolved, "FMS=ZETA", "FOO"), 0);
    // Two names lead to the same message, yet it is handed out once.
    EXPECT_EQ(fullNames(resolved), std::vector<std::string>{"ZETA_FOO_A"});
}

// Members are refused for two separate reasons: operations of different collectors, as COUNTER and
// MAILBOX, and triggers that cannot be combined, as BEGIN and INIT.
TEST_F(MessageRulesTest, GroupRefusesMembersThatCannotJoin) {
    pwr::test::ScopedEnvironment scope;
    EXPECT_EQ(parse("ZETA_FOO_A_COUNTER_INDEX=1\nZETA_FOO_B_MAILBOX_COMMAND=2\nZETA_FOO_A_MSG_GROUP=B\n"),
              -1);
    EXPECT_NE(scope.errors().text().find("1ERROR: ERROR appending messages ZETA_FOO_A and ZETA_FOO_B; CANNOT "
                                         "append messages if collectors are different!\n"),
              std::string::npos);
    // The second part uses the same parser, so it needs the new names C and D, and the errors of
    // the first part must not satisfy the next search.
    scope.errors().clear();
    EXPECT_EQ(
        parse("ZETA_FOO_C_MSG_READ-WHEN=BEGIN\nZETA_FOO_D_MSG_READ-WHEN=INIT\nZETA_FOO_C_MSG_GROUP=D\n"), -1);
    EXPECT_NE(scope.errors().text().find(
                  "1ERROR: Msg ZETA_FOO_C and ZETA_FOO_D have incompatible read capabilities!\n"),
              std::string::npos);
}

// The source is looked up in the parent platform too: ZETA-LITE has no A, so B takes the one of
// ZETA. The copy is renamed after B, and a later setting changes the copy alone.
TEST_F(MessageRulesTest, SourceCopiesTheOperationOfAnotherMessage) {
    ASSERT_EQ(
        parse("ZETA_FOO_A_COUNTER_INDEX=1\nZETA-LITE_FOO_B_MSG_SOURCE=A\nZETA-LITE_FOO_B_COUNTER_OFFSET=2\n"
              "ZETA_FOO_A_MSG_SOURCE=A\n"),
        0);
    const pwr::InputMsg& b = *message("ZETA-LITE", "ZETA-LITE_FOO_B");
    EXPECT_EQ(operationNames(b), std::vector<std::string>{"FOO_B_COUNTER"});
    EXPECT_EQ(settingsOf(b.getOperations()[0]), (std::vector<std::string>{"INDEX=1", "OFFSET=2"}));
    // A message that names itself as its source is accepted and stays as it was.
    EXPECT_EQ(settingsOf(message("ZETA", "ZETA_FOO_A")->getOperations()[0]),
              std::vector<std::string>{"INDEX=1"});
}

// In turn: the source belongs to a group, the target already has an operation, and the source
// exists just in a child platform, which a parent does not search.
TEST_F(MessageRulesTest, SourceRefusals) {
    const struct {
        const char* text;
        const char* warning;
    } cases[] = {
        {"ZETA_FOO_A_COUNTER_INDEX=1\nZETA_FOO_C_COUNTER_INDEX=1\nZETA_FOO_A_MSG_GROUP=C\nZETA_FOO_B_MSG_"
         "SOURCE=A\n",
         "WARNING: message A cannot be sourced since it is part of a group!\n"},
        {"ZETA_FOO_A_COUNTER_INDEX=1\nZETA_FOO_B_COUNTER_INDEX=1\nZETA_FOO_B_MSG_SOURCE=A\n",
         "WARNING: CANNOT source to non-empty message ZETA_FOO_B!\n"},
        {"ZETA-LITE_FOO_A_COUNTER_INDEX=1\nZETA_FOO_B_MSG_SOURCE=A\n",
         "WARNING: CANNOT source from non-existant msg A!\n"},
    };
    for (const auto& c : cases) {
        pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
        // A failed text leaves its earlier statements in the parser, so each case gets a new one.
        // The collectors are shared with the fixture.
        pwr::Parser parser;
        parser.buildOperationRegistry(m_collectors.all(), m_collectors.system);
        EXPECT_EQ(parseText(parser, c.text), -1) << c.text;
        EXPECT_NE(scope.debug().text().find(c.warning), std::string::npos) << scope.debug().text();
    }
}

// A source without operations, be they unavailable here or never given, is warned about and
// the statement succeeds without effect.
TEST_F(MessageRulesTest, SourceFromAMessageWithoutOperationsHasNoEffect) {
    // In the first text the operation is not available here; in the second the message has a
    // trigger but no operation was ever given.
    for (const char* source : {"ZETA_FOO_A_SENSOR_INDEX=1\n", "ZETA_FOO_A_MSG_READ-WHEN=BEGIN\n"}) {
        pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
        pwr::Parser parser;
        parser.buildOperationRegistry(m_collectors.all(), m_collectors.system);
        // B stays empty after the first source statement, so using it as the source for C gives
        // the same warning again. The trigger after it shows that parsing went on.
        ASSERT_EQ(parseText(parser, std::string(source) +
                                        "ZETA_FOO_B_MSG_SOURCE=A\nZETA_FOO_C_MSG_SOURCE=B\n"
                                        "ZETA_FOO_C_MSG_READ-WHEN=END\n"),
                  0)
            << source;
        EXPECT_EQ(scope.debug().text(),
                  "WARNING: message A cannot be sourced since it doesn't contain any supported operations!\n"
                  "WARNING: message B cannot be sourced since it doesn't contain any supported operations!\n")
            << source;
        EXPECT_EQ(parser.findPlatform("ZETA")->getMessage("ZETA_FOO_C")->getOperationCount(), 0u) << source;
    }
}

// The settings of an unavailable operation are accepted, but no operation is made for them. This
// is also why INDEX can be given twice here, while it is refused for COUNTER.
TEST_F(MessageRulesTest, UnavailableOperationIsNotCloned) {
    // The count is compared with its value at the start because other objects, such as those of
    // the fixture's collectors, may already be counted.
    const int before = pwr::test::TestOperation::live;
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_INFO);
    ASSERT_EQ(parse("ZETA_FOO_A_SENSOR_INDEX=1\nZETA_FOO_A_SENSOR_INDEX=2\nZETA_FOO_A_MSG_READ-WHEN=BEGIN\n"),
              0);
    EXPECT_EQ(pwr::test::TestOperation::live, before);
    EXPECT_EQ(message("ZETA", "ZETA_FOO_A")->getOperationCount(), 0u);
    EXPECT_NE(scope.debug().text().find("INFO: Didn't add operation FOO_A_SENSOR to msg A because op is not "
                                        "available on current platform!\n"),
              std::string::npos);
    // Without operations the message is not handed out.
    std::vector<pwr::InputMsg*> resolved;
    // The one message of FOO is left out, so nothing remains to hand out and the call fails
    // instead of returning an empty list with 0.
    EXPECT_EQ(m_parser.getMessagesFor_i(resolved, "FMS=ZETA", "FOO"), -1);
    EXPECT_NE(scope.debug().text().find(
                  "INFO: not adding message ZETA_FOO_A because it doesn't have any operations!\n"),
              std::string::npos);
}

// All constants of a message gather in one operation. Each key is stored with the prefix and the
// message's name in front, so MAX becomes FOO_L_MAX, and the blanks around the value are removed.
TEST_F(MessageRulesTest, ConstantsCollectKeysOfTheMessage) {
    ASSERT_EQ(parse("ZETA_FOO_L_CONSTANT_MAX= 100 \nZETA_FOO_L_CONSTANT_MIN=0\n"), 0);
    const pwr::InputMsg& l = *message("ZETA", "ZETA_FOO_L");
    EXPECT_EQ(operationNames(l), std::vector<std::string>{"FOO_L_CONSTANT"});
    EXPECT_EQ(settingsOf(l.getOperations()[0]), (std::vector<std::string>{"FOO_L_MAX=100", "FOO_L_MIN=0"}));
}

// The same fixture with the constants collector switched off.
class UnavailableConstantsTest : public MessageRulesTest {
  protected:
    UnavailableConstantsTest() : MessageRulesTest(false) {}
};

// MAX is given twice on purpose. With the collector available that is refused as a duplicate; here
// nothing was stored the first time, so there is nothing to clash with.
TEST_F(UnavailableConstantsTest, ConstantStatementsAreAcceptedAndSetNothing) {
    ASSERT_EQ(parse("ZETA_FOO_L_CONSTANT_MAX=100\nZETA_FOO_L_CONSTANT_MAX=100\n"), 0);
    EXPECT_EQ(message("ZETA", "ZETA_FOO_L")->getOperationCount(), 0u);
}

// Inheritance between ZETA-LITE and ZETA for the prefix FOO.
TEST_F(MessageRulesTest, InheritanceDecidesWhichPlatformsAnswer) {
    // In turn: a child without messages for the prefix gets its parent's; a child with its own
    // replaces the parent's when no mode is given; EXTEND gives both, the child's first; and when
    // both define the same name under EXTEND, the child's message is kept.
    const struct {
        const char* text;
        std::vector<std::string> messages;
    } cases[] = {
        {"ZETA_FOO_A_COUNTER_INDEX=1\nZETA-LITE_MODEL_CHIP_CONSTANT_VALUE=1\n", {"ZETA_FOO_A"}},
        {"ZETA_FOO_A_COUNTER_INDEX=1\nZETA-LITE_FOO_B_COUNTER_INDEX=1\n", {"ZETA-LITE_FOO_B"}},
        {"ZETA_FOO_A_COUNTER_INDEX=1\nZETA-LITE_FOO_B_COUNTER_INDEX=1\nZETA-LITE_FOO_INHERIT_MODE_VALUE="
         "EXTEND\n",
         {"ZETA-LITE_FOO_B", "ZETA_FOO_A"}},
        {"ZETA_FOO_A_COUNTER_INDEX=1\nZETA-LITE_FOO_A_COUNTER_INDEX=1\nZETA-LITE_FOO_INHERIT_MODE_VALUE="
         "EXTEND\n",
         {"ZETA-LITE_FOO_A"}},
    };
    for (const auto& c : cases) {
        pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
        pwr::Parser parser;
        parser.buildOperationRegistry(m_collectors.all(), m_collectors.system);
        ASSERT_EQ(parseText(parser, c.text), 0) << c.text;
        std::vector<pwr::InputMsg*> resolved;
        // A clash is reported but does not fail the call, so 0 is expected in all four cases.
        EXPECT_EQ(parser.getMessagesFor_i(resolved, "FMS=ZETA-LITE", "FOO"), 0) << c.text;
        EXPECT_EQ(fullNames(resolved), c.messages) << c.text;
        // Picks out the last case, the one whose single result is the child's A.
        const bool clash = c.messages.size() == 1 && c.messages[0] == "ZETA-LITE_FOO_A";
        EXPECT_EQ(scope.errors().text(), clash ? "ERROR: Duplicate messages found\n" : "") << c.text;
        // Compares whether the warning was found with whether a clash is expected, so the cases
        // without a clash also check that no warning is given.
        EXPECT_EQ(scope.debug().text().find("WARNING: Parent message (ZETA_FOO_A) clashes with child message "
                                            "(ZETA-LITE_FOO_A)\n") != std::string::npos,
                  clash);
    }
}

}  // namespace
