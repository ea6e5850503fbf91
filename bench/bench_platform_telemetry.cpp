// The residency worker of the platform library: soc-core-cstate-res samples of the demo
// machine's shape (four counters, one record each, two fields per counter: C1 in bits 31:0,
// C6 in bits 63:32, core 3's C6 24 bits wide and wrapping; default state C0) through
// AggrTelemResInstance::process into its residency container, finalised at the end. Reports
// samples per second, the heap allocations per sample, the finalisation's time, and the peak
// resident memory after the first 100,000 samples and at the end, which stay alike.
//
// Quick by default (1,000,000 samples); PAVRIT_BENCH_FULL=1 feeds 10,000,000:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_platform_telemetry
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "bench/metric_bench_setup.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "plugins/platform/telemetry/aggr_telem_res_instance.h"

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

void configure(AggrTelemResInstance& worker) {
    pwr::MsgMetadata order(5, 22, 0);
    for (int k = 0; k < 4; ++k) {
        order.addMetaValue(
            new pwr::OperationMetadata("PMT_COUNTER" + std::to_string(k) + "_READ", "AGGR-TELEM", 16));
    }
    worker.processMetadata(&order);
    pwr::MetricMetadata settings(5, 22);
    for (int k = 0; k < 4; ++k) {
        const std::string core = "CORE" + std::to_string(k);
        settings.addValue("X_" + core + ":C1-COUNTER" + std::to_string(k) + "_BITS", "31:0");
        settings.addValue("X_" + core + ":C6-COUNTER" + std::to_string(k) + "_BITS",
                          k == 3 ? "55:32" : "63:32");
    }
    settings.addValue("X_CFG_DEFAULT-STATE", "C0");
    settings.addValue("X_CFG_STATE-GROUP", "Core C-State");
    settings.addValue("X_CFG_TOP-LEVEL-ENTITY", "SoC");
    settings.addValue("CALC-SCALE", pwr::toString(10.0 / 38.4));
    worker.processMetadata(&settings);
}

void BM_SocCoreCStateResidency(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    bench::ProcessorSetup& s = setup();
    const int64_t count = sampleCount();
    // Crystal clocks per poll (38.4 MHz x 10 ms) of C1 and C6 per core.
    const uint64_t c1[4] = {96000, 38400, 19200, 19200};
    const uint64_t c6[4] = {192000, 268800, 326400, 345600};
    uint8_t payload[4 * 16] = {};
    uint64_t raw[4] = {};
    for (int k = 0; k < 4; ++k) {
        std::memcpy(payload + k * 16, &kSocGuid, 4);
    }
    pv_driver_msg message{};
    message.plugin_id = 5;
    message.metric_id = 22;
    message.payload_len = sizeof(payload);
    message.payload = payload;
    Clock::duration feeding{};
    Clock::duration finalising{};
    uint64_t allocations = 0;
    double rssAfterTenth = 0;
    int64_t failed = 0;
    for (auto _ : state) {
        AggrTelemResInstance worker(5, 22, "soc-core-cstate-res", "SoC Core C-State Residency", "");
        configure(worker);
        worker.initReports(s.stream, s.metadata);
        const std::size_t allocatedBefore = pwr::test::allocationCount();
        const Clock::time_point start = Clock::now();
        for (int64_t i = 0; i < count; ++i) {
            for (int k = 0; k < 4; ++k) {
                const uint64_t c6Mask = k == 3 ? 0xFFFFFFull : 0xFFFFFFFFull;
                const uint64_t low = ((raw[k] & 0xFFFFFFFFull) + c1[k]) & 0xFFFFFFFFull;
                const uint64_t high = ((raw[k] >> 32) + c6[k]) & c6Mask;
                raw[k] = high << 32 | low;
                std::memcpy(payload + k * 16 + 8, &raw[k], 8);
            }
            message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
            failed += worker.process(s.metadata, &message) != 0 ? 1 : 0;
            if (i + 1 == count / 10) {
                rssAfterTenth = peakRssMiB();
            }
        }
        const Clock::time_point fed = Clock::now();
        allocations += pwr::test::allocationCount() - allocatedBefore;
        worker.finalizeReports();
        feeding += fed - start;
        finalising += Clock::now() - fed;
    }
    bench::reportFeedAndFinalize(state, "samples_per_s", count, feeding, finalising);
    state.counters["allocations_per_sample"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * count);
    state.counters["peak_rss_tenth_MiB"] = rssAfterTenth;
    state.counters["failed_samples"] = static_cast<double>(failed);
}

BENCHMARK(BM_SocCoreCStateResidency)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
