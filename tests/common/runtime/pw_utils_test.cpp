/*
 * Checks the small helpers that other code builds on: bounded text, number parsing, tokens,
 * environment access, CPU and PCI values, and file handling. Most tests run a table of inputs and
 * compare the return value, the output parameters and the message text. Output variables often
 * start with a marker value, so that a failed call can be seen to leave them alone or to clear
 * them. ScopedEnvironment captures the messages, and the file tests work below a temporary
 * directory that their fixture makes for each test.
 */
#include "runtime/pw_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "os/cpuid.h"
#include "os/env.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using pwr::test::ScopedEnvironment;

// A missing file also reads as an empty string, so comparing with "" does not prove that the file
// exists. Binary mode keeps line ends as they were written.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces an existing file. The stream is closed on return, so the content can be read straight
// afterwards. A failure is not reported, and the parent directory must exist.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// ---- bounded text ----

struct SnprintfCase {
    const char* text;
    size_t size;
    const char* expectedBuffer;
    // The length that the full text needs without its terminator, even when the text was cut.
    int expectedResult;
};

// The size counts the terminator, so "abcdef" into 4 keeps "abc" and reports 6, and size 1 leaves
// room for the terminator alone. "abcd" is the boundary case, a single character too long.
TEST(BoundedTextTest, SnprintfCutsTerminatesAndReportsNeededLength) {
    const SnprintfCase cases[] = {
        {"abcdef", 4, "abc", 6}, {"abc", 4, "abc", 3}, {"abcd", 4, "abc", 4},
        {"", 4, "", 0},          {"abcdef", 1, "", 6},
    };
    for (const auto& c : cases) {
        char buffer[8];
        // The fill makes a stray write visible: the byte at index c.size is the first one outside
        // the allowed range and must still be 'X'. Sizes in the table must stay below 8 for that.
        std::memset(buffer, 'X', sizeof(buffer));
        EXPECT_EQ(pw_snprintf(buffer, c.size, "%s", c.text), c.expectedResult)
            << c.text << " into " << c.size;
        EXPECT_STREQ(buffer, c.expectedBuffer) << c.text << " into " << c.size;
        EXPECT_EQ(buffer[c.size], 'X') << "wrote beyond the buffer";
    }
}

// A null buffer gives 0, not the length. A real buffer of size 0 gives the needed length, 5 for
// "12345", and is left untouched, without even a terminator.
TEST(BoundedTextTest, SnprintfWithoutBuffer) {
    EXPECT_EQ(pw_snprintf(nullptr, 0, "%d", 12345), 0);
    char buffer[4] = "zz";
    EXPECT_EQ(pw_snprintf(buffer, 0, "%d", 12345), 5);
    EXPECT_STREQ(buffer, "zz");
}

// Unlike the C function, this one spends the last of the n bytes on a terminator: with 4, three
// characters are kept. A null source yields an empty string.
TEST(BoundedTextTest, StrncpyAlwaysTerminates) {
    char buffer[5];
    std::memset(buffer, 'X', sizeof(buffer));
    EXPECT_EQ(pw_strncpy(buffer, "abcdefgh", 4), buffer);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[4], 'X');
    pw_strncpy(buffer, "ab", 4);
    EXPECT_STREQ(buffer, "ab");
    pw_strncpy(buffer, nullptr, 4);
    EXPECT_STREQ(buffer, "");
}

// Here n counts characters without the terminator, so 3 copies "abc" into its own allocation. The
// caller releases it with std::free, and a null source gives null.
TEST(BoundedTextTest, StrndupCopiesAtMostN) {
    char* copy = pwr::pv_strndup("abcdef", 3);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "abc");
    std::free(copy);
    copy = pwr::pv_strndup("ab", 10);
    EXPECT_STREQ(copy, "ab");
    std::free(copy);
    EXPECT_EQ(pwr::pv_strndup(nullptr, 3), nullptr);
}

// ---- numbers ----

