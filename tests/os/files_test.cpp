#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "os/error.h"
#include "os/files.h"
#include "support/test_support.h"

namespace {

using pwr::test::fileText;

TEST(OsFilesTest, ReadOnlyFilesAreReportedAndNeverReplaced) {
    const std::string dir = pwr::test::makeTempDir("files-read-only");
    const std::string source = dir + "/source.sys";
    const std::string target = dir + "/target.sys";
    std::ofstream(source) << "new";
    std::ofstream(target) << "old";
    EXPECT_EQ(pwr::os::getFileAttributes(target), pwr::os::kFileAttributeNormal);
    EXPECT_EQ(pwr::os::getFileAttributes(dir), pwr::os::kFileAttributeDirectory);
    EXPECT_EQ(pwr::os::getFileAttributes(dir + "/missing"), pwr::os::kInvalidFileAttributes);
    EXPECT_EQ(pwr::os::getLastError(), 2u);

    ASSERT_TRUE(pwr::os::setFileAttributes(target, pwr::os::kFileAttributeReadOnly));
    EXPECT_EQ(pwr::os::getFileAttributes(target), pwr::os::kFileAttributeReadOnly);
    EXPECT_FALSE(pwr::os::copyFile(source, target, false));
    EXPECT_EQ(pwr::os::getLastError(), 5u);
    EXPECT_FALSE(pwr::os::renameFile(source, target, true));
    EXPECT_EQ(pwr::os::getLastError(), 5u);
    EXPECT_EQ(fileText(target), "old");

    ASSERT_TRUE(pwr::os::setFileAttributes(target, pwr::os::kFileAttributeNormal));
    ASSERT_TRUE(pwr::os::copyFile(source, target, false));
    EXPECT_EQ(fileText(target), "new");
    EXPECT_FALSE(pwr::os::copyFile(source, target, true));
    EXPECT_EQ(pwr::os::getLastError(), 80u);
}

TEST(OsFilesTest, ACopyReplacesTheTargetWholeAndKeepsItsModes) {
    const std::string dir = pwr::test::makeTempDir("files-copy");
    const std::string source = dir + "/source.sys";
    const std::string target = dir + "/target.sys";
    std::ofstream(source) << "driver";
    ::chmod(source.c_str(), 0755);
    std::ofstream(target) << "old";
    struct stat before {};
    ::stat(target.c_str(), &before);
    ASSERT_TRUE(pwr::os::copyFile(source, target, false));
    struct stat after {};
    ::stat(target.c_str(), &after);
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file: a reader of the old one keeps it
    EXPECT_EQ(after.st_mode & 0777, 0755u);
    EXPECT_EQ(fileText(target), "driver");
    EXPECT_EQ(pwr::os::listFilesRecursive(dir, "").size(), 2u);  // no temporary file left
    EXPECT_FALSE(pwr::os::copyFile(dir + "/missing", target, false));
    EXPECT_EQ(fileText(target), "driver");
    EXPECT_EQ(pwr::os::listFilesRecursive(dir, "").size(), 2u);
}

TEST(OsFilesTest, RenameReplacesOnlyWhenAsked) {
    const std::string dir = pwr::test::makeTempDir("files-rename");
    std::ofstream(dir + "/a") << "a";
    std::ofstream(dir + "/b") << "b";
    EXPECT_FALSE(pwr::os::renameFile(dir + "/a", dir + "/b", false));
    EXPECT_EQ(pwr::os::getLastError(), 183u);
    ASSERT_TRUE(pwr::os::renameFile(dir + "/a", dir + "/b", true));
    EXPECT_EQ(fileText(dir + "/b"), "a");
    EXPECT_FALSE(pwr::os::fileExists(dir + "/a"));
}

}  // namespace
