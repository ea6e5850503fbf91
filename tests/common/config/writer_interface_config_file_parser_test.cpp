/*
 * Writes small configuration files, parses them and checks the stored table settings, the stored
 * orders and the exact log text. A table setting reads platform_feature_container_type_KEY=value;
 * two other line forms give the order of features and the order of containers within a feature.
 * The parser is one shared instance, so the fixture empties it after each test. A parse stops at
 * the first bad line, returns -1 and keeps what it had stored up to there.
 */
#include "config/writer_interface_config_file_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using pwr::TableInfo;
using pwr::WriterInterfaceConfigFileParser;
using Strings = std::deque<std::string>;

// parse() does not read the system metadata; the tests hand it a reference it never
// looks at.
const pwr::SystemMetadata& unusedMetadata() {
    // The static gives the reference an address that stays valid after the return. Only a single
    // char lives there, so nothing may ever be read through the reference.
    static const char placeholder = 0;
    return reinterpret_cast<const pwr::SystemMetadata&>(placeholder);
}

std::string fixture(const std::string& name) {
    return pwr::test::sourceDir() + "/tests/fixtures/output_configs/" + name;
}

// Returns the full path because the expected messages contain it. The stream is a temporary that
// is closed at the end of its statement, so the text is on disk before the parser opens the file.
std::string writeFile(const std::string& name, const std::string& text) {
    const std::string path = pwr::test::makeTempDir("output-config") + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

class OutputConfigTest : public ::testing::Test {
  protected:
    // The instance outlives the test, so settings left in it would be found by the next one.
    // Calling destroy() on a parser that is already empty is fine: one test below does so itself
    // before this runs.
    void TearDown() override { parser->destroy(); }

    int parse(const std::vector<std::string>& files) { return parser->parse(files, unusedMetadata()); }

    // The arguments go container, feature, type, while a line in the file names the feature first:
    // "ALL_f_c_T_TITLE" is looked up as ("c", "f", "T"). EXPECT is used because ASSERT cannot
    // appear in a function that returns a value; after a failed lookup the caller gets an empty
    // TableInfo.
    TableInfo tableInfo(const std::string& container, const std::string& feature, const std::string& type) {
        TableInfo info;
        EXPECT_TRUE(parser->getTableInfoFor(info, container, feature, type))
            << feature << "_" << container << "_" << type;
        return info;
    }

    // The same lookup without a recorded failure, for tests that expect a table to be absent.
    bool hasTableInfo(const std::string& container, const std::string& feature, const std::string& type) {
        TableInfo info;
        return parser->getTableInfoFor(info, container, feature, type);
    }

    WriterInterfaceConfigFileParser* parser = WriterInterfaceConfigFileParser::instance();
};

TEST_F(OutputConfigTest, EdgeCaseFileParsesIntoSettingsAndOrders) {
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    const std::string path = fixture("edge_cases.txt");
    ASSERT_EQ(parse({path}), 0);

    const TableInfo temperature = tableInfo("ALL-THERMAL-DATA", "TEMP", "MIN-MAX-AVG");
    std::string text;
    EXPECT_TRUE(temperature.getTableTitle(text));
    EXPECT_EQ(text, "Temperature");  // the comment and the blanks before it are cut
    EXPECT_TRUE(temperature.getPreTableNote(text));
    EXPECT_EQ(text, "Readings = degrees_C");
    // False here, but true with an empty string for the core table further down: the return value
    // tells a note that was never set from one that is set to nothing.
    EXPECT_FALSE(temperature.getPostTableNote(text));
    EXPECT_TRUE(temperature.isTableTransposed());
    EXPECT_TRUE(temperature.isTableDisplayed());
    EXPECT_FALSE(tableInfo("ALL-THERMAL-DATA", "TEMP", "SAMPLE-COUNT").isTableDisplayed());

    const TableInfo core = tableInfo("CORE-CSTATE", "CPU-CSTATE", "RESIDENCY-PERCENTAGE");
    EXPECT_TRUE(core.getTableTitle(text));
    EXPECT_EQ(text, "Core C-State Residency");
    // The old content makes sure that the empty string below was written by the call and not left
    // over.
    text = "x";
    EXPECT_TRUE(core.getPostTableNote(text));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(core.suppressTotal());
    EXPECT_FALSE(core.isTableTransposed());
    EXPECT_TRUE(core.isKeySet("STATES"));
    EXPECT_TRUE(core.isKeySet("ATTRIBUTES"));
    EXPECT_FALSE(tableInfo("CORE-CSTATE", "CPU-CSTATE", "RESIDENCY-MILLISECOND").isTableDisplayed());

    // "ALL-" names the platform ALL; other platforms are stored but never found.
    EXPECT_TRUE(tableInfo("PACKAGE-CSTATE", "CPU-CSTATE", "RESIDENCY-PERCENTAGE").getTableTitle(text));
    EXPECT_EQ(text, "Package C-State Residency");
    EXPECT_FALSE(hasTableInfo("PACKAGE-CSTATE", "CPU-CSTATE", "RESIDENCY-COMBINED"));
    EXPECT_FALSE(hasTableInfo("CORE-CSTATE", "CPU-CSTATE", "TOTAL-DELTA"));
    // The container tag comes first; swapped tags find nothing.
    EXPECT_FALSE(hasTableInfo("TEMP", "ALL-THERMAL-DATA", "MIN-MAX-AVG"));

    // The list is reused on purpose. Each successful getter has to replace its contents, or the
    // comparisons after it would see the earlier names as well.
    Strings order;
    EXPECT_TRUE(parser->getTableOrderForMetric(order, "ALL-THERMAL-DATA", "TEMP"));
    EXPECT_EQ(order, (Strings{"MIN-MAX-AVG", "SAMPLE-COUNT"}));
    EXPECT_TRUE(parser->getTableOrderForMetric(order, "CORE-CSTATE", "CPU-CSTATE"));
    EXPECT_EQ(order, (Strings{"RESIDENCY-PERCENTAGE", "RESIDENCY-MILLISECOND"}));
    EXPECT_TRUE(parser->getMetricOrderForFeature(order, "CPU-CSTATE"));
    // CORE-CSTATE appears twice because a container order keeps repeats, unlike the table order,
    // which lists a type once.
    EXPECT_EQ(order, (Strings{"CORE-CSTATE", "PACKAGE-CSTATE", "CORE-CSTATE"}));
    // NET is part of the feature order but has no container order of its own, which is also what
    // the NET warning below reports.
    EXPECT_FALSE(parser->getMetricOrderForFeature(order, "NET"));
    EXPECT_TRUE(parser->getFeatureOrder(order));
    EXPECT_EQ(order, (Strings{"CPU-CSTATE", "TEMP", "NET"}));
    EXPECT_TRUE(parser->getAllFeaturePrefixes(order));
    // A feature can occur several times in this result, so callers must not take it for a list of
    // distinct names.
    EXPECT_EQ(order, (Strings{"TEMP", "CPU-CSTATE", "CPU-CSTATE", "CPU-CSTATE", "CPU-CSTATE"}));

    // The full log is compared, so the order of the messages counts too. Messages about single
    // lines come first, and the two checks across the orders follow once the lines are read. NET
    // is in the feature order without a container order; GFX is the reverse case, known but not in
    // the feature order.
    const std::string expectedWarnings =
        "WARNING: Config table info (TITLE) entry already present for metric table MIN-MAX-AVG for metric "
        "container ALL_TEMP_ALL-THERMAL-DATA\n"
        "WARNING: Output config file " +
        path +
        " names platform QRV-LP; table settings are only used for platform ALL, so its lines for other "
        "platforms are ignored\n"
        "\nWARNING: Output Config: Ordering requested for the following features, but corresponding metric "
        "container ordering entries (ALL_<FEATURE-SWITCH-TAG>_TAG_TABLE_ORDER) missing:\n"
        "NET, \n"
        "\nWARNING: Output Config: Metric container table entries present for the following feature, "
        "but feature ordering not explicitly requested. Missing feature switch tags in "
        "'ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=<FEATURE-SWITCH-TAG>,...'. (This may be acceptable for "
        "metrics that don't need to be in specific order):\n"
        "GFX, \n\n";
    EXPECT_EQ(scope.debug().text(), expectedWarnings);
    EXPECT_EQ(scope.errors().text(), "");
}

TEST_F(OutputConfigTest, ConsistencyWarningsNeedTheVerbosityNotTheTag) {
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_ERROR);
    scope.env().addCondLogTagForDebugLogging(pwr::kOutputConfigParserTag);
    // Both checks across the orders have something to report here: a is in the feature order
    // without a container order, and c has a container order but is not in the feature order.
    const std::string path = writeFile("order.txt",
                                       "ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=a,b\n"
                                       "ALL_b_TAG_TABLE_ORDER=x\nALL_c_TAG_TABLE_ORDER=y\n"
                                       "ALL_b_x_T_TITLE=t\n");
    EXPECT_EQ(parse({path}), 0);
    EXPECT_EQ(scope.debug().text().find("Output Config"), std::string::npos);
    // This line proves that the tag did open the log, so the absence of the warnings above is not
    // just a silent log.
    EXPECT_NE(scope.debug().text().find("INFO: curr Key: ALL_b_x\n"), std::string::npos);
}

