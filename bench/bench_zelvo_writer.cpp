// The analyser import writer ("zelvo") at work, fed through a writer stream as in a
// post-processing and closed, so that the figure includes assembling the .pwr file:
// sampling points of 8 cores x 3 states (24 elements each) of one residency container.
// Reports elements per second and the peak resident memory of the process after each run;
// the quick run goes first, so the growth of the peak from it to a full run is what a
// longer recording costs.
//
// Quick by default (100,000 sampling points). PAVRIT_BENCH_FULL=1 feeds 1,000,000:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_zelvo_writer
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/framework/framework_test_access.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/writers/zelvo_writer.h"
#include "runtime/descriptions.h"
#include "runtime/quantity.h"
#include "runtime/writer_message.h"

namespace {

constexpr uint64_t kInterval = 1000000;  // ticks between sampling points: 1 ms at 1000 MHz

bool fullRun() {
    const char* full = std::getenv("PAVRIT_BENCH_FULL");
    return full != nullptr && std::string(full) == "1";
}

using Clock = std::chrono::steady_clock;

void BM_ZelvoWriterResidencies(benchmark::State& state) {
    const int64_t points = state.range(0);
    const int cores = 8;
    const int states = 3;
    Clock::duration feeding{};
    Clock::duration closing{};
    uint64_t fileSize = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        pwr::NullLogger logger;
        PluginEnvironment environment;
        environment.setErrorLogger(&logger);
        environment.setDebugLogger(&logger);
        environment.setNullLogger(&logger);
        g_pluginEnvironment = &environment;
        pwr::UniqueId::initialize();
        pwr::SystemMetadata metadata;
        metadata.pvaClockFreqMHz = 1000.0f;
        metadata.baseFreqMHz = 2000.0f;
        metadata.startTSC = 0;
        // The writer's stores lie in the current directory.
        const std::filesystem::path previous = std::filesystem::current_path();
        const std::filesystem::path directory =
            std::filesystem::temp_directory_path() / ("bench-zelvo-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
        std::filesystem::current_path(directory);
        {
            ZelvoWriter writer;
            writer.openOutput((directory / "out").string(), false);
            const WriterStream::WriterSet writers{&writer};
            WriterStream* stream = PluginFrameworkTestAccess::newStream(writers);
            environment.setWriterStream(stream);
            pwr::SystemMessage system(metadata);
            stream->pushMessage(system);

            std::vector<pwr::DataElement> elements;
            for (int core = 0; core < cores; ++core) {
                const pwr::EntityHandle* entity =
                    pwr::EntityHandle::create("Core" + std::to_string(core), nullptr);
                for (int s = 0; s < states; ++s) {
                    elements.emplace_back(entity, pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(
                                                      "C" + std::to_string(s), "")));
                }
            }
            pwr::Metric metric("Core C-State", pwr::Metric::SampledResidency, "CORE-CSTATE", "BENCH",
                               metadata, pwr::Quantity::time());
            for (int64_t point = 1; point <= points; ++point) {
                const uint64_t timestamp = static_cast<uint64_t>(point) * kInterval;
                for (pwr::DataElement& element : elements) {
                    element.setValue(uint64_t{kInterval / static_cast<uint64_t>(states + 1) -
                                              static_cast<uint64_t>(point % 7)});
                    metric.setData(timestamp, element, kInterval);
                }
            }
            benchmark::DoNotOptimize(metric.finalize());
            const Clock::time_point fed = Clock::now();
            if (PluginFrameworkTestAccess::flush(*stream) != 0) {
                state.SkipWithError("the writer failed");
            }
            feeding += fed - start;
            closing += Clock::now() - fed;
            fileSize = std::filesystem::file_size(directory / "out.pwr");
            PluginFrameworkTestAccess::deleteStream(stream);
        }
        pwr::UniqueId::destroy();
        g_pluginEnvironment = nullptr;
        std::filesystem::current_path(previous);
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    const double elements = static_cast<double>(state.iterations() * points * cores * states);
    state.SetItemsProcessed(state.iterations() * points * cores * states);
    state.counters["feed_s"] = std::chrono::duration<double>(feeding).count();
    state.counters["close_s"] = std::chrono::duration<double>(closing).count();
    state.counters["elements_per_s"] = elements / std::chrono::duration<double>(feeding + closing).count();
    state.counters["file_MiB"] = static_cast<double>(fileSize) / (1024.0 * 1024.0);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void points(benchmark::internal::Benchmark* bench) {
    bench->Arg(100000);
    if (fullRun()) {
        bench->Arg(1000000);
    }
}

BENCHMARK(BM_ZelvoWriterResidencies)->Apply(points)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
