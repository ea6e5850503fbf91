// The DDR bandwidth plug-in: polled samples of its five 32-bit counters (three request
// counters, DRAM reads and writes) through BigCoreBW::process into the two bandwidth
// containers, finalised at the end. A sample feeds five byte deltas, one counter wrapping
// now and then. Reports messages per second, the heap allocations per message of the
// feeding, the finalisation's time and the peak resident memory of the process.
//
// Quick by default (1,000,000 messages); PAVRIT_BENCH_FULL=1 feeds 10,000,000:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_ddr_bw
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/metric_bench_setup.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "plugins/core/power/big_core_bw.h"

namespace {

constexpr uint64_t kPollTicks = 100000;  // 10 ms of a 10 MHz clock

int64_t messageCount() {
    return bench::countFor(1000000, 10000000);
}

bench::ProcessorSetup& setup() {
    static bench::ProcessorSetup instance(8, 2);
    return instance;
}

void BM_DdrBandwidth(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    const int64_t count = messageCount();
    BigCoreBW plugin;
    plugin.setSID(5);
    pwr::MetricMetadata counters(5, 1);
    for (const char* name :
         {"IA-REQUESTS", "GT-REQUESTS", "IO-REQUESTS", "DRAM-READS-ACTUAL", "DRAM-WRITES-ACTUAL"}) {
        counters.addValue(name, "0x5040");
    }
    counters.addValue("PW_MEM_BW_REQUESTS", "3");
    counters.addValue("PW_MEM_BW_COUNTERS", "5");
    plugin.processMetadata(&counters);
    // Counts per poll: requests 500,000, 100,000 and 50,000; reads 450,000, writes 150,000.
    const uint32_t steps[5] = {500000, 100000, 50000, 450000, 150000};
    uint32_t payload[5] = {0xFFFFFFF0u, 0, 0, 0, 0};
    pv_driver_msg message{};
    message.plugin_id = 5;
    message.metric_id = 1;
    message.payload_len = sizeof(payload);
    message.payload = reinterpret_cast<uint8_t*>(payload);
    bench::feedAndFinalize(state, s, plugin, message, count, [&](int64_t i) {
        for (int c = 0; c < 5; ++c) {
            payload[c] += steps[c];  // 32-bit counters wrap
        }
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
    });
}

BENCHMARK(BM_DdrBandwidth)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
