// Connected-standby analysis and ACPI method calls as post-processing feeds them.
//
// BM_AcpiCalls: 1,000,000 Kernel-Acpi method calls through ACPICalls::process, four paths in
// two namespaces by the three process classes in turn (the goal: at least 1,000,000 per second
// on one core, no allocation per call). Reports calls per second while feeding, the heap
// allocations per call, the finalisation time and the peak resident memory.
//
// Quick by default; PAVRIT_BENCH_FULL=1 feeds 5,000,000 calls:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_connected_standby
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/metric_bench_setup.h"
#include "plugins/platform/acpi/acpi_calls.h"
#include "plugins/platform/acpi/acpi_call_record.h"

namespace {

constexpr uint64_t kStep = 100;  // 10 us of the 10 MHz clock between events

struct Setup : bench::ProcessorSetup {
    Setup() : ProcessorSetup(4, 2) {}
};

void BM_AcpiCalls(benchmark::State& state) {
    static Setup s;
    const int64_t count = bench::countFor(1000000, 5000000);
    s.metadata.stopTSC = static_cast<uint64_t>(count + 2) * kStep;
    std::vector<std::vector<uint8_t>> calls = {
        acpi::test::callRecord(4, u"\\_SB.PCI0.LPCB.EC0._Q66"),
        acpi::test::callRecord(0, u"\\_GPE._L6F"),
        acpi::test::callRecord(1234, u"\\_SB.PCI0.XHC._PS0"),
        acpi::test::callRecord(4, u"\\_SB.PCI0.USBR._OFF"),
        acpi::test::callRecord(8, u"\\_GPE._E13"),
    };
    ACPICalls plugin;
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    pv_driver_msg message{};
    bench::feedAndFinalize(state, s, plugin, message, count, [&](int64_t i) {
        std::vector<uint8_t>& call = calls[static_cast<std::size_t>(i) % calls.size()];
        const uint64_t tsc = static_cast<uint64_t>(i + 1) * kStep;
        acpi::test::stamp(call, tsc);
        message.tsc = tsc;
        message.payload = call.data();
        message.payload_len = static_cast<uint16_t>(call.size());
    });
}

BENCHMARK(BM_AcpiCalls)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
