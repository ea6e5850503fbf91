// The display plug-ins' sample paths: samples of the demo machine's shape through the process
// of DisplayStateOcc (DC5, DC6 and enable), DisplayRR (link M/N and totals, the vertical total
// switching between 60 and 48 Hz), PanelSelfRefresh (PSR2 status, three states) and DPST (one
// backlight's duty, three values), each into its container, finalised at the end. Each runs
// 100,000 samples and then 1,000,000 (10,000,000 with PAVRIT_BENCH_FULL=1): the rate, the heap
// allocations per sample and the peak resident memory, which stays as it was after the first
// run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "bench/metric_bench_setup.h"
#include "framework/metadata.h"
#include "plugins/platform/display/display_rr.h"
#include "plugins/platform/display/display_state_occ.h"
#include "plugins/platform/display/dpst.h"
#include "plugins/platform/display/panel_self_refresh.h"

namespace {

constexpr uint64_t kPollTicks = 1000000;  // 100 ms of a 10 MHz clock

bench::ProcessorSetup& setup() {
    static bench::ProcessorSetup instance(8, 2);
    return instance;
}

int64_t countOf(const benchmark::State& state) {
    return state.range(0) == 0 ? bench::countFor(1000000, 10000000) : state.range(0);
}

void metricRecord(MetricPlugin& plugin, const pwr::MetadataValues& values) {
    pwr::MetricMetadata record(1, 0);
    for (const auto& [key, value] : values) {
        record.addValue(key, value);
    }
    plugin.processMetadata(&record);
}

struct Sample {
    uint8_t payload[24] = {};
    pv_driver_msg message{};

    explicit Sample(uint16_t length, uint8_t msgId = 0) {
        message.plugin_id = 1;
        message.msg_id = msgId;
        message.payload_len = length;
        message.payload = payload;
    }
    void word(std::size_t index, uint32_t value) { std::memcpy(payload + 4 * index, &value, 4); }
};

void BM_DisplayStateOcc(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    DisplayStateOcc plugin;
    pwr::MetricMetadata record(1, -1);
    record.addValue("DISPLAY_CAP", "1073741824");
    for (const char* counter : {"DC5", "DC6", "ENABLE"}) {
        record.addValue("DISPLAY_COUNTERS", counter);
    }
    plugin.processMetadata(&record);
    Sample sample(12);
    bench::feedAndFinalize(state, s, plugin, sample.message, countOf(state), [&](int64_t i) {
        sample.message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
        sample.word(0, static_cast<uint32_t>(2 * i));
        sample.word(1, static_cast<uint32_t>(i / 2));
        sample.word(2, 2);
    });
}

void BM_DisplayRR(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    DisplayRR plugin;
    metricRecord(plugin, {{"HTOTAL-EDP-VALUE", "0x0897077F"},
                          {"VTOTAL-EDP-VALUE", "0x04640437"},
                          {"LINKM1-EDP-VALUE", "11"},
                          {"LINKN1-EDP-VALUE", "40"},
                          {"VERSION", "DE-1"},
                          {"DPLL-DIV", "0.1"},
                          {"LINK-RATE", "5400"}});
    Sample sample(24);
    sample.word(0, 11);
    sample.word(1, 40);
    sample.word(2, 0x0897077F);
    bench::feedAndFinalize(state, s, plugin, sample.message, countOf(state), [&](int64_t i) {
        sample.message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
        sample.word(3, i % 10 < 6 ? 0x04640437 : 0x057D0437);
    });
}

void BM_PanelSelfRefresh(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    PanelSelfRefresh plugin;
    pwr::MsgMetadata record(1, 0, 2);
    plugin.processMetadata(&record);
    Sample sample(4, 2);
    const uint32_t statuses[] = {0x80000000, 0x68000000, 0x04000000};
    bench::feedAndFinalize(state, s, plugin, sample.message, countOf(state), [&](int64_t i) {
        sample.message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
        sample.word(0, statuses[i % 3]);
    });
}

void BM_DPST(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    DPST plugin;
    metricRecord(plugin, {{"SBLC-PWM-FREQ1", "1000"}, {"DPST_ENABLED", "1"}});
    Sample sample(4);
    const uint32_t duties[] = {150, 500, 900};
    bench::feedAndFinalize(state, s, plugin, sample.message, countOf(state), [&](int64_t i) {
        sample.message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
        sample.word(0, duties[i % 3]);
    });
}

}  // namespace

BENCHMARK(BM_DisplayStateOcc)->Arg(100000)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DisplayRR)->Arg(100000)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PanelSelfRefresh)->Arg(100000)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DPST)->Arg(100000)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
