/*
 * Compares the program's help output with golden files and checks the option tables, the JSON
 * export and the advanced debug text behind it. Small helpers turn a group into a string, load the
 * expected text and look up the values a sub-option accepts. The IP lists are set through static
 * functions and outlive the test that sets them, so a test that depends on a list sets it first.
 * Towards the end the option words are picked out of the pooled help text and looked up in a
 * hand-kept set of accepted names.
 */
#include "config/usage_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using pwr::usage::Option;
using pwr::usage::UsageText;

// Binary mode keeps line ends as they are in the fixture. A file that does not open records a
// failure but does not stop the caller, which then compares against an empty string.
std::string readFixture(const std::string& name) {
    std::ifstream in(pwr::test::sourceDir() + "/tests/fixtures/usage/" + name, std::ios::binary);
    EXPECT_TRUE(in.is_open()) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string printedGroup(const UsageText& usage) {
    std::ostringstream out;
    out << usage;
    return out.str();
}

// Reports only the first sub-option of the feature; others of the same feature stay unseen. An
// unknown feature or an empty list is recorded as a failure and returned as an empty list, because
// front() on an empty container is undefined.
std::vector<std::string> validArgsOf(const std::string& feature) {
    const auto& table = UsageText::getIndividualFeatureOptions();
    auto entry = table.find(feature);
    if (entry == table.end() || entry->second.empty()) {
        ADD_FAILURE() << "no sub-option for " << feature;
        return {};
    }
    return entry->second.front().getValidArgs();
}

// The title is handed to UsageText as the group key; the fixture is a file name below
// tests/fixtures/usage/.
struct GroupCase {
    const char* title;
    const char* fixture;
};

class UsageGroupTest : public ::testing::TestWithParam<GroupCase> {};

// The comparison covers the full text, so a changed tab, blank or entry order in a group means its
// golden file has to change with it.
TEST_P(UsageGroupTest, PrintsGroupAsInGoldenText) {
    EXPECT_EQ(printedGroup(UsageText(GetParam().title)), readFixture(GetParam().fixture));
}

// The cases are written out rather than taken from optionGroups, so a new group gets no golden
// check until it is added here.
INSTANTIATE_TEST_SUITE_P(Groups, UsageGroupTest,
                         ::testing::Values(GroupCase{"General Options", "general_options.txt"},
                                           GroupCase{"Post-processing Options",
                                                     "post_processing_options.txt"},
                                           GroupCase{"Collection Options", "collection_options.txt"}));

TEST(UsageTextTest, DefaultGroupIsGeneralOptionsWithTenEntries) {
    const std::string text = printedGroup(UsageText());
    // With start position 0, rfind can only match at the very beginning, which makes this a prefix
    // test that never scans the rest of the text.
    EXPECT_EQ(text.rfind("General Options:\n\t-h, --help ", 0), 0u);
    const auto& general = UsageText::optionGroups.at("General Options");
    // An assertion that ends the test here keeps front() and back() from running on an empty list.
    ASSERT_EQ(general.size(), 10u);
    EXPECT_EQ(general.front().getName(), "--help");
    EXPECT_EQ(general.back().getName(), "--print-fms");
}

// A title that is not in the table yields no heading and no message, just an empty string.
TEST(UsageTextTest, UnknownGroupPrintsNothing) {
    EXPECT_EQ(printedGroup(UsageText("Advanced Options")), "");
}

// Group entries sit at tab level 1 and sub-options at level 3. The two loops keep the levels
// apart, so an entry put into the wrong table shows up by its name.
TEST(UsageTextTest, NoTableEntryIsAnIndividualFeature) {
    for (const auto& [title, options] : UsageText::optionGroups) {
        for (const Option& option : options) {
            EXPECT_FALSE(option.isIndividualFeature()) << option.getName();
            EXPECT_EQ(option.getTabLevel(), 1u) << option.getName();
        }
    }
    for (const auto& [feature, options] : UsageText::getIndividualFeatureOptions()) {
        for (const Option& option : options) {
            EXPECT_FALSE(option.isIndividualFeature()) << option.getName();
            EXPECT_EQ(option.getTabLevel(), 3u) << option.getName();
        }
    }
}

TEST(UsageTextTest, JsonHasGroupsInNameOrderWithTheAttributeMembers) {
    nlohmann::json json;
    UsageText::formatJson(json);
    std::vector<std::string> groups;
    // nlohmann::json sorts object members by key by default, so the names come out alphabetically,
    // whatever order formatJson adds them in.
    for (const auto& item : json.items()) {
        groups.push_back(item.key());
    }
    EXPECT_EQ(groups,
              (std::vector<std::string>{"Collection Options", "General Options", "Post-processing Options"}));
    EXPECT_EQ(json["General Options"].size(), 10u);
    EXPECT_EQ(json["Post-processing Options"].size(), 4u);
    EXPECT_EQ(json["Collection Options"].size(), 10u);

    // The sets must be equal, so an option has to carry all ten members even where it has no value
    // for one, and an extra member fails as well. Note that "normal name" is spelled with a blank
    // while the others use underscores.
    const std::set<std::string> attributeMembers = {"abbreviation", "alias",     "arg",         "arg_default",
                                                    "arg_type",     "arg_units", "description", "name",
                                                    "normal name",  "notes"};
    for (const auto& group : json.items()) {
        // Within a group the option name is the key. Two entries of the same name would merge into
        // one and lower the sizes checked above.
        for (const auto& option : group.value().items()) {
            std::set<std::string> members;
            for (const auto& member : option.value().items()) {
                members.insert(member.key());
            }
            EXPECT_EQ(members, attributeMembers) << option.key();
        }
    }
    const nlohmann::json& interval = json["Collection Options"]["--interval"];
    EXPECT_EQ(interval["abbreviation"], "-n");
    EXPECT_EQ(interval["arg_units"], "milliseconds");
    EXPECT_EQ(interval["normal name"], "interval");
    // The two "--output" entries stay apart, one per group.
    EXPECT_EQ(json["Collection Options"]["--output"]["arg_default"], "PavritOutput");
    EXPECT_EQ(json["Post-processing Options"]["--output"]["arg_default"], "");

    // Formatting into an object that is already filled must leave it unchanged. Values that were
    // appended instead of assigned would make the copy differ from the first result.
    nlohmann::json again = json;
    UsageText::formatJson(again);
    EXPECT_EQ(again, json);
}

TEST(UsageTextTest, IpListsOfferTheConfiguredIpsOnly) {
    // The configuration's names replace the shipped list, also on a second call; no names
    // leave the shipped list; the other sub-options keep theirs.
    const std::vector<std::string> configured = {"SPA", "SPB", "SPC", "XHCI", "SATA"};
    // The first call plants GBE, which is not among the names of the second call. If lists were
    // merged, GBE would survive or SPB would appear twice, and the comparison would fail.
    UsageText::setConfiguredIps("pch-ip-lat-limit", {"SPB", "GBE"});
    UsageText::setConfiguredIps("pch-ip-lat-limit", configured);
    EXPECT_EQ(validArgsOf("pch-ip-lat-limit"), configured);
    UsageText::setConfiguredIps("pch-ip-lat-limit", {});
    EXPECT_EQ(validArgsOf("pch-ip-lat-limit"), (std::vector<std::string>{"SPA", "SPB", "SPC"}));

    // Nothing sets this list back, so tests that run later in the same process still see these
    // four names.
    UsageText::setConfiguredIps("tcss-pm-dbg", {"DMA0", "FLK0", "PCIE0", "PCIE1"});
    EXPECT_EQ(validArgsOf("tcss-pm-dbg"), (std::vector<std::string>{"DMA0", "FLK0", "PCIE0", "PCIE1"}));
    // A feature that is not in the table must be accepted without disturbing the list of another
    // feature, which is read next.
    UsageText::setConfiguredIps("no-such-feature", configured);
    EXPECT_EQ(validArgsOf("pch-ip-active"),
              (std::vector<std::string>{"1", "2", "3a", "3b", "3c", "3d", "4", "5"}));
}

TEST(UsageTextTest, AppendArgsJsonNeedsTheWholeFeatureName) {
    // Setting four names here makes the result independent of earlier tests. The fourth, SPD, is
    // not in the shipped list of three, so finding it at index 3 proves that the configured list
    // was used.
    UsageText::setConfiguredIps("pch-ip-lat-limit", {"SPA", "SPB", "SPC", "SPD"});
    nlohmann::json json = nlohmann::json::object();
    UsageText::appendArgsJson(json, Option("pch-ip-lat-limit", "Latency", 1, true));
    const nlohmann::json& sub = json["pch-ip-lat-limit"]["options"]["lat-limit-ip"];
    EXPECT_EQ(sub["valid args"].size(), 4u);
    EXPECT_EQ(sub["valid args"][3], "SPD");
    EXPECT_EQ(sub["arg"], "<arg,arg,arg>");

    // The second feature goes into the same object, so appending has to add a new key next to the
    // first one.
    UsageText::appendArgsJson(json, Option("pch-ip-active", "Activity", 1, true));
    EXPECT_EQ(json["pch-ip-active"]["options"].size(), 2u);

    // The name ends in a known feature name. A lookup by substring would match it; a lookup by the
    // whole name must leave the object without any key.
    nlohmann::json longer = nlohmann::json::object();
    UsageText::appendArgsJson(longer, Option("my-pch-ip-lat-limit", "Latency", 1, true));
    EXPECT_TRUE(longer.empty());
}

// What the command line accepts: the long and short names of the program's option table.
const std::set<std::string> kAcceptedOptions = {"--help",
                                                "--version",
                                                "--feature",
                                                "--result",
                                                "--input",
                                                "--output",
                                                "--config",
                                                "--time",
                                                "--interval",
                                                "--debug-level",
                                                "--startdelay",
                                                "--program",
                                                "--max-detail",
                                                "--log",
                                                "--auto-connected-standby",
                                                "--no-post-processing",
                                                "--dry-run",
                                                "--dump-orig-timeline",
                                                "--dump-orig-samples",
                                                "--list-plugins",
                                                "--polling",
                                                "--force-fms",
                                                "--force-pmt",
                                                "--force-pch",
                                                "--force-ioe",
                                                "--print-fms",
                                                "--enable-pvtrace",
                                                "--disable-pvtrace",
                                                "--info",
                                                "--enable-alts",
                                                "--convert-to-pv2",
                                                "--option",
                                                "--debug-statements",
                                                "--program-delay",
                                                "--continuous-collection",
                                                "--read",
                                                "--write",
                                                "--export-help",
                                                "--get-output-file",
                                                "--system-info",
                                                "--result-slice-range",
                                                "--show-hidden-options",
                                                "-h",
                                                "-v",
                                                "-f",
                                                "-r",
                                                "-i",
                                                "-o",
                                                "-c",
                                                "-t",
                                                "-n",
                                                "-d",
                                                "-s",
                                                "-p",
                                                "-m",
                                                "-l",
                                                "-z"};

// Pools the group texts, the advanced debug text and the sub-option text into one string, then
// checks the option words found in it against kAcceptedOptions. An option added to the help
// therefore needs its names in that set too.
TEST(UsageTextTest, HelpNamesOnlyOptionsTheCommandLineAccepts) {
    std::ostringstream help;
    for (const auto& [title, options] : UsageText::optionGroups) {
        help << UsageText(title);
    }
    // Passing true includes the collection lines that are left out for an unknown platform, so
    // their option names are checked as well.
    UsageText::printAdvancedDebugOptions(help, true,
                                         {"collector", "metric", "resultfile", "writer", "topology"});
    std::ostringstream subOptions;
    for (const auto& [feature, options] : UsageText::getIndividualFeatureOptions()) {
        // The table holds sub-options under their feature name, not the feature entry itself, so
        // the test builds an entry for each key and prints that.
        pwr::usage::printOption(subOptions, Option(feature, "Feature", 1, true)) << "\n";
    }
    help << subOptions.str();
    const std::string text = help.str();

    // A sub-option and its value are one word, the argument of "--option".
    const std::regex subOptionForm(R"(--option ([^;\n]*);)");
    int subOptionCount = 0;
    const std::string subText = subOptions.str();
    // The captured part runs from after "--option " to the next semicolon on the same line. A
    // blank in it would make the shell pass two arguments instead of one.
    for (auto it = std::sregex_iterator(subText.begin(), subText.end(), subOptionForm);
         it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[1].str().find(' '), std::string::npos) << (*it)[1].str();
        ++subOptionCount;
    }
    // The exact count keeps the loop from passing without checking anything, which would happen if
    // the printed form changed and the pattern stopped matching.
    EXPECT_EQ(subOptionCount, 6);

    // An option word at the start of an entry or after ", ".
    const std::regex optionWord(R"((?:^\t+ *|, )(--?[A-Za-z][A-Za-z0-9-]*))", std::regex::multiline);
    // For the line "\t-h, --help" the pattern matches twice: "-h" through the tab at the line
    // start and "--help" through the comma and blank. Option words inside running text are skipped
    // unless they follow ", ".
    int found = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), optionWord); it != std::sregex_iterator();
         ++it) {
        EXPECT_TRUE(kAcceptedOptions.count((*it)[1].str()) == 1) << (*it)[1].str();
        ++found;
    }
    // A lower bound is enough here, as it only has to show that the pattern still matches. The
    // three groups alone have 24 entries.
    EXPECT_GT(found, 40);
    // A value is the next word on the command line; it is never attached with '='.
    EXPECT_EQ(text.find("[="), std::string::npos);
    // A plain search also covers the places the pattern skips, such as the middle of a
    // description.
    EXPECT_EQ(text.find("--analytics-product-name"), std::string::npos);
}

TEST(UsageTextTest, AdvancedDebugOptionsAsInGoldenText) {
    const std::vector<std::string> kinds = {"collector", "metric", "resultfile", "writer", "topology"};
    std::ostringstream known;
    UsageText::printAdvancedDebugOptions(known, true, kinds);
    EXPECT_EQ(known.str(), readFixture("advanced_debug_options.txt"));

    // Without a known platform the seven collection lines from "--dry-run" on are left out.
    std::ostringstream unknown;
    UsageText::printAdvancedDebugOptions(unknown, false, kinds);
    std::string expected = readFixture("advanced_debug_options.txt");
    // The expected text for an unknown platform is cut out of the same golden file, so there is no
    // second file to keep in step. The newline in the search text ties the match to a line that
    // ends right after the option name.
    const std::size_t from = expected.find("\t--dry-run\n");
    const std::size_t to = expected.find("\t--list-plugins");
    ASSERT_NE(from, std::string::npos);
    // The range stops just before the tab of the "--list-plugins" line, so that line stays in the
    // expected text.
    expected.erase(from, to - from);
    EXPECT_EQ(unknown.str(), expected);
}

}  // namespace
