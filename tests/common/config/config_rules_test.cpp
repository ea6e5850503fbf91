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
    const char* statement;
    int result;
    std::vector<std::string> reports;     // failed rules, innermost first
    std::vector<std::string> specifiers;  // of ZETA afterwards
};

void PrintTo(const StatementCase& c, std::ostream* os) {
    *os << c.statement;
}

class ModelStatementTest : public ::testing::TestWithParam<StatementCase> {};

TEST_P(ModelStatementTest, AddsSpecifiersOrReportsTheFailedRules) {
    const StatementCase& c = GetParam();
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    pwr::Parser parser;
    EXPECT_EQ(parseText(parser, c.statement), c.result);
    EXPECT_EQ(reportedRules(scope.debug().text()), c.reports);
    EXPECT_EQ(specifiersOf(parser, "ZETA"), c.specifiers);
}

const std::vector<std::string> kModelChain = {"modelRule", "platformSub"};
const std::vector<std::string> kOtherChain = {"modelOtherRule", "modelRule", "platformSub"};
const std::vector<std::string> kRangeChain = {"modelRangeSub",  "modelRange", "modelSpec",
                                              "modelOtherRule", "modelRule",  "platformSub"};

INSTANTIATE_TEST_SUITE_P(
    Statements, ModelStatementTest,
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
        StatementCase{"ZETA_MODEL_CHIP_CONSTANT_VALUE=4294967296",
                      -1,
                      {"modelValue", "modelSpec", "modelOtherRule", "modelRule", "platformSub"},
                      {}},
        StatementCase{"ZETA_MODEL_CHIP_CONSTANT_RANGE=0x10, 31", 0, {}, {"CHIP=16,31"}},
        StatementCase{"ZETA_MODEL_CHIP_CONSTANT_RANGE=010,20,99", 0, {}, {"CHIP=10,20"}},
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

TEST(ModelStatementTest, FmsIsRefusedOnTheRoot) {
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    pwr::Parser parser;
    EXPECT_EQ(parseText(parser, "ALL_MODEL_FMS_CONSTANT_VALUE=200.17"), -1);
    EXPECT_EQ(reportedRules(scope.debug().text()),
              (std::vector<std::string>{"modelFMSRule", "modelRule", "platformSub"}));
    EXPECT_EQ(scope.errors().text(),
              "1ERROR: ERROR: \"ALL\" is NOT allowed to have \"FMS\" as a model specifier!\n"
              "1ERROR: ERROR parsing line ALL_MODEL_FMS_CONSTANT_VALUE=200.17\n");
}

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
    EXPECT_EQ(specifiersOf(parser, "ZETA-LITE"), std::vector<std::string>{});
}

class CapabilityStatementTest : public ::testing::TestWithParam<StatementCase> {};

TEST_P(CapabilityStatementTest, SetsTheCapabilityOrReportsTheFailedRules) {
    const StatementCase& c = GetParam();
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    pwr::Parser parser;
    EXPECT_EQ(parseText(parser, c.statement), c.result);
    EXPECT_EQ(reportedRules(scope.debug().text()), c.reports);
}

const std::vector<std::string> kCapChain = {"capSub", "capRule", "metricRule", "platformSub"};

INSTANTIATE_TEST_SUITE_P(
    Statements, CapabilityStatementTest,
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
                      StatementCase{"ZETA_FOO_9RES_MSG_ID=1", -1, {"tag", "metricRule", "platformSub"}, {}}));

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
    const pwr::ConfigCap& foo = *caps.at("ZETA_FOO_FOO");
    EXPECT_EQ(foo.getName(), "foo-states");
    EXPECT_EQ(foo.getDescription(), "Foo residencies");
    EXPECT_EQ(foo.getConfigfilePrefix(), "FOO");
    EXPECT_EQ(foo.getGroups(), (pwr::PWSet<std::string>{"all", "power"}));
    EXPECT_TRUE(foo.isHidden());
    EXPECT_FALSE(caps.at("ZETA_BAR_BAR")->isHidden());
}

TEST(CapabilityStatementTest, InheritModeIsStoredPerPrefix) {
    pwr::Parser parser;
    ASSERT_EQ(parseText(parser,
                        "ZETA_FOO_INHERIT_MODE_VALUE=EXTEND\nZETA_BAR_INHERIT_MODE_VALUE=EXTEND\n"
                        "ZETA_BAR_INHERIT_MODE_VALUE=OVERRIDE\n"),
              0);
    pwr::InheritMode mode = pwr::INHERIT_OVERRIDE;
    const pwr::Platform& zeta = *parser.findPlatform("ZETA");
    ASSERT_TRUE(zeta.getInheritMode("FOO", mode));
    EXPECT_EQ(mode, pwr::INHERIT_EXTEND);
    ASSERT_TRUE(zeta.getInheritMode("BAR", mode));
    EXPECT_EQ(mode, pwr::INHERIT_OVERRIDE);
    EXPECT_FALSE(zeta.getInheritMode("BAZ", mode));
}

TEST(StatementLoopTest, StatementThatIsNotSixTokensIsThrown) {
    for (const char* statement : {"ZETA_FOO_RESIDENCY_MSG_ID", "ZETA_FOO_RESIDENCY_MSG=1"}) {
        pwr::Parser parser;
        try {
            parseText(parser, statement);
            ADD_FAILURE() << "no exception for " << statement;
        } catch (const std::string& text) {
            EXPECT_EQ(text, std::string("ERROR parsing line ") + statement);
        }
    }
}

TEST(StatementLoopTest, CommentsAndBlankLinesAddNothing) {
    pwr::Parser parser;
    EXPECT_EQ(parseText(parser, "# only comments\n\n   \t\n# ZETA_MODEL_FMS_CONSTANT_VALUE=1.2\n"), 0);
    EXPECT_TRUE(parser.getPlatformTable().getPlatforms().empty());
}

TEST(StatementLoopTest, StopsAtTheFirstFailingStatement) {
    pwr::Parser parser;
    EXPECT_EQ(parseText(parser,
                        "ZETA_MODEL_CHIP_CONSTANT_VALUE=1\nZETA_MODEL_CHIP_CONSTANT_RANGE=1\n"
                        "ZETA_MODEL_CHIP_CONSTANT_VALUE=3\n"),
              -1);
    EXPECT_EQ(specifiersOf(parser, "ZETA"), std::vector<std::string>{"CHIP=1"});
}

TEST(PlatformTreeTest, ParentsMayComeLaterAndMustComeAtAll) {
    pwr::test::ScopedEnvironment scope;
    pwr::Parser parser;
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
    EXPECT_EQ(zeta->getParent(), nullptr);

    ASSERT_EQ(parseText(parser, "ALL_FOO_INHERIT_MODE_VALUE=OVERRIDE\n"), 0);
    EXPECT_TRUE(parser.checkUndefinedParents());
    const pwr::Platform* all = parser.findPlatform("ALL");
    EXPECT_EQ(zeta->getParent(), all);
    EXPECT_EQ(all->getParent(), nullptr);
    EXPECT_EQ(all->getChildren(), std::vector<pwr::Platform*>{parser.findPlatform("ZETA")});
}

}  // namespace
