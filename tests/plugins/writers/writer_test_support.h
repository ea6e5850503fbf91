// Helpers for the writer tests: a fixture that gives every test a fresh data model, an
// environment that captures warnings, an empty output configuration, a directory of its
// own and a writer stream over the writers under test, fed the way the writer manager
// feeds it (opening, the system message, the header texts; the data; the flush that closes).
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/framework/framework_test_access.h"
#include "common/runtime/data_model_test_support.h"
#include "framework/plugin.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "support/test_support.h"

namespace pwr::test {

class WriterTest : public DataModelTest {
  protected:
    // 1000 ticks per microsecond: one millisecond is kMs ticks.
    static constexpr uint64_t kMs = 1000000;

    void SetUp() override;
    void TearDown() override;

    // Opens each writer under the base, in order, and makes the stream of those that
    // opened; then pushes the system message. The results of openOutput, in order.
    std::vector<int> open(const std::vector<WriterPlugin*>& writers, const std::string& base);
    // Pushes one header text or text message.
    void header(const std::string& text);
    void text(const std::string& text);
    // Closes every writer through the stream's flush; its result. The stream goes.
    int close();
    // A path in the test's directory.
    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    std::string logged() const { return environment->debug().text() + environment->errors().text(); }

    const DataDescriptor* descriptor(const std::string& name);
    std::unique_ptr<Metric> metric(const std::string& name, Metric::MetricType type, const Quantity* quantity,
                                   const std::string& feature = "GOLD", const std::string& container = "");
    template <class T>
    void set(Metric& metric, uint64_t timestamp, const EntityHandle* entity, const DataDescriptor* descriptor,
             const T& value, uint64_t duration = 0) {
        DataElement element(entity, descriptor);
        element.setValue(value);
        ASSERT_EQ(metric.setData(timestamp, element, duration), 0);
    }

    std::unique_ptr<ScopedEnvironment> environment;
    SystemMetadata metadata;
    WriterStream* stream = nullptr;

  private:
    std::string m_dir;
    WriterStream::WriterSet m_writers;
};

}  // namespace pwr::test
