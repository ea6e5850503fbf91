// The spools of the summary file: widths, padding, long cells, and spilling to the shared
// spill file, which has no name in the folder however the run ends.
#include "plugins/writers/text_table_spool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "os/scoped_machine_model.h"
#include "support/scoped_directory.h"
#include "support/test_support.h"

namespace {

// The text a spool dumps.
std::string dumped(TextTableSpool& spool, const std::string& separator = ", ") {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    const int result = spool.dump(out, separator);
    std::fclose(out);
    std::string copy(text, size);
    std::free(text);
    EXPECT_EQ(result, 0);
    return copy;
}

TEST(TextTableSpoolTest, CellsArePaddedToTheirColumnWidths) {
    TextTableSpool spool(3);
    spool.setTitle("Title");
    const char* cells[] = {"a", "bbb", "c", "dd", "e", "ffff"};
    for (std::size_t i = 0; i < 6; ++i) {
        spool.writeCell(cells[i], i % 3);
    }
    EXPECT_EQ(spool.width(0), 2u);
    EXPECT_EQ(spool.width(1), 3u);
    EXPECT_EQ(spool.width(2), 4u);
    EXPECT_EQ(dumped(spool), "Title\na , bbb, c   \ndd, e  , ffff\n\n");
}

TEST(TextTableSpoolTest, TextsAreLinesOfTheirOwn) {
    TextTableSpool spool(1);
    spool.writeText("first text");
    spool.writeText("x");
    EXPECT_EQ(dumped(spool), "\nfirst text\nx\n\n");
}

TEST(TextTableSpoolTest, LongCellsAndSpilledTablesReadBackWhole) {
    pwr::test::ScopedWorkingDirectory directory("spool-spill");
    const std::string longCell(300, 'x');
    std::string expected = "T\n";
    auto spool = std::make_unique<TextTableSpool>(2);
    spool->setTitle("T");
    // Enough rows that the table goes on to its spill file.
    for (int row = 0; row < 3000; ++row) {
        const std::string name = "row" + std::to_string(row);
        spool->writeCell(name, 0);
        spool->writeCell(longCell, 1);
    }
    for (int row = 0; row < 3000; ++row) {
        std::string name = "row" + std::to_string(row);
        name.resize(7, ' ');
        expected += name + ", " + longCell + "\n";
    }
    expected += "\n";
    ASSERT_FALSE(spool->getPath().empty());
    // A post-processing killed now leaves nothing in the folder.
    EXPECT_TRUE(directory.entries().empty());
    EXPECT_EQ(dumped(*spool), expected);
    TextTableSpool other(1);
    for (int row = 0; row < 10000; ++row) {
        other.writeCell("0123456789", 0);
    }
    EXPECT_EQ(other.getPath(), spool->getPath());  // one file for both
    spool.reset();
    EXPECT_TRUE(directory.entries().empty());
}

// A current folder that cannot hold the spill file sends the table to the temporary folder
// without a word: the output is complete.
TEST(TextTableSpoolTest, AnUnwritableCurrentFolderSpillsToTheTemporaryFolder) {
    pwr::test::ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    const std::string temporary = pwr::test::makeTempDir("spool-tmpdir");
    pwr::test::ScopedEnvVar tmpdir("TMPDIR", temporary);
    pwr::test::ScopedWorkingDirectory directory("spool-nowhere");
    std::filesystem::remove_all(directory.path());  // the current directory is gone
    std::string expected = "\n";
    {
        TextTableSpool spool(1);
        for (int row = 0; row < 10000; ++row) {
            spool.writeCell("0123456789", 0);
            expected += "0123456789\n";
        }
        EXPECT_EQ(spool.getPath().rfind(temporary + "/", 0), 0u) << spool.getPath();
        EXPECT_EQ(dumped(spool), expected + "\n");
    }
    EXPECT_EQ(env.errors().text(), "");
    EXPECT_TRUE(std::filesystem::is_empty(temporary));
    std::filesystem::remove_all(temporary);
}

// Many tables hold no open descriptor: 10,000 of them, one of which spills, fit under a
// limit of 64 open files.
TEST(TextTableSpoolTest, TenThousandTablesUnderSixtyFourOpenFiles) {
    pwr::test::ScopedWorkingDirectory directory("spool-limit");
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &previous), 0);
    rlimit limited = previous;
    limited.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limited), 0);
    std::vector<std::unique_ptr<TextTableSpool>> spools;
    for (int i = 0; i < 10000; ++i) {
        spools.push_back(std::make_unique<TextTableSpool>(2));
        spools.back()->writeCell("key" + std::to_string(i), 0);
        spools.back()->writeCell("value", 1);
    }
    for (int row = 0; row < 10000; ++row) {
        spools.front()->writeCell("0123456789", row % 2);
    }
    ASSERT_FALSE(spools.front()->getPath().empty());
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    int failures = 0;
    for (auto& spool : spools) {
        failures += spool->dump(out, ", ");
    }
    const long size = std::ftell(out);
    std::fclose(out);
    setrlimit(RLIMIT_NOFILE, &previous);
    EXPECT_EQ(failures, 0);
    EXPECT_GT(size, 10000 * 14);
}

}  // namespace
