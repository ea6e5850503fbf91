// The latency and histogram accumulators and the LPSS latency plug-in:
//   - latency texts of 64 entities fed through a sampled-value container into a
//     LatencyAccumulator, elements per second;
//   - duty-cycle values of 64 entities fed the same way into a HistogramAccumulator;
//   - two-device LPSS samples through LPSSLTR::process into its two containers, samples per
//     second.
// Each reports its rate, the heap allocations per item while feeding, and the peak resident
// memory after a tenth of the items and at the end, which stay alike.
//
// Quick by default (1,000,000 items); PAVRIT_BENCH_FULL=1 feeds 10,000,000:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_latency_accumulators
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/metric_bench_setup.h"
#include "framework/metadata.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/platform/link/histogram_accumulator.h"
#include "plugins/platform/link/latency_accumulator.h"
#include "plugins/platform/link/lpss_ltr.h"
#include "runtime/data_handle.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kEntities = 64;
constexpr uint64_t kPollTicks = 100000;  // 10 ms of a 10 MHz clock

int64_t itemCount() {
    return bench::countFor(1000000, 10000000);
}

bench::ProcessorSetup& setup() {
    static bench::ProcessorSetup instance(2, 1);
    return instance;
}

std::vector<const pwr::EntityHandle*> entities() {
    static std::vector<const pwr::EntityHandle*> made = [] {
        std::vector<const pwr::EntityHandle*> list;
        const pwr::EntityHandle* parent = pwr::EntityHandle::create("Devices", pwr::EntityHandle::getSystemHandle());
        for (int k = 0; k < kEntities; ++k) {
            list.push_back(pwr::EntityHandle::create("device" + std::to_string(k), parent));
        }
        return list;
    }();
    return made;
}

// Feeds `count` elements, one data point of all entities per poll, each element's value set by
// `value(element index)`.
template <class Value>
void feedContainer(benchmark::State& state, const char* name, pwr::Accumulator* (*make)(), Value value) {
    bench::ProcessorSetup& s = setup();
    const std::vector<const pwr::EntityHandle*> devices = entities();
    const int64_t count = itemCount();
    Clock::duration feeding{};
    Clock::duration finalising{};
    uint64_t allocations = 0;
    double rssAfterTenth = 0;
    for (auto _ : state) {
        const std::unique_ptr<pwr::Accumulator> accumulator(make());
        pwr::Metric metric(name, pwr::Metric::SampledValue, "BENCH", "BENCH", s.metadata, nullptr);
        metric.addAccumulator(accumulator.get());
        pwr::DataElement element(devices.front(), nullptr);
        const std::size_t allocatedBefore = pwr::test::allocationCount();
        const Clock::time_point start = Clock::now();
        for (int64_t i = 0; i < count; ++i) {
            element.setEntity(devices[static_cast<std::size_t>(i % kEntities)]);
            value(element, i);
            metric.setData(kPollTicks * static_cast<uint64_t>(i / kEntities + 1), element, 0);
            if (i + 1 == count / 10) {
                rssAfterTenth = bench::peakRssMiB();
            }
        }
        const Clock::time_point fed = Clock::now();
        allocations += pwr::test::allocationCount() - allocatedBefore;
        metric.finalize();
        feeding += fed - start;
        finalising += Clock::now() - fed;
    }
    bench::reportFeedAndFinalize(state, "elements_per_s", count, feeding, finalising);
    state.counters["allocations_per_element"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * count);
    state.counters["peak_rss_tenth_MiB"] = rssAfterTenth;
}

void BM_LatencyAccumulator(benchmark::State& state) {
    const char* const texts[] = {"2048", "32768", "No LTR", "491520", "1048576", "4000000"};
    std::string text;
    feedContainer(
        state, "Bench LTR Snoop", [] { return static_cast<pwr::Accumulator*>(new LatencyAccumulator("Device Name")); },
        [&](pwr::DataElement& element, int64_t i) {
            text = texts[static_cast<std::size_t>((i / kEntities + i) % 6)];
            element.setValue(text);
        });
}

void BM_HistogramAccumulator(benchmark::State& state) {
    feedContainer(
        state, "Bench Refresh",
        [] {
            return static_cast<pwr::Accumulator*>(
                new HistogramAccumulator({20, 24, 30, 40, 48, 50, 60, 75, 90, 120}, "%", "", "Hz", "Display"));
        },
        [](pwr::DataElement& element, int64_t i) { element.setValue(static_cast<double>((i * 7) % 130)); });
}

// Two devices, three registers each: the I2C controller's hardware LTR alternating, the UART's
// software LTR selected by its mode.
void BM_LpssProcess(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    const int64_t count = itemCount();
    uint32_t words[6] = {0, 0, 0x8C038C01, 4, 0x845D845D, 0xFFFFFFFF};
    pv_driver_msg message{};
    message.plugin_id = 7;
    message.metric_id = 1;
    message.msg_id = 0;
    message.payload_len = sizeof(words);
    message.payload = reinterpret_cast<uint8_t*>(words);
    LPSSLTR plugin;
    plugin.setSID(7);
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    pwr::MetricMetadata requests(7, 1);
    requests.addValue("LTR-MODE", "0x300");
    requests.addValue("SW-LTR", "0x304");
    requests.addValue("HW-LTR", "0x308");
    pwr::MetricMetadata devices(7, 0);
    devices.addValue("I2C Host Controller", "0:21:0");
    devices.addValue("UART Host Controller", "0:30:0");
    pwr::MetricMetadata enabled(7, 2);
    enabled.addValue("REPORT-ENABLED", "1");
    for (const pwr::MetricMetadata* record : {&requests, &devices, &enabled}) {
        plugin.processMetadata(record);
    }
    double rssAfterTenth = 0;
    bench::feedAndFinalize(state, s, plugin, message, count, [&](int64_t i) {
        words[2] = (i & 1) != 0 ? 0x90018C0F : 0x8C038C01;
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
        if (i + 1 == count / 10) {
            rssAfterTenth = bench::peakRssMiB();
        }
    });
    state.counters["peak_rss_tenth_MiB"] = rssAfterTenth;
}

BENCHMARK(BM_LatencyAccumulator)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HistogramAccumulator)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LpssProcess)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
