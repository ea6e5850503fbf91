// A read-only byte store over a range of a file: the records of a result-file section read
// where they lie, without a copy to a temporary file. Reading goes through an in-memory
// window of at most the window limit, loaded from the file as the read position moves, so
// memory stays bounded however long the range is.
//
// The store keeps its own descriptor of the file, so the file stays readable when the
// caller closes its own or the file's name is removed. Writing is refused.
#pragma once
#include <cstdint>
#include <vector>

#include "buffer/pv_buffer_provider.h"

namespace pwr {

class PVFileRegionStore : public PVBufferProvider {
  public:
    static constexpr uint64_t kDefaultWindowLimit = 0x100000;

    // The bytes [offset, offset + length) of the open file fd (duplicated: the caller keeps
    // its own). A store whose descriptor cannot be duplicated is not open: isOpen() is false
    // and every access fails with -1.
    PVFileRegionStore(int fd, uint64_t offset, uint64_t length, uint64_t windowLimit = kDefaultWindowLimit);
    // Closes the store's descriptor.
    ~PVFileRegionStore() override;

    int read(void* dst, uint64_t length) override;
    // Always -1: the range is read only.
    int write(const void* src, uint64_t length) override;
    int peek(void* dst, uint64_t length) override;
    const uint8_t* view(uint64_t& count) override {
        count = m_readPosition >= m_windowStart && m_readPosition < m_windowStart + m_windowFill
                    ? m_windowStart + m_windowFill - m_readPosition
                    : 0;
        return count > 0 ? m_window.data() + (m_readPosition - m_windowStart) : nullptr;
    }
    void skip(uint64_t count) override { m_readPosition += count; }
    uint64_t size() override { return m_length; }
    void rewind() override;
    // A range of a file cannot grow: a new, empty spill-to-disk store, or null when its
    // file cannot be created.
    PVBufferProvider* create(uint64_t windowLimit) override;

    bool isOpen() const { return m_fd >= 0; }
    // True when the store reads the file of this device and inode number.
    bool readsFile(uint64_t device, uint64_t inode) const;

  private:
    // Loads the window with the bytes from position on (at most the window limit): false,
    // with a warning, when the file cannot be read or ends before the range does.
    bool loadWindow(uint64_t position);
    // read (advance) and peek (not): the count copied or -1.
    int copyOut(void* dst, uint64_t length, bool advance);

    int m_fd = -1;
    uint64_t m_offset;
    uint64_t m_length;
    uint64_t m_device = 0;
    uint64_t m_inode = 0;
    uint64_t m_readPosition = 0;
    // The window holds the range's bytes [m_windowStart, m_windowStart + m_windowFill).
    uint64_t m_windowStart = 0;
    uint64_t m_windowFill = 0;
    uint64_t m_windowLimit;
    std::vector<uint8_t> m_window;
};

}  // namespace pwr
