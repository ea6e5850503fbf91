// The binary and JSON writers at work:
// - after a recording: sampling points of 8 cores x 3 states (24 elements each) of a
//   residency container, fed through a writer stream, finalised and written to the closed
//   file; reports elements per second and the peak resident memory after each run (the
//   quick run goes first, so the growth of the peak to a full run is what a longer
//   recording costs);
// - in a continuous collection: one flush of 100,000 samples (4,167 points of 24 elements).
//
// Quick by default (100,000 sampling points). PAVRIT_BENCH_FULL=1 feeds 1,000,000 too:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_sample_writers
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/framework/framework_test_access.h"
#include "framework/plugin.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/writers/binary_writer.h"
#include "plugins/writers/json_writer.h"
#include "runtime/descriptions.h"
#include "runtime/quantity.h"
#include "runtime/writer_message.h"

namespace {

constexpr uint64_t kInterval = 1000000;  // ticks between sampling points: 1 ms at 1000 MHz
constexpr int kCores = 8;
constexpr int kStates = 3;

bool fullRun() {
    const char* full = std::getenv("PAVRIT_BENCH_FULL");
    return full != nullptr && std::string(full) == "1";
}

using Clock = std::chrono::steady_clock;

// An environment with a writer stream over one writer opened in the given mode, the data
// model, and a directory for the output that goes when the run is over.
class Run {
  public:
    Run(WriterPlugin& writer, bool continuous) : m_writers{&writer} {
        m_environment.setErrorLogger(&m_logger);
        m_environment.setDebugLogger(&m_logger);
        m_environment.setNullLogger(&m_logger);
        g_pluginEnvironment = &m_environment;
        pwr::UniqueId::initialize();
        m_metadata.pvaClockFreqMHz = 1000.0f;
        m_metadata.startTSC = 0;
        m_directory =
            std::filesystem::temp_directory_path() / ("bench-sample-writers-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_directory);
        std::filesystem::current_path(m_directory);  // spill files go here
        writer.openOutput((m_directory / "out").string(), continuous);
        m_stream = PluginFrameworkTestAccess::newStream(m_writers);
        m_environment.setWriterStream(m_stream);
        pwr::SystemMessage system(m_metadata);
        m_stream->pushMessage(system);
    }
    ~Run() {
        PluginFrameworkTestAccess::deleteStream(m_stream);
        pwr::UniqueId::destroy();
        g_pluginEnvironment = nullptr;
        std::error_code ignored;
        std::filesystem::current_path(std::filesystem::temp_directory_path(), ignored);
        std::filesystem::remove_all(m_directory, ignored);
    }
    int close() { return PluginFrameworkTestAccess::flush(*m_stream); }
    const pwr::SystemMetadata& metadata() const { return m_metadata; }

  private:
    pwr::NullLogger m_logger;
    PluginEnvironment m_environment;
    WriterStream::WriterSet m_writers;
    WriterStream* m_stream = nullptr;
    pwr::SystemMetadata m_metadata;
    std::filesystem::path m_directory;
};

// The residency container of 8 cores x 3 states and one element per core and state.
struct Residencies {
    explicit Residencies(const pwr::SystemMetadata& metadata)
        : metric("Core C-State", pwr::Metric::SampledResidency, "CORE-CSTATE", "BENCH", metadata,
                 pwr::Quantity::time()) {
        for (int core = 0; core < kCores; ++core) {
            const pwr::EntityHandle* entity =
                pwr::EntityHandle::create("Core" + std::to_string(core), nullptr);
            for (int s = 0; s < kStates; ++s) {
                elements.emplace_back(entity, pwr::DataDescriptor::create(
                                                  pwr::DataDescriptorBuilder("C" + std::to_string(s), "")));
            }
        }
    }
    void feed(int64_t first, int64_t last) {
        for (int64_t point = first; point <= last; ++point) {
            const uint64_t timestamp = static_cast<uint64_t>(point) * kInterval;
            for (pwr::DataElement& element : elements) {
                element.setValue(uint64_t{kInterval / (kStates + 1) - static_cast<uint64_t>(point % 7)});
                metric.setData(timestamp, element, kInterval);
            }
        }
    }
    pwr::Metric metric;
    std::vector<pwr::DataElement> elements;
};

void reportMemory(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void feedAndClose(benchmark::State& state, WriterPlugin& writer) {
    const int64_t points = state.range(0);
    Clock::duration feeding{};
    Clock::duration closing{};
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        Run run(writer, false);
        Residencies residencies(run.metadata());
        residencies.feed(1, points);
        benchmark::DoNotOptimize(residencies.metric.finalize());
        const Clock::time_point fed = Clock::now();
        if (run.close() != 0) {
            state.SkipWithError("the close failed");
        }
        feeding += fed - start;
        closing += Clock::now() - fed;
    }
    const double elements = static_cast<double>(state.iterations() * points * kCores * kStates);
    state.SetItemsProcessed(state.iterations() * points * kCores * kStates);
    state.counters["feed_s"] = std::chrono::duration<double>(feeding).count();
    state.counters["close_s"] = std::chrono::duration<double>(closing).count();
    state.counters["elements_per_s"] = elements / std::chrono::duration<double>(feeding + closing).count();
    reportMemory(state);
}

void BM_BinaryWriterResidencies(benchmark::State& state) {
    BinaryWriter writer;
    feedAndClose(state, writer);
}

void BM_JsonWriterResidencies(benchmark::State& state) {
    JSONWriter writer;
    feedAndClose(state, writer);
}

// One continuous flush of 100,000 buffered samples.
void flushContinuous(benchmark::State& state, WriterPlugin& writer) {
    const int64_t points = (100000 + kCores * kStates - 1) / (kCores * kStates);
    Clock::duration flushing{};
    for (auto _ : state) {
        Run run(writer, true);
        Residencies residencies(run.metadata());
        residencies.feed(1, points + 1);  // the last point pushes the one before it
        const Clock::time_point start = Clock::now();
        if (!writer.flushContinuousResults(run.metadata())) {
            state.SkipWithError("the flush failed");
        }
        flushing += Clock::now() - start;
        run.close();
    }
    state.counters["flush_ms"] =
        std::chrono::duration<double, std::milli>(flushing).count() / static_cast<double>(state.iterations());
    state.counters["samples"] = static_cast<double>(points * kCores * kStates);
}

void BM_BinaryWriterContinuousFlush(benchmark::State& state) {
    BinaryWriter writer;
    flushContinuous(state, writer);
}

void BM_JsonWriterContinuousFlush(benchmark::State& state) {
    JSONWriter writer;
    flushContinuous(state, writer);
}

void points(benchmark::internal::Benchmark* bench) {
    bench->Arg(100000);
    if (fullRun()) {
        bench->Arg(1000000);
    }
}

BENCHMARK(BM_BinaryWriterResidencies)->Apply(points)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_JsonWriterResidencies)->Apply(points)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BinaryWriterContinuousFlush)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JsonWriterContinuousFlush)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
