// The PCH activity plug-in: "PCH-ACTIVE" messages of two reference counters and eight IP
// activity counters, all 32-bit and wrapping now and then, through PCHActive::process into the
// two residency tables (against the elapsed time and against the PMC counters), finalised at
// the end. Reports messages per second, the heap allocations per message of the feeding, the
// finalisation's time and the peak resident memory of the process.
//
// Quick by default (1,000,000 messages); PAVRIT_BENCH_FULL=1 feeds 10,000,000:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_pch_active
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/metric_bench_setup.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "plugins/core/platform_controller/pch_active.h"

namespace {

constexpr uint64_t kPollTicks = 100000;  // 10 ms of a 10 MHz clock
constexpr int kIps = 8;

int64_t messageCount() {
    return bench::countFor(1000000, 10000000);
}

bench::ProcessorSetup& setup() {
    static bench::ProcessorSetup instance(8, 2);
    return instance;
}

void describe(PCHActive& plugin) {
    pwr::MsgMetadata message(11, 0, 20);
    message.setMsgName("PCH-ACTIVE");
    pwr::MetricMetadata metric(11, 0);
    metric.addValue("PCH-IP-ACTIVE_TSC_DENOMINATOR-TABLE", "NONE");
    metric.addValue("PCH-IP-ACTIVE_PMC+SLP-S0_DENOMINATOR-TABLE", "PMC,WALLTIME-SLP-S0");
    for (const char* reference : {"WALLTIME-SLP-S0", "PMC"}) {
        message.addMetaValue(new pwr::OperationMetadata(reference, "MMIO", 4));
        metric.addValue(std::string("PCH-IP-ACTIVE_") + reference + "_METHOD-METADATA", "WALLTIME-SLP-S0");
        metric.addValue(std::string("PCH-IP-ACTIVE_") + reference + "_SCALE-METADATA", "100");
    }
    for (int ip = 0; ip < kIps; ++ip) {
        const std::string name = "IP" + std::to_string(ip);
        message.addMetaValue(new pwr::OperationMetadata(name, "MMIO", 4));
        metric.addValue("PCH-IP-ACTIVE_" + name + "_METHOD-METADATA", "DIFF");
        metric.addValue("PCH-IP-ACTIVE_" + name + "_SCALE-METADATA", "100");
    }
    plugin.processMetadata(&message);
    plugin.processMetadata(&metric);
}

void BM_PchActive(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    const int64_t count = messageCount();
    PCHActive plugin;
    plugin.setSID(11);
    describe(plugin);
    // Per poll of 10 ms (100 us steps): SLP-S0 20, PMC 50, the IPs 5 to 40.
    uint32_t steps[2 + kIps] = {20, 50};
    uint32_t payload[2 + kIps] = {0xFFFFFF00u, 0};
    for (int ip = 0; ip < kIps; ++ip) {
        steps[2 + ip] = 5 * static_cast<uint32_t>(ip + 1);
        payload[2 + ip] = 0xFFFFFFF0u - 64 * static_cast<uint32_t>(ip);
    }
    pv_driver_msg message{};
    message.plugin_id = 11;
    message.metric_id = 0;
    message.msg_id = 20;
    message.payload_len = sizeof(payload);
    message.payload = reinterpret_cast<uint8_t*>(payload);
    bench::feedAndFinalize(state, s, plugin, message, count, [&](int64_t i) {
        for (int c = 0; c < 2 + kIps; ++c) {
            payload[c] += steps[c];  // 32-bit counters wrap
        }
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
    });
}

BENCHMARK(BM_PchActive)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
