// Traced core C-states: C-state samples read at trace points (core C0 and C6 counters) and
// interrupt wakeup events of 8 one-thread cores through CPUCPState::process, then the
// containers finalised (the core concurrency accumulator among them). Each core alternates
// a wakeup and a sample; every idle period is attributed to its interrupt. Reports records
// per second while feeding, the finalisation time and the peak resident memory.
//
// Quick by default (1,000,000 records); PAVRIT_BENCH_FULL=1 feeds 10,000,000:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_cpu_cstate_traced
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/metric_bench_setup.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "plugins/core/cpu/cpu_cp_state.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"

namespace {

constexpr int kCores = 8;
constexpr uint64_t kPeriodTicks = 10000;  // 1 ms of a 10 MHz clock
constexpr uint8_t kCStateMsg = 5;
constexpr uint8_t kIrqMsg = 1;

struct Setup : bench::ProcessorSetup {
    Setup() : ProcessorSetup(kCores, 1) { metadata.baseFreqMHz = 10.0f; }
};

std::unique_ptr<pwr::MsgMetadata> messageMetadata(int metricId, int msgId,
                                                  const std::vector<std::string>& operations,
                                                  const std::string& name) {
    auto metadata = std::make_unique<pwr::MsgMetadata>(1, metricId, msgId);
    metadata->setMsgName(name);
    for (const std::string& operation : operations) {
        metadata->addMetaValue(new pwr::OperationMetadata(operation, "MSR", 8));
    }
    pwr::PWSet<std::string> triggers;
    triggers.insert("TRACEPOINT");
    metadata->setTriggers(triggers);
    return metadata;
}

using Clock = std::chrono::steady_clock;

void BM_TracedCStatesAndWakeups(benchmark::State& state) {
    static Setup s;
    CPUCPStateConfig::instance().reset();
    CPUCPState plugin;
    pwr::MetricMetadata inferred(1, 0);
    inferred.addValue("INFERRED-STATES", "CC1");
    plugin.processMetadata(&inferred);
    plugin.processMetadata(messageMetadata(0, kCStateMsg, {"B_CC0_MSR", "B_CC6_MSR"}, "BENCH").get());
    plugin.processMetadata(messageMetadata(2, kIrqMsg, {"IRQ"}, "WAKEUP_IRQ").get());
    const int64_t count = bench::countFor(1000000, 10000000);
    uint64_t counters[2] = {0, 0};
    int32_t irq = 9;
    pv_driver_msg sample{};
    sample.plugin_id = 1;
    sample.metric_id = 0;
    sample.msg_id = kCStateMsg;
    sample.payload_len = sizeof(counters);
    sample.payload = reinterpret_cast<uint8_t*>(counters);
    pv_driver_msg wakeup{};
    wakeup.plugin_id = 1;
    wakeup.metric_id = 2;
    wakeup.msg_id = kIrqMsg;
    wakeup.payload_len = sizeof(irq);
    wakeup.payload = reinterpret_cast<uint8_t*>(&irq);
    Clock::duration feeding{};
    Clock::duration finalising{};
    for (auto _ : state) {
        plugin.initReports(s.stream, s.metadata);
        CPUCPStateConfig::instance().irqNames[9] = "acpi";
        const Clock::time_point start = Clock::now();
        for (int64_t i = 0; i < count; ++i) {
            // Records 2n and 2n + 1 of a core: its wakeup, then its sample of period n.
            const int core = static_cast<int>((i / 2) % kCores);
            const uint64_t period = static_cast<uint64_t>(i / (2 * kCores)) + 1;
            const uint64_t t = kPeriodTicks * period + static_cast<uint64_t>(core) * 100;
            if (i % 2 == 0) {
                wakeup.tsc = t - kPeriodTicks / 2;
                wakeup.cpuidx = static_cast<uint16_t>(core);
                plugin.process(s.metadata, &wakeup);
                continue;
            }
            // Core k idle in C6 for (k + 1) / 10 of each period, active for the rest less 5 %.
            counters[0] =
                period * kPeriodTicks * static_cast<uint64_t>(9 - core) / 10 - period * kPeriodTicks / 20;
            counters[1] = period * kPeriodTicks * static_cast<uint64_t>(core + 1) / 10;
            sample.tsc = t;
            sample.cpuidx = static_cast<uint16_t>(core);
            plugin.process(s.metadata, &sample);
        }
        plugin.process(s.metadata, nullptr);
        const Clock::time_point fed = Clock::now();
        plugin.finalizeReports();
        feeding += fed - start;
        finalising += Clock::now() - fed;
    }
    bench::reportFeedAndFinalize(state, "records_per_s", count, feeding, finalising);
}

BENCHMARK(BM_TracedCStatesAndWakeups)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
