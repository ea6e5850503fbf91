// The PMC register workers on the demo's layouts, each message through the plug-in's process
// into its container, finalised:
//   - S0ix substate residency: three 32-bit residency counters per sample;
//   - S0ix substate status: two status words, three IP blocks.
// Each reports its rate, the heap allocations per message while feeding, and the peak
// resident memory after a tenth of the messages, to compare with the end.
//
// Quick by default (1,000,000 messages); PAVRIT_BENCH_FULL=1 feeds 10,000,000:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_s0ix_pmc
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>

#include "bench/metric_bench_setup.h"
#include "framework/metadata.h"
#include "plugins/platform/pmc/s0ix_substate_res.h"
#include "plugins/platform/pmc/s0ix_substate_sts.h"

namespace {

constexpr uint64_t kPollTicks = 100000;  // 10 ms of a 10 MHz clock

int64_t messageCount() {
    return bench::countFor(1000000, 10000000);
}

double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

bench::ProcessorSetup& setup() {
    static bench::ProcessorSetup instance(2, 1);
    return instance;
}

pv_driver_msg messageOf(uint32_t* words, std::size_t count) {
    pv_driver_msg message{};
    message.plugin_id = 7;
    message.metric_id = 0;
    message.payload_len = static_cast<uint16_t>(count * sizeof(uint32_t));
    message.payload = reinterpret_cast<uint8_t*>(words);
    return message;
}

// 10 ms samples of counters in microseconds at 12, 5 and 3 %.
void BM_S0ixSubstateResProcess(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    uint32_t words[3] = {0, 0, 0};
    pv_driver_msg message = messageOf(words, 3);
    S0ixSubstateRes plugin;
    plugin.setSID(7);
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    pwr::MsgMetadata order(7, 0, 0);
    for (const char* key : {"S0IX-SUBS-RES_s0i2.0-CTR_OFFSET", "S0IX-SUBS-RES_s0i2.1-CTR_OFFSET",
                            "S0IX-SUBS-RES_s0i2.2-CTR_OFFSET"}) {
        order.addMetaValue(new pwr::OperationMetadata(key, "MMIO", 4));
    }
    pwr::MetricMetadata settings(7, 0);
    settings.addValue("CALC-SCALE", "1");
    plugin.processMetadata(&order);
    plugin.processMetadata(&settings);
    double rssAfterTenth = 0;
    const int64_t count = messageCount();
    bench::feedAndFinalize(state, s, plugin, message, count, [&](int64_t i) {
        words[0] += 1200;
        words[1] += 500;
        words[2] += 300;
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
        if (i + 1 == count / 10) {
            rssAfterTenth = peakRssMiB();
        }
    });
    state.counters["peak_rss_tenth_MiB"] = rssAfterTenth;
}

void BM_S0ixSubstateStsProcess(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    uint32_t words[2] = {0x24, 0};
    pv_driver_msg message = messageOf(words, 2);
    S0ixSubstateSts plugin;
    plugin.setSID(7);
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    pwr::MetricMetadata maps(7, 0);
    maps.addValue("S0IX-SUBS-STATUS_STS0-MAP_SATA", "2");
    maps.addValue("S0IX-SUBS-STATUS_STS0-MAP_XHCI", "5");
    maps.addValue("S0IX-SUBS-STATUS_STS1-MAP_GBE", "0");
    plugin.processMetadata(&maps);
    double rssAfterTenth = 0;
    const int64_t count = messageCount();
    bench::feedAndFinalize(state, s, plugin, message, count, [&](int64_t i) {
        words[0] = (i & 1) != 0 ? 0x04 : 0x24;
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
        if (i + 1 == count / 10) {
            rssAfterTenth = peakRssMiB();
        }
    });
    state.counters["peak_rss_tenth_MiB"] = rssAfterTenth;
}

BENCHMARK(BM_S0ixSubstateResProcess)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_S0ixSubstateStsProcess)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
