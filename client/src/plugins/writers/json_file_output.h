// A JSON document written straight into a file as it is produced, through RapidJSON's
// compact writer and a fixed buffer, so no document is ever held whole in memory. Numbers
// that are not finite, which JSON cannot hold, are written as null; texts that are not
// UTF-8 are written with U+FFFD in place of each ill-formed sequence.
#pragma once
#include <rapidjson/filewritestream.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "plugins/writers/utf8_text.h"

class JsonFileOutput {
  public:
    explicit JsonFileOutput(std::FILE* file)
        : m_stream(file, m_buffer, sizeof(m_buffer)), m_writer(m_stream) {}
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
    rapidjson::Writer<rapidjson::FileWriteStream>& writer() { return m_writer; }
    // Hands the buffered text to the file.
    void flush() { m_stream.Flush(); }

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
    char m_buffer[64 * 1024];
    rapidjson::FileWriteStream m_stream;
    rapidjson::Writer<rapidjson::FileWriteStream> m_writer;
};
