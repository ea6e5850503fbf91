// Package and DRAM power: polled energy-counter samples of one package through Power::process,
// package and DRAM messages in turn, into the two energy containers, finalised at the end.
// Then the throttling reasons: samples of the CPU reason register with four named reasons
// (PL1 always set, PL2 in one sample of five) through ThrotReason::process into the sampled
// and filtered containers. The containers keep the summaries of the shipped output
// configuration. Reports messages per second, the heap allocations per message while
// feeding, and the peak resident memory of the process.
//
// Quick by default (1,000,000 messages each); PAVRIT_BENCH_FULL=1 feeds 10,000,000:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_power_throt
// The peak memory of the two runs is the same: nothing grows with the number of messages.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "bench/metric_bench_setup.h"
#include "config/writer_interface_config_file_parser.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "plugins/core/power/power.h"
#include "plugins/core/cpu/throt_reason.h"

namespace {

constexpr int kCpus = 8;
constexpr uint64_t kPollTicks = 1000000;   // 100 ms of the 10 MHz clock
constexpr uint32_t kPackageSteps = 24576;  // 15 W at ESU 14 over 100 ms
constexpr uint32_t kDramSteps = 3277;      // 2 W

int64_t messageCount() {
    return bench::countFor(1000000, 10000000);
}

// The shipped output configuration of both features selects the summaries that are kept.
struct Setup : bench::ProcessorSetup {
    Setup() : ProcessorSetup(kCpus, 2) {
        const std::string source = __FILE__;
        const std::string configs = source.substr(0, source.rfind('/')) + "/../data/output_configs/";
        pwr::WriterInterfaceConfigFileParser::instance()->parse(
            {configs + "output_order.txt", configs + "power.txt", configs + "throt.txt"}, metadata);
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

void BM_Power(benchmark::State& state) {
    const int64_t count = messageCount();
    Power plugin;
    plugin.setSID(5);
    pwr::MsgMetadata package(5, 0, 0);
    pwr::MsgMetadata dram(5, 1, 0);
    pwr::MetricMetadata unit(5, -1);
    unit.addValue("PKG-PWR_PKG-EU_MSR", "658947");  // ESU 14
    plugin.processMetadata(&package);
    plugin.processMetadata(&dram);
    plugin.processMetadata(&unit);
    uint64_t payload = 0;
    pv_driver_msg message{};
    message.plugin_id = 5;
    message.payload_len = sizeof(payload);
    message.payload = reinterpret_cast<uint8_t*>(&payload);
    bench::feedAndFinalize(state, setup(), plugin, message, count, [&](int64_t i) {
        // Package and DRAM read at every poll; the 32-bit counters wrap now and then.
        const auto poll = static_cast<uint32_t>(i / 2);
        message.metric_id = static_cast<uint8_t>(i & 1);
        payload = message.metric_id == 0 ? 0xFFFF0000u + poll * kPackageSteps : poll * kDramSteps;
        message.tsc = kPollTicks * (poll + 1);
    });
}

void BM_ThrotReason(benchmark::State& state) {
    const int64_t count = messageCount();
    ThrotReason plugin;
    plugin.setSID(6);
    const char* const reasons[][2] = {{"IA-THROT_REASON-MAP_PROCHOT", "0"},
                                      {"IA-THROT_REASON-MAP_THERMAL", "1"},
                                      {"IA-THROT_REASON-MAP_PL1", "10"},
                                      {"IA-THROT_REASON-MAP_PL2", "11"}};
    for (const auto& reason : reasons) {
        pwr::MetricMetadata record(6, 0);
        record.addValue(reason[0], reason[1]);
        plugin.processMetadata(&record);
    }
    uint64_t payload = 0;
    pv_driver_msg message{};
    message.plugin_id = 6;
    message.metric_id = 0;
    message.payload_len = sizeof(payload);
    message.payload = reinterpret_cast<uint8_t*>(&payload);
    bench::feedAndFinalize(state, setup(), plugin, message, count, [&](int64_t i) {
        payload = i % 5 == 2 ? 0xC00 : 0x400;
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
    });
}

BENCHMARK(BM_Power)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ThrotReason)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
