// The telemetry workers: samples of 4 counters x 8 records (one per endpoint) x 4 IPs (8-bit
// fields) through a delta worker's and a value worker's process, each IP value into its
// metric. Reports IP values per second of feeding, the heap allocations per message and those
// after the first 100,000 messages, and the process's peak resident memory after the first
// 100,000 messages and at the end: a worker keeps no more memory for more messages.
//
// 1,000,000 messages per worker by default; PAVRIT_BENCH_FULL=1 feeds 10,000,000:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_aggr_telem
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/metric_bench_setup.h"
#include "feature_table/aggr_telem_value_instance.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "plugins/core/platform_controller/aggr_telem_delta_instance.h"
#include "runtime/quantity.h"

namespace {

constexpr int kCounters = 4;
constexpr int kRecords = 8;
constexpr int kIps = 4;
constexpr uint64_t kPollTicks = 100000;  // 10 ms of a 10 MHz clock
constexpr uint32_t kSocGuid = 0x1a067102;
constexpr int64_t kCheckpoint = 100000;

int64_t messageCount() {
    return bench::countFor(1000000, 10000000);
}

bench::MetricSetup& setup() {
    static bench::MetricSetup instance;
    static bool configured = false;
    if (!configured) {
        instance.environment.setVerbosity(PW_LOG_LEVEL_ERROR);
        instance.metadata.pvaClockFreqMHz = 10.0f;
        instance.metadata.startTSC = 1;
        configured = true;
    }
    return instance;
}

double peakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The layout of the feature: counter and IP keys, and the counters in payload order.
template <class Worker>
void describe(Worker& worker) {
    pwr::MsgMetadata order(1, 0, 0);
    pwr::MetricMetadata fields(1, 0);
    for (int c = 0; c < kCounters; ++c) {
        const std::string counter = "COUNTER" + std::to_string(c);
        order.addMetaValue(new pwr::OperationMetadata("PMT_" + counter + "_READ", "AGGR-TELEM", 16));
        for (int ip = 0; ip < kIps; ++ip) {
            fields.addValue("BENCH_C" + std::to_string(c) + "IP" + std::to_string(ip) + "-" + counter + "_BITS",
                            std::to_string(ip * 8 + 7) + ":" + std::to_string(ip * 8));
        }
    }
    fields.addValue("BENCH_ENTITY_CONSTANT_TOP-LEVEL-ENTITY", "SoC");
    worker.processMetadata(&order);
    worker.processMetadata(&fields);
}

template <class Worker>
void feed(benchmark::State& state, Worker& worker) {
    bench::MetricSetup& s = setup();
    using Clock = std::chrono::steady_clock;
    const int64_t count = messageCount();
    describe(worker);
    std::vector<uint8_t> payload(kCounters * kRecords * 16, 0);
    for (int r = 0; r < kCounters * kRecords; ++r) {
        const uint32_t guid = kSocGuid;
        const uint16_t entity = static_cast<uint16_t>(r % kRecords);
        std::memcpy(&payload[r * 16], &guid, 4);
        std::memcpy(&payload[r * 16 + 6], &entity, 2);
    }
    pv_driver_msg message{};
    message.payload_len = static_cast<uint16_t>(payload.size());
    message.payload = payload.data();
    Clock::duration feeding{};
    uint64_t allocations = 0;
    double checkpointMiB = 0;
    std::size_t allocatedAtCheckpoint = 0;
    for (auto _ : state) {
        worker.initReports(s.stream, s.metadata);
        const std::size_t allocatedBefore = pwr::test::allocationCount();
        const Clock::time_point start = Clock::now();
        for (int64_t i = 0; i < count; ++i) {
            for (int r = 0; r < kCounters * kRecords; ++r) {
                uint64_t raw = 0;
                std::memcpy(&raw, &payload[r * 16 + 8], 8);
                raw += 0x01020304u + static_cast<uint64_t>(r);  // every 8-bit field moves, some wrap
                std::memcpy(&payload[r * 16 + 8], &raw, 8);
            }
            message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
            worker.process(s.metadata, &message);
            if (i + 1 == kCheckpoint) {
                checkpointMiB = peakMiB();
                allocatedAtCheckpoint = pwr::test::allocationCount();
            }
        }
        feeding += Clock::now() - start;
        allocations += pwr::test::allocationCount() - allocatedBefore;
        state.counters["allocations_after_100k"] =
            static_cast<double>(pwr::test::allocationCount() - allocatedAtCheckpoint);
        worker.finalizeReports();
    }
    const double values = static_cast<double>(count) * kCounters * kRecords * kIps;
    state.counters["ip_values_per_s"] = values / std::chrono::duration<double>(feeding).count();
    state.counters["allocations_per_message"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * count);
    state.counters["peak_rss_MiB_at_100k"] = checkpointMiB;
    state.counters["peak_rss_MiB"] = peakMiB();
}

void BM_DeltaInstance(benchmark::State& state) {
    setup();
    AggrTelemDeltaInstance worker(1, 0, "bench-pwr", "Bench Power", "PMT-BENCH-PWR", "", pwr::Quantity::energy());
    feed(state, worker);
}

void BM_ValueInstance(benchmark::State& state) {
    setup();
    AggrTelemValueInstance worker(1, 0, "bench-temp", "Bench Temperatures", pwr::Quantity::temperature(), "",
                                  "PMT-BENCH-TEMP");
    feed(state, worker);
}

BENCHMARK(BM_DeltaInstance)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ValueInstance)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
