// The hand-over of a continuous collection: each tick the test collector gathers 1 million
// records on 8 CPUs on its own thread, and the collector manager moves them into the run's
// buffer, which is renewed after every tick as the run does.
//
//   bench_continuous                     quick: 10 ticks per run
//   PAVRIT_BENCH_FULL=1 bench_continuous 100 ticks per run
//
// BM_DefaultClockTicks: the collector stamps with the default clock, so whole stores change
// hands (main_cpu_ms_per_tick: the manager thread's processor time per tick, the collector's
// work excluded). BM_ConvertedTicks: the collector has a clock of its own, so every record is
// converted and copied (converted_Mrec_per_s, on the manager thread). Both report
// rss_growth_MB over the run. The stores' files lie in the current directory.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>

#include "../tests/support/engine_test_plugins.h"
#include "../tests/support/quiet_environment.h"
#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "config/input_msg.h"
#include "controller/managers.h"
#include "runtime/clock_source.h"

namespace {

constexpr uint64_t kRecordsPerCpu = 125'000;
constexpr uint16_t kCpus = 8;
int g_ticks = 10;

double rssMb() {
    long pages = 0;
    long resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm != nullptr) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void runTicks(benchmark::State& state, bool ownClock) {
    pwr::PVQPCClock clock;
    g_pluginEnvironment->setDefaultClock(&clock);
    for (auto _ : state) {
        CollectorManager manager;
        pwr::test::TestOpCollector collector;
        collector.script.recordsPerCpu = kRecordsPerCpu;
        collector.script.cpuCount = kCpus;
        collector.script.payloadBytes = 8;
        collector.script.ownClock = ownClock;
        collector.script.writeSection = false;
        manager.registerPlugin(&collector);
        pwr::InputMsg message("m", 1, 1, 0);
        message.addOperation(new pwr::test::TESTOPOperation());
        pwr::SystemMetadata metadata;
        metadata.continuousQuantum = 1;
        std::vector<pwr::Metadata*> records;
        if (manager.configureCollectors({&message}, metadata, records, "./", "", false, {}, {}, 0) != 1 ||
            manager.startCollectors() != 1) {
            state.SkipWithError("the collector did not start");
            return;
        }
        pwr::PVClockSync sync;
        sync.clockUUID = collector.clock.uuid;
        sync.clockFreqMHz = 1.0f;
        sync.defaultClockUUID = clock.uuid;
        sync.defaultClockFreqMHz = 10.0f;
        const std::deque<pwr::PVClockSync> syncs{sync};
        pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), 1);
        const double rssBefore = rssMb();
        double cpu = 0;
        uint64_t handedOver = 0;
        for (int tick = 0; tick < g_ticks; ++tick) {
            const double before = threadCpuSeconds();
            if (manager.collectContinuous(buffer, 0, 0, {}, syncs, metadata) != 0) {
                state.SkipWithError("a tick failed");
                return;
            }
            cpu += threadCpuSeconds() - before;
            handedOver += buffer.getTotalSize();
            buffer.renewStores();
        }
        std::vector<std::string> files;
        manager.stopCollectors(files, {});
        const double perTickMs = cpu * 1000.0 / g_ticks;
        state.counters["main_cpu_ms_per_tick"] = perTickMs;
        state.counters["converted_Mrec_per_s"] =
            ownClock ? static_cast<double>(kRecordsPerCpu * kCpus) * g_ticks / 1e6 / cpu : 0.0;
        state.counters["handed_over_MB"] = static_cast<double>(handedOver) / 1e6;
        state.counters["rss_growth_MB"] = rssMb() - rssBefore;
    }
    g_pluginEnvironment->setDefaultClock(nullptr);
}

void BM_DefaultClockTicks(benchmark::State& state) {
    runTicks(state, false);
}

void BM_ConvertedTicks(benchmark::State& state) {
    runTicks(state, true);
}

BENCHMARK(BM_DefaultClockTicks)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertedTicks)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const char* full = std::getenv("PAVRIT_BENCH_FULL");
    if (full != nullptr && full[0] == '1') {
        g_ticks = 100;
    }
    pwr::test::installQuietEnvironment(PW_LOG_LEVEL_ERROR);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
