// A file that runs share (the automation summary): two processes append to it at once, one of
// them failing every time (its file may not grow past a limit, so each of its appends is cut and
// taken back). The cut-back of the failing one never takes a line the other wrote meanwhile:
// the file ends as the other's lines, every one whole and in its order.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "plugins/writers/output_file.h"
#include "plugins/writers/writer_test_support.h"
#include "support/file_size_limit.h"

namespace pwr::test {
namespace {

class SharedAppendTest : public WriterTest {};

TEST_F(SharedAppendTest, AFailingAppenderNeverCutsAnotherRunsLines) {
    const std::string shared = path("Automation_Summary.csv");
    std::ofstream(shared) << "Output_Name,Value,\n";
    constexpr uint64_t kLimit = 256 * 1024;
    const auto runFor = std::chrono::milliseconds(1500);

    const pid_t failing = ::fork();
    ASSERT_GE(failing, 0);
    if (failing == 0) {
        // Each append is larger than the file may grow: written in part, then taken back.
        const ScopedFileSizeLimit limit(kLimit);
        const std::string text(2 * kLimit, 'x');
        const auto until = std::chrono::steady_clock::now() + runFor;
        int wrong = 0;
        while (std::chrono::steady_clock::now() < until) {
            wrong += appendOutputFile(shared, text) == kAppendFailed ? 0 : 1;
        }
        ::_exit(wrong == 0 ? 0 : 1);
    }

    std::string expected = "Output_Name,Value,\n";
    const auto until = std::chrono::steady_clock::now() + runFor;
    int rows = 0;
    for (; std::chrono::steady_clock::now() < until && expected.size() + 64 < kLimit; ++rows) {
        const std::string row = "run" + std::to_string(rows) + ",value of row " + std::to_string(rows) + ",\n";
        ASSERT_EQ(appendOutputFile(shared, row), kAppended);
        expected += row;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(failing, &status, 0), failing);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an append past the limit did not fail";
    EXPECT_GT(rows, 100);

    const std::string text = fileText(shared);
    EXPECT_EQ(text.find('x'), std::string::npos) << "a cut append was left in the file";
    // Shown as the first line that differs, not as two files of thousands of lines.
    std::size_t differs = 0;
    while (differs < text.size() && differs < expected.size() && text[differs] == expected[differs]) {
        ++differs;
    }
    const std::size_t lineStart = expected.rfind('\n', differs == 0 ? 0 : differs - 1);
    const std::size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_EQ(text.substr(from, 80), expected.substr(from, 80)) << "at byte " << differs << " of " << expected.size();
}

}  // namespace
}  // namespace pwr::test
