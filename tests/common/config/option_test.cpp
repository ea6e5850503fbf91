/*
 * Checks how a command-line option is stored, printed as aligned help text and written as JSON.
 * Parameterised cases cover the names derived from the dashes and the column layout; the remaining
 * tests cover defaults, sub-options, JSON merging and repeated arguments. Printing goes through
 * printed() into a string, so tabs, padding and line breaks are compared exactly, and the JSON
 * tests call formatJson() on a document that may already have entries.
 */
#include "config/option.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "config/usage_text.h"
#include "support/test_support.h"

namespace {

using pwr::usage::Option;
using pwr::usage::TabLevel;

std::string printed(const Option& option) {
    std::ostringstream out;
    pwr::usage::printOption(out, option);
    return out.str();
}

std::string blanks(std::size_t n) {
    return std::string(n, ' ');
}

TEST(OptionTest, DefaultOptionIsEmptyAtLevelOne) {
    const Option option;
    EXPECT_EQ(option.getName(), "");
    EXPECT_EQ(option.getNormalizedName(), "");
    EXPECT_EQ(option.getAttribute(Option::Alias), "");
    EXPECT_EQ(option.getTabLevel(), 1u);
    EXPECT_EQ(option.getNameColumnWidth(), 25);
    EXPECT_FALSE(option.isIndividualFeature());
}

struct NameCase {
    const char* name;
    const char* abbreviation;
    const char* expectedName;
    const char* alias;
    const char* normalName;
};

class OptionNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(OptionNameTest, DerivesAliasAndNormalName) {
    const NameCase c = GetParam();
    const Option option(c.name, "d", c.abbreviation);
    EXPECT_EQ(option.getName(), c.expectedName);
    EXPECT_EQ(option.getAttribute(Option::Alias), c.alias);
    EXPECT_EQ(option.getNormalizedName(), c.normalName);
    EXPECT_EQ(option.getAttribute(Option::NormalName), c.normalName);
}

// Leading and trailing dashes vanish from the derived forms; inner ones are dropped for the alias
// and become spaces in the normal name, so --max-detail gives maxdetail and max detail. With an
// empty name the abbreviation takes its place, and a name made only of dashes leaves both derived
// forms empty.
INSTANTIATE_TEST_SUITE_P(
    Names, OptionNameTest,
    ::testing::Values(NameCase{"--max-detail", "-m", "--max-detail", "maxdetail", "max detail"},
                      NameCase{"", "-h", "-h", "h", "h"}, NameCase{"---", "", "---", "", ""},
                      NameCase{"cpu-c-state-", "", "cpu-c-state-", "cpucstate", "cpu c state"}));

struct LayoutCase {
    const char* label;
    Option option;
    std::string expected;
};

// gtest finds this by argument-dependent lookup and prints the short label in place of the raw
// bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.label;
}

class OptionLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(OptionLayoutTest, PrintsTextEntry) {
    EXPECT_EQ(printed(GetParam().option), GetParam().expected);
}

// Abbreviation and name are padded to 25 characters at levels zero and one and to 20 at level two:
// -h, --help has 10 characters and gets 15 blanks, while -x, --x at level two has 7 and gets 13. A
// name with leading dashes but no abbreviation is indented by four blanks to line up with the
// others. A longer column, such as the 29 characters of -i, --input with its argument, is kept
// whole. Further description lines start with two tabs and 24 blanks, sub-option lines with two
// tabs and 25.
INSTANTIATE_TEST_SUITE_P(
    Layouts, OptionLayoutTest,
    ::testing::Values(
        LayoutCase{"help", Option("--help", "Show help", "-h"), "\t-h, --help               \tShow help"},
        LayoutCase{"plainNameRunsAfterAbbreviation", Option("feat", "d", "ab"),
                   "\tabfeat" + blanks(19) + "\td"},
        LayoutCase{"longNameWithoutAbbreviation", Option("--x", "d"), "\t    --x" + blanks(18) + "\td"},
        LayoutCase{"levelTwoPadsTo20", Option("--x", "d", "-x", "", "", "", "", {}, "", 2),
                   "\t\t-x, --x" + blanks(13) + "\td"},
        LayoutCase{"levelZeroHasNoTab", Option("--x", "d", "-x", "", "", "", "", {}, "", 0),
                   "-x, --x" + blanks(18) + "\td"},
        LayoutCase{"levelThreeBlankColumn", Option("--x", "d", "", "", "", "", "", {}, "", 3),
                   "\t\t" + blanks(25) + "    --x\td"},
        LayoutCase{"longColumnIsNotCut", Option("--input", "d", "-i", "<collection-name>"),
                   "\t-i, --input <collection-name>\td"},
        LayoutCase{"threeLineDescription", Option("--a", "l1\nl2\nl3", "-a"),
                   "\t-a, --a" + blanks(18) + "\tl1\n\t\t" + blanks(24) + "l2\n\t\t" + blanks(24) + "l3"},
        LayoutCase{"emptyDescription", Option("--a", "", "-a"), "\t-a, --a" + blanks(18)},
        LayoutCase{"featureWithoutSubOptions", Option("cpu-c-state", "C-states", 1, true),
                   "\tcpu-c-state" + blanks(14) + "\tC-states"},
        LayoutCase{"subOptionsNeedTheFlag", Option("pcie-lpm", "PCIe", 1, false),
                   "\tpcie-lpm" + blanks(17) + "\tPCIe"},
        LayoutCase{
            "featureWithSubOptionAndNote", Option("pcie-lpm", "PCIe", 1, true),
            "\tpcie-lpm" + blanks(17) + "\tPCIe\n\t\t" + blanks(25) +
                "--option gbe-int=<interval>; Wait time (milliseconds) between collecting GbE counters. "
                "[default 1000]\n\t\t" +
                blanks(25) + "  Note: interval values < default may reduce entry to low power states."},
        LayoutCase{"longerNameUsesTheKeyItEndsWith", Option("x-acpi-dstate", "D", 1, true),
                   "\tx-acpi-dstate" + blanks(12) + "\tD\n\t\t" + blanks(25) +
                       "--option no-device-filter; Display all devices (turn off filtering)"}));

