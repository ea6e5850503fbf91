/*
 * Parses length-prefixed records out of a buffer that is refilled from the source on demand. The
 * unparsed bytes lie between m_begin and m_end: next takes records from the front, and fill moves
 * the rest down and reads more behind it. End and failure of the source are remembered, so it is
 * not called again after either.
 */
#include "plugins/writers/record_reader.h"

#include <algorithm>
#include <cstring>

// At least 8 bytes, so that a length prefix fits and the doubling in next does not start from
// zero.
RecordReader::RecordReader(Source source, uint64_t totalBytes, std::size_t initialBuffer)
    : m_source(std::move(source)),
      m_remaining(totalBytes),
      m_buffer(std::max<std::size_t>(initialBuffer, 8)) {}

// The low byte goes first: a length of 300 (0x12C) is stored as 2C 01 00 00. The length has to fit
// in 32 bits.
void RecordReader::appendRecord(std::string& out, const char* text, std::size_t length) {
    const auto n = static_cast<uint32_t>(length);
    const char bytes[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                           static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
    out.append(bytes, 4);
    out.append(text, length);
}

bool RecordReader::fill() {
    if (m_sourceEnded || m_sourceFailed) {
        return false;
    }
    // Keep the unparsed bytes, at the front of the buffer.
    if (m_begin > 0) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    const std::size_t room = m_buffer.size() - m_end;
    // next enlarges a buffer that is too small before it calls here, so an unfinished record
    // leaves room.
    if (room == 0) {
        return false;
    }
    const int n = m_source(m_buffer.data() + m_end, room);
    if (n < 0) {
        m_sourceFailed = true;
        return false;
    }
    // A count above the room offered counts as the end, since adding it would put m_end outside
    // the buffer.
    if (n == 0 || static_cast<std::size_t>(n) > room) {
        m_sourceEnded = true;
        return false;
    }
    m_end += static_cast<std::size_t>(n);
    return true;
}

RecordReader::Result RecordReader::next(std::string_view& record) {
    for (;;) {
        const std::size_t available = m_end - m_begin;
        if (available >= 4) {
            const auto* p = reinterpret_cast<const unsigned char*>(m_buffer.data() + m_begin);
            const uint64_t length = uint64_t{p[0]} | (uint64_t{p[1]} << 8) | (uint64_t{p[2]} << 16) |
                                    (uint64_t{p[3]} << 24);
            // What the source still holds, with what the buffer holds, bounds every record.
            if (4 + length > available + m_remaining) {
                return Result::Truncated;
            }
            if (4 + length <= available) {
                record = std::string_view(m_buffer.data() + m_begin + 4, static_cast<std::size_t>(length));
                m_begin += static_cast<std::size_t>(4 + length);
                return Result::Record;
            }
            if (4 + length > m_buffer.size()) {
                std::size_t size = m_buffer.size();
                // With a 4096-byte buffer, a record of 10000 bytes needs 10004, so the size goes
                // to 8192 and then 16384.
                while (size < 4 + length) {
                    size *= 2;
                }
                m_buffer.resize(size);
            }
        } else if (available == 0 && m_remaining == 0) {
            return Result::End;
        }
        const std::size_t before = m_end - m_begin;
        if (!fill()) {
            if (m_sourceFailed) {
                return Result::Failed;
            }
            // Bytes left over mean that the source stopped inside a record.
            return (m_end - m_begin) == 0 ? Result::End : Result::Truncated;
        }
        const std::size_t got = (m_end - m_begin) - before;
        // The minimum keeps the unsigned count from wrapping when the source delivers more than it
        // announced.
        m_remaining -= std::min<uint64_t>(m_remaining, got);
    }
}
