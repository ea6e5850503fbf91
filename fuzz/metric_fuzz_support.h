// What the metric plug-in fuzz targets share: a reader of the fuzzer's bytes that never reads
// past them, and a quiet plug-in environment whose writer stream delivers to a writer keeping
// nothing.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../tests/common/framework/framework_test_access.h"
#include "../tests/support/quiet_environment.h"
#include "framework/plugin.h"
#include "framework/plugin_environment.h"
#include "framework/writer_stream.h"

namespace fuzz {

// The input's bytes in order; past the end every byte reads as 0 and every text as empty.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_position >= m_size; }
    uint8_t byte() { return m_position < m_size ? m_data[m_position++] : 0; }
    // A length byte (at most maxLength) and that many bytes, as far as the input has them.
    std::string text(size_t maxLength = 255) {
        const size_t length = std::min<size_t>(byte(), maxLength);
        const size_t available = std::min(length, remaining());
        std::string out(reinterpret_cast<const char*>(m_data + m_position), available);
        m_position += available;
        return out;
    }
    std::vector<uint8_t> bytes(size_t length) {
        const size_t available = std::min(length, remaining());
        std::vector<uint8_t> out(m_data + m_position, m_data + m_position + available);
        m_position += available;
        return out;
    }

  private:
    size_t remaining() const { return m_size - std::min(m_position, m_size); }

    const uint8_t* m_data;
    size_t m_size;
    size_t m_position = 0;
};

class NullWriter : public WriterPlugin {
  public:
    NullWriter() : WriterPlugin("null-writer") {}
    int openOutput(const std::string&, bool) override { return 0; }
    int closeOutput() override { return 0; }
};

// The process of a fuzz target: made once, on the first input.
struct MetricProcess {
    NullWriter writer;
    WriterStream::WriterSet writers{&writer};
    WriterStream* stream = PluginFrameworkTestAccess::newStream(writers);

    // Log lines from the level on are formatted (and dropped).
    explicit MetricProcess(PWLogLevel logLevel = PW_LOG_LEVEL_WARNING) {
        pwr::test::installQuietEnvironment(logLevel);
        g_pluginEnvironment->setWriterStream(stream);
        g_pluginEnvironment->setDefaultClockToTSCRatio(1.0f, 1.0f);
    }
};

}  // namespace fuzz
