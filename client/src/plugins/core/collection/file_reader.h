// One read of one path for the file collector: a file's bytes, or every file below a
// directory, appended as (path, value) pairs to a file payload:
//
//   uint16 pair count, then per pair: uint16 path length (with its NUL), the path and a NUL,
//   uint16 value length (with its NUL), the value bytes and a NUL    (little-endian)
//
// A payload holds at most 65,535 bytes, count included. A value whose last byte is a line
// break ends in the NUL instead of it; otherwise the NUL follows the bytes read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/readable_file.h"

class FileReader {
  public:
    static constexpr std::size_t kMaxPayload = 0xFFFF;
    static constexpr std::size_t kChunkBytes = 8128;
    static constexpr uint8_t kNoRecursionLimit = 255;

    // path loses its surrounding double quotes; sizeLimit -1 reads as much as fits.
    // recursionLevel: directory levels below this one that a walk enters (255: all).
    FileReader(const std::string& path, int32_t sizeLimit, uint8_t recursionLevel, bool rewind);

    // Opens the path (a link only when followLink is set). 0, or -1 with errno set.
    int open(bool followLink);
    bool isDirectory() const { return m_file != nullptr && m_file->isDirectory(); }
    // 1 pair appended, 0 payload full (nothing appended), -1 error.
    int readFile(std::vector<uint8_t>& payload);
    // 1 when every entry was visited, -1 without an open directory.
    int readDirectory(std::vector<uint8_t>& payload);
    void close();

    const std::string& path() const { return m_path; }
    int64_t fileSize() const { return m_fileSize; }

  private:
    int readDirectoryAt(std::vector<uint8_t>& payload, int depth);

    std::string m_path;
    int32_t m_sizeLimit;
    uint8_t m_recursionLevel;
    bool m_rewind;
    int64_t m_fileSize = -1;
    std::unique_ptr<pwr::os::ReadableFile> m_file;
    std::vector<uint8_t> m_value;
};
