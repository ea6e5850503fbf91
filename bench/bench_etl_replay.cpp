// Replay of session logs into records: the hardware log's sample batches and the OS log's
// kernel events, as a post-processing of an ".etl" result does them.
//
//   bench_etl_replay                     quick: 1 million sample records, 1 million OS events
//   PAVRIT_BENCH_FULL=1 bench_etl_replay 10 million of each
//
// BM_HwReplay replays batches of 16 sample records (two payload words each) into a buffer
// of four per-CPU stores. BM_OsReplay replays kernel events of which half have a route
// (Thread start, kept always) and half none. Both run on one core, read from a log file
// written beforehand, and report records (events) per second and the growth of the
// process's peak resident memory (rss_growth_MB), which the stores' windows bound.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/support/quiet_environment.h"
#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "os/trace_file.h"
#include "plugins/core/tracing/event_callbacks.h"
#include "plugins/core/tracing/hw_session.h"
#include "plugins/core/tracing/os_session.h"

namespace {

namespace os = pwr::os;

constexpr uint32_t kBatchRecords = 16;
constexpr uint32_t kCpus = 4;
uint64_t g_records = 1'000'000;
std::string g_dir;

double peakRssMb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void putU32(std::vector<uint8_t>& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

std::string etlName() {
    return g_dir + "/run.etl";
}

void writeHwLog() {
    os::TraceFileWriter writer;
    os::TraceFileInfo info;
    info.perfFrequency = 10'000'000;
    std::string log;
    EtwSession::sessionFileName(etlName(), "_hwSession", log);
    writer.create(log, info);
    os::EventRecord record;
    record.eventHeader.size = os::kEventRecordSize;
    record.eventHeader.providerId = kCollectionDriverGuid;
    record.eventHeader.eventDescriptor.id = 7001;
    std::vector<uint8_t> data;
    for (uint64_t batch = 0; batch < g_records / kBatchRecords; ++batch) {
        data.clear();
        const uint64_t tsc = 1000 + batch;
        const auto cpu = static_cast<uint16_t>(batch % kCpus);
        putU32(data, static_cast<uint32_t>(tsc >> 32));
        putU32(data, static_cast<uint32_t>(tsc));
        putU32(data, cpu);
        putU32(data, kBatchRecords * 16);
        for (uint32_t i = 0; i < kBatchRecords; ++i) {
            putU32(data, 0x00010001u | (i << 16));  // plug-in 1, metric 1 | i
            putU32(data, 2u << 16);                 // message 0, n = 2
            putU32(data, i);
            putU32(data, static_cast<uint32_t>(batch));
        }
        record.eventHeader.timeStamp = tsc;
        record.bufferContext.processorIndex = cpu;
        record.userDataLength = static_cast<uint16_t>(data.size());
        writer.appendRecord(record, data.data());
    }
    writer.finish(0);
}

void writeOsLog() {
    os::TraceFileWriter writer;
    os::TraceFileInfo info;
    info.perfFrequency = 10'000'000;
    std::string log;
    EtwSession::sessionFileName(etlName(), "_osSession", log);
    writer.create(log, info);
    const uint8_t payload[40] = {};
    for (uint64_t i = 0; i < g_records; ++i) {
        os::EventRecord record;
        record.eventHeader.size = os::kEventRecordSize;
        const bool routed = i % 2 == 0;
        record.eventHeader.providerId = routed ? kThreadEventClass : kPerfInfoEventClass;
        record.eventHeader.eventDescriptor.opcode = routed ? 1 : 99;
        record.eventHeader.timeStamp = 1000 + i;
        record.bufferContext.processorIndex = static_cast<uint16_t>(i % kCpus);
        record.userDataLength = sizeof(payload);
        writer.appendRecord(record, payload);
    }
    writer.finish(0);
}

void BM_HwReplay(benchmark::State& state) {
    const double rssBefore = peakRssMb();
    for (auto _ : state) {
        pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), kCpus);
        HwSession session(etlName(), &buffer);
        if (!session.postProcessLog() || buffer.getTotalSize() == 0) {
            state.SkipWithError("replay failed");
        }
        setHwSessionTarget(nullptr);
    }
    state.SetItemsProcessed(
        static_cast<int64_t>(state.iterations() * (g_records / kBatchRecords * kBatchRecords)));
    state.counters["rss_growth_MB"] = peakRssMb() - rssBefore;
}

void BM_OsReplay(benchmark::State& state) {
    const double rssBefore = peakRssMb();
    for (auto _ : state) {
        pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), 1);
        pwr::PVBuffer rundown(new pwr::PVExtensibleBackingStore(), 1);
        OsSession session(etlName(), &buffer, &rundown, kCpus);
        clearKernelReplayState();
        addKernelRoute(kThreadEventClass, 1, {5, 1, 7});
        setOsCollectionRange(1, ~uint64_t{0});
        if (!session.postProcessLog() || buffer.getTotalSize() == 0) {
            state.SkipWithError("replay failed");
        }
        setOsSessionTargets(nullptr, nullptr);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_records));
    state.counters["rss_growth_MB"] = peakRssMb() - rssBefore;
}

}  // namespace

int main(int argc, char** argv) {
    const char* full = std::getenv("PAVRIT_BENCH_FULL");
    if (full != nullptr && std::string(full) == "1") {
        g_records = 10'000'000;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    pwr::test::installQuietEnvironment(PW_LOG_LEVEL_FATAL);
    g_dir = (std::filesystem::temp_directory_path() / ("pavrit-bench-etl-" + std::to_string(::getpid())))
                .string();
    std::filesystem::create_directories(g_dir);
    writeHwLog();
    writeOsLog();
    benchmark::RegisterBenchmark("BM_HwReplay", BM_HwReplay)->Iterations(2)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_OsReplay", BM_OsReplay)->Iterations(2)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(g_dir);
    return 0;
}
