/*
 * Appends binary data at a write position and takes it back at a separate read position in the
 * same byte vector. Strings and counts go through write_uint16_i() and write_to(), while both
 * string readers share take_string_i(), which checks the length before handing out bytes. Reads
 * are bounded by the vector's size, not by the write position, so get_buffer() has to cut off the
 * spare zero bytes before the content is passed on.
 */
#include "runtime/serializer.h"

#include <cstring>

#include "runtime/logging.h"

namespace pwr {

Serializer::Serializer(size_t n) : m_buffer(n, 0) {}

// The write position stays 0, so an object built this way is for reading: get_buffer() would cut
// it to nothing.
Serializer::Serializer(const std::vector<uint8_t>& bytes) : m_buffer(bytes) {}

void Serializer::grow_i() {
    m_buffer.resize(m_buffer.empty() ? 128 : m_buffer.size() * 2, 0);
}

void Serializer::write_to(const void* source, size_t n) {
    if (source == nullptr || n == 0) {
        return;
    }
    // Doubling may take several rounds: 300 bytes into an empty buffer grow it to 128, 256, then
    // 512. Growth can move the storage, so source must not point into this buffer.
    while (space_avail_i() < n) {
        grow_i();
    }
    std::memcpy(m_buffer.data() + m_writePos, source, n);
    m_writePos += n;
}

size_t Serializer::read_from(void* destination, size_t n) {
    // A request for 0 bytes also returns 0, so a caller cannot tell it from a failure.
    if (destination == nullptr || data_avail_i() < n) {
        return 0;
    }
    std::memcpy(destination, m_buffer.data() + m_readPos, n);
    m_readPos += n;
    return n;
}

void Serializer::rewind_read(size_t n) {
    if (m_readPos < n) {
        PW_WARNING("WARNING: trying to rewind %zu bytes, but only %zu bytes actually read!\n", n,
                   static_cast<size_t>(m_readPos));
        return;
    }
    m_readPos -= n;
}

// The reference is to the member itself; a later write changes its content.
const std::vector<uint8_t>& Serializer::get_buffer() {
    m_buffer.resize(m_writePos);
    m_buffer.shrink_to_fit();
    return m_buffer;
}

char* Serializer::read_string(const char* text, size_t n) {
    if (text == nullptr) {
        return nullptr;
    }
    char* copy = new char[n + 1];
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

void Serializer::write_uint16_i(uint16_t value) {
    // Splitting by hand fixes the low byte first on any host: 0x1234 is stored as 34 12.
    const uint8_t bytes[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
    write_to(bytes, sizeof(bytes));
}

bool Serializer::serialize_string(const std::string& text) {
    uint64_t length = text.size();
    if (length > kMaxStringLength) {
        PW_WARNING("WARNING: string of %zu bytes is too long to serialize -- writing its first %llu bytes!\n",
                   text.size(), static_cast<unsigned long long>(kMaxStringLength));
        // Without this limit the cast below would wrap: 70000 would be stored as length 4464 and
        // the reader would lose its place.
        length = kMaxStringLength;
    }
    write_uint16_i(static_cast<uint16_t>(length));
    write_to(text.data(), length);
    return true;
}

bool Serializer::serialize_count(uint64_t count) {
    if (count > kMaxCount) {
        PW_WARNING("WARNING: list of %llu entries is too long to serialize (at most %llu)!\n",
                   static_cast<unsigned long long>(count), static_cast<unsigned long long>(kMaxCount));
        return false;
    }
    write_uint16_i(static_cast<uint16_t>(count));
    return true;
}

bool Serializer::take_string_i(const char*& data, uint16_t& length) {
    uint8_t bytes[2];
    if (read_from(bytes, sizeof(bytes)) == 0) {
        return false;
    }
    length = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    if (data_avail_i() < length) {
        return false;
    }
    // The pointer leads into m_buffer without a copy, so callers copy the bytes at once. For 03 00
    // 61 62 63 the length is 3 and the read position moves by 5 in all.
    data = reinterpret_cast<const char*>(m_buffer.data() + m_readPos);
    m_readPos += length;
    return true;
}

uint16_t Serializer::deserialize_string(std::string& out) {
    const char* data = nullptr;
    uint16_t length = 0;
    if (!take_string_i(data, length)) {
        return 0;
    }
    out.append(data, length);
    return length;
}

bool Serializer::read_string(std::string& out) {
    const char* data = nullptr;
    uint16_t length = 0;
    if (!take_string_i(data, length)) {
        return false;
    }
    out.assign(data, length);
    return true;
}

}  // namespace pwr
