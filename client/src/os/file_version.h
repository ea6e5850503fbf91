// File versions, carried in an ELF note of the file and read without loading it.
//
// A binary of our own build gets its version by placing the note once in one of its
// source files:
//
//   #include "os/file_version.h"
//   PAVRIT_FILE_VERSION(1, 2, 3, 4);
//
// The note lies in section ".note.pavrit.version": name "PAVRIT", type 1, and four
// little-endian uint16 numbers major, minor, build, revision.
#pragma once
#include <cstdint>
#include <string>

namespace pwr::os {

struct FileVersion {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t build = 0;
    uint16_t revision = 0;
};

inline constexpr uint32_t kVersionNoteType = 1;

// The layout of the note as it lies in the file.
struct VersionNote {
    uint32_t nameSize;
    uint32_t descriptionSize;
    uint32_t type;
    char name[8];
    uint16_t version[4];
};
static_assert(sizeof(VersionNote) == 28, "a version note is 28 bytes");

// The version of the file: its note, or else the machine model's entry for the file's
// name. False with last error 2 (no such file), 11 (not an ELF file) or 13 (no version
// note); `out` is then unchanged.
bool readFileVersion(const std::string& path, FileVersion& out);

}  // namespace pwr::os

#define PAVRIT_FILE_VERSION(major, minor, build, revision)                                       \
    __attribute__((used, section(".note.pavrit.version"),                                        \
                   aligned(4))) static const ::pwr::os::VersionNote pavrit_file_version_note = { \
        7, 8, ::pwr::os::kVersionNoteType, "PAVRIT", {major, minor, build, revision}}
