// The package C-state debug and SoC latency tolerance workers of the platform library:
// cpu-pkgc-dbg samples of the demo machine's shape (three counters, one record each, five IPs:
// two block causes, two wake causes, one depth limit, all 32 bits) and soc-ltr samples (one
// counter of three components, XHCI replaying 150, 60 and no requirement, NVME none, AUDIO 10
// in U8.2, with the latency histogram) through the workers' process into their containers,
// finalised at the end. Reports samples per second, the heap allocations per sample, the
// finalisation's time, and the peak resident memory after the first tenth of the samples and
// at the end, which stay alike.
//
// Quick by default (1,000,000 samples each); PAVRIT_BENCH_FULL=1 feeds 10,000,000:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_pkgc_dbg_ltr
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/metric_bench_setup.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "plugins/platform/telemetry/aggr_telem_pkgc_dbg_instance.h"
#include "plugins/platform/telemetry/aggr_telem_soc_ltr_instance.h"

namespace {

constexpr uint64_t kPollTicks = 100000;  // 10 ms of a 10 MHz clock
constexpr uint32_t kSocGuid = 0x1a067102;

int64_t sampleCount() {
    return bench::countFor(1000000, 10000000);
}

double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

bench::ProcessorSetup& setup() {
    static bench::ProcessorSetup instance(8, 2);
    return instance;
}

template <class Worker>
void configure(Worker& worker, int metricId, int counters, const std::vector<std::pair<std::string, std::string>>& pairs) {
    pwr::MsgMetadata order(5, metricId, 0);
    for (int k = 0; k < counters; ++k) {
        order.addMetaValue(
            new pwr::OperationMetadata("PMT_COUNTER" + std::to_string(k) + "_READ", "AGGR-TELEM", 16));
    }
    worker.processMetadata(&order);
    pwr::MetricMetadata settings(5, metricId);
    for (const auto& [key, value] : pairs) {
        settings.addValue(key, value);
    }
    worker.processMetadata(&settings);
}

// Feeds `count` samples of `records` records, refreshed by `next` before each, to the worker.
template <class Worker, class Next>
void feed(benchmark::State& state, Worker& worker, std::size_t records, Next next) {
    using Clock = std::chrono::steady_clock;
    bench::ProcessorSetup& s = setup();
    const int64_t count = sampleCount();
    std::vector<uint8_t> payload(records * 16, 0);
    for (std::size_t k = 0; k < records; ++k) {
        std::memcpy(payload.data() + k * 16, &kSocGuid, 4);
    }
    pv_driver_msg message{};
    message.plugin_id = 5;
    message.payload_len = static_cast<uint16_t>(payload.size());
    message.payload = payload.data();
    worker.initReports(nullptr, s.metadata);
    const std::size_t allocatedBefore = pwr::test::allocationCount();
    double rssAfterTenth = 0;
    int64_t failed = 0;
    const Clock::time_point start = Clock::now();
    for (int64_t i = 0; i < count; ++i) {
        next(payload.data(), i);
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
        failed += worker.process(s.metadata, &message) != 0 ? 1 : 0;
        if (i + 1 == count / 10) {
            rssAfterTenth = peakRssMiB();
        }
    }
    const Clock::time_point fed = Clock::now();
    const std::size_t allocations = pwr::test::allocationCount() - allocatedBefore;
    worker.finalizeReports();
    bench::reportFeedAndFinalize(state, "samples_per_s", count, fed - start, Clock::now() - fed);
    state.counters["allocations_per_sample"] = static_cast<double>(allocations) / static_cast<double>(count);
    state.counters["peak_rss_tenth_MiB"] = rssAfterTenth;
    state.counters["failed_samples"] = static_cast<double>(failed);
}

void BM_PkgCDbg(benchmark::State& state) {
    for (auto _ : state) {
        AggrTelemPkgCDbgInstance worker(5, 2, "cpu-pkgc-dbg", "CPU Package C-State Debug (");
        configure(worker, 2, 3,
                  {{"X_PKG-BLOCK-CAUSE-GT-COUNTER0_BITS", "31:0"},
                   {"X_PKG-BLOCK-CAUSE-DISPLAY-COUNTER0_BITS", "63:32"},
                   {"X_PKG-WAKE-CAUSE-TIMER-COUNTER1_BITS", "31:0"},
                   {"X_PKG-WAKE-CAUSE-DEVICE-COUNTER1_BITS", "63:32"},
                   {"X_CANNOT-GO-DEEPER-THAN-PC6-IPU-COUNTER2_BITS", "31:0"}});
        // Per 10 ms: 2 and 1 blocks in the first counter, 1 and 0 wakes, a depth limit every
        // fifth poll; the fields wrap in their 32 bits.
        uint64_t raw[3] = {};
        feed(state, worker, 3, [&](uint8_t* payload, int64_t i) {
            raw[0] += (uint64_t{1} << 32) + 2;
            raw[1] += 1;
            raw[2] += i % 5 == 0 ? 1 : 0;
            for (int k = 0; k < 3; ++k) {
                std::memcpy(payload + k * 16 + 8, &raw[k], 8);
            }
        });
    }
}

void BM_SocLtr(benchmark::State& state) {
    for (auto _ : state) {
        AggrTelemSocLtrInstance worker(5, 0, "soc-ltr", "SOC LTR Values", "SOC LTR Thresholds",
                                       "SOC LTR Values Summary - Sampled: Min/Max", true);
        configure(worker, 0, 1,
                  {{"X_XHCI-COUNTER0_BITS", "15:0"},
                   {"X_NVME-COUNTER0_BITS", "31:16"},
                   {"X_AUDIO-COUNTER0_BITS", "47:32"},
                   {"X_AUDIO-COUNTER0-DATA-FORMAT_FORMAT", "U8.2"}});
        const uint64_t xhci[3] = {150, 60, 0xFFFF};
        feed(state, worker, 1, [&](uint8_t* payload, int64_t i) {
            const uint64_t raw = xhci[i % 3] | (uint64_t{10} << 32);
            std::memcpy(payload + 8, &raw, 8);
        });
    }
}

BENCHMARK(BM_PkgCDbg)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SocLtr)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
