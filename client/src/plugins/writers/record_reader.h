// Reads back the length-prefixed records that the table spools and column stores keep: each
// record is a 32-bit little-endian length followed by that many bytes. The bytes come from
// a source in chunks; a record split between chunks is carried over, and a record longer
// than the buffer grows the buffer. A source that ends inside a record, or a length that
// runs past the bytes the source announced, ends the reading with Truncated, never a loop.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class RecordReader {
  public:
    // Copies up to `capacity` bytes into `buffer`: the count, 0 at the end, -1 on failure.
    using Source = std::function<int(char* buffer, std::size_t capacity)>;

    enum class Result { Record, End, Truncated, Failed };

    // `totalBytes` is the number of bytes the source holds.
    RecordReader(Source source, uint64_t totalBytes, std::size_t initialBuffer = 4096);

    // The next record's text, valid until the next call.
    Result next(std::string_view& record);

    static void appendRecord(std::string& out, const char* text, std::size_t length);

  private:
    bool fill();

    Source m_source;
    uint64_t m_remaining;  // bytes the source still holds
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_sourceEnded = false;
    bool m_sourceFailed = false;
};
