// The platform-controller register metrics on their per-sample paths: voltage-regulator
// messages of six 32-bit counters through FlexibleTelemetry::process into the "Voltage
// Regulator Power State" residency container, and PMC IP D3 residency messages of three 64-bit
// counters through ResOccTelem::process into the "PMC D3 State" residency container, each
// finalised at the end. Reports messages per second, the heap allocations per message of the
// feeding, the finalisation's time and the peak resident memory of the process.
//
// Quick by default (1,000,000 messages each); PAVRIT_BENCH_FULL=1 feeds 10,000,000:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_platform_controller
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/metric_bench_setup.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "plugins/core/platform_controller/flexible_telemetry.h"
#include "plugins/core/platform_controller/res_occ_telem.h"

namespace {

constexpr uint64_t kPollTicks = 100000;  // 10 ms of a 10 MHz clock

int64_t messageCount() {
    return bench::countFor(1000000, 10000000);
}

bench::ProcessorSetup& setup() {
    static bench::ProcessorSetup instance(8, 2);
    return instance;
}

void BM_VoltageRegulatorStates(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    FlexibleTelemetry plugin;
    plugin.setSID(12);
    pwr::MsgMetadata message(12, 0, 40);
    for (const char* name : {"VR0", "VR1", "VR2", "VR3", "VR4", "VR5"}) {
        message.addMetaValue(new pwr::OperationMetadata(std::string("VR-PWR-STATE_") + name + "_MMIO", "MMIO", 4));
    }
    plugin.processMetadata(&message);
    // Per poll of 10 ms: PS0 30 %, PS1 and PS2 from 1.28 us steps, PS3 10 %; counters wrap.
    const uint32_t steps[6] = {0, 30000, 3906, 2343, 0, 10000};
    uint32_t payload[6] = {0, 0xFFF00000u, 0xFFFFF000u, 0, 0, 0xFFFF0000u};
    pv_driver_msg record{};
    record.plugin_id = 12;
    record.msg_id = 40;
    record.payload_len = sizeof(payload);
    record.payload = reinterpret_cast<uint8_t*>(payload);
    bench::feedAndFinalize(state, s, plugin, record, messageCount(), [&](int64_t i) {
        for (int c = 0; c < 6; ++c) {
            payload[c] += steps[c];
        }
        record.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
    });
}

void BM_PmcIpD3Residency(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    ResOccTelem plugin;
    plugin.setSID(13);
    pwr::MsgMetadata message(13, 0, 0);
    for (const char* name : {"XHCI", "NVME", "AUDIO"}) {
        message.addMetaValue(new pwr::OperationMetadata(std::string("RES-D3_") + name + "_TELEM", "TELEM", 8));
    }
    plugin.processMetadata(&message);
    pwr::MetricMetadata scale(13, 0);
    scale.addValue("RES-D3_CALC_CALC-SCALE", "0.032768");
    plugin.processMetadata(&scale);
    pwr::MetricMetadata mask(13, 0);
    mask.addValue("RES-D3_CALC_CALC-MASK", "0xFFFFFFFFFFFFFFFF");
    plugin.processMetadata(&mask);
    // Per poll of 10 ms of 32.768 kHz ticks: 50 %, 0 % and 25 % in D3.
    const uint64_t steps[3] = {163, 0, 81};
    uint64_t payload[3] = {0, 0, 0};
    pv_driver_msg record{};
    record.plugin_id = 13;
    record.metric_id = 0;
    record.payload_len = sizeof(payload);
    record.payload = reinterpret_cast<uint8_t*>(payload);
    bench::feedAndFinalize(state, s, plugin, record, messageCount(), [&](int64_t i) {
        for (int c = 0; c < 3; ++c) {
            payload[c] += steps[c];
        }
        record.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
    });
}

BENCHMARK(BM_VoltageRegulatorStates)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PmcIpD3Residency)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
