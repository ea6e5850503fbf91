// A byte store with an in-memory window in front of a temporary file. The window starts
// at 1 byte and doubles up to its limit (1 MiB by default); from then on each full window
// is written to the file and the window starts again at the write position. Reading
// loads the file back one window at a time, so memory stays bounded by the limit.
//
// The file is created when the window first spills, so that a store whose bytes fit in its
// window holds no file open: of the many stores of a post-processing only the large ones do.
// It is made in the current directory, named "./_<process id>_<random text>", exclusively
// (an existing file is never touched), or where the current directory cannot hold it, in
// the system's temporary directory; its name is removed at once: the store keeps the file
// through its descriptor, so that neither the store's end nor the process's, however it
// ends, leaves a file behind. A store whose file cannot be created logs an ERROR line with
// the reason for each folder tried and keeps its bytes in memory from then on, its window
// growing without limit: nothing written is lost for it.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "buffer/pv_buffer_provider.h"

namespace pwr {

// Moves exactly count bytes between the buffer and the file at offset, continuing short
// transfers and interruptions; a file that ends early is a failure (EIO). False with errno
// set on failure. Also used by the writers' spill files.
bool transferAllAt(int fd, uint8_t* bytes, uint64_t count, uint64_t offset, bool toFile);

// Copies a few bytes inline: records are mostly a 15-byte header and a short payload, for
// which a library call would cost more than the copy. Also used by the file-range store.
inline void copyRecordBytes(uint8_t* dst, const uint8_t* src, uint64_t count) {
    if (count >= 8 && count <= 16) {
        uint64_t head = 0;
        uint64_t tail = 0;
        std::memcpy(&head, src, sizeof(head));
        std::memcpy(&tail, src + count - sizeof(tail), sizeof(tail));
        std::memcpy(dst, &head, sizeof(head));
        std::memcpy(dst + count - sizeof(tail), &tail, sizeof(tail));
        return;
    }
    std::memcpy(dst, src, count);
}

class PVExtensibleBackingStore : public PVBufferProvider {
  public:
    static constexpr uint64_t kDefaultWindowLimit = 0x100000;
    // The window of a store that is one of many a writer keeps, one per table or per metric
    // container: as much as the summary keeps of a table in memory before it spills, so that
    // what such a writer holds grows with its number of tables, never with the length of
    // the recording.
    static constexpr uint64_t kTableWindowLimit = 0x10000;

    explicit PVExtensibleBackingStore(uint64_t windowLimit = kDefaultWindowLimit);
    // Closes the file, whose name is gone already.
    ~PVExtensibleBackingStore() override;

    int read(void* dst, uint64_t length) override;
    int write(const void* src, uint64_t length) override;
    int peek(void* dst, uint64_t length) override;
    const uint8_t* view(uint64_t& count) override {
        count = m_readPosition >= m_windowStart && m_readPosition < windowEnd()
                    ? windowEnd() - m_readPosition
                    : 0;
        return count > 0 ? m_window.data() + (m_readPosition - m_windowStart) : nullptr;
    }
    void skip(uint64_t count) override { m_readPosition += count; }
    uint64_t size() override { return m_writePosition; }
    // Writes the window's unwritten bytes to the file (also when the whole content would
    // fit in memory) and loads the first window.
    void rewind() override;
    // A new, empty store.
    PVBufferProvider* create(uint64_t windowLimit) override;

    // Always true: a store whose file cannot be made keeps its bytes in memory.
    bool isOpen() const { return true; }
    // True once the file could not be made.
    bool isMemoryOnly() const { return m_memoryOnly; }
    // The name the file was created under, for messages.
    const std::string& getFileName() const { return m_fileName; }
    // The current window size in bytes.
    uint64_t getWindowSize() const { return m_window.size(); }

  private:
    bool openTempFile();
    bool flushToDisk();
    bool loadWindow(uint64_t position);
    // read (advance) and peek (not): the count copied or -1.
    int copyOut(void* dst, uint64_t length, bool advance);
    // The logical end of the bytes the window holds.
    uint64_t windowEnd() const;

    int m_fd = -1;
    bool m_memoryOnly = false;
    bool m_dirty = false;
    uint64_t m_readPosition = 0;
    uint64_t m_writePosition = 0;
    uint64_t m_windowStart = 0;
    uint64_t m_windowLimit;
    std::vector<uint8_t> m_window;
    std::string m_fileName;
};

}  // namespace pwr
