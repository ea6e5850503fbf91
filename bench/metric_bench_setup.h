// The process set-up that a metric benchmark shares with post-processing: an environment
// with null loggers and a writer stream that delivers to a writer keeping nothing, the data
// model's ids, and the run's system metadata for the benchmark to fill in.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/framework/framework_test_access.h"
#include "framework/plugin.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "runtime/unique_id.h"

namespace bench {

// The quick count, or the full one with PAVRIT_BENCH_FULL=1.
inline int64_t countFor(int64_t quick, int64_t full) {
    const char* wanted = std::getenv("PAVRIT_BENCH_FULL");
    return wanted != nullptr && std::string(wanted) == "1" ? full : quick;
}

// A writer that takes every delivery and keeps nothing.
class NullWriter : public WriterPlugin {
  public:
    NullWriter() : WriterPlugin("null-writer") {}
    int openOutput(const std::string&, bool) override { return 0; }
    int closeOutput() override { return 0; }
};

struct MetricSetup {
    pwr::NullLogger logger;
    PluginEnvironment environment;
    NullWriter writer;
    WriterStream::WriterSet writers{&writer};
    WriterStream* stream = PluginFrameworkTestAccess::newStream(writers);
    pwr::SystemMetadata metadata;

    MetricSetup() {
        environment.setErrorLogger(&logger);
        environment.setDebugLogger(&logger);
        environment.setNullLogger(&logger);
        environment.setWriterStream(stream);
        g_pluginEnvironment = &environment;
        pwr::UniqueId::initialize();
    }
};

}  // namespace bench
