// The SATA and USB link-power plug-ins' reports: state samples of 8 ports through
// SataLPM::process (one PxSSTS word per port, cycling through Active, Partial, Slumber and
// DevSlp), and of 8 USB ports through XHCILPM::process (the capability word and PORTSC per
// port, cycling through U0, U1, U2 and U3). Reports the rate, the heap allocations per sample while feeding, and the peak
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
#include "plugins/platform/link/xhci_lpm.h"

namespace {

constexpr int kSid = 9;
constexpr int kPorts = 8;
constexpr int kUsbPorts = 8;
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

// The metadata of a collection of xhci-lpm on one controller with 8 devices on root ports 1-8.
void readXhciMetadata(XHCILPM& plugin) {
    pwr::MetricMetadata lists(kSid, 1);
    const char* states[] = {"U0",       "U1",        "U2",        "U3",         "Disabled", "RxDetect", "Inactive",
                            "Polling",  "Recovery",  "Hot Reset", "Compliance", "Test Mode", "Resume", "Other"};
    for (int i = 0; i < 14; ++i) {
        lists.addValue("XHCI-LPM_DESC" + std::to_string(i + 1) + "_STRING", states[i]);
    }
    lists.addValue("XHCI-LPM_METRIC-CONTAINER_STRING", "XHCI LPM");
    lists.addValue("XHCI-LPM_OUTPUT-CONFIG_STRING", "XHCI-LPM-STATES");
    pwr::MetricMetadata names(kSid, 0);
    XhciDeviceInfo controller;
    controller.m_device = 13;
    controller.m_isXHCIController = 1;
    std::ostringstream text;
    writeXhciDeviceInfo(controller, text);
    lists.addValue("XHCI-LIST", text.str());
    names.addValue("0", "Controller");
    for (int port = 1; port <= kUsbPorts; ++port) {
        XhciDeviceInfo device;
        device.m_device = 13;
        device.m_port = static_cast<uint32_t>(port);
        device.m_isHuborDevice = 1;
        device.m_Speed = 3;
        std::ostringstream deviceText;
        writeXhciDeviceInfo(device, deviceText);
        lists.addValue("XHCI-LIST", deviceText.str());
        names.addValue(std::to_string(port), "Device " + std::to_string(port));
    }
    lists.addValue("TOTAL-READS", std::to_string(2 * kUsbPorts));
    pwr::MetricMetadata enabled(kSid, 2);
    enabled.addValue("REPORT-ENABLED", "1");
    for (const pwr::Metadata* record : std::initializer_list<const pwr::Metadata*>{&lists, &names, &enabled}) {
        plugin.processMetadata(record);
    }
}

void BM_XhciLpmProcess(benchmark::State& state) {
    static bench::ProcessorSetup s(2, 1);
    uint32_t words[kUsbPorts * 2] = {};
    pv_driver_msg message{};
    message.plugin_id = kSid;
    message.metric_id = 1;
    message.msg_id = 0;
    message.payload_len = sizeof(words);
    message.payload = reinterpret_cast<uint8_t*>(words);
    XHCILPM plugin;
    plugin.setSID(kSid);
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    readXhciMetadata(plugin);
    // PORTSC link states U0, U1, U2, U3 under the capability word of CAPLENGTH 0x80.
    constexpr uint32_t kPortsc[] = {0x203, 0x223, 0x243, 0x263};
    double rssAfterTenth = 0;
    const int64_t count = bench::countFor(100000, 1000000);
    bench::feedAndFinalize(state, s, plugin, message, count, [&](int64_t i) {
        for (int port = 0; port < kUsbPorts; ++port) {
            words[2 * port] = 0x01200080;
            words[2 * port + 1] = kPortsc[static_cast<std::size_t>(i + port) % 4];
        }
        message.tsc = kPollTicks * static_cast<uint64_t>(i + 1);
        if (i + 1 == count / 10) {
            rssAfterTenth = bench::peakRssMiB();
        }
    });
    state.counters["peak_rss_tenth_MiB"] = rssAfterTenth;
}

BENCHMARK(BM_XhciLpmProcess)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