TEST_F(OutputConfigTest, InfoDumpListsSettingsAndOrders) {
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_INFO);
    const std::string path = writeFile("dump.txt",
                                       "ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=f\n"
                                       "ALL_f_TAG_TABLE_ORDER=c\n"
                                       "ALL_f_c_T_TITLE=Title\n");
    EXPECT_EQ(parse({path}), 0);
    // After the path comes one message for each of the three input lines, then the dump of what
    // was stored: tables, container orders, feature order. Nothing stands before the comma in
    // "Prefix , value f" because a feature order belongs to no single feature.
    const std::string expected = "INFO: Path is: " + path +
                                 "\n"
                                 "INFO: Prefix , value f\n"
                                 "INFO: Feature prefix f, value c\n"
                                 "INFO: key ALL_f_c, table-type T, value TITLE\n"
                                 "INFO: curr Key: ALL_f_c\n"
                                 "INFO: \tcurr Table: T\n"
                                 "INFO: \t\tcurr Table-Info: TITLE, value: Title\n"
                                 "INFO: Metric order per Feature:\n"
                                 "INFO: curr Feature: f\n"
                                 "INFO: \tcurr Metric: c\n"
                                 "INFO: Feature order:\n"
                                 "INFO: \tcurr Feature: f\n";
    EXPECT_EQ(scope.debug().text(), expected);
}

