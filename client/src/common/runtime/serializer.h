// The byte buffer through which binary records are written and read back.
//
// A writer starts with an empty serializer, writes numbers (their raw little-endian bytes,
// with write_to) and strings (serialize_string), and hands get_buffer() to its output. A
// reader builds a serializer on the stored bytes and reads in the same order. Reads are
// bounded by the buffer's size: no read ever goes past its end, and a short read fails
// without consuming anything (a truncated string leaves its length consumed).
//
// Binary form of a string: a uint16 length (little-endian) followed by that many bytes, no
// terminator; strings are limited to 65535 bytes. A list count is a uint16 too.
//
// Reading strings, two forms over the same bytes:
//   uint16_t deserialize_string(std::string& out)  appends the string to out and returns its
//       length; 0 both for an empty string and for a failure.
//   bool read_string(std::string& out)  replaces out with the string and returns true, also
//       for an empty string; false (out untouched) when the bytes are missing. Readers that
//       must tell an empty field from a damaged one use this form.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pwr {

class Serializer {
  public:
    static constexpr uint64_t kMaxStringLength = 65535;
    static constexpr uint64_t kMaxCount = 65535;

    // A buffer of n zero bytes; nothing written or read yet.
    explicit Serializer(size_t n = 0);
    // The reading form: a copy of bytes, read from the start.
    explicit Serializer(const std::vector<uint8_t>& bytes);
    Serializer(const Serializer&) = default;
    Serializer(Serializer&&) noexcept = default;
    Serializer& operator=(const Serializer&) = default;
    Serializer& operator=(Serializer&&) noexcept = default;
    ~Serializer() = default;

    // Appends n bytes, growing the buffer (to 128 bytes, then doubling) as needed. Does
    // nothing for a null source or n = 0.
    void write_to(const void* source, size_t n);
    // Copies the next n bytes and returns n; 0 (nothing consumed) when fewer remain.
    size_t read_from(void* destination, size_t n);
    // Moves the read position back by n; refused with a warning when fewer were read.
    void rewind_read(size_t n);
    // The bytes read so far from the start (where the next read begins).
    uint64_t read_position() const { return m_readPos; }
    // True while nothing has been written.
    bool empty() const { return m_writePos == 0; }
    // Cuts the buffer to the bytes written and returns it.
    const std::vector<uint8_t>& get_buffer();
    // A new[]'ed copy of n bytes plus a terminator; null for a null text. delete[] it.
    static char* read_string(const char* text, size_t n);

    // Writes the string's length and bytes. Of a string longer than 65535 bytes only the
    // first 65535 are written, with a warning. Always true: a string never stops a record.
    bool serialize_string(const std::string& text);
    // Writes a list count as uint16. A count above 65535 is refused with a warning: nothing
    // is written and false returned.
    bool serialize_count(uint64_t count);
    // See the file comment for the two forms of reading a string.
    uint16_t deserialize_string(std::string& out);
    bool read_string(std::string& out);

  private:
    void grow_i();
    uint64_t space_avail_i() const { return m_buffer.size() - m_writePos; }
    uint64_t data_avail_i() const { return m_readPos < m_buffer.size() ? m_buffer.size() - m_readPos : 0; }
    void write_uint16_i(uint16_t value);
    // Consumes one string: its bytes are at data with length bytes. False when the length
    // field or the bytes are missing (the length field stays consumed in the latter case).
    bool take_string_i(const char*& data, uint16_t& length);

    std::vector<uint8_t> m_buffer;
    uint64_t m_writePos = 0;
    uint64_t m_readPos = 0;
};

}  // namespace pwr
