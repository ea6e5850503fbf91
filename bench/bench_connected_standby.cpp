// Connected-standby analysis and ACPI method calls as post-processing feeds them.
//
// BM_IdleResiliencyMoments: idle-resiliency moments of the trace driver (enter and exit in
// turn), each carrying one sample record of 20 residency counters, through
// ConnectedStandby::process, 10,000 and then 100,000 of them. The counters advance steadily,
// so the rows repeat their texts and the analysis keeps one descriptor per distinct row: the
// peak memory after 100,000 moments stays that after 10,000. Reports moments per second, the
// heap allocations per moment, the finalisation time and the peak resident memory.
//
// BM_AcpiCalls: 1,000,000 Kernel-Acpi method calls through ACPICalls::process, four paths in
// two namespaces by the three process classes in turn (the goal: at least 1,000,000 per second
// on one core, no allocation per call). Reports calls per second while feeding, the heap
// allocations per call, the finalisation time and the peak resident memory.
//
// Quick by default; PAVRIT_BENCH_FULL=1 feeds 5,000,000 calls:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_connected_standby
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/metric_bench_setup.h"
#include "framework/metadata.h"
#include "os/trace_event.h"
#include "plugins/core/os_traced/kernel_event.h"
#include "plugins/core/tracing/event_callbacks.h"
#include "plugins/platform/acpi/acpi_call_record.h"
#include "plugins/platform/acpi/acpi_calls.h"
#include "plugins/platform/standby/connected_standby.h"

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

constexpr int kRegisters = 20;
constexpr int kMessageId = 1;
constexpr uint64_t kMomentStep = 1000;  // 100 us of the 10 MHz clock between moments

template <typename T>
void put(std::vector<uint8_t>& bytes, T value) {
    const auto* raw = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

// A moment event: the record, then the timestamp words, the processor, the data length and
// one sample record of the counters.
std::vector<uint8_t> momentEvent(uint16_t id) {
    std::vector<uint8_t> data;
    put<uint32_t>(data, 0);
    put<uint32_t>(data, 0);
    put<uint32_t>(data, 0);
    put<uint32_t>(data, 8 + 4 * kRegisters);
    put<uint16_t>(data, 2);
    put<uint16_t>(data, 0);
    put<uint16_t>(data, kMessageId);
    put<uint16_t>(data, kRegisters);
    for (int r = 0; r < kRegisters; ++r) {
        put<uint32_t>(data, 0);
    }
    pwr::os::EventRecord record;
    record.eventHeader.providerId = kTraceDriverGuid;
    record.eventHeader.eventDescriptor.id = id;
    record.userDataLength = static_cast<uint16_t>(data.size());
    std::vector<uint8_t> bytes(sizeof(record) + data.size());
    std::memcpy(bytes.data(), &record, sizeof(record));
    std::copy(data.begin(), data.end(), bytes.begin() + sizeof(record));
    return bytes;
}

void BM_IdleResiliencyMoments(benchmark::State& state) {
    static Setup s;
    const int64_t count = state.range(0);
    s.metadata.stopTSC = static_cast<uint64_t>(count + 2) * kMomentStep;
    ConnectedStandby plugin;
    plugin.setSID(2);
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    pwr::MsgMetadata message(2, 0, kMessageId);
    message.setMsgName("PKGC-CS");
    for (int r = 0; r < kRegisters; ++r) {
        message.addMetaValue(
            new pwr::OperationMetadata("CONNECTED-STANDBY_PC" + std::to_string(r) + "_MSR", "MSR", 4));
    }
    pwr::MetricMetadata scale(2, 0);
    scale.addValue("CONNECTED-STANDBY_PKGC-CS-SCALE_VALUE", "@TSC");
    plugin.processMetadata(&scale);
    plugin.processMetadata(&message);
    std::vector<uint8_t> enter = momentEvent(5008);
    std::vector<uint8_t> exit = momentEvent(5009);
    pv_driver_msg driverMessage{};
    const std::size_t user = os_traced::kEventRecordSize;
    bench::feedAndFinalize(state, s, plugin, driverMessage, count, [&](int64_t i) {
        std::vector<uint8_t>& payload = i % 2 == 0 ? enter : exit;
        const uint64_t tsc = static_cast<uint64_t>(i + 1) * kMomentStep;
        const auto high = static_cast<uint32_t>(tsc >> 32);
        const auto low = static_cast<uint32_t>(tsc);
        std::memcpy(payload.data() + os_traced::kTimeStampOffset, &tsc, sizeof(tsc));
        std::memcpy(payload.data() + user, &high, sizeof(high));
        std::memcpy(payload.data() + user + 4, &low, sizeof(low));
        // Register r advances r x 5 % of the time: the same shares at every moment.
        for (uint32_t r = 0; r < kRegisters; ++r) {
            const auto counter = static_cast<uint32_t>(tsc * r / 20);
            std::memcpy(payload.data() + user + 24 + 4 * r, &counter, sizeof(counter));
        }
        driverMessage.tsc = tsc;
        driverMessage.payload = payload.data();
        driverMessage.payload_len = static_cast<uint16_t>(payload.size());
    });
}

BENCHMARK(BM_AcpiCalls)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_IdleResiliencyMoments)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
