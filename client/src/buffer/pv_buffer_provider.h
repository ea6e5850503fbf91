// A byte store that can hold any amount of data: written from the start, rewound, then
// read towards the end. Implementations keep what does not fit in memory elsewhere.
#pragma once
#include <cstdint>

namespace pwr {

class PVBufferProvider {
  public:
    virtual ~PVBufferProvider() = default;
    // Copies up to length bytes from the read position and advances it: the count copied
    // (0 at the end of the content, at most INT32_MAX per call), or -1 when the backing
    // storage fails.
    virtual int read(void* dst, uint64_t length) = 0;
    // Appends length bytes: length, or -1 when the backing storage fails (bytes already
    // placed stay placed) or length exceeds INT32_MAX (nothing placed).
    virtual int write(const void* src, uint64_t length) = 0;
    // As read, but the read position stays where it was.
    virtual int peek(void* dst, uint64_t length) = 0;
    // The bytes from the read position on that the store holds in memory now, shown without
    // a copy: their address, and their number in count (null and 0 when there are none; a
    // store does not load more for it, read does). They stay valid until the store is next
    // read, peeked, written or rewound.
    virtual const uint8_t* view(uint64_t& count) {
        count = 0;
        return nullptr;
    }
    // Advances the read position over count bytes that view showed.
    virtual void skip(uint64_t count) { (void)count; }
    // The number of bytes written so far.
    virtual uint64_t size() = 0;
    // Prepares reading from the start.
    virtual void rewind() = 0;
    // A new, empty store of the same class whose memory window grows up to windowLimit
    // bytes; owned by the caller. Null when it cannot be created.
    virtual PVBufferProvider* create(uint64_t windowLimit) = 0;

  protected:
    PVBufferProvider() = default;
    PVBufferProvider(const PVBufferProvider&) = delete;
    PVBufferProvider& operator=(const PVBufferProvider&) = delete;
};

}  // namespace pwr
