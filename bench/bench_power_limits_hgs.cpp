// The package power limits and the hardware feedback for hybrid scheduling:
// - the demo's two power-limit messages (MSR: limit and temperature registers; MMIO: the
//   limit copy), 7 entities, through PowerLimitsImpl::process;
// - feedback samples of 8 logical processors x 4 classes x 2 capabilities through
//   HGSFeedbackState::process.
// Reports messages (samples) per second of feeding, heap allocations per message, and the
// process's peak resident memory after the first 100,000 messages and at the end: neither
// keeps more memory for more messages.
//
// 1,000,000 of each by default; PAVRIT_BENCH_FULL=1 feeds 10,000,000:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_power_limits_hgs
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/metric_bench_setup.h"
#include "framework/metadata.h"
#include "plugins/platform/cpu/hgs_feedback.h"
#include "plugins/platform/power/power_limits_impl.h"

namespace {

constexpr uint64_t kPollTicks = 100000;  // 10 ms of a 10 MHz clock
// feed compares this with i + 1, so the snapshot is taken right after message 100,000. A run has
// to feed at least that many messages, or the snapshot stays at zero; 1,000,000 and 10,000,000
// both do.
constexpr int64_t kCheckpoint = 100000;
constexpr int kProcessors = 8;
constexpr uint32_t kClasses = 4;

int64_t messageCount() {
    return bench::countFor(1000000, 10000000);
}

// Built at the first call and shared by both benchmarks, so what one of them stores in its
// metadata is still there for the other.
bench::ProcessorSetup& setup() {
    static bench::ProcessorSetup instance(kProcessors, 2);
    return instance;
}

// Linux gives ru_maxrss in KiB, hence the division. It is a high-water mark of the whole process
// and does not fall, so the second benchmark starts from the first one's peak.
double peakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Feeds `count` messages, each made by fill(i), through process; the figures under `rateName`.
template <class Process, class Fill>
void feed(benchmark::State& state, const char* rateName, int64_t count, Process process, Fill fill) {
    using Clock = std::chrono::steady_clock;
    // Only differences of this running count are reported, which keeps allocations made while
    // preparing the plug-in out of the figures.
    const std::size_t allocatedBefore = pwr::test::allocationCount();
    std::size_t allocatedAtCheckpoint = 0;
    double checkpointMiB = 0;
    const Clock::time_point start = Clock::now();
    for (int64_t i = 0; i < count; ++i) {
        // fill rewrites a message owned by the benchmark and returns its address; process handles
        // it before the next fill changes it. The time of fill is part of the measured rate.
        process(fill(i));
        if (i + 1 == kCheckpoint) {
            checkpointMiB = peakMiB();
            allocatedAtCheckpoint = pwr::test::allocationCount();
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters[rateName] = static_cast<double>(count) / seconds;
    state.counters["allocations_per_message"] =
        static_cast<double>(pwr::test::allocationCount() - allocatedBefore) / static_cast<double>(count);
    state.counters["allocations_after_100k"] =
        static_cast<double>(pwr::test::allocationCount() - allocatedAtCheckpoint);
    state.counters["peak_rss_MiB_at_100k"] = checkpointMiB;
    state.counters["peak_rss_MiB"] = peakMiB();
}

// The last constructor argument, 0 or 1, is the msg_id that BM_PowerLimits puts on the matching
// message. The operations of the MSR message are added in the order of its payload: the limit
// value first, then the temperature value.
void describePowerLimits(PowerLimitsImpl& impl) {
    pwr::MsgMetadata msr(1, 0, 0);
    msr.addMetaValue(new pwr::OperationMetadata("PWR-LIMITS_LIMIT_MSR", "MSR", 8));
    msr.addMetaValue(new pwr::OperationMetadata("PWR-LIMITS_TEMP_MSR", "MSR", 8));
    pwr::MsgMetadata mmio(1, 0, 1);
    mmio.addMetaValue(new pwr::OperationMetadata("PWR-LIMITS_MMIOLIMIT_MMIO", "MMIO", 8));
    pwr::MetricMetadata fields(1, 0);
    // The source repeats the operation's name in another order: PWR-LIMITS_LIMIT_MSR becomes
    // MSR:LIMIT. A change to one has to be made in the other too.
    for (const char* source : {"MSR:LIMIT", "MMIO:MMIOLIMIT"}) {
        const std::string s = source;
        fields.addValue("PWR-LIMITS_PL1:VAL:" + s + ":BITS_RANGE", "14:0");
        fields.addValue("PWR-LIMITS_PL1:VAL:" + s + ":BITS-ENABLE_RANGE", "15");
        fields.addValue("PWR-LIMITS_PL1:TAU:" + s + ":BITS-Y_RANGE", "21:17");
        fields.addValue("PWR-LIMITS_PL1:TAU:" + s + ":BITS-X_RANGE", "23:22");
        fields.addValue("PWR-LIMITS_PL2:VAL:" + s + ":BITS_RANGE", "46:32");
        fields.addValue("PWR-LIMITS_PL2:VAL:" + s + ":BITS-ENABLE_RANGE", "47");
    }
    fields.addValue("PWR-LIMITS_TCC:OFFSET:MSR:TEMP:BITS_RANGE", "29:24");
    for (const char* range : {"VAL-MSR", "VAL-MMIO"}) {
        fields.addValue(std::string("PWR-LIMITS_PKG-UNITS-") + range + "-BITS_RANGE", "3:0");
    }
    for (const char* range : {"TAU-MSR", "TAU-MMIO"}) {
        fields.addValue(std::string("PWR-LIMITS_PKG-UNITS-") + range + "-BITS_RANGE", "19:16");
    }
    fields.addValue("PWR-LIMITS_PKG-UNITS-OFFSET-MSR-BITS_RANGE", "0:0");
    // 658947 is 0xA0E03, so the ranges above select 3 from bits 3:0, 10 from bits 19:16 and 1 from
    // bit 0.
    fields.addValue("PWR-LIMITS_PKG-UNITS-MSR_MSR", "658947");
    fields.addValue("PWR-LIMITS_PKG-UNITS-MMIO_MMIO", "658947");
    impl.processMetadata(&msr);
    impl.processMetadata(&mmio);
    impl.processMetadata(&fields);
}

void BM_PowerLimits(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    const int64_t count = messageCount();
    for (auto _ : state) {
        PowerLimitsImpl impl(1);
        describePowerLimits(impl);
        impl.initReports(s.metadata);
        // By the bit ranges described above, the first value holds PL1 = 0xE0 (224) with enable
        // bit 15 set, Y = 14, X = 3, and PL2 = 0x200 (512) with enable bit 47 set. The second
        // holds a TCC offset of 5. The MMIO copy differs only in bit 47, which is clear.
        uint64_t msrValues[2] = {0x0000820000DC80E0, 0x05640000};
        uint64_t mmioValue = 0x0000020000DC80E0;
        pv_driver_msg msr{};
        msr.msg_id = 0;
        msr.payload_len = sizeof(msrValues);
        msr.payload = reinterpret_cast<uint8_t*>(msrValues);
        pv_driver_msg mmio{};
        mmio.msg_id = 1;
        mmio.payload_len = sizeof(mmioValue);
        mmio.payload = reinterpret_cast<uint8_t*>(&mmioValue);
        feed(
            state, "messages_per_s", count, [&impl](const pv_driver_msg* message) { impl.process(message); },
            [&](int64_t i) {
                // Two messages per poll; the power values move a little from poll to poll.
                const uint64_t poll = static_cast<uint64_t>(i / 2 + 1);
                // Messages 0 and 1 both belong to poll 1 and carry tick 100,000; messages 2 and 3
                // carry 200,000.
                if (i % 2 == 0) {
                    // Replaces the low byte alone, so the enable bit and the time window survive:
                    // poll 1 turns 0x80E0 into 0x8001. The PL1 value thus cycles through 0 to 255.
                    msrValues[0] = (msrValues[0] & ~uint64_t{0xFF}) | (poll & 0xFF);
                    msr.tsc = kPollTicks * poll;
                    return &msr;
                }
                mmio.tsc = kPollTicks * poll;
                return &mmio;
            });
        // Runs after feed has stored its counters, so finalising is in neither the rate nor the
        // allocation figures.
        impl.finalizeReports();
    }
}

void BM_HGSFeedback(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    const int64_t count = messageCount();
    std::string mapping;
    const int rows[kProcessors] = {0, 0, 1, 1, 2, 3, 4, 5};
    for (int cpu = 0; cpu < kProcessors; ++cpu) {
        // Builds pairs of processor and table row, "0 0 1 0 2 1 3 1 ...": processors 0 and 1 share
        // row 0, 2 and 3 share row 1, and the other four have a row each.
        mapping += std::to_string(cpu) + " " + std::to_string(rows[cpu]) + " ";
    }
    // Goes into the shared metadata before feeding, because process receives that metadata with
    // each sample.
    s.metadata.buildHGSFeedbackMapping(mapping);
    for (auto _ : state) {
        HGSFeedbackState feedback(1);
        pwr::MetricMetadata classes(1, 0);
        classes.addValue("HGS-PLUS-NUM-CLASSES-VALUE", std::to_string(kClasses));
        feedback.processMetadata(&classes);
        feedback.initReports(s.metadata);
        // 8 + 2 * 4 * 7 = 64 bytes: 8 at the start, then seven groups of 8, one byte per class and
        // capability. The first group stays zero; the other six match rows 0 to 5 of the mapping.
        // A higher row would need a longer table.
        std::vector<uint8_t> table(8 + 2 * kClasses * 7, 0);
        pv_driver_msg message{};
        message.msg_id = 10;
        message.payload_len = static_cast<uint16_t>(table.size());
        message.payload = table.data();
        feed(
            state, "samples_per_s", count,
            [&feedback, &s](const pv_driver_msg* sample) { feedback.process(s.metadata, sample); },
            [&](int64_t i) {
                // Capabilities move among a few levels, as the hardware ranks processors.
                static const uint8_t kLevels[] = {100, 128, 200, 255};
                for (std::size_t b = 8 + 2 * kClasses; b < table.size(); ++b) {
                    // Moves each filled byte one level on with every sample: byte 16 goes 100,
                    // 128, 200, 255 and then repeats. No sample equals the one before it.
                    table[b] = kLevels[static_cast<std::size_t>(i + static_cast<int64_t>(b)) % 4];
                }
                message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
                return &message;
            });
        feedback.finalizeReports();
    }
}

// One iteration is enough because feed loops over the messages itself; a second would overwrite
// the counters of the first.
BENCHMARK(BM_PowerLimits)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HGSFeedback)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
