// The kernel events of a machine model's OS activity: how fast the generator gives them,
// alone and written into a kernel logger, and that taking one allocates nothing.
//
//   bench_kernel_events         quick: 1 million events
//   bench_kernel_events --full  10 million events
//
// The activity: 8 processors, each waking every 1000 us (clock interrupt with a timer,
// interrupt routine, DPC or a bare context switch in turn), busy for 200 us. Reported beside
// Google Benchmark's figures: allocations_per_event (operator new calls while events are
// taken, divided by the events) and, for the recording, events_lost.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/runtime/allocation_counter.h"
#include "os/kernel_event_generator.h"
#include "os/trace_provider.h"
#include "os/trace_session.h"

namespace {

namespace os = pwr::os;

// Times the making of kernel events from a fixed activity model, first alone and then with each
// event written to a running kernel logger. Both benchmarks build the model with benchActivity,
// create a generator from it outside the timed part, and pull events one by one until g_events are
// taken, so the difference between them is the cost of writing. main settles g_events before any
// benchmark runs, since both the loops and the reported rates use it.
uint64_t g_events = 1'000'000;
constexpr uint64_t kStart = 1'000'000;

// Gives each of the 8 processors one thread of its own: cpu 3 runs thread 1003 with a phase of 300
// us. The phases go from 0 to 700 us, all inside the 1000 us period, so the processors do not wake
// in step.
os::OsActivityModel benchActivity() {
    os::OsActivityModel activity;
    for (uint32_t tid = 1000; tid < 1008; ++tid) {
        os::ActivityThread thread;
        thread.tid = tid;
        thread.pid = 400;
        activity.threads.push_back(thread);
    }
    for (uint32_t cpu = 0; cpu < 8; ++cpu) {
        os::ProcessorActivity p;
        p.cpu = cpu;
        p.periodUs = 1000;
        p.busyUs = 200;
        p.phaseUs = cpu * 100;
        p.idleState = 1;
        p.mhz = 2800;
        os::WakeCause clock;
        clock.kind = os::WakeCauseKind::clock;
        clock.clockFlags = 9;
        clock.expiredTimers = {0xfffff80000101200};
        os::WakeCause isr;
        isr.kind = os::WakeCauseKind::isr;
        isr.routine = 0xfffff80000101000;
        isr.durationUs = 5;
        os::WakeCause dpc;
        dpc.kind = os::WakeCauseKind::dpc;
        dpc.routine = 0xfffff80000102000;
        dpc.durationUs = 10;
        os::WakeCause cswitch;
        cswitch.kind = os::WakeCauseKind::contextSwitch;
        // The order of this list is the order in which the causes take turns; with four causes and
        // a 1000 us period, each one returns every 4000 us on a processor.
        p.wakeCauses = {clock, isr, dpc, cswitch};
        p.threads = {1000 + cpu};
        activity.processors.push_back(p);
    }
    return activity;
}

void BM_GenerateKernelEvents(benchmark::State& state) {
    const os::OsActivityModel activity = benchActivity();
    uint64_t checksum = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto* generator = new os::KernelEventGenerator(activity, kStart);
        state.ResumeTiming();
        // Read after the generator is built, so that its construction does not count as
        // allocations of the events.
        const std::size_t before = pwr::test::allocationCount();
        os::KernelEvent event;
        // The count is tested before next is called, so no event beyond g_events is taken.
        // UINT64_MAX as the time limit leaves the count to end the loop.
        for (uint64_t i = 0; i < g_events && generator->next(UINT64_MAX, event); ++i) {
            checksum += event.timestamp + event.length;
        }
        allocations += pwr::test::allocationCount() - before;
        state.PauseTiming();
        delete generator;
        state.ResumeTiming();
    }
    // Keeps the checksum in use, so that the compiler cannot drop the work that feeds it.
    benchmark::DoNotOptimize(checksum);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_events));
    state.counters["allocations_per_event"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * g_events);
}

// The events written into a kernel logger whose file is /dev/null, every group enabled,
// as the recorder of a session writes them (its own stamping aside).
void BM_GenerateAndRecordKernelEvents(benchmark::State& state) {
    const os::OsActivityModel activity = benchActivity();
    const std::string file = "/dev/null";
    // One block holds the properties, 64 bytes for the logger name and then the file name with its
    // terminator: for "/dev/null" that is 64 + 10 bytes after the structure. The zero fill also
    // clears the fields not set below.
    std::vector<uint8_t> block(sizeof(os::TraceProperties) + 64 + file.size() + 1, 0);
    auto& p = *reinterpret_cast<os::TraceProperties*>(block.data());
    p.wnode.bufferSize = static_cast<uint32_t>(block.size());
    p.wnode.clientContext = os::kClientContextPerformanceCounter;
    p.bufferSize = 1024;
    p.minimumBuffers = 2;
    p.maximumBuffers = 64;
    p.logFileMode = os::kLogFileModeSequential | os::kLogFileModeSystemLogger;
    p.loggerNameOffset = sizeof(os::TraceProperties);
    p.logFileNameOffset = sizeof(os::TraceProperties) + 64;
    std::memcpy(block.data() + p.logFileNameOffset, file.c_str(), file.size() + 1);
    os::TraceHandle handle = 0;
    if (os::startTrace(handle, "bench-kernel", &p) != 0) {
        state.SkipWithError("the kernel logger did not start");
        return;
    }
    // Each word is written out because an array element without an initialiser would be zero,
    // which would leave the groups of that word disabled.
    const uint32_t all[os::kSystemTraceFlagWords] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
    os::setSystemTraceFlags(handle, all, sizeof(all));
    uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto* generator = new os::KernelEventGenerator(activity, kStart);
        state.ResumeTiming();
        const std::size_t before = pwr::test::allocationCount();
        os::KernelEvent event;
        for (uint64_t i = 0; i < g_events && generator->next(UINT64_MAX, event); ++i) {
            os::EventDescriptor descriptor;
            descriptor.opcode = event.opcode;
            // The piece refers to the event's own data without copying it, so it must be written
            // before the next event is taken. An event of length 0 is passed with a count of 0
            // pieces.
            os::EventDataDescriptor piece{reinterpret_cast<uint64_t>(event.data), event.length, 0};
            os::writeKernelEvent(*event.source, event.group.word, event.group.mask, descriptor,
                                 event.length != 0 ? 1 : 0, &piece);
        }
        // This count takes in the allocations of writeKernelEvent as well as those of the
        // generator.
        allocations += pwr::test::allocationCount() - before;
        state.PauseTiming();
        delete generator;
        state.ResumeTiming();
    }
    // The stop has to come before eventsLost is read below, as p is handed over here to receive
    // the logger's final figures.
    os::controlTrace(handle, nullptr, &p, os::kTraceControlStop);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_events));
    state.counters["events_lost"] = p.eventsLost;
    state.counters["allocations_per_event"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * g_events);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        // The environment variable counts by being set, whatever its value. Testing it at i == 0
        // makes it work without further arguments.
        if (std::strcmp(argv[i], "--full") == 0 || (std::getenv("PAVRIT_BENCH_FULL") != nullptr && i == 0)) {
            g_events = 10'000'000;
        }
        // --full is kept out of the list that Google Benchmark parses; the other arguments pass
        // through in order.
        if (std::strcmp(argv[i], "--full") != 0) {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RegisterBenchmark("BM_GenerateKernelEvents", BM_GenerateKernelEvents)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_GenerateAndRecordKernelEvents", BM_GenerateAndRecordKernelEvents)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