TEST_F(OutputConfigTest, OtherPlatformIsReportedOncePerFile) {
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    // Two other platforms occur in this file, but only the first one met, QRA, is named. The count
    // starts again with the next file, which therefore reports QRB-H.
    const std::string first =
        writeFile("first.txt", "QRA_f_c_T_TITLE=a\nQRB_f_c_T_TABLE=NO\nALL_f_c_T_TITLE=b\n");
    const std::string second = writeFile("second.txt", "QRB-H_f_d_T_TITLE=a\n");
    ASSERT_EQ(parse({first, second}), 0);
    const std::string tail =
        "; table settings are only used for platform ALL, so its lines for other platforms are ignored\n";
    EXPECT_EQ(scope.debug().text(), "WARNING: Output config file " + first + " names platform QRA" + tail +
                                        "WARNING: Output config file " + second + " names platform QRB-H" +
                                        tail);
    // The ALL line comes after the ignored lines and must still be stored.
    EXPECT_TRUE(hasTableInfo("c", "f", "T"));
    EXPECT_FALSE(hasTableInfo("d", "f", "T"));
}

TEST_F(OutputConfigTest, OrderLinesAcceptAnyPlatformWithAHead) {
    // Unlike table settings, order lines count for any platform name: b gets its container c from
    // the line that starts with "X-". The blank and the trailing comma in "a, b," add no empty
    // item, and the last line, with no value at all, is accepted without clearing c.
    const std::string path = writeFile("orders.txt",
                                       "QRV-LP_OUTPUT-ORDER_TAG_FEATURE_ORDER=a, b,\n"
                                       "X-_b_TAG_TABLE_ORDER=c\n"
                                       "ALL_b_TAG_TABLE_ORDER=\n");
    ASSERT_EQ(parse({path}), 0);
    Strings order;
    EXPECT_TRUE(parser->getFeatureOrder(order));
    EXPECT_EQ(order, (Strings{"a", "b"}));
    EXPECT_TRUE(parser->getMetricOrderForFeature(order, "b"));
    EXPECT_EQ(order, (Strings{"c"}));
    // No table setting: no feature prefixes.
    Strings prefixes = {"kept"};
    EXPECT_FALSE(parser->getAllFeaturePrefixes(prefixes));
    // A getter that returns false leaves the caller's list untouched.
    EXPECT_EQ(prefixes, (Strings{"kept"}));
}

