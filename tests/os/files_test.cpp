/*
 * Tests the file helpers against real files in temporary folders: attributes, copying, renaming,
 * the limit on open files and spill files. The copy and rename tests check what is left on disk as
 * well as the result, so a refused or failed call must leave the target's contents alone. The last
 * two tests change state that belongs to the whole process, namely the descriptor limit, the
 * current directory and TMPDIR. They save the old values first and put them back, since later
 * tests in the same program would inherit the changes.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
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
    // A plain POSIX rename needs write permission on the directory, not on the target, so this
    // refusal depends on renameFile looking at the target's own mode.
    EXPECT_FALSE(pwr::os::renameFile(source, target, true));
    EXPECT_EQ(pwr::os::getLastError(), 5u);
    EXPECT_EQ(fileText(target), "old");

    ASSERT_TRUE(pwr::os::setFileAttributes(target, pwr::os::kFileAttributeNormal));
    ASSERT_TRUE(pwr::os::copyFile(source, target, false));
    EXPECT_EQ(fileText(target), "new");
    // The last argument means the opposite of renameFile's: true here refuses an existing target,
    // with error 80, while true there replaces it.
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
    // The mask drops the file type bits. 0755 is the mode given to the source above, so the copy
    // carries the source's mode and not the old target's.
    EXPECT_EQ(after.st_mode & 0777, 0755u);
    EXPECT_EQ(fileText(target), "driver");
    EXPECT_EQ(pwr::os::listFilesRecursive(dir, "").size(), 2u);  // no temporary file left
    // A missing source must fail before the target is touched: it still reads "driver" and the
    // folder still holds two files.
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
    // Works only because the refused call before it left "a" in place.
    ASSERT_TRUE(pwr::os::renameFile(dir + "/a", dir + "/b", true));
    EXPECT_EQ(fileText(dir + "/b"), "a");
    EXPECT_FALSE(pwr::os::fileExists(dir + "/a"));
}

// The soft limit of open files is raised to the hard one; one already there stays.
TEST(OsFilesTest, TheOpenFileLimitIsRaisedToTheHardLimit) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // Half the hard limit, but at most 256: a hard limit of 300 gives 150, one of 4096 gives 256.
    // The second value in the loop is the hard limit itself, where nothing is left to raise.
    const rlim_t lower = before.rlim_max == RLIM_INFINITY ? 256 : std::min<rlim_t>(before.rlim_max / 2, 256);
    for (const rlim_t soft : {lower, before.rlim_max}) {
        rlimit limit = before;
        // Only the soft limit is changed, since an unprivileged process cannot raise a lowered
        // hard limit again.
        limit.rlim_cur = soft;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        EXPECT_TRUE(pwr::os::raiseOpenFileLimit());
        rlimit after{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
        EXPECT_EQ(after.rlim_cur, before.rlim_max);
        EXPECT_EQ(after.rlim_max, before.rlim_max);
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
}

// A spill file has no name once made: in the current directory when it can hold it, else in
// the temporary directory; where none can, every folder tried is named with its reason.
TEST(OsFilesTest, SpillFilesGoWhereTheyCanAndNameEveryFailure) {
    const std::string dir = pwr::test::makeTempDir("files-spill");
    const std::string temporary = pwr::test::makeTempDir("files-spill-tmp");
    const std::string previous = std::filesystem::current_path();
    const char* oldTmp = std::getenv("TMPDIR");
    // Copied because the setenv below may invalidate the pointer from getenv; afterwards oldTmp is
    // only compared with null.
    const std::string savedTmp = oldTmp != nullptr ? oldTmp : "";
    ::setenv("TMPDIR", temporary.c_str(), 1);
    struct Case {
        const char* name;
        bool folderGone;
        bool tmpGone;
        const char* prefix;  // of the name made, "" for none
    } cases[] = {{"current folder", false, false, "./spill_"},
                 {"current folder gone", true, false, "<tmp>/spill_"},
                 {"both gone", true, true, ""}};
    for (const Case& c : cases) {
        // Made anew on each turn, because a turn with folderGone deletes it.
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
        if (c.folderGone) {
            // Linux lets a process delete the directory it stands in; nothing can be created there
            // afterwards, so the spill file has to go elsewhere.
            std::filesystem::remove_all(dir);
        }
        if (c.tmpGone) {
            ::setenv("TMPDIR", (temporary + "/missing").c_str(), 1);
        }
        std::string name;
        std::string reason;
        const int fd = pwr::os::openSpillFile("spill_", name, reason);
        std::filesystem::current_path(previous);
        // The temporary folder's name is known only at run time, so the table holds a marker that
        // is swapped here: "<tmp>/spill_" becomes that folder plus "/spill_".
        const std::string prefix = std::string(c.prefix) == "<tmp>/spill_" ? temporary + "/spill_" : c.prefix;
        if (prefix.empty()) {
            // /tmp itself takes it when the others cannot.
            EXPECT_GE(fd, 0) << c.name << ": " << reason;
            EXPECT_EQ(name.rfind("/tmp/spill_", 0), 0u) << c.name << ": " << name;
        } else {
            EXPECT_GE(fd, 0) << c.name << ": " << reason;
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix.
            EXPECT_EQ(name.rfind(prefix, 0), 0u) << c.name << ": " << name;
        }
        EXPECT_FALSE(std::filesystem::exists(name)) << c.name;
        if (fd >= 0) {
            // The descriptor must stay writable although the file has no name.
            EXPECT_EQ(::write(fd, "abc", 3), 3);
            ::close(fd);
        }
    }
    {
        // No descriptor left: every folder fails alike, said once with its reason.
        rlimit before{};
        ::getrlimit(RLIMIT_NOFILE, &before);
        rlimit none = before;
        // With a soft limit of 0 no new descriptor can be opened, while those already open go on
        // working. The limit is put back before the checks, so that reporting a failure is not
        // hampered.
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_NOFILE, &none);
        std::string name;
        std::string reason;
        const int fd = pwr::os::openSpillFile("spill_", name, reason);
        ::setrlimit(RLIMIT_NOFILE, &before);
        EXPECT_EQ(fd, -1);
        EXPECT_NE(reason.find(".: Too many open files"), std::string::npos) << reason;
    }
    if (oldTmp != nullptr) {
        ::setenv("TMPDIR", savedTmp.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    // The last case has already deleted this folder; remove_all does not treat a missing path as
    // an error.
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(temporary);
}

}  // namespace
