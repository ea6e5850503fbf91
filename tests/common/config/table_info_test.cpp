/*
 * Checks the store of keys and values that controls how a metric table is shown: the defaults for
 * absent keys, the exact reading of YES, the iteration order, the refusal of a second value, and
 * copying and moving. makeInfo() builds an object from pairs and pairsOf() reads it back through
 * the iterators, so whole contents can be compared at once. Because iteration is sorted by key,
 * the expected pairs must be listed in key order too.
 */
#include "config/table_info.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace {

using pwr::TableInfo;

std::vector<std::pair<std::string, std::string>> pairsOf(const TableInfo& info) {
    return {info.begin(), info.end()};
}

// The result of setKeyValuePair is dropped, so if a key occurs twice in pairs the first value
// stays and the second is lost without failing the test.
TableInfo makeInfo(const std::vector<std::pair<std::string, std::string>>& pairs) {
    TableInfo info;
    for (const auto& [key, value] : pairs) {
        info.setKeyValuePair(key, value);
    }
    return info;
}

TEST(TableInfoTest, EmptyInfoShowsAnUntitledPlainTable) {
    const TableInfo info;
    EXPECT_TRUE(info.isEmpty());
    EXPECT_TRUE(info.begin() == info.end());
    EXPECT_FALSE(info.isKeySet("TITLE"));
    // The getters must leave the caller's string alone when the key is absent, so the text is
    // checked again after all three calls.
    std::string text = "unchanged";
    EXPECT_FALSE(info.getTableTitle(text));
    EXPECT_FALSE(info.getPreTableNote(text));
    EXPECT_FALSE(info.getPostTableNote(text));
    EXPECT_EQ(text, "unchanged");
    EXPECT_FALSE(info.isTableTransposed());
    EXPECT_TRUE(info.isTableDisplayed());
    EXPECT_FALSE(info.suppressTotal());
}

// One key with one value, and the answers of all three queries, so a case also shows that a key
// does not affect the other two settings.
struct YesNoCase {
    const char* key;
    const char* value;
    bool transposed;
    bool displayed;
    bool suppressed;
};

class TableInfoYesNoTest : public ::testing::TestWithParam<YesNoCase> {};

TEST_P(TableInfoYesNoTest, OnlyExactYesCounts) {
    const YesNoCase c = GetParam();
    const TableInfo info = makeInfo({{c.key, c.value}});
    EXPECT_EQ(info.isTableTransposed(), c.transposed);
    EXPECT_EQ(info.isTableDisplayed(), c.displayed);
    EXPECT_EQ(info.suppressTotal(), c.suppressed);
}

// The defaults differ: a table is displayed unless TABLE is set, but transposing and dropping the
// total need a YES. So "yes" under TABLE hides the table, while "YES " with a trailing blank under
// TRANSPOSE changes nothing.
INSTANTIATE_TEST_SUITE_P(Values, TableInfoYesNoTest,
                         ::testing::Values(YesNoCase{"TABLE", "YES", false, true, false},
                                           YesNoCase{"TABLE", "NO", false, false, false},
                                           YesNoCase{"TABLE", "yes", false, false, false},
                                           YesNoCase{"TABLE", "", false, false, false},
                                           YesNoCase{"TRANSPOSE", "YES", true, true, false},
                                           YesNoCase{"TRANSPOSE", "YES ", false, true, false},
                                           YesNoCase{"SUPPRESS-TOTAL", "YES", false, true, true},
                                           YesNoCase{"SUPPRESS-TOTAL", "Yes", false, true, false}));

TEST(TableInfoTest, TitleAndNotesAreReturnedAsStored) {
    const TableInfo info =
        makeInfo({{"TITLE", ""}, {"PRE-TABLE-TEXT", "before"}, {"POST-TABLE-TEXT", "after"}});
    EXPECT_FALSE(info.isEmpty());
    EXPECT_TRUE(info.isKeySet("TITLE"));
    std::string text = "x";
    EXPECT_TRUE(info.getTableTitle(text));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(info.getPreTableNote(text));
    EXPECT_EQ(text, "before");
    EXPECT_TRUE(info.getPostTableNote(text));
    EXPECT_EQ(text, "after");
}

