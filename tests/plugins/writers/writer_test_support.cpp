/*
 * Builds and clears the state that the writer tests share and carries their data to the writers. A
 * test calls open(), which makes the stream, then sends texts, tables and metric data, and ends
 * with close(), which flushes and deletes the stream. A test may repeat this cycle, but each
 * open() needs its close() first, because the stream pointer is overwritten.
 */
#include "plugins/writers/writer_test_support.h"

#include "config/writer_interface_config_file_parser.h"
#include "runtime/pw_utils.h"
#include "runtime/unique_id.h"
#include "runtime/writer_message.h"

namespace pwr::test {

void WriterTest::SetUp() {
    DataModelTest::SetUp();
    UniqueId::initialize();  // the standard quantities exist from the start
    environment = std::make_unique<ScopedEnvironment>(PW_LOG_LEVEL_WARNING);
    // Drops the shared parser instance, so no output configuration from an earlier test carries
    // over; TearDown does the same for the next one.
    WriterInterfaceConfigFileParser::instance()->destroy();
    m_dir = makeTempDir("writers");
    metadata.pvaClockFreqMHz = 1000.0f;
    // The recording starts at 1 ms, not at 0, so a timestamp of 2 * kMs lies 1 ms into it.
    metadata.startTSC = kMs;
    metadata.stopTSC = 13 * kMs;
    metadata.startTimeval = 1767323045000000000ull;  // 2026-01-02 03:04:05 GMT
    metadata.stopTimeval = metadata.startTimeval + 12000000000ull;
}

void WriterTest::TearDown() {
    // Reached with a stream when a test ended before close(), for example at a failed ASSERT.
    if (stream != nullptr) {
        PluginFrameworkTestAccess::deleteStream(stream);
        stream = nullptr;
    }
    WriterInterfaceConfigFileParser::instance()->destroy();
    environment.reset();
    DataModelTest::TearDown();
}

std::vector<int> WriterTest::open(const std::vector<WriterPlugin*>& writers, const std::string& base) {
    std::vector<int> results;
    // Forgets the writers of an earlier open(), which may already be destroyed.
    m_writers.clear();
    for (WriterPlugin* writer : writers) {
        results.push_back(writer->openOutput(base, false));
        // A writer that fails to open stays out of the stream, but its code keeps its place in the
        // results.
        if (results.back() == 0) {
            m_writers.insert(writer);
        }
    }
    stream = PluginFrameworkTestAccess::newStream(m_writers);
    environment->env().setWriterStream(stream);
    SystemMessage system(metadata);
    stream->pushMessage(system);
    return results;
}

// Unlike open(), this has no pushMessage call; use it between open() and close(), while the
// environment has a stream.
void WriterTest::header(const std::string& text) {
    HeaderTextMessage message;
    message.setMessage(text);
}

void WriterTest::text(const std::string& text) {
    TextMessage message;
    message.setMessage(text);
}

int WriterTest::close() {
    // Needs a stream from open(). The result is taken before the stream is deleted, and the
    // pointer is cleared so that TearDown does not delete it again.
    const int result = PluginFrameworkTestAccess::flush(*stream);
    PluginFrameworkTestAccess::deleteStream(stream);
    stream = nullptr;
    return result;
}

const DataDescriptor* WriterTest::descriptor(const std::string& name) {
    return DataDescriptor::create(DataDescriptorBuilder(name, ""));
}

std::unique_ptr<Metric> WriterTest::metric(const std::string& name, Metric::MetricType type,
                                           const Quantity* quantity, const std::string& feature,
                                           const std::string& container) {
    // An empty container name is replaced by the tag derived from the metric's name.
    return std::make_unique<Metric>(name, type, container.empty() ? getMetricTag(name) : container, feature,
                                    metadata, quantity);
}

}  // namespace pwr::test
