// A writer plug-in that records what the writer stream delivers to it, and a recording
// writer with a stream of its own for tests that need a stream to push into.
#pragma once
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "common/framework/framework_test_access.h"
#include "framework/plugin.h"
#include "framework/writer_stream.h"
#include "runtime/table_message.h"
#include "runtime/unique_id.h"
#include "runtime/writer_message.h"

namespace pwr::test {

// Records every delivery: the message's kind and id, the ids an id message carries, the
// text of a text message, the title and valid cells of a table as the writer sees it.
// Answers each delivery with `result`, each metric container with `metricResult` and
// each close with `closeResult`.
class RecordingWriter : public WriterPlugin {
  public:
    struct Push {
        pwr::MessageType type = pwr::MessageType::Table;
        uint32_t messageId = 0;
        std::vector<uint64_t> ids;
        std::string text;
        std::size_t validCells = 0;
    };

    explicit RecordingWriter(const std::string& uuid = "recording-writer") : WriterPlugin(uuid) {}

    int openOutput(const std::string&, bool) override { return 0; }
    int closeOutput() override {
        ++closes;
        return closeResult;
    }

    std::vector<Push> pushes;
    std::vector<const pwr::Metric*> metrics;
    int result = 0;
    int metricResult = 0;
    int closeResult = 0;
    int closes = 0;

  private:
    int record(const pwr::WriterMessage& message, Push push) {
        push.type = message.getMessageType();
        push.messageId = message.getMessageId();
        pushes.push_back(push);
        return result;
    }
    int writeMessage(const pwr::IdMessage& message) override {
        Push push;
        for (const pwr::UniqueId* object : message) {
            push.ids.push_back(object->getId());
        }
        return record(message, push);
    }
    int writeMessage(const pwr::TextMessage& message) override {
        Push push;
        push.text = message.getMessage();
        return record(message, push);
    }
    int writeMessage(const pwr::TableMessage& message) override {
        Push push;
        push.text = message.getTitle();
        push.validCells = static_cast<std::size_t>(std::distance(message.validBegin(), message.validEnd()));
        return record(message, push);
    }
    int writeMessage(const pwr::SystemMessage& message) override { return record(message, Push()); }
    int writeMessage(const pwr::MetricContainerInfoMessage& message) override {
        return record(message, Push());
    }
    int writeMessage(const pwr::Metric& metric) override {
        metrics.push_back(&metric);
        return metricResult;
    }
};

// A recording writer together with a stream that delivers to it alone. Deleting it
// deletes the stream.
class RecordingWriterStream : public RecordingWriter {
  public:
    RecordingWriterStream() : m_writers{this}, m_stream(PluginFrameworkTestAccess::newStream(m_writers)) {}
    ~RecordingWriterStream() override { PluginFrameworkTestAccess::deleteStream(m_stream); }

    WriterStream* stream() const { return m_stream; }

  private:
    WriterStream::WriterSet m_writers;
    WriterStream* m_stream;
};

}  // namespace pwr::test
