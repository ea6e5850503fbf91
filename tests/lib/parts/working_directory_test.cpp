// The working directory of initialize, its two log files and the help file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/working_directory.h"
#include "support/scoped_directory.h"
#include "support/test_support.h"

namespace pwr::lib {
namespace {

namespace fs = std::filesystem;

struct Prepared {
    bool ok;
    std::string errors;
    std::unique_ptr<LogFile> out;
    std::unique_ptr<LogFile> err;
};

Prepared prepare(const std::string& text, bool create) {
    Prepared prepared;
    ::testing::internal::CaptureStderr();
    prepared.ok = prepareWorkingDirectory(text, create, prepared.out, prepared.err);
    prepared.errors = ::testing::internal::GetCapturedStderr();
    return prepared;
}

TEST(WorkingDirectoryTest, UsableDirectoriesGetTheTwoLogFiles) {
    const pwr::test::ScopedWorkingDirectory here("lib-workdir");
    fs::create_directory("existing");
    struct Case {
        const char* text;
        bool create;
        const char* directory;  // where the log files are, relative to the current directory
    };
    const Case cases[] = {
        {"existing", false, "existing"},
        {"made\\with\\backslashes", true, "made/with/backslashes"},
        {"\\leading", true, "leading"},
        {"one/two/three", true, "one/two/three"},
        {"trailing/", true, "trailing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Prepared prepared = prepare(c.text, c.create);
        ASSERT_TRUE(prepared.ok) << prepared.errors;
        EXPECT_EQ(prepared.errors, "");
        const std::string out = std::string(c.directory) + "/_stdout_api_log.txt";
        EXPECT_EQ(prepared.out->getPath().find('\\'), std::string::npos);
        EXPECT_TRUE(fs::exists(out));
        EXPECT_TRUE(fs::exists(std::string(c.directory) + "/_stderr_api_log.txt"));
        prepared.out.reset();
        prepared.err.reset();
        EXPECT_FALSE(fs::exists(out));
    }
}

// A leading slash keeps the path absolute: the directory is made where it names.
TEST(WorkingDirectoryTest, AnAbsolutePathStaysAbsolute) {
    const pwr::test::ScopedWorkingDirectory here("lib-workdir");
    const std::string absolute = here.path() + "/abs/dir";
    fs::create_directory("elsewhere");
    fs::current_path("elsewhere");
    Prepared prepared = prepare(absolute, true);
    ASSERT_TRUE(prepared.ok) << prepared.errors;
    EXPECT_EQ(prepared.out->getPath(), absolute + "/_stdout_api_log.txt");
    EXPECT_TRUE(fs::exists(absolute + "/_stderr_api_log.txt"));
    EXPECT_FALSE(fs::exists(here.path() + "/elsewhere" + absolute));
}

TEST(WorkingDirectoryTest, UnusableDirectoriesFailWithTheirMessage) {
    const pwr::test::ScopedWorkingDirectory here("lib-workdir");
    std::ofstream("plain-file") << "x";
    struct Case {
        const char* text;
        bool create;
        const char* message;
    };
    const Case cases[] = {
        {"", true, "ERROR: invalid working dir\n"},
        {"missing\\dir", false, "ERROR: cannot set working dir with invalid path missing/dir\n"},
        {"plain-file", true, "ERROR: path plain-file is NOT a directory\n"},
        // A file on the way: the directory below it cannot be made (error 3, path not found).
        {"plain-file/below", true, "ERROR:  0x3\n"},
        // A directory that takes no files.
        {"/proc/self", false, "ERROR: Could not open file /proc/self/_stdout_api_log.txt\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Prepared prepared = prepare(c.text, c.create);
        EXPECT_FALSE(prepared.ok);
        EXPECT_EQ(prepared.errors, c.message);
        EXPECT_EQ(prepared.out, nullptr);
    }
}

// A copy of the process made by fork closes the log files without deleting them; the
// process that made them deletes them.
TEST(WorkingDirectoryTest, OnlyTheProcessThatMadeTheLogFilesDeletesThem) {
    const pwr::test::ScopedWorkingDirectory here("lib-workdir");
    Prepared prepared = prepare("work", true);
    ASSERT_TRUE(prepared.ok) << prepared.errors;
    const pid_t child = ::fork();
    if (child == 0) {
        prepared.out->unlinkFile();
        prepared.out.reset();
        prepared.err.reset();
        ::_exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(fs::exists("work/_stdout_api_log.txt"));
    EXPECT_TRUE(fs::exists("work/_stderr_api_log.txt"));
    prepared.out.reset();
    prepared.err.reset();
    EXPECT_FALSE(fs::exists("work/_stdout_api_log.txt"));
    EXPECT_FALSE(fs::exists("work/_stderr_api_log.txt"));
}

// The help file replaces its last content in the current directory; a directory that takes
// no file costs one warning and nothing else.
TEST(WorkingDirectoryTest, TheHelpFileIsWrittenWhereItCanBe) {
    const pwr::test::ScopedWorkingDirectory here("lib-help");
    HelpFileOutput help;
    ::testing::internal::CaptureStderr();
    help.write("{\"first\": 1}\n");
    help.write("{}\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(pwr::test::fileText("PavritHelp.json"), "{}\n");

    const std::string writable = fs::current_path().string();
    ASSERT_EQ(::chdir("/proc"), 0);
    ::testing::internal::CaptureStderr();
    help.write("{}\n");
    help.write("{}\n");
    const std::string told = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(::chdir(writable.c_str()), 0);
    EXPECT_EQ(told.rfind("WARNING: Cannot write the JSON help to PavritHelp.json in /proc (", 0), 0u) << told;
    EXPECT_EQ(told.find('\n'), told.size() - 1) << told;
}

}  // namespace
}  // namespace pwr::lib
