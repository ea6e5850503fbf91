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
#include "common/runtime/allocation_counter.h"
#include "framework/driver_interface.h"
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
// The process's peak resident memory so far, in MiB.
inline double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

inline void reportFeedAndFinalize(benchmark::State& state, const char* rateName, int64_t count,
                                  std::chrono::steady_clock::duration feeding,
                                  std::chrono::steady_clock::duration finalising) {
    state.SetItemsProcessed(state.iterations() * count);
    state.counters[rateName] = static_cast<double>(count) / std::chrono::duration<double>(feeding).count();
    state.counters["finalize_ms"] = std::chrono::duration<double, std::milli>(finalising).count();
    state.counters["peak_rss_MiB"] = peakRssMiB();
}

// Each iteration prepares the plug-in's reports, feeds it `count` messages, each filled in by
// `fill(i)`, and finalises it; reports the feeding rate, the finalisation's time, the peak
// memory and the heap allocations per message while feeding (the program links the
// allocation counter).
template <class Plugin, class Fill>
void feedAndFinalize(benchmark::State& state, MetricSetup& s, Plugin& plugin, const pv_driver_msg& message,
                     int64_t count, Fill fill) {
    using Clock = std::chrono::steady_clock;
    Clock::duration feeding{};
    Clock::duration finalising{};
    uint64_t allocations = 0;
    for (auto _ : state) {
        plugin.initReports(s.stream, s.metadata);
        const std::size_t allocatedBefore = pwr::test::allocationCount();
        const Clock::time_point start = Clock::now();
        for (int64_t i = 0; i < count; ++i) {
            fill(i);
            plugin.process(s.metadata, &message);
        }
        const Clock::time_point fed = Clock::now();
        allocations += pwr::test::allocationCount() - allocatedBefore;
        plugin.process(s.metadata, nullptr);
        plugin.finalizeReports();
        feeding += fed - start;
        finalising += Clock::now() - fed;
    }
    reportFeedAndFinalize(state, "messages_per_s", count, feeding, finalising);
    state.counters["allocations_per_message"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * count);
}

}  // namespace bench
