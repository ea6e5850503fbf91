// The library writer's flush: one flush of 1,000,000 buffered points to a client callback
// that walks every point (its id, entity, descriptor and value), as a dashboard would. The
// target: under 200 ms (5 million points a second), with a peak of memory during the flush
// no more than the sample list the points are buffered in (so at most twice the list in all).
// Reports points per second, the list's bytes and the flush's peak of extra bytes.
//
// Quick by default (1,000,000 points); PAVRIT_BENCH_FULL=1 adds 5,000,000:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_library_writer
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "lib/library_writer.h"
#include "runtime/logging.h"

// The heap bytes in use and their peak, for the whole program.
namespace {
std::atomic<std::size_t> g_liveBytes{0};
std::atomic<std::size_t> g_peakBytes{0};

void* counted(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    const std::size_t live = g_liveBytes.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
    std::size_t peak = g_peakBytes.load();
    while (live > peak && !g_peakBytes.compare_exchange_weak(peak, live)) {
    }
    return block;
}

void uncounted(void* block) {
    if (block != nullptr) {
        g_liveBytes.fetch_sub(malloc_usable_size(block));
        std::free(block);
    }
}
}  // namespace

void* operator new(std::size_t size) {
    return counted(size);
}
void* operator new[](std::size_t size) {
    return counted(size);
}
void operator delete(void* block) noexcept {
    uncounted(block);
}
void operator delete[](void* block) noexcept {
    uncounted(block);
}
void operator delete(void* block, std::size_t) noexcept {
    uncounted(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    uncounted(block);
}

namespace {

bool fullRun() {
    const char* full = std::getenv("PAVRIT_BENCH_FULL");
    return full != nullptr && std::string(full) == "1";
}

// Walks every point of a delivery.
class CountingClient : public ClientCallback {
  public:
    void onLog(int, const char*) override {}
    void onData(const pwr::lib::DataBundle* bundle) override {
        for (const pwr::lib::MetricData* point : bundle->getMetricData()) {
            ++points;
            characters += point->getEntity().size() + point->getDescriptor().size();
            sum += point->getValue() + point->getId();
        }
    }
    std::size_t points = 0;
    std::size_t characters = 0;
    double sum = 0.0;
};

// Buffers the points as a continuous collection does: 8 cores, 3 states each.
void fill(LibraryWriter& writer, std::size_t points) {
    static const char* const kEntities[] = {"Core_0", "Core_1", "Core_2", "Core_3",
                                            "Core_4", "Core_5", "Core_6", "Core_7"};
    static const char* const kStates[] = {"C0", "C1", "C6"};
    for (std::size_t i = 0; i < points; ++i) {
        ContinuousWriter::Sample& sample = writer.samples.append();
        sample.metricId = 12;
        sample.name = kEntities[i % 8];
        sample.descriptor = kStates[(i / 8) % 3];
        sample.timestamp = 1000000 * (i / 24);
        sample.duration = 1000.0;
        sample.value = static_cast<double>(i % 1000);
    }
}

void BM_FlushToClient(benchmark::State& state) {
    const auto points = static_cast<std::size_t>(state.range(0));
    pwr::NullLogger logger;
    PluginEnvironment environment;
    environment.setErrorLogger(&logger);
    environment.setDebugLogger(&logger);
    environment.setNullLogger(&logger);
    g_pluginEnvironment = &environment;
    pwr::SystemMetadata system;
    system.pvaClockFreqMHz = 1000.0f;
    CountingClient client;
    std::size_t listBytes = 0;
    std::size_t flushPeak = 0;
    {
        LibraryWriter writer;
        writer.setSystemMetadata(system);
        writer.setCallback(&client);
        for (auto _ : state) {
            state.PauseTiming();
            const std::size_t before = g_liveBytes.load();
            fill(writer, points);
            const std::size_t filled = g_liveBytes.load();
            listBytes = std::max(listBytes, filled - before);
            g_peakBytes.store(filled);
            state.ResumeTiming();
            writer.flushContinuousResults(system);
            state.PauseTiming();
            flushPeak = std::max(flushPeak, g_peakBytes.load() - filled);
            state.ResumeTiming();
        }
    }
    g_pluginEnvironment = nullptr;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * points));
    // The list grows once: the first fill shows its size; later fills reuse its storage.
    state.counters["list_MB"] = static_cast<double>(listBytes) / 1e6;
    state.counters["flush_peak_MB"] = static_cast<double>(flushPeak) / 1e6;
    state.counters["points_walked"] = static_cast<double>(client.points) / static_cast<double>(state.iterations());
}

void registerBenchmarks() {
    auto* bench = benchmark::RegisterBenchmark("BM_FlushToClient", BM_FlushToClient)
                      ->Arg(1000000)
                      ->Unit(benchmark::kMillisecond)
                      ->Iterations(5);
    if (fullRun()) {
        bench->Arg(5000000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    registerBenchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
