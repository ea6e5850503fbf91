// Feeding metric containers: sampling points of 8 elements through a SampledResidency
// container (2 cores x 4 states, clock ticks) and a SampledValue container (8 cores, a
// real value each that is nearly always new), each container finalised at the end so
// that its summary tables are built. Reports element samples per second and the peak
// resident memory of the process.
//
// Quick by default (200,000 sampling points each), so that `make bench` stays short.
// PAVRIT_BENCH_FULL=1 feeds 10,000,000 sampling points each:
//   PAVRIT_BENCH_FULL=1 /usr/bin/time -v build/bench/bench_metric_container
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/metric_bench_setup.h"
#include "framework/plugin.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "runtime/descriptions.h"
#include "runtime/quantity.h"
#include "runtime/table_message.h"

namespace {

constexpr int kElementsPerSample = 8;
constexpr uint64_t kInterval = 1000000;  // ticks between sampling points: 1 ms at 1000 MHz

int64_t samplingPoints() {
    return bench::countFor(200000, 10000000);
}

// The process set-up a post-processing has: an environment with a writer stream, the
// data model and the run's metadata.
struct Setup : bench::MetricSetup {
    Setup() { metadata.pvaClockFreqMHz = 1000.0f; }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

using Clock = std::chrono::steady_clock;

// Feeds a new container, through `setValue(element index, point)`, with every sampling
// point and finalises it. Reports element samples per second while feeding, the time
// finalising took, and the peak resident memory of the process.
template <class SetValue>
void run(benchmark::State& state, const char* name, pwr::Metric::MetricType type,
         const pwr::Quantity* quantity, std::vector<pwr::DataElement>& elements, SetValue setValue) {
    const int64_t points = samplingPoints();
    Clock::duration feeding{};
    Clock::duration finalising{};
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        pwr::Metric metric(name, type, "CONTAINER", "BENCH", setup().metadata, quantity);
        for (int64_t point = 1; point <= points; ++point) {
            const uint64_t timestamp = static_cast<uint64_t>(point) * kInterval;
            for (std::size_t i = 0; i < elements.size(); ++i) {
                setValue(i, point);
                metric.setData(timestamp, elements[i], 0);
            }
        }
        const Clock::time_point fed = Clock::now();
        benchmark::DoNotOptimize(metric.finalize());
        feeding += fed - start;
        finalising += Clock::now() - fed;
    }
    const int64_t elementSamples = points * static_cast<int64_t>(elements.size());
    bench::reportFeedAndFinalize(state, "feed_per_s", elementSamples, feeding, finalising);
}

void BM_ResidencyContainer(benchmark::State& state) {
    setup();
    std::vector<pwr::DataElement> elements;
    for (int core = 0; core < 2; ++core) {
        const pwr::EntityHandle* entity = pwr::EntityHandle::create("Core" + std::to_string(core), nullptr);
        for (const char* name : {"C0", "C1", "C6", "C7"}) {
            elements.emplace_back(entity, pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, "")));
        }
    }
    // The four states of a core share the interval.
    run(state, "Core C-State", pwr::Metric::SampledResidency, pwr::Quantity::time(), elements,
        [&](std::size_t i, int64_t point) {
            elements[i].setValue(uint64_t{(i % 4 + 1) * kInterval / 10 - static_cast<uint64_t>(point % 7)});
        });
}

void BM_ValueContainer(benchmark::State& state) {
    setup();
    std::vector<pwr::DataElement> elements;
    for (int core = 0; core < kElementsPerSample; ++core) {
        elements.emplace_back(pwr::EntityHandle::create("Core" + std::to_string(core), nullptr), nullptr);
    }
    double frequency = 800.0;
    run(state, "Core Frequency", pwr::Metric::SampledValue, pwr::Quantity::frequency(), elements,
        [&](std::size_t i, int64_t) {
            frequency += 0.37;
            if (frequency > 4800.0) {
                frequency -= 4000.0;
            }
            elements[i].setValue(frequency);
        });
}

BENCHMARK(BM_ResidencyContainer)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ValueContainer)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
