/*
 * Checks how lines are read from an open C stream or from a file named by path, and the trimming
 * and stripping helpers. The two sources follow different rules: the stream form trims each line
 * and keeps empty ones, while the path form removes just the line end and skips empty lines. Both
 * append to the container they are given, vector or deque, without clearing it.
 */
#include "runtime/line_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using Lines = std::vector<std::string>;
using pwr::test::ScopedEnvironment;

// A temporary stream holding content, read from the start.
FILE* streamWith(const std::string& content) {
    // The file disappears when it is closed, so the caller has to fclose the result. Writing by
    // size lets NUL bytes through, and the rewind is required between writing and reading on one
    // stream.
    FILE* fp = std::tmpfile();
    std::fwrite(content.data(), 1, content.size(), fp);
    std::rewind(fp);
    return fp;
}

// The content is a std::string rather than a C string so that a row can carry a NUL byte.
struct StreamCase {
    std::string content;
    Lines lines;
};

class StreamLinesTest : public ::testing::TestWithParam<StreamCase> {};

// A final line feed is followed by one more, empty line: "a\nb\n" gives three lines and "a\nb"
// gives two.
TEST_P(StreamLinesTest, TrimsAndKeepsEmptyLines) {
    FILE* fp = streamWith(GetParam().content);
    Lines lines;
    pwr::LineReader::get_all_lines(fp, lines);
    std::fclose(fp);
    EXPECT_EQ(lines, GetParam().lines);
}

// The 3000-character line must come back in one piece. The explicit lengths 6 and 3 are needed
// because a string built from a plain literal would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamLinesTest,
    ::testing::Values(StreamCase{"a\nb\n", {"a", "b", ""}}, StreamCase{"a\nb", {"a", "b"}},
                      StreamCase{" a \r\n\tb ", {"a", "b"}},
                      StreamCase{std::string(3000, 'x') + "\ny", {std::string(3000, 'x'), "y"}},
                      // A NUL byte stays in its line, which still ends at its line feed.
                      StreamCase{std::string("a\0b\nc\n", 6), {std::string("a\0b", 3), "c", ""}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(LineReaderTest, StreamLinesIntoDeque) {
    FILE* fp = streamWith("a\nb\n");
    std::deque<std::string> lines{"old"};
    pwr::LineReader::get_all_lines(fp, lines);
    std::fclose(fp);
    EXPECT_EQ(lines, (std::deque<std::string>{"old", "a", "b", ""}));
}

// The result is the length of the line as stored: 2500 characters plus the line feed give 2501,
// and "  x " trimmed gives 1. At the end of the stream it is 0 and the old text is cleared.
TEST(LineReaderTest, GetlineReadsWholeLinesWithTheirBreak) {
    const std::string longLine(2500, 'z');
    FILE* fp = streamWith(longLine + "\n  x \nlast");
    std::string line = "old";
    EXPECT_EQ(pwr::LineReader::getline(fp, line, false), 2501);
    EXPECT_EQ(line, longLine + "\n");
    EXPECT_EQ(pwr::LineReader::getline(fp, line, true), 1);
    EXPECT_EQ(line, "x");
    EXPECT_EQ(pwr::LineReader::getline(fp, line, false), 4);
    EXPECT_EQ(line, "last");
    EXPECT_EQ(pwr::LineReader::getline(fp, line, false), 0);
    EXPECT_EQ(line, "");
    std::fclose(fp);
}

// The -1 keeps a null stream distinct from the 0 returned at the end of a stream.
TEST(LineReaderTest, GetlineWarnsOnNullStream) {
    ScopedEnvironment scope(PW_LOG_LEVEL_WARNING);
    std::string line = "old";
    EXPECT_EQ(pwr::LineReader::getline(nullptr, line, true), -1);
    EXPECT_EQ(scope.debug().text(), "WARNING: NULL fp in pwr::LineReader::getline:200!\n");
}

// Spaces at either end of a line survive here, unlike in the stream form. The lines made up of
// just "\r\n" or "\n" are dropped, which leaves three.
TEST(LineReaderTest, FileLinesSkipEmptyLinesAndLineEnds) {
    const std::string path = pwr::test::makeTempDir("line_reader") + "/in.txt";
    // Binary mode keeps the "\r\n" bytes as written on any platform. The temporary stream closes
    // at the end of this statement, so the content is on file before it is read.
    std::ofstream(path, std::ios::binary) << "first \r\n\r\n\n  second\nthird";
    Lines lines{"old"};
    pwr::LineReader::get_all_lines(path.c_str(), lines, true);
    EXPECT_EQ(lines, (Lines{"old", "first ", "  second", "third"}));
    std::deque<std::string> queue;
    pwr::LineReader::get_all_lines(path.c_str(), queue, true);
    EXPECT_EQ(queue.size(), 3u);
}

// The last argument turns the error message on or off; a file that cannot be opened adds no lines
// in either case.
TEST(LineReaderTest, MissingFileComplainsOnlyWhenAsked) {
    ScopedEnvironment scope(PW_LOG_LEVEL_ERROR);
    Lines lines;
    pwr::LineReader::get_all_lines("/no/such/file.txt", lines, false);
    EXPECT_EQ(scope.errors().text(), "");
    pwr::LineReader::get_all_lines("/no/such/file.txt", lines, true);
    EXPECT_EQ(scope.errors().text(), "1ERROR: could NOT open file /no/such/file.txt!\n");
    // The cast picks the path form, as a bare nullptr would also convert to a FILE pointer.
    pwr::LineReader::get_all_lines(static_cast<const char*>(nullptr), lines, true);
    EXPECT_TRUE(lines.empty());
}

// The two trim overloads differ on blank text: the copy comes back empty, while the in-place form
// leaves "   " and "\n" as they were.
TEST(LineReaderTest, TrimAndStrip) {
    struct Case {
        std::string text;
        std::string inPlace;
        std::string copy;
    };
    const Case cases[] = {
        {"   ", "   ", ""}, {" \ta b\r\n", "a b", "a b"}, {"x", "x", "x"}, {"", "", ""},
        {"\n", "\n", ""},   {"a \t", "a", "a"},
    };
    for (const auto& c : cases) {
        // The const reference selects the overload that returns a copy; the non-const string below
        // selects the in-place one.
        const std::string& constText = c.text;
        EXPECT_EQ(pwr::LineReader::trim(constText), c.copy) << "[" << c.text << "]";
        std::string text = c.text;
        pwr::LineReader::trim(text);
        EXPECT_EQ(text, c.inPlace) << "[" << c.text << "]";
    }
    // Strip removes each comma, including the two in a row, and not just those at the ends.
    std::string text = "a,b,,c";
    pwr::LineReader::strip(text, ',');
    EXPECT_EQ(text, "abc");
}

}  // namespace
