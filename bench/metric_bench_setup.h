// The process set-up that a metric benchmark shares with post-processing: an environment
// with null loggers and a writer stream that delivers to a writer keeping nothing, the data
// model's ids, and the run's system metadata for the benchmark to fill in.
#pragma once
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/framework/framework_test_access.h"
#include "framework/plugin.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"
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

// A machine of `cpus` logical processors, `threadsPerCore` to a core, on a 10 MHz timestamp
// clock, for the plug-ins that read the processor topology; errors only are logged.
struct ProcessorSetup : MetricSetup {
    ProcessorSetup(int cpus, int threadsPerCore) {
        environment.setVerbosity(PW_LOG_LEVEL_ERROR);
        environment.setDefaultClockToTSCRatio(1.0f, 1.0f);
        for (int thread = 0; thread < cpus; ++thread) {
            metadata.cpuTopology.addNode(thread, thread / threadsPerCore, -1, 0);
        }
        metadata.pvaClockFreqMHz = 10.0f;
        metadata.startTSC = 1;
        metadata.appVersion = 0x07EA0100;
        pwr::DataHandleProvider::initTopology(metadata);
    }
};

// The figures of a benchmark that feeds `count` items and then finalises: items per second of
// feeding under `rateName`, the finalisation's time and the process's peak memory.
inline void reportFeedAndFinalize(benchmark::State& state, const char* rateName, int64_t count,
                                  std::chrono::steady_clock::duration feeding,
                                  std::chrono::steady_clock::duration finalising) {
    state.SetItemsProcessed(state.iterations() * count);
    state.counters[rateName] = static_cast<double>(count) / std::chrono::duration<double>(feeding).count();
    state.counters["finalize_ms"] = std::chrono::duration<double, std::milli>(finalising).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace bench