TEST_F(OutputConfigTest, TableOrderSpansFilesAndRepeatsNothing) {
    // No order line is needed for tables: their order is that of first appearance. T1 and T2 come
    // from the first file; the second file names T1 again, which only adds a setting to it, and
    // then appends T3.
    const std::string first = writeFile("a.txt", "ALL_f_c_T1_TITLE=one\nALL_f_c_T2_TITLE=two\n");
    const std::string second = writeFile("b.txt", "ALL_f_c_T1_TRANSPOSE=YES\nALL_f_c_T3_TABLE=YES\n");
    ASSERT_EQ(parse({first, second}), 0);
    Strings order;
    EXPECT_TRUE(parser->getTableOrderForMetric(order, "c", "f"));
    EXPECT_EQ(order, (Strings{"T1", "T2", "T3"}));
    EXPECT_TRUE(tableInfo("c", "f", "T1").isTableTransposed());
}

TEST_F(OutputConfigTest, EmptyAndCommentOnlyInputGiveEmptyState) {
    const std::string comments = writeFile("comments.txt", "# nothing here\n\n   \t\n  # still nothing\n");
    // No files at all and a file without a single setting are both a successful parse. The getters
    // then return false and leave the list alone.
    for (const std::vector<std::string>& files :
         {std::vector<std::string>{}, std::vector<std::string>{comments}}) {
        ASSERT_EQ(parse(files), 0);
        Strings order = {"kept"};
        EXPECT_FALSE(parser->getFeatureOrder(order));
        EXPECT_FALSE(parser->getAllFeaturePrefixes(order));
        EXPECT_FALSE(parser->getMetricOrderForFeature(order, "f"));
        EXPECT_EQ(order, (Strings{"kept"}));
    }
}

TEST_F(OutputConfigTest, NewParseStartsAfreshAndDestroyForgetsEverything) {
    ASSERT_EQ(parse({writeFile("one.txt", "ALL_f_c_T_TITLE=one\n")}), 0);
    // A new parse drops the result of the one before, so files that belong together have to be
    // passed in one call.
    ASSERT_EQ(parse({writeFile("two.txt", "ALL_g_c_T_TITLE=two\n")}), 0);
    EXPECT_FALSE(hasTableInfo("c", "f", "T"));
    EXPECT_TRUE(hasTableInfo("c", "g", "T"));
    // The pointer stays usable after destroy(); lookups simply find nothing.
    parser->destroy();
    EXPECT_FALSE(hasTableInfo("c", "g", "T"));
    Strings order;
    EXPECT_FALSE(parser->getTableOrderForMetric(order, "c", "g"));
}

