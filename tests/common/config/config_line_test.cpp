/*
 * Checks how the text of a configuration file becomes six-token statements, from cutting and
 * trimming one line up to reading a whole file. The reader prepares each line, splits it and
 * passes the tokens to a callback, whose result or thrown text decides whether reading goes on.
 * The file tests therefore record what the callback received and compare it with the return value
 * and the reported errors. They write their input to temporary directories, and those that check
 * error text capture it through a scoped environment.
 */
#include "config/config_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

struct SplitCase {
    // The tokens are compared when the result is 0; for a refused line they stay empty and are not
    // looked at.
    const char* line;
    int result;
    std::vector<std::string> tokens;
};

// GoogleTest finds this overload by the argument's type and prints the line in a failure instead
// of the raw bytes of the struct.
void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.line;
}

class SplitConfigLineTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitConfigLineTest, CutsSixTokens) {
    const SplitCase c = GetParam();
    // Filled beforehand, so a successful split must replace old content and not append to it.
    std::vector<std::string> tokens = {"untouched"};
    std::string line = c.line;
    EXPECT_EQ(pwr::splitConfigLine(tokens, line), c.result);
    if (c.result == 0) {
        EXPECT_EQ(tokens, c.tokens);
    }
}

// The first four underscores cut, then the first equals sign after them. An earlier equals sign is
// ordinary text, as in FOO=RESIDENCY. So ALL_f_c_TITLE=My_Title fails: its fourth underscore lies
// inside My_Title, and no equals sign follows it. Later underscores stay in the key, as in
// INDEX_HIGH. Empty parts and blanks around them are kept.
INSTANTIATE_TEST_SUITE_P(
    Lines, SplitConfigLineTest,
    ::testing::Values(SplitCase{"ALL_f_c_T_TITLE=a=b_c", 0, {"ALL", "f", "c", "T", "TITLE", "a=b_c"}},
                      SplitCase{"ZETA_FOO_RESIDENCY_COUNTER_INDEX_HIGH=1",
                                0,
                                {"ZETA", "FOO", "RESIDENCY", "COUNTER", "INDEX_HIGH", "1"}},
                      SplitCase{"ZETA_FOO=RESIDENCY_COUNTER_INDEX_HIGH=1",
                                0,
                                {"ZETA", "FOO=RESIDENCY", "COUNTER", "INDEX", "HIGH", "1"}},
                      SplitCase{"ALL__c_T_KEY =", 0, {"ALL", "", "c", "T", "KEY ", ""}},
                      SplitCase{"ALL_f_c_TITLE=My_Title", -1, {}}, SplitCase{"ALL_f_c_T_TITLE", -1, {}},
                      SplitCase{"ALL_f_c=x", -1, {}}));

TEST(SplitConfigLineTest, LineWithoutEqualsLeavesTokensAlone) {
    std::vector<std::string> tokens = {"kept"};
    std::string line = "A_B_C_D_E";
    EXPECT_EQ(pwr::splitConfigLine(tokens, line), -1);
    EXPECT_EQ(tokens, std::vector<std::string>{"kept"});
}

// Blanks inside the text stay, and a text of nothing but blanks becomes empty.
TEST(TrimConfigLineTest, TrimsBothEndsOnly) {
    std::string text = " \t\r\n a b \t\r\n";
    pwr::trimConfigLine(text);
    EXPECT_EQ(text, "a b");
    std::string blanks = " \t \r\n";
    pwr::trimConfigLine(blanks);
    EXPECT_EQ(blanks, "");
}

TEST(ReadConfigStatementsTest, HandsPreparedStatementsToTheRules) {
    const std::string path = pwr::test::makeTempDir("config-line") + "/statements.txt";
    // Covers a blank line, a carriage return, a comment with and without a blank before it, and a
    // last line without a line feed. A comment starts at the # wherever it stands, so v#2 gives v.
    // Trimming works on the line and not on its tokens, which is why " last" keeps the blank after
    // its equals sign.
    std::ofstream(path) << "# comment\n\n  A_B_C_D_E=v1  # note\r\n\tA_B_C_D_E=v#2\nA_B_C_D_E= last";
    std::vector<std::string> values;
    EXPECT_EQ(pwr::readConfigStatements(path,
                                        [&](std::vector<std::string>& tokens) {
                                            values.push_back(tokens.at(5));
                                            return 0;
                                        }),
              0);
    EXPECT_EQ(values, (std::vector<std::string>{"v1", "v", " last"}));
}

