#include "os/file_version.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "os/env.h"
#include "os/error.h"
#include "os/fifo_test_support.h"
#include "os/scoped_machine_model.h"

PAVRIT_FILE_VERSION(7, 8, 9, 10);

namespace {

std::string writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(OsFileVersionTest, OurOwnStampIsReadFromTheFile) {
    pwr::os::FileVersion version;
    ASSERT_TRUE(pwr::os::readFileVersion(pwr::os::programPath(), version)) << pwr::os::getLastError();
    EXPECT_EQ(version.major, 7);
    EXPECT_EQ(version.minor, 8);
    EXPECT_EQ(version.build, 9);
    EXPECT_EQ(version.revision, 10);
}

TEST(OsFileVersionTest, ANamedPipeIsRefusedWithoutWaitingForAWriter) {
    const std::string fifo = pwr::test::makeFifo(pwr::test::makeTempDir("file-version-fifo") + "/pipe.sys");
    pwr::test::ScopedMachineModel none("");
    bool read = true;
    uint32_t error = 0;
    // The lambda writes to locals by reference, which holds because the helper returns only after
    // the body has finished, on both of its paths. The error is read on the thread that made the
    // call.
    EXPECT_TRUE(pwr::test::returnsWithoutWaiting(fifo, [&] {
        pwr::os::FileVersion version;
        read = pwr::os::readFileVersion(fifo, version);
        error = pwr::os::getLastError();
    }));
    EXPECT_FALSE(read);
    EXPECT_EQ(error, 5u);
}

TEST(OsFileVersionTest, FilesWithoutAVersionAreRefusedAndLeaveTheResultAlone) {
    const std::string dir = pwr::test::makeTempDir("file-version");
    const std::string self = pwr::test::fileText(pwr::os::programPath());
    // The same program with its note's owner name spoilt.
    std::string unstamped = self;
    const std::string owner("PAVRIT\0", 7);
    // An ELF note starts with three 4-byte numbers: owner size 7 (six letters and the NUL), data
    // size 8 and type 1. The explicit lengths 12 and 7 keep the NUL bytes, and header and owner
    // are joined only at run time, so the match is the note and not these literals.
    std::size_t at = unstamped.find(std::string("\x07\0\0\0\x08\0\0\0\x01\0\0\0", 12) + owner);
    ASSERT_NE(at, std::string::npos);
    // Skips the 12 header bytes to the owner's first letter. The sizes stay valid, so the file is
    // still sound ELF but has no note of ours: error 13, not 11.
    unstamped[at + 12] = 'X';

    struct Case {
        std::string path;
        uint32_t error;
    };
    const Case cases[] = {
        {dir + "/missing.sys", 2},
        {writeFile(dir + "/text.sys", "not an ELF file"), 11},
        {writeFile(dir + "/empty.sys", ""), 11},
        {writeFile(dir + "/unstamped.sys", unstamped), 13},
        {dir, 5},  // a directory
    };
    pwr::test::ScopedMachineModel none("");
    for (const auto& c : cases) {
        // Filled with ones so that a result cleared on failure would show as well as one
        // overwritten.
        pwr::os::FileVersion version{1, 1, 1, 1};
        EXPECT_FALSE(pwr::os::readFileVersion(c.path, version)) << c.path;
        EXPECT_EQ(pwr::os::getLastError(), c.error) << c.path;
        EXPECT_EQ(version.major, 1);
    }
}

TEST(OsFileVersionTest, DamagedFilesNeverCrashTheReader) {
    const std::string dir = pwr::test::makeTempDir("file-version-damaged");
    const std::string self = pwr::test::fileText(pwr::os::programPath());
    const std::string path = dir + "/damaged.sys";
    pwr::os::FileVersion version;
    // A 64-bit ELF header is 64 bytes long: 63 cuts it one byte short, 64 leaves it whole with no
    // tables behind it, and the last length drops only the final byte.
    for (std::size_t length : {std::size_t{16}, std::size_t{63}, std::size_t{64}, std::size_t{1000},
                               self.size() / 2, self.size() - 1}) {
        writeFile(path, self.substr(0, length));
        pwr::os::readFileVersion(path, version);  // whatever it answers, it answers
    }
    // Header fields pointing anywhere: section and segment tables beyond the file, huge counts.
    struct Patch {
        std::size_t offset;
        std::size_t size;
        uint64_t value;
    };
    const Patch patches[] = {
        {0x28, 8, 0xFFFFFFFFFFFFFF00ull},  // e_shoff
        {0x20, 8, 0xFFFFFFFFFFFFFF00ull},  // e_phoff
        {0x3C, 2, 0xFFFF},                 // e_shnum
        {0x38, 2, 0xFFFF},                 // e_phnum
        {0x3A, 2, 1},                      // e_shentsize
    };
    for (const auto& patch : patches) {
        std::string damaged = self;
        // Copies the low bytes of the value, as the file is little-endian: value 1 with size 2
        // writes 01 00. Each patch starts from a fresh copy, so one field is wrong at a time.
        std::memcpy(&damaged[patch.offset], &patch.value, patch.size);
        writeFile(path, damaged);
        pwr::os::readFileVersion(path, version);
    }
    // Section headers gone: the note segment still carries the version.
    std::string noSections = self;
    const uint16_t zero = 0;
    std::memcpy(&noSections[0x3C], &zero, 2);
    writeFile(path, noSections);
    // Cleared because an earlier read of a damaged copy may have left revision 10 here.
    version = {};
    ASSERT_TRUE(pwr::os::readFileVersion(path, version));
    EXPECT_EQ(version.revision, 10);
}

TEST(OsFileVersionTest, TheMachineModelKnowsFilesThatAreNotHere) {
    pwr::os::FileVersion version;
    {
        // The model holds only inside this block; after it the same path is refused with error 2.
        pwr::test::ScopedMachineModel machine(pwr::test::demoMachine());
        ASSERT_TRUE(pwr::os::readFileVersion("/nowhere/drivers/pavritdrv.sys", version));
        EXPECT_EQ(version.major, 3);
        EXPECT_EQ(version.minor, 4);
        EXPECT_EQ(version.build, 0);
        EXPECT_EQ(version.revision, 12);
        // A file with its own note keeps it.
        ASSERT_TRUE(pwr::os::readFileVersion(pwr::os::programPath(), version));
        EXPECT_EQ(version.major, 7);
    }
    EXPECT_FALSE(pwr::os::readFileVersion("/nowhere/drivers/pavritdrv.sys", version));
    EXPECT_EQ(pwr::os::getLastError(), 2u);
}

}  // namespace
