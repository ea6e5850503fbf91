// The module C-state, PMC power status, PCH IP status, package C-state debug and configuration,
// south-complex device state, S0i3 residency and debug, and PCH IP latency limit plug-ins:
// samples in the demo machine's layouts (four 64-bit module C-state counters; three 64-bit PMC
// status words with five components; six 32-bit PCH registers with four blocks, the CSME among
// them; two 32-bit blocking-event counters in one table; the south complex's three words; the
// configuration register and three IRT registers; the tablet's four S0i3 counters; one S0i3
// reason word of two reasons; three 32-bit latency limit counters)
// through each plug-in's process, finalised at the end. Reports samples per second, the heap
// allocations per sample of the feeding, the finalisation's time and the peak resident memory.
//
// Quick by default (1,000,000 samples each); PAVRIT_BENCH_FULL=1 feeds 10,000,000:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_pmc_status
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/metric_bench_setup.h"
#include "framework/driver_interface.h"
#include "framework/metadata.h"
#include "plugins/platform/pmc/cpu_pkgc_dbg.h"
#include "plugins/platform/pmc/cpu_pkgc_state_cfg.h"
#include "plugins/platform/pmc/latency_limit.h"
#include "plugins/platform/pmc/module_cstate.h"
#include "plugins/platform/pmc/pch_ip_status.h"
#include "plugins/platform/pmc/pmc_power_status.h"
#include "plugins/platform/pmc/pmc_scd_state.h"
#include "plugins/platform/pmc/s0i3.h"
#include "plugins/platform/pmc/s0i3_dbg.h"

