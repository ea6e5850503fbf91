// Device and graphics power states as the replay delivers them: DMA packet starts and stops
// of the graphics kernel through OSGPUCState::process (each start wakes the engine, each
// stop idles it: one value per event), and the power requests and completions of 100 devices
// through ACPIDstate::process (each pushes the device's interval and changes its state).
// Reports messages per second while feeding, the heap allocations per message, the
// finalisation time and the peak resident memory.
//
// Quick by default (1,000,000 events each); PAVRIT_BENCH_FULL=1 feeds 5,000,000:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_os_device_states
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/metric_bench_setup.h"
#include "os/trace_event.h"
#include "plugins/core/os_traced/acpi_d_state.h"
#include "plugins/core/os_traced/kernel_event.h"
#include "plugins/core/os_traced/os_gpu_c_state.h"

namespace {

constexpr int kDevices = 100;
constexpr uint64_t kStep = 100;  // 10 us of the 10 MHz clock between events

struct Setup : bench::ProcessorSetup {
    Setup() : ProcessorSetup(4, 2) {}
};

template <typename T>
void put(std::vector<uint8_t>& bytes, T value) {
    const auto* raw = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

void putCounted(std::vector<uint8_t>& bytes, const std::u16string& text) {
    put<uint16_t>(bytes, static_cast<uint16_t>(text.size()));
    for (char16_t unit : text) {
        put<uint16_t>(bytes, unit);
    }
}

// An event of Kernel-Power (or the graphics kernel) with its user data.
std::vector<uint8_t> event(uint16_t id, const std::vector<uint8_t>& data) {
    pwr::os::EventRecord record;
    record.eventHeader.eventDescriptor.id = id;
    record.userDataLength = static_cast<uint16_t>(data.size());
    record.userData = nullptr;
    std::vector<uint8_t> bytes(sizeof(record) + data.size());
    std::memcpy(bytes.data(), &record, sizeof(record));
    std::copy(data.begin(), data.end(), bytes.begin() + sizeof(record));
    return bytes;
}

void setTime(std::vector<uint8_t>& payload, pv_driver_msg& message, uint64_t tsc) {
    std::memcpy(payload.data() + os_traced::kTimeStampOffset, &tsc, sizeof(tsc));
    message.tsc = tsc;
    message.payload = payload.data();
    message.payload_len = static_cast<uint16_t>(payload.size());
}

void BM_GraphicsPackets(benchmark::State& state) {
    static Setup s;
    const int64_t count = bench::countFor(1000000, 5000000);
    s.metadata.stopTSC = static_cast<uint64_t>(count + 2) * kStep;
    std::vector<uint8_t> packet(12, 0);
    put<uint64_t>(packet, 0xFFFFC00000900000ull);
    std::vector<uint8_t> start = event(175, packet);
    std::vector<uint8_t> stop = event(176, packet);
    OSGPUCState plugin;
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    pv_driver_msg message{};
    bench::feedAndFinalize(state, s, plugin, message, count, [&](int64_t i) {
        std::vector<uint8_t>& payload = i % 2 == 0 ? start : stop;
        // A key of its own for each packet.
        const uint64_t key = 0xFFFFC00000900000ull + static_cast<uint64_t>(i / 2);
        std::memcpy(payload.data() + os_traced::kEventRecordSize + 12, &key, sizeof(key));
        setTime(payload, message, static_cast<uint64_t>(i + 1) * kStep);
    });
}

void BM_DevicePowerRequests(benchmark::State& state) {
    static Setup s;
    const int64_t count = bench::countFor(1000000, 5000000);
    s.metadata.stopTSC = static_cast<uint64_t>(count + 2) * kStep;
    ACPIDstate plugin;
    plugin.beginRun(pwr::RunPhase::kPostProcessing);
    plugin.initReports(s.stream, s.metadata);
    pv_driver_msg message{};
    for (int d = 0; d < kDevices; ++d) {
        std::vector<uint8_t> data;
        put<uint64_t>(data, 0xFFFFC00000000000ull | static_cast<uint64_t>(d + 1) << 12);
        put<uint8_t>(data, 0);
        putCounted(data, u"PCI\\VEN_1AB2&DEV_" + std::u16string(1, static_cast<char16_t>(u'A' + d % 26)));
        putCounted(data, u"device");
        std::vector<uint8_t> rundown = event(136, data);
        setTime(rundown, message, s.metadata.startTSC);
        plugin.process(s.metadata, &message);
    }
    // A request for D3 or D0, then its completion; device i / 2 % 100, a new request each time.
    std::vector<uint8_t> requestData;
    put<uint64_t>(requestData, 0);
    put<uint32_t>(requestData, 2);
    put<uint8_t>(requestData, 0);
    put<uint64_t>(requestData, 0);
    putCounted(requestData, u"");
    put<uint8_t>(requestData, 3);
    std::vector<uint8_t> request = event(7, requestData);
    std::vector<uint8_t> completion = event(8, std::vector<uint8_t>(8, 0));
    const std::size_t user = os_traced::kEventRecordSize;
    bench::feedAndFinalize(state, s, plugin, message, count, [&](int64_t i) {
        const uint64_t irp = 0xFFFFC00000100000ull + static_cast<uint64_t>(i / 2);
        if (i % 2 == 0) {
            const uint64_t device = 0xFFFFC00000000000ull | static_cast<uint64_t>(i / 2 % kDevices + 1) << 12;
            std::memcpy(request.data() + user, &irp, sizeof(irp));
            std::memcpy(request.data() + user + 13, &device, sizeof(device));
            request.back() = (i / 2 / kDevices) % 2 == 0 ? 3 : 0;
            setTime(request, message, static_cast<uint64_t>(i + 1) * kStep);
        } else {
            std::memcpy(completion.data() + user, &irp, sizeof(irp));
            setTime(completion, message, static_cast<uint64_t>(i + 1) * kStep);
        }
    });
}

BENCHMARK(BM_GraphicsPackets)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DevicePowerRequests)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
