// The SATA and USB link-power plug-ins' reports: state samples of 8 ports through
// SataLPM::process (one PxSSTS word per port, cycling through Active, Partial, Slumber and
// DevSlp). Reports the rate, the heap allocations per sample while feeding, and the peak
// resident memory after a tenth of the samples, to compare with the end.
//
// Quick by default (100,000 samples); PAVRIT_BENCH_FULL=1 feeds 1,000,000:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_sata_usb_reports
#include <benchmark/benchmark.h>

#include <cstdint>
#include <sstream>

#include "bench/metric_bench_setup.h"
#include "framework/metadata.h"
#include "plugins/platform/link/sata_lpm.h"

namespace {

constexpr int kSid = 9;
constexpr int kPorts = 8;
constexpr uint64_t kPollTicks = 100000;  // 10 ms of a 10 MHz clock

// The metadata of a sata-lpm collection on ports 0-7 of controller 0:23.0 with a disk on each.
void readSataMetadata(SataLPM& plugin) {
    pwr::MetricMetadata ports(kSid, 1);
    pwr::MetricMetadata disks(kSid, 0);
    for (uint32_t port = 0; port < kPorts; ++port) {
        SataPortInfo info;
        info.device = 23;
        info.abar = 0xFE050000;
        info.port = port;
        info.capSalp = 1;
        std::ostringstream text;
        writeSataPortInfo(text, info);
        ports.addValue("DEV-LIST", text.str());
        disks.addValue("Disk " + std::to_string(port) + ":SATA AHCI Controller", " 0 23 0 " + std::to_string(port) +
                                                                                 " 61 1");
    }
    ports.addValue("TOTAL-READS", std::to_string(kPorts));
    pwr::MetricMetadata report(kSid, 2);
    report.addValue("REPORT-ENABLED", "1");
    for (const pwr::Metadata* record : std::initializer_list<const pwr::Metadata*>{&ports, &disks, &report}) {
        plugin.processMetadata(record);
    }
}

void BM_SataReportsProcess(benchmark::State& state) {
    static bench::ProcessorSetup s(2, 1);
    uint32_t words[kPorts] = {};
    pv_driver_msg message{};
    message.plugin_id = kSid;
    message.metric_id = SataLPM::kMetricId;
    message.msg_id = SataLPM::kStateMessage;
    message.payload_len = sizeof(words);
    message.payload = reinterpret_cast<uint8_t*>(words);
    SataLPM plugin;
    plugin.setSID(kSid);
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    readSataMetadata(plugin);
    constexpr uint32_t kStates[] = {0x100, 0x200, 0x600, 0x800};
    double rssAfterTenth = 0;
    const int64_t count = bench::countFor(100000, 1000000);
    bench::feedAndFinalize(state, s, plugin, message, count, [&](int64_t i) {
        for (int port = 0; port < kPorts; ++port) {
            words[port] = kStates[static_cast<std::size_t>(i + port) % 4];
        }
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
        if (i + 1 == count / 10) {
            rssAfterTenth = bench::peakRssMiB();
        }
    });
    state.counters["peak_rss_tenth_MiB"] = rssAfterTenth;
}

BENCHMARK(BM_SataReportsProcess)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
