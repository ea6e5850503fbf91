// OS C-states, P-states and the wakeup analysis: the demo machine's OS activity as the
// replay delivers it to OsCpuCPState::process (an idle event routed to both features comes
// twice), then the reports finalised (the histograms, the wakeup analysis and its CSV file
// among them). Eight processors, each one cycle of 10 ms: idle exit, its wake cause (clock
// interrupt with an expired timer, interrupt routine, DPC, IPI or the switch itself), the
// switch to its thread and back, idle entry. Reports messages per second while feeding, the
// heap allocations per message, the finalisation time and the peak resident memory.
//
// Quick by default (1,000,000 messages); PAVRIT_BENCH_FULL=1 feeds 10,000,000:
//   PAVRIT_BENCH_FULL=1 build/bench/bench_os_cpu_cp_state
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/metric_bench_setup.h"
#include "framework/metadata.h"
#include "os/trace_event.h"
#include "plugins/core/os_traced/kernel_event.h"
#include "plugins/core/os_traced/os_cpu_cp_state.h"
#include "plugins/core/tracing/symbol_resolver.h"

namespace {

constexpr int kCpus = 8;
constexpr uint64_t kPeriod = 100000;  // 10 ms of the 10 MHz clock
// The routine addresses and the system threads' start address are offsets from this base. They
// stay below the 0x20000 bytes that the rundown gives the driver image, so they fall inside it.
constexpr uint64_t kNetBase = 0xFFFFF80010000000ull;

struct Setup : bench::ProcessorSetup {
    Setup() : ProcessorSetup(kCpus, 2) {
        environment.setResultFilePrefix((std::filesystem::temp_directory_path() / "bench_os_cpu_cp_state").string());
    }
};

// One message of the cycle: its payload and its time within the period.
struct Event {
    uint64_t offset = 0;
    uint16_t cpu = 0;
    uint8_t metricId = 1;
    uint64_t routineTicks = 0;  // a routine's run before its event: its start is the first user word
    std::vector<uint8_t> payload;
};

// Appends the low `size` bytes of the value, lowest first: put(data, 81, 2) adds 0x51, 0x00. The
// size must not exceed 8, since a shift by 64 or more is undefined.
void put(std::vector<uint8_t>& bytes, uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// Lays out a payload as the record header with the user data directly behind it. The time stamp is
// not set here: the feeding code writes it into the payload before each use, so one Event can be
// replayed in every period.
Event event(const pwr::os::Guid& provider, uint8_t opcode, uint64_t offset, uint16_t cpu,
            const std::vector<uint8_t>& data, uint8_t metricId = 1) {
    pwr::os::EventRecord record;
    record.eventHeader.providerId = provider;
    record.eventHeader.eventDescriptor.opcode = opcode;
    record.bufferContext.processorIndex = cpu;
    record.userDataLength = static_cast<uint16_t>(data.size());
    record.userData = nullptr;
    Event e;
    e.offset = offset;
    e.cpu = cpu;
    e.metricId = metricId;
    e.payload.assign(sizeof(record) + data.size(), 0);
    std::memcpy(e.payload.data(), &record, sizeof(record));
    std::copy(data.begin(), data.end(), e.payload.begin() + sizeof(record));
    return e;
}

// The demo's cycle: phase, busy span (ticks) and idle state per processor.
std::vector<Event> demoCycle() {
    // Phase plus busy span must stay below kPeriod, or one period's events would run into the
    // next. The latest end here is 25000 + 5000 = 30000 ticks of 100000.
    const uint64_t phase[kCpus] = {0, 0, 5000, 5000, 15000, 15000, 25000, 25000};
    const uint64_t busy[kCpus] = {25000, 25000, 20000, 20000, 10000, 10000, 5000, 5000};
    std::vector<Event> cycle;
    for (uint16_t cpu = 0; cpu < kCpus; ++cpu) {
        const uint64_t s = phase[cpu];
        std::vector<uint8_t> idle;
        put(idle, cpu % 2 == 0 ? 2 : 0, 4);
        put(idle, 0, 4);
        for (const uint8_t metric : {1, 2}) {
            cycle.push_back(event(os_traced::kPowerClass, os_traced::kOpIdleExit, s, cpu, idle, metric));
            cycle.push_back(event(os_traced::kPowerClass, os_traced::kOpIdleEnter, s + busy[cpu], cpu, idle, metric));
        }
        uint64_t t = s + 1;
        std::vector<uint8_t> data;
        // Processors 0 to 3 each get a different cause between idle exit and thread switch.
        // Processors 4 to 7 get none, so their switch at s + 1 directly follows the exit.
        switch (cpu) {
            case 0:
                put(data, s, 8);
                put(data, 9, 8);
                cycle.push_back(event(os_traced::kPerfInfoClass, 79, t, cpu, data));
                data.clear();
                put(data, s, 8);
                put(data, 0, 8);
                put(data, kNetBase + 0x1400, 8);
                cycle.push_back(event(os_traced::kPerfInfoClass, 81, ++t, cpu, data));
                break;
            case 1:
                t = s + 100;
                put(data, s, 8);
                put(data, kNetBase + 0x1000, 8);
                put(data, 1, 1);
                put(data, 81, 2);
                put(data, 0, 1);
                cycle.push_back(event(os_traced::kPerfInfoClass, 67, t, cpu, data));
                // Must equal t - s, so that the start recomputed while feeding falls on this
                // processor's idle exit again.
                cycle.back().routineTicks = 100;
                break;
            case 2:
                t = s + 200;
                put(data, s, 8);
                put(data, kNetBase + 0x1200, 8);
                cycle.push_back(event(os_traced::kPerfInfoClass, 68, t, cpu, data));
                cycle.back().routineTicks = 200;
                break;
            case 3:
                cycle.push_back(event(os_traced::kPerfInfoClass, 91, t, cpu, {}));
                break;
            default:
                t = s;
                break;
        }
        // Gives threads 1201 to 1204 on processors 0 to 3 and 40 to 43 on processors 4 to 7. The
        // rundown announces the same numbers, so change both together.
        const uint32_t thread = cpu < 4 ? 1201 + cpu : 36 + cpu;
        std::vector<uint8_t> in;
        // The thread switched to comes first, then the one switched from; 0 stands for the idle
        // side. The switch back below swaps the two.
        put(in, thread, 4);
        put(in, 0, 4);
        in.resize(24, 0);
        cycle.push_back(event(os_traced::kThreadClass, 36, t + 1, cpu, in));
        std::vector<uint8_t> out;
        put(out, 0, 4);
        put(out, thread, 4);
        out.resize(24, 0);
        cycle.push_back(event(os_traced::kThreadClass, 36, s + busy[cpu] - 1, cpu, out));
    }
    // Events were added processor by processor, with the idle entry ahead of the switches, so they
    // need sorting by time. A stable sort keeps the order of adding for equal offsets, such as the
    // two copies of an idle event.
    std::stable_sort(cycle.begin(), cycle.end(), [](const Event& a, const Event& b) { return a.offset < b.offset; });
    return cycle;
}

// The rundown at the start: processes 4 and 1200, the eight threads, the network driver.
std::vector<Event> rundown() {
    std::vector<Event> events;
    for (const auto& [pid, image] : {std::pair<uint32_t, const char*>{4, "System"}, {1200, "demo_workload.exe"}}) {
        std::vector<uint8_t> data;
        put(data, 0, 8);
        put(data, pid, 4);
        put(data, 4, 4);
        data.resize(64, 0);
        data[53] = 1;
        // The name starts at byte 64, after the fixed part, and the + 1 copies its terminating
        // zero too.
        data.insert(data.end(), image, image + std::strlen(image) + 1);
        put(data, 0, 2);
        events.push_back(event(os_traced::kProcessClass, 3, 0, 0, data));
    }
    for (uint32_t cpu = 0; cpu < kCpus; ++cpu) {
        std::vector<uint8_t> data;
        put(data, cpu < 4 ? 1200 : 4, 4);
        put(data, cpu < 4 ? 1201 + cpu : 36 + cpu, 4);
        data.resize(48, 0);
        put(data, cpu < 4 ? 0x7FF700001000ull : kNetBase + 0x2000, 8);
        data.resize(72, 0);
        events.push_back(event(os_traced::kThreadClass, 3, 0, 0, data));
    }
    std::vector<uint8_t> image;
    put(image, kNetBase, 8);
    put(image, 0x20000, 8);
    image.resize(56, 0);
    // Widens each character to a 16-bit unit, and the zero unit after the loop ends the path.
    for (const char c : std::string("\\SystemRoot\\system32\\drivers\\netdrv.sys")) {
        put(image, static_cast<uint8_t>(c), 2);
    }
    put(image, 0, 2);
    events.push_back(event(os_traced::kImageClass, 3, 0, 0, image));
    return events;
}

void BM_OsCStatesPStatesAndWakeups(benchmark::State& state) {
    static Setup s;
    const int64_t count = bench::countFor(1000000, 10000000);
    std::vector<Event> cycle = demoCycle();
    using Clock = std::chrono::steady_clock;
    Clock::duration feeding{};
    Clock::duration finalising{};
    uint64_t allocations = 0;
    // The collection ends with the last period fed.
    s.metadata.stopTSC = (static_cast<uint64_t>(count) / cycle.size() + 2) * kPeriod;
    for (auto _ : state) {
        // A fresh plug-in for each iteration keeps state from an earlier pass out of the figures.
        // Metadata and reports are set up before the first message.
        OsCpuCPState plugin;
        plugin.setSID(1);
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        pwr::MetricMetadata hints(1, 1);
        hints.addValue("MWAIT-HINT_0x00", "0xF0:1");
        plugin.processMetadata(&hints);
        pwr::MetricMetadata init(1, 2);
        for (int cpu = 0; cpu < kCpus; ++cpu) {
            init.addValue("THREAD-INIT-CSTATE:" + std::to_string(cpu), "1");
            init.addValue("THREAD-INIT-PSTATE:" + std::to_string(cpu), "800");
        }
        plugin.processMetadata(&init);
        plugin.initReports(s.stream, s.metadata);
        pv_driver_msg message{};
        message.plugin_id = 1;
        message.metric_id = 1;
        // The rundown is fed before the allocation count and the clock are read, so its cost is
        // not part of the results.
        for (Event& e : rundown()) {
            message.tsc = s.metadata.startTSC;
            std::memcpy(e.payload.data() + os_traced::kTimeStampOffset, &message.tsc, sizeof(message.tsc));
            message.payload = e.payload.data();
            message.payload_len = static_cast<uint16_t>(e.payload.size());
            plugin.process(s.metadata, &message);
        }
        const std::size_t allocatedBefore = pwr::test::allocationCount();
        const Clock::time_point start = Clock::now();
        int64_t fed = 0;
        // Periods count from 1. A cycle holds 53 events, so 1,000,000 messages fill 18867 periods
        // and 49 events of the next, which ends before the stop time of 18869 periods.
        for (uint64_t period = 1; fed < count; ++period) {
            for (Event& e : cycle) {
                if (fed == count) {
                    break;
                }
                const uint64_t tsc = period * kPeriod + e.offset;
                std::memcpy(e.payload.data() + os_traced::kTimeStampOffset, &tsc, sizeof(tsc));
                // Moves the routine's start along with its event. In period 1, processor 1's event
                // is at 100000 + 100 = 100100, so its start becomes 100000, the time of the idle
                // exit.
                if (e.routineTicks != 0) {
                    const uint64_t routineStart = tsc - e.routineTicks;
                    std::memcpy(e.payload.data() + os_traced::kEventRecordSize, &routineStart, sizeof(routineStart));
                }
                message.tsc = tsc;
                message.cpuidx = e.cpu;
                message.metric_id = e.metricId;
                message.payload = e.payload.data();
                message.payload_len = static_cast<uint16_t>(e.payload.size());
                plugin.process(s.metadata, &message);
                ++fed;
            }
        }
        // The closing null message counts as feeding, both in time and in allocations.
        plugin.process(s.metadata, nullptr);
        const Clock::time_point done = Clock::now();
        allocations += pwr::test::allocationCount() - allocatedBefore;
        plugin.finalizeReports();
        // This call is still timed as finalisation, because the clock is read again only after it.
        plugin.beginRun(pwr::RunPhase::kPostProcessing);
        feeding += done - start;
        finalising += Clock::now() - done;
    }
    bench::reportFeedAndFinalize(state, "messages_per_s", count, feeding, finalising);
    // The allocation count was read before finalizeReports, so this ratio covers feeding alone,
    // averaged over all iterations.
    state.counters["allocations_per_message"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * count);
}

// One fixed iteration keeps the library from repeating the long run to reach its minimum time.
BENCHMARK(BM_OsCStatesPStatesAndWakeups)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
