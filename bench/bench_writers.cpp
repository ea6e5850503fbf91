// The text writers at work, each fed through a writer stream as in a post-processing and
// closed, so that every figure includes writing the file:
// - "sum": sampling points of 8 elements (a residency container of 2 cores x 4 states)
//   fed, finalised and written; and 10,000 summary tables of a few rows each;
// - "raw" and "int": sampling points of 8 cores x 3 states (24 elements each).
// Reports elements per second and the peak resident memory of the process after each run;
// the quick run goes first, so the growth of the peak from it to a full run is what a
// longer recording costs.
//
// Quick by default (100,000 sampling points). PAVRIT_BENCH_FULL=1 feeds 1,000,000:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_writers
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/framework/framework_test_access.h"
#include "framework/plugin.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/writers/int_writer_v2.h"
#include "plugins/writers/raw_writer_v2.h"
#include "plugins/writers/summary_writer.h"
#include "runtime/descriptions.h"
#include "runtime/quantity.h"
#include "runtime/table_message.h"
#include "runtime/writer_message.h"

namespace {

constexpr uint64_t kInterval = 1000000;  // ticks between sampling points: 1 ms at 1000 MHz

bool fullRun() {
    const char* full = std::getenv("PAVRIT_BENCH_FULL");
    return full != nullptr && std::string(full) == "1";
}

using Clock = std::chrono::steady_clock;

// An environment with a writer stream over one writer, the data model, and a directory
// for the output that goes when the run is over.
class Run {
  public:
    explicit Run(WriterPlugin& writer) : m_writers{&writer} {
        m_environment.setErrorLogger(&m_logger);
        m_environment.setDebugLogger(&m_logger);
        m_environment.setNullLogger(&m_logger);
        g_pluginEnvironment = &m_environment;
        pwr::UniqueId::initialize();
        m_metadata.pvaClockFreqMHz = 1000.0f;
        m_metadata.startTSC = 0;
        m_directory =
            std::filesystem::temp_directory_path() / ("bench-writers-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_directory);
        writer.openOutput((m_directory / "out").string(), false);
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
        std::filesystem::remove_all(m_directory, ignored);
    }
    int close() { return PluginFrameworkTestAccess::flush(*m_stream); }
    WriterStream& stream() { return *m_stream; }
    const pwr::SystemMetadata& metadata() const { return m_metadata; }

  private:
    pwr::NullLogger m_logger;
    PluginEnvironment m_environment;
    WriterStream::WriterSet m_writers;
    WriterStream* m_stream = nullptr;
    pwr::SystemMetadata m_metadata;
    std::filesystem::path m_directory;
};

void reportMemory(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Feeds a residency container of cores x states with every sampling point, finalises it
// and closes the writer.
void feedResidencies(benchmark::State& state, WriterPlugin& writer, int cores, int states) {
    const int64_t points = state.range(0);
    Clock::duration feeding{};
    Clock::duration closing{};
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        Run run(writer);
        std::vector<pwr::DataElement> elements;
        for (int core = 0; core < cores; ++core) {
            const pwr::EntityHandle* entity =
                pwr::EntityHandle::create("Core" + std::to_string(core), nullptr);
            for (int s = 0; s < states; ++s) {
                elements.emplace_back(entity, pwr::DataDescriptor::create(
                                                  pwr::DataDescriptorBuilder("C" + std::to_string(s), "")));
            }
        }
        pwr::Metric metric("Core C-State", pwr::Metric::SampledResidency, "CORE-CSTATE", "BENCH",
                           run.metadata(), pwr::Quantity::time());
        for (int64_t point = 1; point <= points; ++point) {
            const uint64_t timestamp = static_cast<uint64_t>(point) * kInterval;
            for (std::size_t i = 0; i < elements.size(); ++i) {
                elements[i].setValue(uint64_t{kInterval / static_cast<uint64_t>(states + 1) -
                                              static_cast<uint64_t>(point % 7)});
                metric.setData(timestamp, elements[i], kInterval);
            }
        }
        benchmark::DoNotOptimize(metric.finalize());
        const Clock::time_point fed = Clock::now();
        benchmark::DoNotOptimize(run.close());
        feeding += fed - start;
        closing += Clock::now() - fed;
    }
    const double elements = static_cast<double>(state.iterations() * points * cores * states);
    state.SetItemsProcessed(state.iterations() * state.range(0) * cores * states);
    state.counters["feed_s"] = std::chrono::duration<double>(feeding).count();
    state.counters["close_s"] = std::chrono::duration<double>(closing).count();
    state.counters["elements_per_s"] = elements / std::chrono::duration<double>(feeding + closing).count();
    reportMemory(state);
}

void BM_SummaryWriterResidencies(benchmark::State& state) {
    SummaryWriter writer;
    feedResidencies(state, writer, 2, 4);
}

void BM_RawWriterResidencies(benchmark::State& state) {
    RawWriterV2 writer;
    feedResidencies(state, writer, 8, 3);
}

void BM_IntWriterResidencies(benchmark::State& state) {
    IntWriterV2 writer;
    feedResidencies(state, writer, 8, 3);
}

// Summary tables of two entities and three rows each, delivered as the accumulators do.
void BM_SummaryWriterTables(benchmark::State& state) {
    const int64_t tables = state.range(0);
    for (auto _ : state) {
        SummaryWriter writer;
        Run run(writer);
        const pwr::EntityHandle* a = pwr::EntityHandle::create("Core0", nullptr);
        const pwr::EntityHandle* b = pwr::EntityHandle::create("Core1", nullptr);
        for (int64_t i = 0; i < tables; ++i) {
            pwr::TableMessage table("Table " + std::to_string(i), pwr::Quantity::time());
            table.setMetricContainerId(static_cast<uint32_t>(i / 4 + 1));
            table.addEntity(a);
            table.addEntity(b);
            table.addField("State", pwr::DataType::STRING, true);
            table.addField("Residency", pwr::DataType::REAL, false);
            table.createTable();
            run.stream().pushMessage(table);
            for (const char* state_name : {"C0", "C1", "C6"}) {
                table.setFieldValue(0, std::string(state_name));
                table.setFieldValue(a, 1, 12.5);
                table.setFieldValue(b, 1, 87.5);
                run.stream().pushMessage(table);
            }
        }
        benchmark::DoNotOptimize(run.close());
    }
    state.SetItemsProcessed(state.iterations() * tables);
    reportMemory(state);
}

const int64_t kQuickPoints = 100000;
const int64_t kFullPoints = 1000000;

void points(benchmark::internal::Benchmark* bench) {
    bench->Arg(kQuickPoints);
    if (fullRun()) {
        bench->Arg(kFullPoints);
    }
}

BENCHMARK(BM_SummaryWriterResidencies)->Apply(points)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RawWriterResidencies)->Apply(points)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_IntWriterResidencies)->Apply(points)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SummaryWriterTables)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
