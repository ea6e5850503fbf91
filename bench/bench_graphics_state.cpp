// The integrated graphics C-state plug-in: polled samples of two IP blocks (render, media)
// with two C-states each and a slice word through GraphicsState::process into the C-state
// and slice containers, finalised at the end. A sample feeds four C-state values and four
// slice values. Then the CPU and GPU concurrency plug-in: samples of its three package
// counters through CPUGPUConcurrency::process, four values each. Reports messages per
// second and the peak resident memory of the process.
//
// Quick by default (1,000,000 messages); PAVRIT_BENCH_FULL=1 feeds 10,000,000:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_graphics_state
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/metric_bench_setup.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "plugins/core/graphics/graphics_concurrency.h"
#include "plugins/core/graphics/graphics_state.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"

namespace {

constexpr int kCpus = 8;
constexpr uint64_t kPollTicks = 128000;  // 12.8 ms of a 10 MHz clock: 10,000 counter steps

int64_t messageCount() {
    return bench::countFor(1000000, 10000000);
}

struct Setup : bench::ProcessorSetup {
    Setup() : ProcessorSetup(kCpus, 2) {
        metadata.iGfxDeviceID = 0x9a49;
        metadata.lfmFreqMHz = 800.0f;
        metadata.hfmFreqMHz = 4000.0f;
        metadata.busFreqMHz = 100.0f;
        metadata.baseFreqMHz = 2800.0f;
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

using Clock = std::chrono::steady_clock;

void BM_GraphicsCStates(benchmark::State& state) {
    Setup& s = setup();
    const int64_t count = messageCount();
    GraphicsState plugin;
    plugin.setSID(2);
    pwr::MetricMetadata parameters(2, 1);
    parameters.addValue("HW-IGFX-CSTATE_CSTATE-COUNTS_VALUE", "2");
    parameters.addValue("HW-IGFX-CSTATE_IP-COUNTS_VALUE", "2");
    parameters.addValue("HW-IGFX-CSTATE_IP-STRING-NAMES_VALUE", "Render,Media");
    parameters.addValue("HW-IGFX-CSTATE_STRING-NAMES_VALUE", "C0,RC6");
    parameters.addValue("HW-IGFX-CSTATE_RC6-SCALING-FACTOR_VALUE", "1.28");
    parameters.addValue("HW-IGFX-CSTATE_SLICE-CONCURRENCY-MASK_VALUE", "0x7");
    parameters.addValue("HW-IGFX-CSTATE_SLICE-CONCURRENCY-BITS_VALUE", "0,1,3,7");
    plugin.processMetadata(&parameters);
    uint32_t payload[6] = {};
    pv_driver_msg message{};
    message.plugin_id = 2;
    message.metric_id = 1;
    message.payload_len = sizeof(payload);
    message.payload = reinterpret_cast<uint8_t*>(payload);
    Clock::duration feeding{};
    Clock::duration finalising{};
    for (auto _ : state) {
        plugin.initReports(s.stream, s.metadata);
        const Clock::time_point start = Clock::now();
        for (int64_t i = 0; i < count; ++i) {
            // Render RC6 70 %, media RC6 90 %; the slice word alternates one and two slices.
            const auto steps = static_cast<uint32_t>(i) * 10000u;
            payload[0] = steps / 10 * 3;
            payload[1] = steps / 10 * 7;
            payload[2] = steps / 10;
            payload[3] = steps / 10 * 9;
            payload[5] = (i & 1) != 0 ? 0x3 : 0x1;
            message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
            plugin.process(s.metadata, &message);
        }
        plugin.process(s.metadata, nullptr);
        const Clock::time_point fed = Clock::now();
        plugin.finalizeReports();
        feeding += fed - start;
        finalising += Clock::now() - fed;
    }
    bench::reportFeedAndFinalize(state, "messages_per_s", count, feeding, finalising);
}

void BM_CpuGpuConcurrency(benchmark::State& state) {
    Setup& s = setup();
    const int64_t count = messageCount();
    CPUGPUConcurrency plugin;
    plugin.setSID(3);
    pwr::MsgMetadata description(3, 0, 4);
    for (const char* tag : {"IA-C0-ANY", "GT-C0-ANY", "GT-IA-OVERLAP-ANY"}) {
        description.addMetaValue(
            new pwr::OperationMetadata(std::string("CPU-GPU-CONCURRENCY_") + tag + "_MSR", "MSR", 8));
    }
    plugin.processMetadata(&description);
    uint64_t payload[3] = {};
    pv_driver_msg message{};
    message.plugin_id = 3;
    message.payload_len = sizeof(payload);
    message.payload = reinterpret_cast<uint8_t*>(payload);
    Clock::duration feeding{};
    Clock::duration finalising{};
    for (auto _ : state) {
        plugin.initReports(s.stream, s.metadata);
        const Clock::time_point start = Clock::now();
        for (int64_t i = 0; i < count; ++i) {
            // Any core 30 %, the GPU 30 %, both 20 % of each interval (counters 1:1 with the clock).
            const auto t = kPollTicks * static_cast<uint64_t>(i + 1);
            payload[0] = t / 10 * 3;
            payload[1] = t / 10 * 3;
            payload[2] = t / 10 * 2;
            message.tsc = t;
            plugin.process(s.metadata, &message);
        }
        plugin.process(s.metadata, nullptr);
        const Clock::time_point fed = Clock::now();
        plugin.finalizeReports();
        feeding += fed - start;
        finalising += Clock::now() - fed;
    }
    bench::reportFeedAndFinalize(state, "messages_per_s", count, feeding, finalising);
}

BENCHMARK(BM_GraphicsCStates)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CpuGpuConcurrency)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