namespace {

// The benchmarks stamp sample i with (i + 1) * kPollTicks, so the first sample lies at 100000
// rather than 0 and the time stamps rise strictly. The per-poll steps below are worked out for
// this interval and change their meaning if it changes.
constexpr uint64_t kPollTicks = 100000;  // 10 ms of a 10 MHz clock

int64_t sampleCount() {
    return bench::countFor(1000000, 10000000);
}

// Built on the first call and then shared by the benchmarks of this program, so the stream and the
// system metadata are the same objects for each plug-in.
bench::ProcessorSetup& setup() {
    static bench::ProcessorSetup instance(8, 2);
    return instance;
}

// Hands over the message metadata before the metric constants. The operation names stand in the
// order in which the callers lay out their payload words, so moving a name means moving its word
// too. Both metadata objects are locals and end with this call.
void describe(MetricPlugin& plugin, const std::vector<std::string>& operations,
              const std::vector<std::pair<std::string, std::string>>& values) {
    pwr::MsgMetadata message(12, 0, 0);
    for (const std::string& name : operations) {
        message.addMetaValue(new pwr::OperationMetadata(name, "MMIO", 8));
    }
    pwr::MetricMetadata metric(12, 0);
    for (const auto& [key, value] : values) {
        metric.addValue(key, value);
    }
    plugin.processMetadata(&message);
    plugin.processMetadata(&metric);
}

// The message points at the caller's words and copies none of them: a feeding step that changes
// the words changes the payload of the next sample, and the words must outlive the message. The
// length is in bytes, 32 for four words, and has to fit in 16 bits. The cleared message leaves the
// metric id and the CPU index at 0.
pv_driver_msg messageOver(uint64_t* words, std::size_t count) {
    pv_driver_msg message{};
    message.plugin_id = 12;
    message.payload_len = static_cast<uint16_t>(count * sizeof(uint64_t));
    message.payload = reinterpret_cast<uint8_t*>(words);
    return message;
}

// The counters are cumulative. A poll is 1000000 counts, of which module 0 spends 750000 in C1 and
// C6 and module 1 spends 850000, so 25 % and 15 % are left for C0, the state named as inferred.
void BM_ModuleCState(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    ModuleCState plugin;
    plugin.setSID(12);
    describe(plugin,
             {"MODULE-CSTATE_Module0-C1_MMIO", "MODULE-CSTATE_Module0-C6_MMIO", "MODULE-CSTATE_Module1-C1_MMIO",
              "MODULE-CSTATE_Module1-C6_MMIO"},
             {{"MODULE-CSTATE_SCALE_CALC-SCALE", "100"}, {"MODULE-CSTATE_INFERRED_INFERRED-STATE", "C0"}});
    // Per poll of 10 ms at 100 MHz: C1 25 %, C6 50 %; C1 5 %, C6 80 %.
    const uint64_t steps[4] = {250000, 500000, 50000, 800000};
    uint64_t words[4] = {0, 0, 0, 0};
    pv_driver_msg message = messageOver(words, 4);
    bench::feedAndFinalize(state, s, plugin, message, sampleCount(), [&](int64_t i) {
        for (int c = 0; c < 4; ++c) {
            // The largest step adds up to 8e12 over 10,000,000 samples, so these 64-bit counters
            // do not wrap.
            words[c] += steps[c];
        }
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
    });
}

// The mapped values are bit numbers within the status word their key names. Nothing accumulates
// here: each sample is a fresh picture of the bits.
void BM_PMCPowerStatus(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    PMCPowerStatus plugin;
    plugin.setSID(12);
    describe(plugin,
             {"PMC-POWER-STATUS_PMC-POWERGATED_MMIO", "PMC-POWER-STATUS_PMC-D3_MMIO",
              "PMC-POWER-STATUS_PMC-D0i3_MMIO"},
             {{"MAP-PMC-POWERGATED_ISH", "40"},
              {"MAP-PMC-D3_XHCI", "3"},
              {"MAP-PMC-D3_AUDIO", "4"},
              {"MAP-PMC-D3_NVME", "2"},
              {"MAP-PMC-D0i3_I2C0", "6"}});
    uint64_t words[3] = {0, 0, 0};
    // Bit 40, the ISH, is set in every second sample. The one must be 64 bits wide, as shifting a
    // plain int by 40 is undefined.
    const uint64_t gated[2] = {uint64_t{1} << 40, 0};
    // 0x18 sets bits 3 and 4, XHCI and AUDIO, and 0x8 sets XHCI alone. XHCI is thus set in every
    // second sample and AUDIO in every fourth, while NVME, bit 2, stays clear throughout, as does
    // the whole D0i3 word.
    const uint64_t d3[4] = {0x18, 0, 0x8, 0};
    pv_driver_msg message = messageOver(words, 3);
    bench::feedAndFinalize(state, s, plugin, message, sampleCount(), [&](int64_t i) {
        words[0] = gated[i % 2];
        words[1] = d3[i % 4];
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
    });
}

void BM_PCHIPStatus(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    PCHIPStatus plugin;
    plugin.setSID(12);
    describe(plugin,
             {"PCH-IP-STATUS_REG0-PG0_MMIO", "PCH-IP-STATUS_REG1-PG1_MMIO", "PCH-IP-STATUS_REG2-PG2_MMIO",
              "PCH-IP-STATUS_REG0-P-ACK0_MMIO", "PCH-IP-STATUS_REG1-P-ACK1_MMIO", "PCH-IP-STATUS_REG2-P-ACK2_MMIO"},
             {{"MAP-REG0-PG0_SATA", "2"},
              {"MAP-REG0-PG0_XHCI", "5"},
              {"MAP-REG1-PG1_GBE", "0"},
              {"MAP-REG1-PG1_CSME-ROM", "7"}});
    // The first three words are the PG registers and the last three the P-ACK registers, in the
    // order of the names above. 0x24 sets bits 2 and 5, SATA and XHCI; 0x80 sets bit 7, CSME-ROM,
    // and leaves GBE at bit 0 clear.
    uint32_t words[6] = {0x24, 0x80, 0, 0x11, 0x22, 0x1};
    pv_driver_msg message{};
    message.plugin_id = 12;
    message.payload_len = sizeof(words);
    message.payload = reinterpret_cast<uint8_t*>(words);
    bench::feedAndFinalize(state, s, plugin, message, sampleCount(), [&](int64_t i) {
        // 0x4 keeps SATA's bit and drops XHCI's, so only XHCI changes from poll to poll among the
        // mapped blocks.
        words[0] = (i % 2) == 0 ? 0x24 : 0x4;
        words[5] = (i % 2) == 0 ? 0x1 : 0x3;
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
    });
}

void BM_CPUPkgCDbg(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    CPUPkgCDbg plugin;
    plugin.setSID(12);
    pwr::MetricMetadata constants(12, 0);
    // The ids 1 and 2 tie the table to the BLK:1 and BLK:2 counters below. Only blocker 1 gets a
    // description, so blocker 2 is fed without one.
    constants.addValue("CPU-PKGC-DBG_TABLE:BLOCKERS:PkgC10-Blockers_IDS", "1,2");
    constants.addValue("CPU-PKGC-DBG_DESCRIPTION:BLOCKERS:1_TEXT", "PCIe latency tolerance");
    plugin.processMetadata(&constants);
    pwr::MsgMetadata counters(12, 0, 0);
    // The message name is the table name used in the constants' keys, and it has to be set before
    // the metadata is processed.
    counters.setMsgName("BLOCKERS");
    counters.addMetaValue(new pwr::OperationMetadata("CPU-PKGC-DBG_BLK:1:PCIE-LTR_MMIO", "MMIO", 4));
    counters.addMetaValue(new pwr::OperationMetadata("CPU-PKGC-DBG_BLK:2:DMI_MMIO", "MMIO", 4));
    plugin.processMetadata(&counters);
    // Per poll of 10 ms: 50 and 10 a second, from values that wrap soon.
    uint32_t words[2] = {0xFFFFFF00u, 0xFFFFFFF0u};
    pv_driver_msg message{};
    message.plugin_id = 12;
    message.payload_len = sizeof(words);
    message.payload = reinterpret_cast<uint8_t*>(words);
    bench::feedAndFinalize(state, s, plugin, message, sampleCount(), [&](int64_t i) {
        // At 100 polls a second, one more on every second poll makes 50 a second. The 256th
        // increment, at i = 510, takes the counter from 0xFFFFFFFF to 0; the second counter wraps
        // at its 16th, at i = 150.
        words[0] += (i % 2) == 0 ? 1 : 0;
        words[1] += (i % 10) == 0 ? 1 : 0;
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
    });
}

// This plug-in gets its id but no metadata, unlike the others here, so the three words are all it
// has to work from.
void BM_PMCSCDState(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    PMCSCDState plugin;
    plugin.setSID(12);
    uint32_t words[3] = {0x00010001u, 0x1, 0x7};
    pv_driver_msg message{};
    message.plugin_id = 12;
    message.payload_len = sizeof(words);
    message.payload = reinterpret_cast<uint8_t*>(words);
    bench::feedAndFinalize(state, s, plugin, message, sampleCount(), [&](int64_t i) {
        // Bit 18 flips on each poll while bit 0 stays set; the other two words never change.
        words[1] = (i % 2) == 0 ? 0x1 : 0x40001;
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
    });
}

// The constant 67108872 is 0x04000008, the same value as the first payload word. Its field at bit
// 0 under mask 0xF is 8, which the map names C10.
void BM_CPUPkgCStateCfg(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    CPUPkgCStateCfg plugin;
    plugin.setSID(12);
    describe(plugin,
             {"CPU-PKGC-CFG_CONFIG-CONTROL_MSR", "CPU-PKGC-CFG_PC3_MSR", "CPU-PKGC-CFG_PC6_MSR",
              "CPU-PKGC-CFG_PC7_MSR"},
             {{"CPU-PKGC-CFG_CONFIG-CONTROL_MSR", "67108872"},
              {"CPU-PKGC-CFG_PkgC-State-Limit_STARTING-BIT", "0"},
              {"CPU-PKGC-CFG_PkgC-State-Limit_MASK", "0xF"},
              {"CPU-PKGC-CFG_PkgC-State-Limit-MAP_C10", "8"}});
    // PC6 alternates between 163840 ns and no IRT.
    uint64_t words[4] = {0x04000008, 0x8842, 0x8C05, 0x0C05};
    pv_driver_msg message = messageOver(words, 4);
    bench::feedAndFinalize(state, s, plugin, message, sampleCount(), [&](int64_t i) {
        // 0x8C05 holds 5 in bits 9:0 and 3 in bits 12:10, a unit of 32768 ns, and 5 * 32768 gives
        // the 163840 ns. PC7's 0x0C05 differs from it only in the clear bit 15.
        words[2] = (i % 2) == 0 ? 0x8C05 : 0xFFFF;
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
    });
}

void BM_S0i3(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    S0i3 plugin;
    plugin.setSID(12);
    describe(plugin,
             {"S0I3-SSTATE_RES-PCS-S0i3_TELEM", "S0I3-SSTATE_RES-SOC-S0i3_TELEM", "S0I3-SSTATE_RES-S0i3-Total_TELEM",
              "S0I3-SSTATE_OCC-S0i3-Total_TELEM"},
             {{"S0I3-SSTATE_SCALE_CALC-SCALE", "1"}, {"S0I3-SSTATE_MASK_CALC-MASK", "0xFFFFFFFFFFFFFFFF"}});
    // Per poll of 10 ms in microseconds: 2 %, 18 %, 16 %; an entry every 25th poll.
    const uint64_t steps[3] = {200, 1800, 1600};
    uint64_t words[4] = {1, 1, 1, 1};
    pv_driver_msg message = messageOver(words, 4);
    bench::feedAndFinalize(state, s, plugin, message, sampleCount(), [&](int64_t i) {
        // A poll is 10000 microseconds, so 200 of them make the 2 %. The fourth word counts
        // entries, not time, and is therefore stepped on its own, four times a second.
        for (int c = 0; c < 3; ++c) {
            words[c] += steps[c];
        }
        words[3] += (i % 25) == 0 ? 1 : 0;
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
    });
}

void BM_S0i3Dbg(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    S0i3Dbg plugin;
    plugin.setSID(12);
    pwr::MsgMetadata word(12, 0, 0);
    // The name BLK is the part before the colon in the reasons' keys, which give each reason its
    // field in this word.
    word.setMsgName("BLK");
    plugin.processMetadata(&word);
    pwr::MetricMetadata reasons(12, 0);
    reasons.addValue("S0I3-SSTATE-DBG_BLK:PCIE_STARTING-BIT", "8");
    reasons.addValue("S0I3-SSTATE-DBG_BLK:PCIE_MASK", "0xFF");
    reasons.addValue("S0I3-SSTATE-DBG_BLK:USB_STARTING-BIT", "0");
    reasons.addValue("S0I3-SSTATE-DBG_BLK:USB_MASK", "0xFF");
    plugin.processMetadata(&reasons);
    // PCIE 4 and USB 1 more each poll; the 8-bit fields wrap now and then, a counter reset.
    uint64_t words[1] = {0};
    pv_driver_msg message = messageOver(words, 1);
    bench::feedAndFinalize(state, s, plugin, message, sampleCount(), [&](int64_t i) {
        const uint64_t k = static_cast<uint64_t>(i) % 64;
        // The word is computed from i and not added up, so no carry runs from the USB field into
        // PCIE's. At k = 63 PCIE is 252, which still fits its eight bits, and the word is 0xFC3F;
        // the next poll sets both fields back to 0.
        words[0] = (4 * k << 8) | k;
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
    });
}

void BM_LatencyLimit(benchmark::State& state) {
    bench::ProcessorSetup& s = setup();
    LatencyLimit plugin;
    plugin.setSID(12);
    pwr::MetricMetadata constants(12, 0);
    constants.addValue("LAT-LIM-RES_SCALE_CALC-SCALE", "10");
    constants.addValue("LAT-LIM-RES_MASK_CALC-MASK", "0xFFFFFFFF");
    plugin.processMetadata(&constants);
    // The entity names come under metric id -1, apart from the constants under 0. Their indices
    // follow the order of the payload words.
    pwr::MetricMetadata names(12, -1);
    names.addValue("ENTITY-LIST_0", "XHCI");
    names.addValue("ENTITY-LIST_1", "SATA");
    names.addValue("ENTITY-LIST_2", "SPA");
    plugin.processMetadata(&names);
    // Per poll of 10 ms in microseconds: 50 %, 20 %, 0, from values that wrap soon.
    uint32_t words[3] = {0xFFF00000u, 0, 0};
    pv_driver_msg message{};
    message.plugin_id = 12;
    message.payload_len = sizeof(words);
    message.payload = reinterpret_cast<uint8_t*>(words);
    bench::feedAndFinalize(state, s, plugin, message, sampleCount(), [&](int64_t i) {
        // The first counter starts 1048576 below its wrap and passes it on the 210th addition,
        // ending at 1424. The second wraps only in the full run, as 1,000,000 steps of 2000 stay
        // below 2^32. The third never moves.
        words[0] += 5000;
        words[1] += 2000;
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
    });
}

// One iteration each, since the sample count already sets the amount of work. The plug-in and its
// words are made outside the measured loop, so a second iteration would meet a used plug-in and
// advanced counters.
BENCHMARK(BM_ModuleCState)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PMCPowerStatus)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PCHIPStatus)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CPUPkgCDbg)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PMCSCDState)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CPUPkgCStateCfg)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_S0i3)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_S0i3Dbg)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LatencyLimit)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Stands outside the unnamed namespace because it defines main.
BENCHMARK_MAIN();
