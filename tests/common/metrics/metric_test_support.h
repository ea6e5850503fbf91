// Test helpers for metric containers and their accumulators: a writer stream that records
// the data points and tables pushed into it and lays the tables out as the summary CSV
// writer does (title, notes, header row, one row per delivery, cells separated by commas,
// each cell through its table's own formatter), and a fixture that gives every test a
// fresh data model, an environment that captures warnings, no output configuration and
// a 1 MHz clock.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime/data_model_test_support.h"
#include "framework/system_metadata.h"
#include "common/framework/framework_test_access.h"
#include "framework/plugin.h"
#include "framework/writer_stream.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/table_message.h"
#include "support/test_support.h"

namespace pwr::test {

// One delivered data point: its timestamp and "entity/descriptor=value@duration" per element.
struct RecordedPoint {
    uint32_t metricId;
    uint64_t timestamp;
    std::vector<std::string> elements;
};

// One table as writers see it.
struct RecordedTable {
    uint32_t messageId;
    uint32_t metricContainerId;
    std::string title;
    std::vector<std::string> preNotes;
    std::vector<std::string> postNotes;
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;

    // The cells of the first row whose first cell is `first`; empty when there is none.
    std::vector<std::string> row(const std::string& first) const;
    // The cell under the header name in that row; "<missing>" when there is none.
    std::string cell(const std::string& first, const std::string& column) const;
};

// A writer that records what a stream of its own delivers to it. Deleting it deletes the
// stream.
class RecordingMetricStream : public WriterPlugin {
  public:
    RecordingMetricStream()
        : WriterPlugin("recording-metric-writer"),
          m_writers{this},
          m_stream(PluginFrameworkTestAccess::newStream(m_writers)) {}
    ~RecordingMetricStream() override { PluginFrameworkTestAccess::deleteStream(m_stream); }

    int openOutput(const std::string&, bool) override { return 0; }
    int closeOutput() override { return 0; }
    WriterStream* stream() const { return m_stream; }

    // Every table, each laid out as the summary CSV writer lays it out.
    std::string render() const;
    // The tables whose title begins with the text, in the order first pushed.
    std::vector<const RecordedTable*> tablesTitled(const std::string& prefix) const;
    // The one table whose title is exactly the text; fails the test otherwise.
    const RecordedTable& table(const std::string& title) const;
    std::vector<std::string> titles() const;
    // The elements of every recorded point whose text begins with the prefix, in delivery
    // order.
    std::vector<std::string> elementsStartingWith(const std::string& prefix) const;
    // Forgets everything recorded.
    void clear();

    std::vector<RecordedPoint> points;
    std::vector<std::unique_ptr<RecordedTable>> tables;
    std::vector<pwr::MetricContainerInfoMessage> infos;
    // Whether the static tables that metric-container-info messages carry are recorded with the
    // tables, each push a delivery (as the summary writer takes them).
    bool recordStaticTables = false;

  protected:
    // Recording streams of a test may look at the points themselves too.
    int writeMessage(const pwr::Metric& metric) override;

  private:
    int writeMessage(const pwr::MetricContainerInfoMessage& message) override;
    int writeMessage(const pwr::TableMessage& message) override;

    std::map<uint32_t, RecordedTable*> m_byMessageId;
    WriterStream::WriterSet m_writers;
    WriterStream* m_stream;
};

// A writer that takes everything and keeps nothing, with a stream of its own.
class QuietWriterStream : public WriterPlugin {
  public:
    QuietWriterStream()
        : WriterPlugin("quiet-writer"), m_writers{this}, m_stream(PluginFrameworkTestAccess::newStream(m_writers)) {}
    ~QuietWriterStream() override { PluginFrameworkTestAccess::deleteStream(m_stream); }
    int openOutput(const std::string&, bool) override { return 0; }
    int closeOutput() override { return 0; }
    WriterStream* stream() const { return m_stream; }

  private:
    WriterStream::WriterSet m_writers;
    WriterStream* m_stream;
};

// "entity/descriptor=value@duration" of an element.
std::string describe(const pwr::DataElement& element);

class MetricTest : public DataModelTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Loads an output configuration from tests/fixtures/metrics.
    void loadOutputConfig(const std::string& name);
    // The captured warnings, debug and info lines.
    std::string logged() const { return environment->debug().text(); }

    // An element of entity and descriptor (may be null) holding the value.
    template <class T>
    pwr::DataElement element(const pwr::EntityHandle* entity, const pwr::DataDescriptor* descriptor,
                             T value) {
        pwr::DataElement e(entity, descriptor);
        e.setValue(value);
        return e;
    }
    const pwr::DataDescriptor* descriptor(const std::string& name);

    std::unique_ptr<ScopedEnvironment> environment;
    RecordingMetricStream stream;
    pwr::SystemMetadata metadata;
};

}  // namespace pwr::test