struct IsNumberCase {
    const char* text;
    bool expected;
};

// The accepted form is an optional minus, then either 0x with hexadecimal digits or decimal digits
// with an optional fraction. At least one digit is required, and blanks or a plus sign are
// refused.
class IsNumberTest : public ::testing::TestWithParam<IsNumberCase> {};

TEST_P(IsNumberTest, Recognises) {
    EXPECT_EQ(pwr::isNumber(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsNumberTest,
    ::testing::Values(IsNumberCase{"12", true}, IsNumberCase{"-3", true}, IsNumberCase{"0x1F", true},
                      IsNumberCase{"0XaB", true}, IsNumberCase{"-0x10", true}, IsNumberCase{"1.5", true},
                      IsNumberCase{"010", true}, IsNumberCase{"", false}, IsNumberCase{"-", false},
                      IsNumberCase{"0x", false}, IsNumberCase{"12a", false}, IsNumberCase{"1F", false},
                      IsNumberCase{".", false}, IsNumberCase{"-.", false}, IsNumberCase{"0x.", false},
                      IsNumberCase{"0xG", false}, IsNumberCase{" 1", false}, IsNumberCase{"+1", false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

struct ParseCase {
    const char* text;
    bool ok;
    uint64_t value;
};

// Stricter than isNumber on fractions but more lenient on blanks: "1.5" is refused here, while "
// 42\r\n" is read as 42.
class ParseNumberTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseNumberTest, ReadsHexOnlyAfterPrefixAndRejectsJunk) {
    const ParseCase c = GetParam();
    // The marker 777 is none of the table's values, so a failed parse that wrote to the output
    // would be noticed.
    uint64_t value = 777;
    EXPECT_EQ(pwr::parseNumber(c.text, value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 777u) << "untouched on failure";
    // This variant has no way to report failure: junk gives 0, the same as the valid text "0".
    EXPECT_EQ(pwr::extract_number_i(c.text), c.ok ? static_cast<unsigned long>(c.value) : 0UL);
}

// "010" is decimal 10, not octal 8, and "1F" needs its prefix. "-1" wraps to the largest 64-bit
// value, which is also the highest number accepted; one more overflows and is refused in both
// notations.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseNumberTest,
    ::testing::Values(ParseCase{"0x1F", true, 31}, ParseCase{"0X1f", true, 31}, ParseCase{"010", true, 10},
                      ParseCase{"0", true, 0}, ParseCase{"42", true, 42}, ParseCase{" 42\r\n", true, 42},
                      ParseCase{"18446744073709551615", true, UINT64_MAX},
                      ParseCase{"0xFFFFFFFFFFFFFFFF", true, UINT64_MAX}, ParseCase{"-1", true, UINT64_MAX},
                      ParseCase{"1F", false, 0}, ParseCase{"12abc", false, 0}, ParseCase{"1.5", false, 0},
                      ParseCase{"", false, 0}, ParseCase{"  ", false, 0}, ParseCase{"0x", false, 0},
                      ParseCase{"x10", false, 0}, ParseCase{"-", false, 0}, ParseCase{"1 2", false, 0},
                      ParseCase{"18446744073709551616", false, 0},
                      ParseCase{"0x10000000000000000", false, 0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// An interval sub-option is refused at the default verbosity with what is wrong with it,
// and the caller keeps its default; a negative value is said to be negative, not read as
// its complement.
TEST(ReadIntervalOptionTest, TakesMillisecondsFromOneTo65535AndSaysWhyOtherwise) {
    struct Case {
        const char* value;
        int taken;  // -1 when refused
        const char* why;
    };
    const Case cases[] = {
        {"500", 500, ""},
        {"65535", 65535, ""},
        {"0x10", 16, ""},
        {"abc", -1, "the interval is no number of milliseconds"},
        {"", -1, "the interval is no number of milliseconds"},
        {"12ms", -1, "the interval is no number of milliseconds"},
        {"-5", -1, "the interval is negative"},
        {" -1", -1, "the interval is negative"},
        {"0", -1, "the interval must be from 1 to 65535 milliseconds"},
        {"70000", -1, "the interval must be from 1 to 65535 milliseconds"},
        {"99999999", -1, "the interval must be from 1 to 65535 milliseconds"},
    };
    // Each case gets its own environment, so the error text holds only the message of that case.
    for (const Case& c : cases) {
        pwr::test::ScopedEnvironment env;
        // Stands for the default that the caller already has; a refused value must leave it at 7.
        uint16_t interval = 7;
        // The limit is the 16-bit range of the output. Without the check 70000 would be cut to
        // 4464, so it must be refused before it is stored. A blank in front of the minus, as in "
        // -1", does not hide the sign.
        EXPECT_EQ(pwr::readIntervalOptionMs("gbe-int", c.value, interval), c.taken >= 0) << c.value;
        EXPECT_EQ(interval, c.taken >= 0 ? c.taken : 7) << c.value;
        EXPECT_EQ(env.errors().text(), c.taken >= 0 ? std::string()
                                                    : std::string("ERROR: --option gbe-int=") + c.value + ": " +
                                                          c.why + "; the default interval is kept.\n")
            << c.value;
    }
}

// ---- tokens and strings ----

TEST(GetNextTokenTest, SplitsAtFirstOrLastSeparator) {
    // The flag decides between the first and the last separator: "KEY=A=B" splits into "KEY" and
    // "A=B" or into "KEY=A" and "B". Without a separator the whole text is the token and nothing
    // remains.
    struct Case {
        const char* rest;
        bool fromEnd;
        const char* token;
        const char* restAfter;
    };
    const Case cases[] = {
        {"KEY=A=B", false, "KEY", "A=B"}, {"KEY=A=B", true, "KEY=A", "B"}, {"KEY", false, "KEY", ""},
        {"=B", false, "", "B"},           {"A=", true, "A", ""},
    };
    for (const auto& c : cases) {
        std::string token = "old";
        std::string rest = c.rest;
        EXPECT_EQ(pwr::getNextToken(token, rest, '=', c.fromEnd), 0) << c.rest;
        EXPECT_EQ(token, c.token) << c.rest;
        EXPECT_EQ(rest, c.restAfter) << c.rest;
    }
    std::string token = "old";
    std::string rest;
    // Nothing is left to split, so the call returns -1 and leaves the token alone. A loop over the
    // tokens can stop on that value.
    EXPECT_EQ(pwr::getNextToken(token, rest, '=', false), -1);
    EXPECT_EQ(token, "old");
}

// Tokens are numbered from 1. With a null separator list the text is split at blanks, and a run of
// blanks counts once, so "a b  c" has three tokens.
TEST(RequiredTokenTest, GivesTheNumberedTokenOnlyWithTheExpectedCount) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    EXPECT_EQ(pwr::get_required_token("a b  c", 2, 3, nullptr), "b");
    EXPECT_EQ(pwr::get_required_token("a,b,c", 3, 3, ","), "c");
    EXPECT_EQ(scope.debug().text(), "");

    // Token 2 exists, but the text has three tokens where two were expected, so the result is
    // empty and a warning is logged.
    EXPECT_EQ(pwr::get_required_token("a b c", 2, 2, nullptr), "");
    EXPECT_EQ(scope.debug().text(), "WARNING: invalid # toks = 3 (expected 2)\n");
    // The captured text accumulates, so it is cleared before the next exact comparison.
    scope.debug().clear();
    EXPECT_EQ(pwr::get_required_token("a b c", 4, 3, nullptr), "");
    EXPECT_EQ(scope.debug().text(), "WARNING: tok_num = 4, max_num_toks = 3\n");
    scope.debug().clear();
    EXPECT_EQ(pwr::get_required_token("a b c", 0, 3, nullptr), "");
    EXPECT_EQ(scope.debug().text(), "WARNING: tok_num = 0, max_num_toks = 3\n");
}

// Numbering starts at 0 for a name not used before, so these names must not be used elsewhere in
// the program. getUniqueIDFor draws from the same counter: after three names it returns 3.
TEST(UniqueNameTest, CountsPerName) {
    EXPECT_EQ(pwr::getUniqueName("unique-test-x"), "unique-test-x-0");
    EXPECT_EQ(pwr::getUniqueName("unique-test-x"), "unique-test-x-1");
    EXPECT_EQ(pwr::getUniqueName("unique-test-x"), "unique-test-x-2");
    EXPECT_EQ(pwr::getUniqueName("unique-test-y"), "unique-test-y-0");
    EXPECT_EQ(pwr::getUniqueIDFor("unique-test-x"), 3u);
}

TEST(CaseTest, UpperCaseAndMetricTag) {
    EXPECT_EQ(pwr::getUpperCaseString("cpu-c0 State"), "CPU-C0 STATE");
    // The tag is in upper case and also has its blanks turned into dashes, while
    // getUpperCaseString keeps them.
    EXPECT_EQ(pwr::getMetricTag("cpu c state"), "CPU-C-STATE");
}

TEST(StringOpsTest, ReplaceSubStringContains) {
    std::string text = "a-b_c-d";
    // The text is changed in place and returned by reference, which the comparison of addresses
    // proves. A null replacement changes nothing.
    EXPECT_EQ(&pwr::StringOps::replaceChars(text, {'-', '_'}, " "), &text);
    EXPECT_EQ(text, "a b c d");
    pwr::StringOps::replaceChars(text, {' '}, nullptr);
    EXPECT_EQ(text, "a b c d");

    // Returns the text from the first match to the end, not just the matched part; without a match
    // the whole text comes back.
    EXPECT_EQ(pwr::StringOps::getSubString("HKLM\\System\\Video", "System"), "System\\Video");
    EXPECT_EQ(pwr::StringOps::getSubString("abc", "x"), "abc");

    EXPECT_TRUE(pwr::StringOps::containsAny("PMC RESERVED 3", {"X", "RESERVED"}));
    EXPECT_FALSE(pwr::StringOps::containsAny("PMC 3", {"X", "RESERVED"}));
    // An empty search string is contained in any text, whereas an empty list offers nothing to
    // find.
    EXPECT_TRUE(pwr::StringOps::containsAny("PMC 3", {""}));
    EXPECT_FALSE(pwr::StringOps::containsAny("PMC 3", {}));
}

// ---- environment ----

TEST(CheckEnvTest, OnlyExactlyYes) {
    // A single "Y" or "y" counts as set. Longer words such as "yes" do not, nor does an empty or
    // unset variable.
    struct Case {
        const char* value;  // null: unset
        bool expected;
    };
    const Case cases[] = {{"Y", true},  {"y", true}, {"yes", false},
                          {"N", false}, {"", false}, {nullptr, false}};
    for (const auto& c : cases) {
        pwr::os::setEnv("PAVRIT_TEST_CHECK_ENV", c.value);
        EXPECT_EQ(pwr::check_env("PAVRIT_TEST_CHECK_ENV"), c.expected) << (c.value ? c.value : "(unset)");
    }
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    EXPECT_FALSE(pwr::check_env(nullptr));
    EXPECT_EQ(scope.debug().text(), "WARNING: NULL name passed to check_env!\n");
}

// The size includes the terminator, so "abc" needs 4 and an unset variable 0. A null buffer of
// size 0 only asks for the size and succeeds.
TEST(GetenvTest, ReportsSizeAndRefusesSmallBuffer) {
    pwr::os::setEnv("PAVRIT_TEST_GETENV", "abc");
    size_t needed = 99;
    EXPECT_EQ(pwr::pw_getenv(&needed, nullptr, 0, "PAVRIT_TEST_GETENV"), 0);
    EXPECT_EQ(needed, 4u);
    char buffer[8];
    EXPECT_EQ(pwr::pw_getenv(&needed, buffer, sizeof(buffer), "PAVRIT_TEST_GETENV"), 0);
    EXPECT_STREQ(buffer, "abc");
    // Three bytes would hold "abc" but not its terminator. The call refuses instead of cutting,
    // and empties the buffer so that no old text is taken for the value.
    EXPECT_EQ(pwr::pw_getenv(&needed, buffer, 3, "PAVRIT_TEST_GETENV"), ERANGE);
    EXPECT_STREQ(buffer, "");
    pwr::os::setEnv("PAVRIT_TEST_GETENV", nullptr);
    EXPECT_EQ(pwr::pw_getenv(&needed, nullptr, 0, "PAVRIT_TEST_GETENV"), 0);
    EXPECT_EQ(needed, 0u);
}

// ---- processor ----

bool fakeCpuid(uint32_t leaf, uint32_t subleaf, pwr::os::CpuidResult& out) {
    out = {leaf, subleaf, 0xC, 0xD};
    return true;
}

TEST(CpuidTest, GoesThroughTheOsLayerWithSubleafZero) {
    pwr::os::setCpuidOverride(&fakeCpuid);
    uint32_t a = 9, b = 9, c = 9, d = 9;
    pwr::getCpuid(7, &a, &b, &c, &d);
    // The override is removed before the checks, so code that runs later does not get the made-up
    // registers.
    pwr::os::setCpuidOverride(nullptr);
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(c, 0xCu);
    EXPECT_EQ(d, 0xDu);
}

// The low byte of the first argument goes to bits 16 to 23 and that of the second to bits 8 to 15,
// between the fixed parts 0x10000000 and 0xF0. Higher bits are dropped: 0x1FF and 0xAB02
// contribute FF and 02.
TEST(PciAddressTest, PacksLowBytes) {
    EXPECT_EQ(pwr::getPCIAddress(0, 0), 0x100000F0u);
    EXPECT_EQ(pwr::getPCIAddress(0x12, 0x34), 0x101234F0u);
    EXPECT_EQ(pwr::getPCIAddress(0x1FF, 0xAB02), 0x10FF02F0u);
}

// Stepping 0 acts as a wildcard on either side, so the comparison works in both directions. Family
// and model must always be equal.
TEST(FmsTest, SteppingZeroMatchesAny) {
    struct Case {
        pwr::FMS a, b;
        bool expected;
    };
    const Case cases[] = {
        {{6, 0x8C, 0}, {6, 0x8C, 2}, true},  {{6, 0x8C, 1}, {6, 0x8C, 2}, false},
        {{6, 0x8C, 1}, {6, 0x8C, 0}, true},  {{6, 0x8C, 3}, {6, 0x8C, 3}, true},
        {{6, 0x8C, 0}, {6, 0x8D, 0}, false}, {{6, 0x8C, 0}, {7, 0x8C, 0}, false},
    };
    for (const auto& c : cases) {
        // The casts print numbers in a failure message; a byte-sized field would be streamed as a
        // character.
        EXPECT_EQ(pwr::fmsMatches(c.a, c.b), c.expected)
            << int(c.a.family) << "." << int(c.a.model) << "." << int(c.a.stepping) << " vs "
            << int(c.b.family) << "." << int(c.b.model) << "." << int(c.b.stepping);
    }
}

// ---- paths ----

TEST(PathTest, SeparatorsBecomeNative) {
    struct Case {
        const char* path;
        const char* normalized;
        const char* fileName;
    };
    // Paths may mix both kinds of separator, and each backslash becomes a slash. A trailing
    // separator is kept and means that there is no file name.
    const Case cases[] = {
        {"out\\run1\\report.csv", "out/run1/report.csv", "report.csv"},
        {"out/run1\\report.csv", "out/run1/report.csv", "report.csv"},
        {"report.csv", "report.csv", "report.csv"},
        {"out\\", "out/", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pwr::PathOps::normalizePathSeparator(c.path), c.normalized) << c.path;
        EXPECT_EQ(pwr::getDosPath(c.path), c.normalized) << c.path;
        EXPECT_EQ(pwr::PathOps::getFilenameFromPath(c.path), c.fileName) << c.path;
    }
    EXPECT_EQ(pwr::PathOps::getPathSeparator(), std::string(pwr::os::kPathSeparatorString));
}

// The directory keeps its trailing separator and becomes "./" when the path has none, so joining
// the two parts gives a usable path again.
TEST(PathTest, ExtractDirAndFile) {
    struct Case {
        const char* path;
        const char* dir;
        const char* file;
    };
    const Case cases[] = {
        {"a/b/c.txt", "a/b/", "c.txt"}, {"c.txt", "./", "c.txt"}, {"a/", "a/", ""}, {"/c", "/", "c"}};
    for (const auto& c : cases) {
        std::string dir = "x";
        std::string file = "y";
        pwr::extract_dir_and_file_from_path(c.path, dir, file);
        EXPECT_EQ(dir, c.dir) << c.path;
        EXPECT_EQ(file, c.file) << c.path;
    }
}

// Gives each test a directory of its own, so files made by one test cannot influence another.
class FileSystemTest : public ::testing::Test {
  protected:
    void SetUp() override { m_dir = pwr::test::makeTempDir("pw_utils"); }
    // Joins as text without normalizing, so backslashes and doubled separators reach the tested
    // functions unchanged.
    std::string path(const std::string& relative) const { return m_dir + "/" + relative; }
    std::string m_dir;
};

// The part after the last separator is taken as a file name and not created; a trailing separator
// therefore creates the whole path. The third case finds "two" already made by the second, so
// existing directories must be accepted, and the doubled separator must not count as a failure.
TEST_F(FileSystemTest, MkpathCreatesEveryDirectoryBeforeASeparator) {
    struct Case {
        std::string path;
        std::vector<std::string> dirs;    // expected to exist afterwards
        std::vector<std::string> absent;  // expected not to exist
    };
    const Case cases[] = {
        {path("out\\run1\\report.csv"), {"out", "out/run1"}, {"out/run1/report.csv"}},
        {path("two/run2/"), {"two", "two/run2"}, {}},
        {path("two//run3/x"), {"two/run3"}, {"two/run3/x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pwr::mkpath(c.path), 0) << c.path;
        for (const auto& d : c.dirs) {
            EXPECT_TRUE(fs::is_directory(path(d))) << d;
        }
        for (const auto& a : c.absent) {
            EXPECT_FALSE(fs::exists(path(a))) << a;
        }
    }
    // Without a separator there is no directory to make, so the call succeeds without doing
    // anything.
    EXPECT_EQ(pwr::mkpath("no-separator-here"), 0);
    EXPECT_FALSE(fs::exists("no-separator-here"));
}

// An existing directory on the way is fine, but an existing file cannot hold further directories,
// so the call returns -1 and logs the failure.
TEST_F(FileSystemTest, MkpathFailsWhenAParentIsAFile) {
    writeFile(path("file"), "x");
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    EXPECT_EQ(pwr::mkpath(path("file/sub/name")), -1);
    EXPECT_EQ(scope.debug().text(), "WARNING: CreateDirectoryA returned error: 0, Last Error: 183\n");
}

TEST_F(FileSystemTest, OpenFileHandleCreatesParentsOnlyForWriting) {
    // A made-up non-null pointer that is never dereferenced; it shows that the function sets the
    // output itself.
    FILE* file = reinterpret_cast<FILE*>(1);
    ASSERT_TRUE(pwr::openFileHandle(&file, path("a/b/out.csv").c_str(), "wb"));
    ASSERT_NE(file, nullptr);
    std::fputs("x\n", file);
    std::fclose(file);
    EXPECT_EQ(readFile(path("a/b/out.csv")), "x\n");

    ASSERT_TRUE(pwr::openFileHandle(&file, path("a/b/out.csv").c_str(), "ab"));
    std::fputs("y\n", file);
    std::fclose(file);
    EXPECT_EQ(readFile(path("a/b/out.csv")), "x\ny\n");

    // The mode "rb+" allows writing but needs an existing file, so it opens this one without
    // emptying it.
    ASSERT_TRUE(pwr::openFileHandle(&file, path("a/b/out.csv").c_str(), "rb+"));
    std::fclose(file);

    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    // For a mode that needs an existing file the missing parents are not created, so a mistyped
    // input path leaves no stray directories. The output is null and errno still holds the reason
    // after the warning was logged.
    EXPECT_FALSE(pwr::openFileHandle(&file, path("c/d/in.csv").c_str(), "rb+"));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(fs::exists(path("c")));
    EXPECT_EQ(scope.debug().text(), "WARNING: Failed to open file: " + path("c/d/in.csv") +
                                        ", errnum: 2, error: No such file or directory\n");
    scope.debug().clear();

    // An invalid mode fails without a message, unlike a file that cannot be opened.
    EXPECT_FALSE(pwr::openFileHandle(&file, path("a/b/out.csv").c_str(), "x"));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(scope.debug().text(), "");
    EXPECT_EQ(scope.errors().text(), "");
}

// Two warnings are expected, one for the directory and one for the file. Both errno and the second
// message keep the directory's error, EEXIST (17), so the cause is not hidden by a later one.
TEST_F(FileSystemTest, OpenFileHandleReportsParentThatCannotBeCreated) {
    writeFile(path("file"), "x");
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    FILE* file = nullptr;
    EXPECT_FALSE(pwr::openFileHandle(&file, path("file/sub/out.csv").c_str(), "w"));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(errno, EEXIST);
    const std::string& text = scope.debug().text();
    EXPECT_NE(text.find("WARNING: Error creating file: " + path("file/sub/out.csv") + "!\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("WARNING: Failed to open file: " + path("file/sub/out.csv") + ", errnum: 17"),
              std::string::npos)
        << text;
}

TEST_F(FileSystemTest, OpenFileHandleExplainsPermissionDenied) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions are not enforced for root";
    }
    fs::create_directories(path("locked"));
    // Without the owner's write permission no file can be created inside, although the directory
    // can still be read and entered.
    fs::permissions(path("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    FILE* file = nullptr;
    EXPECT_FALSE(pwr::openFileHandle(&file, path("locked/out.csv").c_str(), "wb"));
    // Restored before the remaining check, so the directory can be cleaned up whatever that check
    // finds.
    fs::permissions(path("locked"), fs::perms::owner_all);
    EXPECT_EQ(
        scope.errors().text(),
        "ERROR: Cannot create output files. Check if you have write permissions to result directory.\n");
}

// A path without pattern characters is passed on even if the file is missing, leaving the error to
// whoever opens it. A pattern adds its matches in sorted order, though b.log was created before
// a.log, and a pattern without matches succeeds and adds nothing. Quotes are removed first, so a
// pair of quotes with nothing between them fails like an empty path.
TEST_F(FileSystemTest, GlobKeepsPlainPathsAndExpandsPatterns) {
    for (const char* name : {"b.log", "a.log", "c.txt"}) {
        writeFile(path(name), "x");
    }
    struct Case {
        std::string path;
        bool ok;
        std::vector<std::string> added;
    };
    const Case cases[] = {
        {"\"" + path("my file.log") + "\"", true, {path("my file.log")}},
        {path("missing.log"), true, {path("missing.log")}},
        {path("*.log"), true, {path("a.log"), path("b.log")}},
        {"\"" + path("?.txt") + "\"", true, {path("c.txt")}},
        {path("[ab].log"), true, {path("a.log"), path("b.log")}},
        {path("*.none"), true, {}},
        {"\"\"", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        // The entry already in the list must survive, because results are appended.
        std::deque<std::string> out{"first"};
        EXPECT_EQ(pwr::doGlob(c.path, out), c.ok) << c.path;
        std::vector<std::string> expected{"first"};
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(std::vector<std::string>(out.begin(), out.end()), expected) << c.path;
    }
}

// A plain file is a clear "no" and logs nothing; a warning appears only when the path could not be
// looked up.
TEST_F(FileSystemTest, IsDirWarnsWhenThePathCannotBeExamined) {
    writeFile(path("f"), "x");
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    EXPECT_TRUE(pwr::isDir(m_dir));
    EXPECT_FALSE(pwr::isDir(path("f")));
    EXPECT_EQ(scope.debug().text(), "");
    EXPECT_FALSE(pwr::isDir(path("none")));
    EXPECT_EQ(scope.debug().text(),
              "WARNING: stat error in isDir for file " + path("none") + ": No such file or directory\n");
}

// pw_open returns 0 and sets the descriptor on success, and returns 1 with a warning on failure.
// The caller closes the descriptor.
TEST_F(FileSystemTest, LowLevelFileWrappers) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    int fd = -1;
    EXPECT_EQ(pwr::pw_open(fd, path("new.bin").c_str(), O_CREAT | O_WRONLY), 0);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(pwr::pw_fileExists(path("new.bin").c_str()));
    // A directory exists but does not count as a file.
    EXPECT_FALSE(pwr::pw_fileExists(m_dir.c_str()));
    EXPECT_FALSE(pwr::pw_fileExists(path("none").c_str()));

    EXPECT_EQ(pwr::pw_open(fd, path("none").c_str(), O_RDONLY), 1);
    EXPECT_EQ(scope.debug().text(), "WARNING: Failed to open file: " + path("none") +
                                        ", errnum: 2, error: No such file or directory\n");

    // Eight bytes hold seven characters and the terminator, so the longer system message is cut to
    // "No such".
    char text[8];
    pwr::pw_strerror(ENOENT, text, sizeof(text));
    EXPECT_STREQ(text, "No such");
}

TEST_F(FileSystemTest, FreopenAndDup2RedirectStreams) {
    FILE* first = std::fopen(path("first.txt").c_str(), "w");
    ASSERT_NE(first, nullptr);
    FILE* reopened = nullptr;
    // The stream now writes to second.txt; first.txt was already created empty when it was opened.
    ASSERT_EQ(pwr::pw_freopen(&reopened, path("second.txt").c_str(), "w", first), 0);
    ASSERT_NE(reopened, nullptr);
    FILE* other = std::fopen(path("third.txt").c_str(), "w");
    ASSERT_NE(other, nullptr);
    // The descriptor of other now refers to second.txt too, so third.txt stays empty. Both streams
    // share one file position and do not overwrite each other.
    ASSERT_EQ(pwr::pw_dup2(reopened, other), 0);
    std::fputs("via other", other);
    // Closing flushes this stream's buffer first, which puts "via other" before the text written
    // through reopened.
    std::fclose(other);
    std::fputs(" and reopened", reopened);
    std::fclose(reopened);
    EXPECT_EQ(readFile(path("first.txt")), "");
    EXPECT_EQ(readFile(path("third.txt")), "");
    EXPECT_EQ(readFile(path("second.txt")), "via other and reopened");

    FILE* stream = std::fopen(path("first.txt").c_str(), "r");
    FILE* out = stream;
    // The target's parent directories do not exist, so the reopen fails, returns the error number
    // and sets the output to null.
    EXPECT_EQ(pwr::pw_freopen(&out, path("no/such/dir").c_str(), "r", stream), ENOENT);
#if defined(__SANITIZE_ADDRESS__)
    // A failed reopen closes the stream's file, but the C library keeps its FILE object:
    // it can be neither used nor closed any more, so it stays with the process.
    __lsan_ignore_object(stream);
#endif
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(pwr::pw_dup2(nullptr, stdout), -1);
}

}  // namespace
