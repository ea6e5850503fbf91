// The kernel-driver collector's continuous data path: the records of each tick's read split
// into a message buffer of one store, as the front end hands it over.
//
//   bench_kernel_continuous                     quick: 100 ticks (a 10 s collection)
//   PAVRIT_BENCH_FULL=1 bench_kernel_continuous 1,000 ticks (100 s)
//
// Each tick holds what 64 MSR reads on 8 CPUs every 1 ms give in 100 ms: 51,200 records of
// an 8-byte payload, stamped in order. BM_SplitContinuousData reports split_Mrec_per_s (the
// split on one thread) and checks that the buffer gives back every record once, in order.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../tests/support/quiet_environment.h"
#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "plugins/core/collection/kernel_collector.h"

namespace {

using Clock = std::chrono::steady_clock;

uint64_t g_ticks = 100;
constexpr uint64_t kCpus = 8;
constexpr uint64_t kReads = 64;
constexpr uint64_t kSamplesPerTick = 100;
constexpr uint64_t kRecordsPerTick = kSamplesPerTick * kCpus * kReads;

// The driver's data of one tick: records stamped from `first` on.
void fillTick(std::vector<uint8_t>& data, uint64_t first) {
    constexpr std::size_t kPayload = 8;
    constexpr std::size_t kRecord = pwr::kDriverMsgHeaderSize + kPayload;
    data.resize(kRecordsPerTick * kRecord);
    uint8_t* at = data.data();
    for (uint64_t i = 0; i < kRecordsPerTick; ++i) {
        const uint64_t stamp = first + i;
        const pv_driver_msg_wire header{stamp, static_cast<uint16_t>(i / kReads % kCpus), 1,
                                        2,     static_cast<uint8_t>(i % kReads),          kPayload};
        std::memcpy(at, &header, sizeof(header));
        std::memcpy(at + sizeof(header), &stamp, kPayload);
        at += kRecord;
    }
}

void BM_SplitContinuousData(benchmark::State& state) {
    PVKernelCollector collector;
    std::vector<uint8_t>& data = PVKernelCollector::continuousData();
    for (auto _ : state) {
        pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), 1);
        double splitSeconds = 0;
        for (uint64_t tick = 0; tick < g_ticks; ++tick) {
            fillTick(data, tick * kRecordsPerTick);
            const auto start = Clock::now();
            std::size_t leftover = 0;
            collector.splitContinuousData(buffer, leftover, data.size());
            splitSeconds += std::chrono::duration<double>(Clock::now() - start).count();
            if (leftover != 0) {
                state.SkipWithError("a record was cut");
                return;
            }
        }
        buffer.reset();
        uint64_t expected = 0;
        while (const pv_driver_msg* record = buffer.nextMessage()) {
            if (record->tsc != expected) {
                state.SkipWithError("a record was lost or given twice");
                return;
            }
            ++expected;
        }
        if (expected != g_ticks * kRecordsPerTick) {
            state.SkipWithError("records lost");
            return;
        }
        state.counters["records"] = static_cast<double>(expected);
        state.counters["split_Mrec_per_s"] = static_cast<double>(expected) / 1e6 / splitSeconds;
    }
}

BENCHMARK(BM_SplitContinuousData)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const char* full = std::getenv("PAVRIT_BENCH_FULL");
    if (full != nullptr && std::strcmp(full, "1") == 0) {
        g_ticks = 1000;
    }
    pwr::test::installQuietEnvironment(PW_LOG_LEVEL_ERROR);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
