// What the metric plug-in fuzz targets share: a reader of the fuzzer's bytes that never reads
// past them, and a quiet plug-in environment whose writer stream delivers to a writer keeping
// nothing.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../tests/common/framework/framework_test_access.h"
#include "../tests/support/quiet_environment.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin.h"
#include "framework/system_metadata.h"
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

// An aggregated-telemetry sample's payload in a buffer of exactly its length, so that reading
// past it is caught: a record count byte (0-39), a tail length byte (0-15) and, per 16-byte
// record, a GUID selector byte (the SoC, a graphics root or tile endpoint, or the record's
// own bytes), an entity index or endpoint id byte (0-5) and 8 value bytes; the tail is 0xEE.
inline std::unique_ptr<uint8_t[]> telemetryPayload(Input& in, uint16_t& length) {
    static const uint32_t guids[] = {0x1a067102, 0xfdc76193, 0xfdc76194};
    const size_t records = in.byte() % 40;
    const size_t tail = in.byte() % 16;
    length = static_cast<uint16_t>(records * 16 + tail);
    std::unique_ptr<uint8_t[]> bytes(length == 0 ? nullptr : new uint8_t[length]);
    for (size_t r = 0; r < records; ++r) {
        uint8_t* record = bytes.get() + r * 16;
        const uint8_t selector = in.byte();
        const uint32_t guid = selector % 4 < 3 ? guids[selector % 4] : (uint32_t{selector} << 24 | 0x123456);
        std::memcpy(record, &guid, 4);
        const uint16_t pci = 3;
        const uint16_t entity = in.byte() % 6;
        std::memcpy(record + 4, &pci, 2);
        std::memcpy(record + 6, &entity, 2);
        for (int i = 0; i < 8; ++i) {
            record[8 + i] = in.byte();
        }
    }
    for (size_t i = 0; i < tail; ++i) {
        bytes[records * 16 + i] = 0xEE;
    }
    return bytes;
}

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

// What a target's metadata records are drawn from: operation names, metric keys and values
// (each drawn item followed by up to textLength fuzzed bytes), the operations' keyword and
// size, the message name (none when empty) and the metric ids (none: metric 0, no byte read).
struct MetadataVocabulary {
    std::vector<std::string> operations;
    std::vector<std::string> keys;
    std::vector<std::string> values;
    std::string keyword;
    uint32_t operationSize = 4;
    std::size_t textLength = 16;
    std::vector<int> metricIds;
    std::string messageName;
};

// One metadata record of the plug-in: a kind byte (even: a message record of operations,
// odd: a metric record of key/value pairs), the metric id's byte, a count byte (up to 7
// items), then the items, each a drawn word and its fuzzed text.
inline std::unique_ptr<pwr::Metadata> readMetadata(Input& in, const MetadataVocabulary& words, int sid) {
    const auto draw = [&in, &words](const std::vector<std::string>& table) {
        const std::string& word = table[in.byte() % table.size()];
        return word + in.text(words.textLength);
    };
    const uint8_t kind = in.byte();
    const int metricId = words.metricIds.empty() ? 0 : words.metricIds[in.byte() % words.metricIds.size()];
    const int items = in.byte() % 8;
    if ((kind & 1) == 0) {
        auto message = std::make_unique<pwr::MsgMetadata>(sid, metricId, 0);
        if (!words.messageName.empty()) {
            message->setMsgName(words.messageName);
        }
        for (int i = 0; i < items; ++i) {
            message->addMetaValue(
                new pwr::OperationMetadata(draw(words.operations), words.keyword, words.operationSize));
        }
        return message;
    }
    auto metric = std::make_unique<pwr::MetricMetadata>(sid, metricId);
    for (int i = 0; i < items; ++i) {
        const std::string key = draw(words.keys);
        const std::string value = draw(words.values);
        metric->addValue(key, value);
    }
    return metric;
}

// Starts one post-processing run of the plug-ins as plug-in id 1: each run's start, then a
// count byte and up to 7 metadata records handed to every plug-in, then their reports.
inline void startRun(const std::vector<MetricPlugin*>& plugins, Input& in, const MetadataVocabulary& words,
                     WriterStream* stream, const pwr::SystemMetadata& system) {
    for (MetricPlugin* plugin : plugins) {
        plugin->setSID(1);
        plugin->beginRun(pwr::RunPhase::kPostProcessing);
    }
    const int records = in.byte() % 8;
    for (int i = 0; i < records; ++i) {
        std::unique_ptr<pwr::Metadata> record = readMetadata(in, words, 1);
        for (MetricPlugin* plugin : plugins) {
            plugin->processMetadata(record.get());
        }
    }
    for (MetricPlugin* plugin : plugins) {
        plugin->initReports(stream, system);
    }
}

// One event of a run of the plug-ins: a control byte (bit 7: a reset of reason control % 8 at
// the next timestamp, told to every plug-in; bit 6: a metadata record as readMetadata reads
// it, handed to every plug-in; bits 2-3: the message id), a timestamp step, and a payload of a
// length byte (0-63) and its bytes, in a buffer of exactly its length so that reading past it
// is caught. Fills the message but its metric id; returns the control byte.
inline uint8_t readEvent(Input& in, const std::vector<MetricPlugin*>& plugins, const MetadataVocabulary& words,
                         const pwr::SystemMetadata& system, uint64_t& tsc, pv_driver_msg& message,
                         std::unique_ptr<uint8_t[]>& payload) {
    const uint8_t control = in.byte();
    tsc += uint64_t{in.byte()} + 1;
    if ((control & 0x80) != 0) {
        for (MetricPlugin* plugin : plugins) {
            plugin->reset(static_cast<Plugin::ResetReason>(control % 8), tsc, system);
        }
    }
    if ((control & 0x40) != 0) {
        std::unique_ptr<pwr::Metadata> record = readMetadata(in, words, 1);
        for (MetricPlugin* plugin : plugins) {
            plugin->processMetadata(record.get());
        }
    }
    const size_t length = in.byte() % 64;
    payload.reset(length == 0 ? nullptr : new uint8_t[length]);
    for (size_t i = 0; i < length; ++i) {
        payload[i] = in.byte();
    }
    message.tsc = tsc;
    message.msg_id = (control >> 2) & 0x3;
    message.payload_len = static_cast<uint16_t>(length);
    message.payload = payload.get();
    return control;
}

}  // namespace fuzz
