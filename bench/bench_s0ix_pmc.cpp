// The PMC register workers on the demo's layouts, each message through the plug-in's process
// into its container, finalised:
//   - S0ix substate residency: three 32-bit residency counters per sample;
//   - S0ix substate status: two status words, three IP blocks;
//   - S0ix substate debug: blocker samples of three counters and breaker samples of one, in
//     turn;
//   - platform LTR: six registers per sample, ten decoded text values (three per aggregate,
//     two per component).
// Each reports its rate, the heap allocations per message while feeding, and the peak
// resident memory after a tenth of the messages, to compare with the end.
//
// Quick by default (1,000,000 messages); PAVRIT_BENCH_FULL=1 feeds 10,000,000:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_s0ix_pmc
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>

#include "bench/metric_bench_setup.h"
#include "framework/metadata.h"
#include "plugins/platform/pmc/platform_ltr.h"
#include "plugins/platform/pmc/s0ix_substate_dbg.h"
#include "plugins/platform/pmc/s0ix_substate_res.h"
#include "plugins/platform/pmc/s0ix_substate_sts.h"

namespace {

constexpr uint64_t kPollTicks = 100000;  // 10 ms of a 10 MHz clock

int64_t messageCount() {
    return bench::countFor(1000000, 10000000);
}

double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

bench::ProcessorSetup& setup() {
    static bench::ProcessorSetup instance(2, 1);
    return instance;
}

pv_driver_msg messageOf(uint32_t* words, std::size_t count) {
    pv_driver_msg message{};
    message.plugin_id = 7;
    message.metric_id = 0;
    message.payload_len = static_cast<uint16_t>(count * sizeof(uint32_t));
    message.payload = reinterpret_cast<uint8_t*>(words);
    return message;
}

// 10 ms samples of counters in microseconds at 12, 5 and 3 %.
void BM_S0ixSubstateResProcess(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    uint32_t words[3] = {0, 0, 0};
    pv_driver_msg message = messageOf(words, 3);
    S0ixSubstateRes plugin;
    plugin.setSID(7);
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    pwr::MsgMetadata order(7, 0, 0);
    for (const char* key : {"S0IX-SUBS-RES_s0i2.0-CTR_OFFSET", "S0IX-SUBS-RES_s0i2.1-CTR_OFFSET",
                            "S0IX-SUBS-RES_s0i2.2-CTR_OFFSET"}) {
        order.addMetaValue(new pwr::OperationMetadata(key, "MMIO", 4));
    }
    pwr::MetricMetadata settings(7, 0);
    settings.addValue("CALC-SCALE", "1");
    plugin.processMetadata(&order);
    plugin.processMetadata(&settings);
    double rssAfterTenth = 0;
    const int64_t count = messageCount();
    bench::feedAndFinalize(state, s, plugin, message, count, [&](int64_t i) {
        words[0] += 1200;
        words[1] += 500;
        words[2] += 300;
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
        if (i + 1 == count / 10) {
            rssAfterTenth = peakRssMiB();
        }
    });
    state.counters["peak_rss_tenth_MiB"] = rssAfterTenth;
}

void BM_S0ixSubstateStsProcess(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    uint32_t words[2] = {0x24, 0};
    pv_driver_msg message = messageOf(words, 2);
    S0ixSubstateSts plugin;
    plugin.setSID(7);
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    pwr::MetricMetadata maps(7, 0);
    maps.addValue("S0IX-SUBS-STATUS_STS0-MAP_SATA", "2");
    maps.addValue("S0IX-SUBS-STATUS_STS0-MAP_XHCI", "5");
    maps.addValue("S0IX-SUBS-STATUS_STS1-MAP_GBE", "0");
    plugin.processMetadata(&maps);
    double rssAfterTenth = 0;
    const int64_t count = messageCount();
    bench::feedAndFinalize(state, s, plugin, message, count, [&](int64_t i) {
        words[0] = (i & 1) != 0 ? 0x04 : 0x24;
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
        if (i + 1 == count / 10) {
            rssAfterTenth = peakRssMiB();
        }
    });
    state.counters["peak_rss_tenth_MiB"] = rssAfterTenth;
}

// One-second samples of millisecond counters: blockers at 25, 10 and (inverted) 90 %, the
// breaker at 2 %.
void BM_S0ixSubstateDbgProcess(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    uint32_t blockers[3] = {0, 0, 0};
    uint32_t breaker[1] = {0};
    pv_driver_msg message = messageOf(blockers, 3);
    S0ixSubstateDbg plugin;
    plugin.setSID(7);
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    pwr::MsgMetadata order(7, 0, 0);
    for (const char* name : {"BLOCK-0x0", "BLOCK-0x4", "BLOCK-0x8", "BREAK-0x0"}) {
        order.addMetaValue(new pwr::OperationMetadata(name, "MMIO", 4));
    }
    pwr::MetricMetadata settings(7, 0);
    settings.addValue("CALC-SCALE", "1");
    settings.addValue("S0IX-SUBS-DBG_Block:PMC:IP-Not-Ready_COUNTER", "0x0");
    settings.addValue("S0IX-SUBS-DBG_Block:USB:LTR-Not-Met_COUNTER", "0x4");
    settings.addValue("S0IX-SUBS-DBG_Block-Inv:CPU:Active_COUNTER", "0x8");
    settings.addValue("S0IX-SUBS-DBG_Break:PCIE:Wake_COUNTER", "0x0");
    plugin.processMetadata(&order);
    plugin.processMetadata(&settings);
    double rssAfterTenth = 0;
    const int64_t count = messageCount();
    bench::feedAndFinalize(state, s, plugin, message, count, [&](int64_t i) {
        const uint64_t sample = static_cast<uint64_t>(i / 2 + 1);
        if ((i & 1) == 0) {
            blockers[0] += 250;
            blockers[1] += 100;
            blockers[2] += 900;
            message = messageOf(blockers, 3);
        } else {
            breaker[0] += 20;
            message = messageOf(breaker, 1);
            message.msg_id = 1;
        }
        message.tsc = kPollTicks * 100 * sample;  // one second of the 10 MHz clock per sample
        if (i + 1 == count / 10) {
            rssAfterTenth = peakRssMiB();
        }
    });
    state.counters["peak_rss_tenth_MiB"] = rssAfterTenth;
}

// The demo's registers: aggregates, CPPM-MISC-CFG, VR-CURRENT-CFG, SATA changing at every
// sample, XHCI.
void BM_PlatformLtrProcess(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    uint32_t words[6] = {0x07FBFDFE, 0x3E800, 0xFFFFE, 0x90019001, 0x35, 0x8802};
    pv_driver_msg message = messageOf(words, 6);
    message.metric_id = 11;
    PlatformLTR plugin;
    plugin.setSID(7);
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    pwr::MsgMetadata order(7, 11, 0);
    for (const char* name : {"P_AGGREGATE-SUBSYSTEM_", "P_CPPM-MISC-CFG_", "P_CUR-PLT_", "P_SATA_",
                             "P_VR-CURRENT-CFG_", "P_XHCI_"}) {
        order.addMetaValue(new pwr::OperationMetadata(name, "MMIO", 4));
    }
    pwr::MetricMetadata ignore(7, 11);
    ignore.addValue("P_SATA_IGNORE-BIT", "3");
    ignore.addValue("P_LTR-IGNORE-REGISTER_", "8");
    plugin.processMetadata(&order);
    plugin.processMetadata(&ignore);
    double rssAfterTenth = 0;
    const int64_t count = messageCount();
    bench::feedAndFinalize(state, s, plugin, message, count, [&](int64_t i) {
        words[3] = (i & 1) != 0 ? 0x88028802 : 0x90019001;
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
        if (i + 1 == count / 10) {
            rssAfterTenth = peakRssMiB();
        }
    });
    state.counters["peak_rss_tenth_MiB"] = rssAfterTenth;
}

BENCHMARK(BM_S0ixSubstateResProcess)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_S0ixSubstateStsProcess)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_S0ixSubstateDbgProcess)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PlatformLtrProcess)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
