// A JSON document written straight into a file as it is produced, through RapidJSON's
// compact writer and a fixed buffer, so no document is ever held whole in memory. Numbers
// that are not finite, which JSON cannot hold, are written as null; texts that are not
// UTF-8 are written with U+FFFD in place of each ill-formed sequence.
#pragma once
#include <rapidjson/writer.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "plugins/writers/utf8_text.h"

// The text of a document, buffered and handed to a file; the error of the first write the
// file refused is kept, as the stream itself no longer tells why it failed.
class JsonFileStream {
  public:
    using Ch = char;
    explicit JsonFileStream(std::FILE* file) : m_file(file) {}
    JsonFileStream(const JsonFileStream&) = delete;
    JsonFileStream& operator=(const JsonFileStream&) = delete;

    void Put(char c) {
        if (m_used == sizeof(m_buffer)) {
            Flush();
        }
        m_buffer[m_used++] = c;
    }
    void Flush() {
        if (m_used != 0) {
            errno = 0;
            if (std::fwrite(m_buffer, 1, m_used, m_file) != m_used && m_error == 0) {
                m_error = errno != 0 ? errno : EIO;
            }
            m_used = 0;
        }
    }
    // 0, or the error of the first write that failed.
    int error() const { return m_error; }

  private:
    std::FILE* m_file;
    char m_buffer[64 * 1024];
    std::size_t m_used = 0;
    int m_error = 0;
};

class JsonFileOutput {
  public:
    explicit JsonFileOutput(std::FILE* file) : m_stream(file), m_writer(m_stream) {}
    JsonFileOutput(const JsonFileOutput&) = delete;
    JsonFileOutput& operator=(const JsonFileOutput&) = delete;

    void key(std::string_view text) {
        text = valid(text);
        m_writer.Key(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    }
    void string(std::string_view text) {
        text = valid(text);
        m_writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    }
    void number(double value) {
        if (std::isfinite(value)) {
            m_writer.Double(value);
        } else {
            m_writer.Null();
        }
    }
    rapidjson::Writer<JsonFileStream>& writer() { return m_writer; }
    // Hands the buffered text to the file.
    void flush() { m_stream.Flush(); }
    // 0, or the error of the first write to the file that failed.
    int error() const { return m_stream.error(); }

  private:
    // The text itself when it is UTF-8, else its mended copy (valid until the next call).
    std::string_view valid(std::string_view text) {
        if (utf8::isValid(text)) {
            return text;
        }
        utf8::replaceInvalid(text, m_mended);
        return m_mended;
    }

    std::string m_mended;
    JsonFileStream m_stream;
    rapidjson::Writer<JsonFileStream> m_writer;
};