TEST(TableInfoTest, IteratesInByteOrder) {
    const TableInfo info = makeInfo({{"TITLE", "t"},
                                     {"TABLE", "YES"},
                                     {"PRE-TABLE-TEXT", "a"},
                                     {"POST-TABLE-TEXT", "b"},
                                     {"TRANSPOSE", "NO"}});
    std::vector<std::string> keys;
    for (const auto& entry : info) {
        keys.push_back(entry.first);
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"POST-TABLE-TEXT", "PRE-TABLE-TEXT", "TABLE", "TITLE", "TRANSPOSE"}));
}

TEST(TableInfoTest, SecondValueForAKeyIsRefusedWithOneWarning) {
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    TableInfo info;
    EXPECT_TRUE(info.setKeyValuePair("TITLE", "first"));
    // The first value wins. The refusal shows in the false result and in the debug log, so a
    // caller that drops the result can still be traced.
    EXPECT_FALSE(info.setKeyValuePair("TITLE", "second"));
    std::string title;
    ASSERT_TRUE(info.getTableTitle(title));
    EXPECT_EQ(title, "first");
    EXPECT_EQ(scope.debug().text(),
              "WARNING: Config table info (TITLE) entry already present for metric table\n");
}

// At error level the warning is held back until the parser tag is added, which lets it through
// without changing the level. The third attempt to set TITLE is therefore the first one logged,
// and the text holds one line, not two.
TEST(TableInfoTest, DuplicateWarningFollowsTheParserTag) {
    pwr::test::ScopedEnvironment scope(PW_LOG_LEVEL_ERROR);
    TableInfo info = makeInfo({{"TITLE", "first"}});
    info.setKeyValuePair("TITLE", "again");
    EXPECT_EQ(scope.debug().text(), "");
    scope.env().addCondLogTagForDebugLogging(pwr::kOutputConfigParserTag);
    info.setKeyValuePair("TITLE", "again");
    EXPECT_EQ(scope.debug().text(),
              "WARNING: Config table info (TITLE) entry already present for metric table\n");
}

TEST(TableInfoTest, CopiesAreIndependentAndMovesEmptyTheSource) {
    const std::vector<std::pair<std::string, std::string>> pairs = {{"TITLE", "t"}, {"TRANSPOSE", "YES"}};
    TableInfo source = makeInfo(pairs);

    TableInfo copy(source);
    // Changing the copy must not reach the source, which keeps its two pairs while the copy has
    // three.
    copy.setKeyValuePair("TABLE", "NO");
    EXPECT_EQ(pairsOf(source), pairs);
    EXPECT_EQ(pairsOf(copy).size(), 3u);

    // The target starts with a key that the source lacks. If assignment merged instead of
    // replacing, STATES would survive and the comparison would fail.
    TableInfo assigned = makeInfo({{"STATES", "C0"}});
    assigned = source;
    EXPECT_EQ(pairsOf(assigned), pairs);

    TableInfo moved(std::move(source));
    EXPECT_EQ(pairsOf(moved), pairs);
    EXPECT_TRUE(source.isEmpty());  // NOLINT(bugprone-use-after-move): the source is left empty

    // Move assignment also has to drop what the target held, here ATTRIBUTES, and leave the source
    // empty, which the standard does not promise for moved containers in general.
    TableInfo target = makeInfo({{"ATTRIBUTES", "a"}});
    target = std::move(moved);
    EXPECT_EQ(pairsOf(target), pairs);
    EXPECT_TRUE(moved.isEmpty());  // NOLINT(bugprone-use-after-move)
}

TEST(TableInfoTest, SelfAssignmentKeepsThePairs) {
    const std::vector<std::pair<std::string, std::string>> pairs = {{"TITLE", "t"}};
    TableInfo info = makeInfo(pairs);
    // Going through a reference keeps compilers from warning about a plain self-assignment.
    TableInfo& alias = info;
    info = alias;
    EXPECT_EQ(pairsOf(info), pairs);
    // A move that cleared the target before taking over the pairs would lose them here, since both
    // are the same object.
    info = std::move(alias);
    EXPECT_EQ(pairsOf(info), pairs);
}

}  // namespace
