// The CPU C-state and P-state plug-in: polled C-state messages (the demo's six counters:
// the fixed counter, core C6 and C7, package C2, C6 and C10) and P-state messages (APERF,
// MPERF) of 8 logical processors (4 cores of 2 threads) through CPUCPState::process into
// the containers, finalised at the end. A C-state message feeds eight container values
// (four core states, four package states), a P-state message two. Reports messages per
// second and the peak resident memory of the process.
//
// Quick by default (1,000,000 messages each); PAVRIT_BENCH_FULL=1 feeds 10,000,000 each:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_cpu_cp_state
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/metric_bench_setup.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "plugins/core/cpu/cpu_cp_state.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"

namespace {

constexpr int kCpus = 8;
constexpr uint64_t kPollTicks = 1000000;  // 100 ms of a 10 MHz clock

int64_t messageCount() {
    return bench::countFor(1000000, 10000000);
}

struct Setup : bench::ProcessorSetup {
    Setup() : ProcessorSetup(kCpus, 2) {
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

std::unique_ptr<pwr::MsgMetadata> messageMetadata(int metricId, const std::vector<std::string>& operations) {
    auto metadata = std::make_unique<pwr::MsgMetadata>(1, metricId, 5);
    metadata->setMsgName("BENCH");
    for (const std::string& operation : operations) {
        metadata->addMetaValue(new pwr::OperationMetadata(operation, "MSR", 8));
    }
    pwr::PWSet<std::string> triggers;
    triggers.insert("POLL");
    metadata->setTriggers(triggers);
    return metadata;
}

using Clock = std::chrono::steady_clock;

// Runs `count` messages of the metric through a fresh plug-in; `values(t, cpu, out)` fills
// the payload of the message at t.
template <class Values>
void run(benchmark::State& state, int metricId, std::size_t valueCount, CPUCPState& plugin, Values values) {
    Setup& s = setup();
    const int64_t count = messageCount();
    std::vector<uint64_t> payload(valueCount);
    pv_driver_msg message{};
    message.plugin_id = 1;
    message.metric_id = static_cast<uint8_t>(metricId);
    message.msg_id = 5;
    message.payload_len = static_cast<uint16_t>(valueCount * sizeof(uint64_t));
    message.payload = reinterpret_cast<uint8_t*>(payload.data());
    Clock::duration feeding{};
    Clock::duration finalising{};
    for (auto _ : state) {
        plugin.initReports(s.stream, s.metadata);
        const Clock::time_point start = Clock::now();
        for (int64_t i = 0; i < count; ++i) {
            const int cpu = static_cast<int>(i % kCpus);
            const uint64_t t =
                kPollTicks * static_cast<uint64_t>(i / kCpus + 1) + static_cast<uint64_t>(cpu) * 10;
            values(t, cpu, payload.data());
            message.tsc = t;
            message.cpuidx = static_cast<uint16_t>(cpu);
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

void BM_PolledCStates(benchmark::State& state) {
    setup();
    CPUCPStateConfig::instance().reset();
    CPUCPState plugin;
    pwr::MetricMetadata inferred(1, 0);
    inferred.addValue("INFERRED-STATES", "CC1,PC0");
    plugin.processMetadata(&inferred);
    plugin.processMetadata(
        messageMetadata(0, {"B_CC0_MSR", "B_CC6_MSR", "B_CC7_MSR", "B_PC2_MSR", "B_PC6_MSR", "B_PC10_MSR"})
            .get());
    // Core k is active (k + 1) * 5 %, in C6 50 % and in C7 10 %; the package in C2, C6 and
    // C10 10, 20 and 30 %.
    run(state, 0, 6, plugin, [](uint64_t t, int cpu, uint64_t* out) {
        out[0] = t * static_cast<uint64_t>(cpu / 2 + 1) / 20;
        out[1] = t / 2;
        out[2] = t / 10;
        out[3] = t / 10;
        out[4] = t / 5;
        out[5] = t * 3 / 10;
    });
}

void BM_PolledPStates(benchmark::State& state) {
    setup();
    CPUCPStateConfig::instance().reset();
    CPUCPState plugin;
    plugin.processMetadata(messageMetadata(3, {"B_APERF_MSR", "B_MPERF_MSR"}).get());
    // Thread k runs (k + 1) * 10 % of the time at 2,800 x (k + 5) / 8 MHz.
    run(state, 3, 2, plugin, [](uint64_t t, int cpu, uint64_t* out) {
        const uint64_t mperf = t * static_cast<uint64_t>(cpu + 1) / 10;
        out[0] = mperf * static_cast<uint64_t>(cpu + 5) / 8;
        out[1] = mperf;
    });
}

BENCHMARK(BM_PolledCStates)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PolledPStates)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
