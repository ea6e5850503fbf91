// The five plug-ins of the internal metrics library: samples in the demo machines' layouts (one
// PS_ON counter; two CPPMVRIC registers with 32 named bits; two IVR counters; one 16-byte
// telemetry record for each discrete graphics status plug-in) through each plug-in's process,
// finalised at the end. Reports samples per second, the heap allocations per sample of the
// feeding, the finalisation's time and the peak resident memory.
//
// Quick by default (1,000,000 samples each); PAVRIT_BENCH_FULL=1 feeds 10,000,000:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_internal
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "bench/metric_bench_setup.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "plugins/internal/aggr_telem_gt_rcstate_status.h"
#include "plugins/internal/aggr_telem_pkg_cstate_status.h"
#include "plugins/internal/pch_ivr_state.h"
#include "plugins/internal/pch_ps_on.h"
#include "plugins/internal/slps0_config.h"

namespace {

// Measures what one sample costs in each of five metric plug-ins. Each benchmark creates its
// plug-in under id 12, hands it metadata through describe, points one driver message at a local
// buffer with messageOver, and gives bench::feedAndFinalize a callback that changes the buffer and
// the time stamp in place. The metadata has to come before the samples, since it names the
// registers and bit fields they hold. All five share one ProcessorSetup, built on first use.
constexpr uint64_t kPollTicks = 100000;  // 10 ms of a 10 MHz clock

int64_t sampleCount() {
    return bench::countFor(1000000, 10000000);
}

bench::ProcessorSetup& setup() {
    static bench::ProcessorSetup instance(8, 2);
    return instance;
}

// Sends up to two records, the operations first and the key/value pairs second; an empty list
// sends nothing. Both records live on this stack frame, so they are gone once the call returns.
void describe(MetricPlugin& plugin, int metricId, const std::vector<std::string>& operations,
              const std::vector<std::pair<std::string, std::string>>& values) {
    if (!operations.empty()) {
        pwr::MsgMetadata message(12, metricId, 0);
        for (const std::string& name : operations) {
            message.addMetaValue(new pwr::OperationMetadata(name, "MMIO", 4));
        }
        plugin.processMetadata(&message);
    }
    if (!values.empty()) {
        pwr::MetricMetadata metric(12, metricId);
        for (const auto& [key, value] : values) {
            metric.addValue(key, value);
        }
        plugin.processMetadata(&metric);
    }
}

// The message points into the caller's buffer without copying it, so the buffer must outlive the
// feeding and a later write to it changes the payload. The length field has 16 bits: size must not
// exceed 65,535.
pv_driver_msg messageOver(void* bytes, std::size_t size, uint8_t metricId) {
    pv_driver_msg message{};
    message.plugin_id = 12;
    message.metric_id = metricId;
    message.payload_len = static_cast<uint16_t>(size);
    message.payload = static_cast<uint8_t*>(bytes);
    return message;
}

void BM_PchPsOn(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    PchPsOn plugin;
    plugin.setSID(12);
    describe(plugin, 0, {"PS-ON-MSG"}, {{"PCH-PS-ON_REGS_RTCCLOCK", "8"}});
    // The counter starts 1,048,576 below overflow and gains 32,000 a sample: 32 additions leave it
    // 24,576 short, and the 33rd carries it past zero to 7,424.
    uint32_t counter = 0xFFF00000u;  // wraps during the run
    pv_driver_msg message = messageOver(&counter, sizeof(counter), 0);
    bench::feedAndFinalize(state, s, plugin, message, sampleCount(), [&](int64_t i) {
        counter += 32000;  // 10 % of 10 ms
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
    });
}

void BM_SLPS0Config(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    SLPS0Config plugin;
    plugin.setSID(12);
    std::vector<std::pair<std::string, std::string>> bits;
    // E0 to E15 take bits 0 to 15 and D0 to D15 take bits 16 to 31, so E5 gets "5" and D5 gets
    // "21".
    for (int bit = 0; bit < 16; ++bit) {
        bits.emplace_back("SLPS0-CONFIG_ENABLE-CPPMVRIC1_E" + std::to_string(bit), std::to_string(bit));
        bits.emplace_back("SLPS0-CONFIG_DISQUALIFIERS-CPPMVRIC2_D" + std::to_string(bit), std::to_string(bit + 16));
    }
    describe(plugin, 0, {"CPPMVRIC1_MMIO", "CPPMVRIC2_MMIO"}, bits);
    uint32_t words[2] = {0x20, 0x5};
    pv_driver_msg message = messageOver(words, sizeof(words), 0);
    bench::feedAndFinalize(state, s, plugin, message, sampleCount(), [&](int64_t i) {
        // 0x20 sets bit 5 alone and 0xFFFF sets bits 0 to 15, so 15 bits flip between one sample
        // and the next.
        words[0] = (i % 2) == 0 ? 0x20u : 0xFFFFu;
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
    });
}

void BM_PCHIvrState(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    PCHIvrState plugin;
    plugin.setSID(12);
    describe(plugin, 0, {"PCH-IVR-STATE_IVR1_MMIO", "PCH-IVR-STATE_IVR2_MMIO"}, {});
    // The first counter starts 256 below overflow, so the 11th addition of 25 wraps it to 19. The
    // second reaches at most 500,000,000 in a full run and does not wrap.
    uint32_t words[2] = {0xFFFFFF00u, 0};
    pv_driver_msg message = messageOver(words, sizeof(words), 0);
    bench::feedAndFinalize(state, s, plugin, message, sampleCount(), [&](int64_t i) {
        words[0] += 25;  // 25 % of 10 ms in 100 us units
        words[1] += 50;
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
    });
}

void BM_AggrTelemPkgCstateStatus(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    AggrTelemPkgCstateStatus plugin;
    plugin.setSID(12);
    describe(plugin, 1, {},
             {{"P_LISTS_CSTATES-LIST", "Pkg,Gt"}, {"P_LISTS_PKG-LSB", "4"}, {"P_LISTS_PKG-MSB", "6"},
              {"P_LISTS_PKG-STATES", "C0,C2,Not-C0,C6"}, {"P_LISTS_GT-LSB", "8"}, {"P_LISTS_GT-MSB", "11"},
              {"P_LISTS_GT-STATES", "RC0,RC1,RC2,RC3,RC4,RC5,RC6"}});
    uint8_t record[16] = {};
    // 0x610 holds 1 in bits 4 to 6 and 6 in bits 8 to 11; counted from 0 in the lists above, these
    // are C2 and RC6. 0x630 holds 3 and 6, for C6 and RC6.
    const uint64_t values[3] = {0x000, 0x610, 0x630};
    pv_driver_msg message = messageOver(record, sizeof(record), 1);
    bench::feedAndFinalize(state, s, plugin, message, sampleCount(), [&](int64_t i) {
        // The first 8 bytes of the record stay zero. memcpy works whatever the alignment of the
        // byte array.
        std::memcpy(record + 8, &values[i % 3], sizeof(uint64_t));
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
    });
}

void BM_AggrTelemGTRCstateStatus(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    AggrTelemGTRCstateStatus plugin;
    plugin.setSID(12);
    describe(plugin, 1, {}, {{"F_MASK-LOW", "8"}, {"F_MASK-HIGH", "11"}, {"F_STATE-MAP", "0-RC0,6-RC6"}});
    uint8_t record[16] = {};
    // Bits 8 to 11 hold 0 and then 6, the two keys of the state map, so the state changes on every
    // sample.
    const uint64_t values[2] = {0x000, 0x600};
    pv_driver_msg message = messageOver(record, sizeof(record), 1);
    bench::feedAndFinalize(state, s, plugin, message, sampleCount(), [&](int64_t i) {
        std::memcpy(record + 8, &values[i % 2], sizeof(uint64_t));
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
    });
}

BENCHMARK(BM_PchPsOn)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SLPS0Config)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PCHIvrState)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AggrTelemPkgCstateStatus)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AggrTelemGTRCstateStatus)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