TEST_F(OutputConfigTest, FoundInfoReplacesTheCallersContents) {
    ASSERT_EQ(parse({writeFile("replace.txt", "ALL_f_c_T_TITLE=one\n")}), 0);
    TableInfo info;
    // A successful lookup must overwrite the whole object. If settings were merged, STATES would
    // still be there and mix another table's value into this one.
    info.setKeyValuePair("STATES", "old");
    ASSERT_TRUE(parser->getTableInfoFor(info, "c", "f", "T"));
    EXPECT_FALSE(info.isKeySet("STATES"));
    EXPECT_TRUE(info.isKeySet("TITLE"));
    // A failed lookup leaves the object as it was, so the caller has to check the return value
    // before using the contents.
    EXPECT_FALSE(parser->getTableInfoFor(info, "c", "f", "OTHER"));
    EXPECT_TRUE(info.isKeySet("TITLE"));
}

// One line that must make its file fail, together with the messages it has to cause.
struct BadLineCase {
    const char* label;
    const char* line;
    std::vector<std::string> failedRules;  // in the order they are reported
    // True if the line cannot even be cut into its parts. No rule is reported then, the error text
    // mentions an exception and nothing goes to standard error.
    bool splitFails;
};

// GoogleTest finds this overload by the type of its argument, so it has to stay in the same
// namespace as the struct. Without it a failing case would be printed as raw bytes instead of by
// its label.
void PrintTo(const BadLineCase& c, std::ostream* os) {
    *os << c.label;
}

// Takes the parameter interface rather than TestWithParam, since that would bring in
// ::testing::Test a second time next to the one from OutputConfigTest.
class OutputConfigBadLineTest : public OutputConfigTest, public ::testing::WithParamInterface<BadLineCase> {};

TEST_P(OutputConfigBadLineTest, FailsTheFileWithTheRuleChain) {
    const BadLineCase c = GetParam();
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    // The bad line stands between two good ones, and another good file follows, so the test can
    // tell what was stored before the failure from what must never be read.
    const std::string path = writeFile("bad.txt", std::string("ALL_before_c_T_TITLE=kept\n") + c.line +
                                                      "\nALL_after_c_T_TITLE=never read\n");
    const std::string unread = writeFile("unread.txt", "ALL_next_c_T_TITLE=never read\n");

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(parse({path, unread}), -1);
    const std::string standardError = ::testing::internal::GetCapturedStderr();

    std::string warnings;
    // The rule that failed is reported first, followed by the rules that called it, from the
    // inside out. An empty list item gives featureOrderValue, featureOrderRule, platformSub.
    for (const std::string& rule : c.failedRules) {
        warnings += "WARNING: ERROR calling function \"" + rule + "\"\n";
    }
    EXPECT_EQ(scope.debug().text(), warnings);
    const std::string lineError = c.splitFails
                                      ? "1ERROR: EXCEPTION CAUGHT: ERROR parsing line " + std::string(c.line)
                                      : "1ERROR: ERROR parsing line " + std::string(c.line);
    EXPECT_EQ(scope.errors().text(), lineError + "\n0FATAL: ERROR parsing config file " + path + "!\n");
    EXPECT_EQ(standardError, c.splitFails ? "" : "ERROR parsing config file " + path + "\n");

    // What came before the failing line stays; nothing after it is read.
    EXPECT_TRUE(hasTableInfo("c", "before", "T"));
    EXPECT_FALSE(hasTableInfo("c", "after", "T"));
    EXPECT_FALSE(hasTableInfo("c", "next", "T"));
}