TEST(OptionTest, SubOptionsListValidArgs) {
    // The valid arguments are the IPs the configuration gives a code.
    pwr::usage::UsageText::setConfiguredIps("pch-ip-lat-limit", {"SPA", "SPB", "SPC", "XHCI", "SATA"});
    const std::string expected =
        "\tpch-ip-lat-limit" + blanks(9) + "\tLatency\n\t\t" + blanks(25) +
        "--option lat-limit-ip=<arg,arg,arg>; Specify three PCH IPs to monitor [default SPA, SPB, "
        "SPC]\n\t\t" +
        blanks(25) +
        "  Valid args: SPA, SPB, SPC, XHCI, SATA";
    EXPECT_EQ(printed(Option("pch-ip-lat-limit", "Latency", 1, true)), expected);
}

TEST(OptionTest, JsonHasAllAttributesAndValidArgsOnlyWhenPresent) {
    const Option interval("--interval", "Interval", "-n", "<milliseconds>", "time", "milliseconds", "100");
    nlohmann::json json;
    interval.formatJson(json);
    ASSERT_TRUE(json.is_object());
    const nlohmann::json& member = json["--interval"];
    std::vector<std::string> keys;
    for (const auto& item : member.items()) {
        keys.push_back(item.key());
        EXPECT_TRUE(item.value().is_string()) << item.key();
    }
    // Default nlohmann objects keep their keys sorted, so the list is alphabetical whatever order
    // they were written in. No valid arguments were given, so that key is absent.
    EXPECT_EQ(keys, (std::vector<std::string>{"abbreviation", "alias", "arg", "arg_default", "arg_type",
                                              "arg_units", "description", "name", "normal name", "notes"}));
    EXPECT_EQ(member["alias"], "interval");
    EXPECT_EQ(member["arg_default"], "100");

    const Option level("pch-lvl", "Levels", "", "<arg>", "", "", "", {"1", "2"});
    level.formatJson(json);
    // Two plain strings in braces make a JSON array here, since only a list of key and value pairs
    // would become an object.
    EXPECT_EQ(json["pch-lvl"]["valid args"], nlohmann::json({"1", "2"}));
    EXPECT_TRUE(json.contains("--interval"));
}

TEST(OptionTest, JsonOverwritesOwnMembersAndKeepsOthers) {
    // The entry already has a description, which the option writes itself, and an options member,
    // which it does not; of these two only the first may change.
    nlohmann::json json = {{"--result", {{"description", "old"}, {"options", {{"csv", "x"}}}}}};
    Option("--result", "new", "-r").formatJson(json);
    EXPECT_EQ(json["--result"]["description"], "new");
    EXPECT_EQ(json["--result"]["options"]["csv"], "x");
}

TEST(OptionTest, JsonIntoNonObjectWarnsAndLeavesTargetAlone) {
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    // A JSON array cannot take a named member, so the call has to warn and return without touching
    // it.
    nlohmann::json json = nlohmann::json::array({1});
    Option("--help", "Help", "-h").formatJson(json);
    EXPECT_EQ(json, nlohmann::json::array({1}));
    EXPECT_EQ(scope.debug().text(),
              "WARNING: JSON help entry --help needs an object to be added to, not a array\n");
}

TEST(OptionTest, AppendValidArgsKeepsRepeats) {
    Option option("ip", "d", "", "", "", "", "", {"A"});
    // Nothing is merged: A plus B and C twice gives five entries in order of arrival.
    option.appendValidArgs({"B", "C"});
    option.appendValidArgs({"B", "C"});
    EXPECT_EQ(option.getValidArgs(), (std::vector<std::string>{"A", "B", "C", "B", "C"}));
}

}  // namespace
