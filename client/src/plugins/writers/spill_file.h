// A temporary file that a writer moves bytes to once they outgrow its memory, appended in
// pieces and read back by offset. It is made at the first append in the current directory
// and removed from the directory at once, so nothing is left behind whatever happens to the
// run; its one descriptor is closed with the object.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

class SpillFile {
  public:
    // `owner` names the output in the warnings.
    explicit SpillFile(const char* owner) : m_owner(owner) {}
    ~SpillFile();
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    // Appends the bytes at the end; false, with one warning, when the file cannot be made
    // or written (the caller keeps the bytes).
    bool append(const char* bytes, std::size_t length, uint64_t& offset);
    bool append(const std::string& bytes, uint64_t& offset) {
        return append(bytes.data(), bytes.size(), offset);
    }
    bool read(uint64_t offset, char* bytes, std::size_t length) const;
    // Copies a range of the file to out; false when it could not be read or written whole.
    bool copyTo(std::FILE* out, uint64_t offset, uint64_t length) const;
    uint64_t size() const { return m_size; }

  private:
    const char* m_owner;
    int m_fd = -1;
    bool m_failed = false;
    uint64_t m_size = 0;
};
