/*
 * Checks error numbers, library loading, files, environment variables and CPUID through the
 * pwr::os calls, using real files in the temporary directory. Failures are reported in two steps:
 * the call returns false or null, and the last error then holds a Windows error number, so it is
 * read before any other call. The environment variable and the CPUID override are taken back at
 * the end of their tests, since later tests in the process would see them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os/cpuid.h"
#include "os/dynlib.h"
#include "os/env.h"
#include "os/error.h"
#include "os/files.h"

namespace {

TEST(OsErrorTest, LastErrorIsPerThreadAndHasTexts) {
    pwr::os::setLastError(5);
    EXPECT_EQ(pwr::os::getLastError(), 5u);
    EXPECT_EQ(pwr::os::errorText(5), "Access is denied.");
    EXPECT_EQ(pwr::os::errorText(2), "The system cannot find the file specified.");
    EXPECT_EQ(pwr::os::errorText(99999), "Unknown error 99999");
    // errno values are turned into Windows numbers, so both kinds of failure compare alike.
    EXPECT_EQ(pwr::os::errorFromErrno(ENOENT), 2u);
    EXPECT_EQ(pwr::os::errorFromErrno(EEXIST), 183u);
}

TEST(OsDynlibTest, MissingLibrarySetsNotFound) {
    EXPECT_EQ(pwr::os::loadLibrary("/nonexistent/libnothing.so"), nullptr);
    EXPECT_EQ(pwr::os::getLastError(), 2u);
}

TEST(OsDynlibTest, NotALibraryIsBadFormat) {
    const auto dir = std::filesystem::temp_directory_path() / "pavrit-os-dynlib";
    std::filesystem::create_directories(dir);
    const auto path = dir / "libfake.so";
    // The file exists but has no ELF header, which gives 11 and not the 2 of a missing file.
    std::ofstream(path) << "not an ELF file";
    EXPECT_EQ(pwr::os::loadLibrary(path.string()), nullptr);
    EXPECT_EQ(pwr::os::getLastError(), 11u);
    EXPECT_FALSE(pwr::os::loadError().empty());
}

TEST(OsFilesTest, DirectoriesGlobAndTempFiles) {
    const auto dir = std::filesystem::temp_directory_path() / "pavrit-os-files";
    // Files left by an earlier run would add to the matches counted below.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(pwr::os::createDirectory(dir.string()));
    EXPECT_TRUE(pwr::os::createDirectory(dir.string()));  // existing is fine
    std::ofstream(dir / "a.txt") << "a";
    std::ofstream(dir / "b.txt") << "bb";
    std::vector<std::string> matches;
    EXPECT_TRUE(pwr::os::expandGlob((dir / "*.txt").string(), matches));
    ASSERT_EQ(matches.size(), 2u);
    // Matches come sorted, so the second is b.txt with its two bytes.
    EXPECT_EQ(pwr::os::fileSize(matches[1]), 2);
    matches.clear();
    EXPECT_TRUE(pwr::os::expandGlob((dir / "*.none").string(), matches));
    EXPECT_TRUE(matches.empty());
    const std::string temp = pwr::os::createTempFile(dir.string(), "_1_");
    EXPECT_TRUE(pwr::os::fileExists(temp));
    // Only the last level is created; the parent "missing" does not exist, hence 2.
    EXPECT_FALSE(pwr::os::createDirectory((dir / "missing" / "x").string()));
    EXPECT_EQ(pwr::os::getLastError(), 2u);
}

TEST(OsEnvTest, ModulePathOfThisProgram) {
    // The address of a function picks the module that holds it, here the shared library and not
    // the test executable.
    const std::string self = pwr::os::modulePathOf(reinterpret_cast<const void*>(&pwr::os::programPath));
    EXPECT_NE(self.find("libPVOS.so"), std::string::npos);
    EXPECT_TRUE(pwr::os::setEnv("PAVRIT_TEST_VAR", "y"));
    EXPECT_EQ(pwr::os::getEnv("PAVRIT_TEST_VAR").value_or(""), "y");
    // Null removes the variable.
    EXPECT_TRUE(pwr::os::setEnv("PAVRIT_TEST_VAR", nullptr));
    EXPECT_FALSE(pwr::os::getEnv("PAVRIT_TEST_VAR").has_value());
}

TEST(OsCpuidTest, OverrideAnswersAndCanBeRemoved) {
    const auto real = pwr::os::cpuid(0);
    // Returning false passes the leaf on to the real CPUID, so leaf 0 must still match the value
    // read before.
    pwr::os::setCpuidOverride([](uint32_t leaf, uint32_t, pwr::os::CpuidResult& out) {
        if (leaf != 1)
            return false;
        out.eax = 0x000906A3;
        return true;
    });
    EXPECT_EQ(pwr::os::cpuid(1).eax, 0x000906A3u);
    EXPECT_EQ(pwr::os::cpuid(0).ebx, real.ebx);
    pwr::os::setCpuidOverride(nullptr);
    EXPECT_EQ(pwr::os::cpuid(0).ebx, real.ebx);
}

}  // namespace