// The cases cover a platform with nothing before its dash, wrong keywords, empty list items, an
// empty container tag, and keys in lower case or with a blank before '='. The last two fail at the
// split: in "ALL_f_c_TITLE=My_Title" the fourth underscore already lies in the value, behind the
// '=', and the other line has no '=' at all.
INSTANTIATE_TEST_SUITE_P(
    Lines, OutputConfigBadLineTest,
    ::testing::Values(
        BadLineCase{"emptyPlatformHead", "-X_f_c_T_TITLE=t", {"platformHead", "platformRule"}, false},
        BadLineCase{"featureOrderKeywords",
                    "ALL_OUTPUT-ORDER_TAG_FEATURE_LIST=a",
                    {"featureOrderRule", "platformSub"},
                    false},
        BadLineCase{"featureOrderList",
                    "ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=a,,b",
                    {"featureOrderValue", "featureOrderRule", "platformSub"},
                    false},
        BadLineCase{"emptyContainerTag", "ALL_f__T_TITLE=t", {"tag", "metricRule", "platformSub"}, false},
        BadLineCase{"metricOrderKeywords",
                    "ALL_f_TAG_TABLES_ORDER=c",
                    {"metricOrderRule", "metricRule", "platformSub"},
                    false},
        BadLineCase{"metricOrderList",
                    "ALL_f_TAG_TABLE_ORDER=, c",
                    {"metricOrderValue", "metricOrderRule", "metricRule", "platformSub"},
                    false},
        BadLineCase{"lowerCaseKey", "ALL_f_c_T_title=t", {"tagSub", "metricRule", "platformSub"}, false},
        BadLineCase{"keyWithBlank", "ALL_f_c_T_TITLE =t", {"tagSub", "metricRule", "platformSub"}, false},
        BadLineCase{"underscoreInValueOfShortLine", "ALL_f_c_TITLE=My_Title", {}, true},
        BadLineCase{"noEquals", "ALL_f_c_T_TITLE", {}, true}));

TEST_F(OutputConfigTest, FeatureOrderKeepsItemsBeforeABadOne) {
    pwr::test::ScopedEnvironment scope;
    // Items are stored as they are read. The a is already in the order when the empty item after
    // it fails the line, so even a failed line can leave part of its list behind.
    ASSERT_EQ(parse({writeFile("partial.txt", "ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=a,,b\n")}), -1);
    Strings order;
    EXPECT_TRUE(parser->getFeatureOrder(order));
    EXPECT_EQ(order, (Strings{"a"}));
}

TEST_F(OutputConfigTest, MissingFileFailsTheParse) {
    pwr::test::ScopedEnvironment scope;
    const std::string path = pwr::test::makeTempDir("output-config") + "/missing.txt";
    ::testing::internal::CaptureStderr();
    // A file that cannot be opened ends the parse like a bad line, but without a line error:
    // standard error names the open failure and the log holds just the final message for the file.
    EXPECT_EQ(parse({path}), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error opening config file " + path + "\n");
    EXPECT_EQ(scope.errors().text(), "0FATAL: ERROR parsing config file " + path + "!\n");
}

TEST_F(OutputConfigTest, ShippedOutputConfigurationParsesCleanly) {
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    std::vector<std::string> files;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(pwr::test::sourceDir() + "/data/output_configs")) {
        if (entry.is_regular_file() && entry.path().extension() == ".txt") {
            files.push_back(entry.path().string());
        }
    }
    // The directory iterator gives no fixed order. Sorting makes each run read the files alike,
    // which matters because orders build up in the sequence in which files are read.
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    ASSERT_EQ(parse(files), 0);
    // An empty log at warning level means that the shipped files contain no repeated setting, no
    // other platform in a table setting and no gap between the feature order and the container
    // orders.
    EXPECT_EQ(scope.debug().text(), "");

    Strings order;
    EXPECT_TRUE(parser->getFeatureOrder(order));
    EXPECT_EQ(order.front(), "TEMP");
    EXPECT_TRUE(parser->getMetricOrderForFeature(order, "TEMP"));
    EXPECT_EQ(order, (Strings{"ALL-THERMAL-DATA"}));
    std::string title;
    EXPECT_TRUE(tableInfo("ALL-THERMAL-DATA", "TEMP", "MIN-MAX-AVG").getTableTitle(title));
    EXPECT_EQ(title, "Temperature");
    EXPECT_TRUE(tableInfo("ALL-THERMAL-DATA", "TEMP", "MIN-MAX-AVG").isTableDisplayed());
    EXPECT_FALSE(tableInfo("ALL-THERMAL-DATA", "TEMP", "SAMPLE-COUNT").isTableDisplayed());
}

}  // namespace
