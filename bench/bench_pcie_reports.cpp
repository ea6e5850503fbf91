// The PCIe plug-in's reports: samples of 8 root ports through PCIe::process, the link-state
// samples (two words per port: link state, link status) into the link-state report and the
// latency samples (LTR register and the dword after it) into the LTR report, in turn.
// Reports the rate, the heap allocations per sample while feeding, and the peak resident
// memory after a tenth of the samples, to compare with the end.
//
// Quick by default (100,000 samples); PAVRIT_BENCH_FULL=1 feeds 1,000,000:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_pcie_reports
#include <benchmark/benchmark.h>

#include <cstdint>
#include <sstream>

#include "bench/metric_bench_setup.h"
#include "framework/metadata.h"
#include "plugins/platform/link/pcie.h"
#include "plugins/platform/link/pcie_device_record.h"

namespace {

constexpr int kSid = 9;
constexpr int kPorts = 8;
constexpr uint64_t kPollTicks = 100000;  // 10 ms of a 10 MHz clock

// The metadata of a collection of both features on 8 root ports 0:28.0-7.
void readMetadata(PCIe& plugin) {
    pwr::MetricMetadata lists(kSid, kPcieDeviceLists);
    for (int port = 0; port < kPorts; ++port) {
        PCIeDeviceRecord record;
        record.m_RpDevice = 28;
        record.m_RpFunction = static_cast<uint8_t>(port);
        record.m_RpLinkStateBit = 19;
        record.m_EpBus = static_cast<uint8_t>(port + 1);
        std::ostringstream text;
        writePCIeDeviceRecord(record, text);
        lists.addValue("DEV-LIST", text.str());
    }
    lists.addValue("TOTAL-READS-LPM", std::to_string(kPorts * 8));
    lists.addValue("TOTAL-READS-LTR", std::to_string(kPorts * 8));
    pwr::MetricMetadata lpm(kSid, kPcieReportEnabled);
    lpm.addValue("REPORT-ENABLED", "9");
    pwr::MetricMetadata ltr(kSid, kPcieReportEnabled);
    ltr.addValue("REPORT-ENABLED", "1");
    pwr::MsgMetadata lpmMessage(kSid, PCIe::kLpmMetricId, 0);
    pwr::MsgMetadata ltrMessage(kSid, PCIe::kLtrMetricId, 0);
    for (const pwr::Metadata* record : std::initializer_list<const pwr::Metadata*>{
             &lists, &lpm, &ltr, &lpmMessage, &ltrMessage}) {
        plugin.processMetadata(record);
    }
}

void BM_PcieReportsProcess(benchmark::State& state) {
    static bench::ProcessorSetup s(2, 1);
    uint32_t words[kPorts * 2] = {};
    pv_driver_msg message{};
    message.plugin_id = kSid;
    message.payload_len = sizeof(words);
    message.payload = reinterpret_cast<uint8_t*>(words);
    PCIe plugin;
    plugin.setSID(kSid);
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    readMetadata(plugin);
    // Link states L0, L1.2, L1.1, L0s; latencies 64 ns to 491520 ns.
    constexpr uint32_t kStates[] = {0x00380000, 0x3F180000, 0x3D180000, 0x00400000};
    constexpr uint32_t kLatencies[] = {0x84018402, 0x8C038C0F, 0x88028803, 0x00000000};
    double rssAfterTenth = 0;
    const int64_t count = bench::countFor(100000, 1000000);
    bench::feedAndFinalize(state, s, plugin, message, count, [&](int64_t i) {
        const bool lpm = (i & 1) == 0;
        message.metric_id = lpm ? PCIe::kLpmMetricId : PCIe::kLtrMetricId;
        for (int port = 0; port < kPorts; ++port) {
            const std::size_t pick = static_cast<std::size_t>(i / 2 + port) % 4;
            words[2 * port] = lpm ? kStates[pick] : kLatencies[pick];
            words[2 * port + 1] = lpm ? ((pick & 1) << 29) : 0x10;
        }
        message.tsc = kPollTicks * static_cast<uint64_t>(i / 2 + 1);
        if (i + 1 == count / 10) {
            rssAfterTenth = bench::peakRssMiB();
        }
    });
    state.counters["peak_rss_tenth_MiB"] = rssAfterTenth;
}

BENCHMARK(BM_PcieReportsProcess)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
