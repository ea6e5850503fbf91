// The output files of the writers on a full disk: the cause said is the system's own, also when
// the write that failed was one the writer did not check (a stream that failed keeps no error
// number), and the line says what stands under the name.
#include "plugins/writers/output_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "plugins/writers/writer_test_support.h"
#include "support/file_size_limit.h"

namespace {

class OutputFileTest : public pwr::test::WriterTest {};

// A write larger than the stream's buffer goes to the file at once; when it fails, the buffer
// is empty and the flush at the close succeeds, so that only the stream's error flag is left.
TEST_F(OutputFileTest, AnUncheckedWriteThatFailedIsSaidWithTheSystemsCause) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    std::filesystem::create_symlink("/dev/full", path("full.csv"));
    std::FILE* out = nullptr;
    ASSERT_TRUE(createOutputFile(out, path("full.csv")));
    const std::string text(20000, 'x');
    std::fwrite(text.data(), 1, text.size(), out);
    EXPECT_FALSE(finishOutputFile(out, path("full.csv")));
    EXPECT_EQ(environment->errors().text(), "ERROR: Could not write " + path("full.csv") +
                                                " (No space left on device); the file is incomplete.\n");
}

// A file that may grow no further: nothing of the new file takes the name, and the line says
// whether the name holds the file that was there before or nothing.
TEST_F(OutputFileTest, ANewFileNotWrittenWholeLeavesTheNameAsItWas) {
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "an earlier file" : "no file");
        environment->errors().clear();
        std::filesystem::remove(path("r.csv"));
        if (earlier) {
            std::ofstream(path("r.csv")) << "an earlier report\n";
        }
        std::FILE* out = nullptr;
        ASSERT_TRUE(createOutputFile(out, path("r.csv")));
        {
            const pwr::test::ScopedFileSizeLimit limit(1000);
            const std::string text(20000, 'x');
            std::fwrite(text.data(), 1, text.size(), out);
            EXPECT_FALSE(finishOutputFile(out, path("r.csv")));
        }
        EXPECT_FALSE(std::filesystem::exists(path("r.csv.part")));
        EXPECT_EQ(std::filesystem::exists(path("r.csv")), earlier);
        if (earlier) {
            EXPECT_EQ(pwr::test::fileText(path("r.csv")), "an earlier report\n");
        }
        EXPECT_EQ(environment->errors().text(),
                  "ERROR: Could not write " + path("r.csv") + " (File too large); nothing of it is kept" +
                      (earlier ? ": the file of that name is the one that was there before this run, left as it was.\n"
                               : ", and there is no file of that name.\n"));
    }
}

}  // namespace