TEST(ReadConfigStatementsTest, TextThrownByTheRulesFailsTheFile) {
    pwr::test::ScopedEnvironment scope;
    const std::string path = pwr::test::makeTempDir("config-line") + "/throws.txt";
    std::ofstream(path) << "A_B_C_D_E=1\nA_B_C_D_E=2\n";
    int calls = 0;
    EXPECT_EQ(pwr::readConfigStatements(path,
                                        [&](std::vector<std::string>&) -> int {
                                            ++calls;
                                            // Throws a plain std::string, which a handler for
                                            // std::exception would not catch.
                                            throw std::string("ERROR: no such operation");
                                        }),
              -1);
    // The second statement is not handed over once the first has thrown.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(scope.errors().text(), "1ERROR: EXCEPTION CAUGHT: ERROR: no such operation\n");
}

// A line ends at its line feed whatever bytes it holds; one that holds a NUL byte fails the
// file, named by its number, and swallows nothing of the next line.
TEST(ReadConfigStatementsTest, LineHoldingANulByteFailsTheFile) {
    pwr::test::ScopedEnvironment scope;
    const std::string path = pwr::test::makeTempDir("config-line") + "/nul.txt";
    const char text[] = "ALL_MODEL_X_CONSTANT_VALUE=1\nZETA_FOO_R_C1_X=1\0junk\nZETA_FOO_S_C1_X=2\n";
    // The length is passed because a string built from the pointer alone would end at the embedded
    // NUL byte. The subtraction drops just the terminator that the compiler adds.
    std::ofstream(path) << std::string(text, sizeof(text) - 1);
    std::vector<std::string> values;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(pwr::readConfigStatements(path,
                                        [&](std::vector<std::string>& tokens) {
                                            values.push_back(tokens.at(4) + "=" + tokens.at(5));
                                            return 0;
                                        }),
              -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR parsing config file " + path + "\n");
    // The statement before the bad line had already been applied and stays so; the one after it is
    // never reached.
    EXPECT_EQ(values, std::vector<std::string>{"VALUE=1"});
    EXPECT_EQ(scope.errors().text(), "1ERROR: ERROR parsing line 2: it holds a NUL byte\n");
}

// A file an editor saved with a UTF-8 byte-order mark reads as the same file without it.
TEST(ReadConfigStatementsTest, AByteOrderMarkIsNoPartOfTheFirstStatement) {
    const std::string path = pwr::test::makeTempDir("config-line") + "/bom.txt";
    // The V ends the last hexadecimal escape because it is no hexadecimal digit; a letter from A
    // to F there would have been taken into the escape.
    std::ofstream(path) << "\xEF\xBB\xBFVESSAMOR_MODEL_FMS_CONSTANT_VALUE=6.142\n";
    std::vector<std::string> platforms;
    EXPECT_EQ(pwr::readConfigStatements(path,
                                        [&](std::vector<std::string>& tokens) {
                                            platforms.push_back(tokens.at(0));
                                            return 0;
                                        }),
              0);
    // With the mark left in place, the first token would begin with its three bytes and name a
    // different platform.
    EXPECT_EQ(platforms, std::vector<std::string>{"VESSAMOR"});
}

// What is no regular file is refused before anything could wait on it or read it without
// end; a line past the bound fails the file, named by its number, without reading on.
TEST(ReadConfigStatementsTest, RefusesWhatIsNoRegularFileAndBoundsALine) {
    pwr::test::ScopedEnvironment scope;
    const std::string dir = pwr::test::makeTempDir("config-line");
    // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero gives bytes
    // without end and without a line feed. A reader that did not check first would hang on either.
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto none = [](std::vector<std::string>&) { return 0; };
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        // The errors are compared whole, so what the previous path left behind has to go.
        scope.errors().clear();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(pwr::readConfigStatements(path, none), -1) << path;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error opening config file " + path + "\n");
        EXPECT_EQ(scope.errors().text(),
                  "ERROR: cannot read the config file " + path + ": not a regular file\n");
    }
    const std::string longLine = dir + "/long.txt";
    // The second line has 10 bytes up to its equals sign and then 65536 digits, 65546 in all,
    // which is past the bound.
    std::ofstream(longLine) << "A_B_C_D_E=1\nA_B_C_D_E=" << std::string(pwr::kMaxConfigLineLength, '7') << "\n";
    scope.errors().clear();
    int calls = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(pwr::readConfigStatements(longLine,
                                        [&](std::vector<std::string>&) {
                                            ++calls;
                                            return 0;
                                        }),
              -1);
    ::testing::internal::GetCapturedStderr();
    // The line before the long one reached the callback; the failure does not take it back.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(scope.errors().text(), "1ERROR: ERROR parsing line 2: it is longer than 65536 bytes\n");
}

}  // namespace
