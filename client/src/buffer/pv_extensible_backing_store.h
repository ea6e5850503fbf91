// A byte store with an in-memory window in front of spill files. The window starts at 1
// byte and doubles up to its limit (1 MiB by default); from then on each full window goes
// out as a piece of the binary's spill file (SpillPool) and the window starts again at the
// write position. Reading loads the pieces back one window at a time, so memory stays
// bounded by the limit.
//
// The stores share the spill file, made when a window first spills (a store whose bytes fit
// in its window touches no file) in the current directory, named "./_<process id>_<random
// text>", or where the current directory cannot hold it, in the system's temporary
// directory; its name is removed at once, so that no end of the process leaves a file
// behind. A window that no folder can take (none can hold a file, or a full disk fails
// every write) stays in memory as it is: nothing written is lost, and pieces spilled before
// stay readable where they are.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "buffer/pv_buffer_provider.h"
#include "buffer/spill_pool.h"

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
    // Gives its pieces of the spill file back.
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
    // Spills the window's unwritten bytes (also when the whole content would fit in memory,
    // once the store has spilled) and loads the first window.
    void rewind() override;
    // A new, empty store.
    PVBufferProvider* create(uint64_t windowLimit) override;

    // Always true: a store whose window no file can take keeps it in memory.
    bool isOpen() const { return true; }
    // True once a window was kept in memory because no file could take it.
    bool isMemoryOnly() const { return m_memoryOnly; }
    // The name of the file the store first spilled to, for messages; empty before.
    const std::string& getFileName() const { return m_fileName; }
    // The current window size in bytes.
    uint64_t getWindowSize() const { return m_window.size(); }

  private:
    // Spilled bytes [start, start + length): a piece of a spill file, or, where no file could
    // take them, bytes in memory.
    struct Extent {
        uint64_t start = 0;
        uint64_t length = 0;
        SpillPool::Piece piece;
        std::vector<uint8_t> memory;
    };

    bool flushToDisk();
    bool loadWindow(uint64_t position);
    // Copies the spilled bytes [position, position + count) out: false with errno.
    bool readSpilled(uint64_t position, uint8_t* bytes, uint64_t count) const;
    // read (advance) and peek (not): the count copied or -1.
    int copyOut(void* dst, uint64_t length, bool advance);
    // The logical end of the bytes the window holds.
    uint64_t windowEnd() const;

    bool m_memoryOnly = false;
    bool m_dirty = false;
    uint64_t m_readPosition = 0;
    uint64_t m_writePosition = 0;
    uint64_t m_windowStart = 0;
    // The bytes [0, m_spilled) lie in the extents, in order.
    uint64_t m_spilled = 0;
    uint64_t m_windowLimit;
    std::vector<uint8_t> m_window;
    std::vector<Extent> m_extents;
    std::string m_fileName;
};

}  // namespace pwr
