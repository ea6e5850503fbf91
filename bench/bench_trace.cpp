// Event tracing: writing events from several threads into one session, replaying the
// file, and writing at a steady rate without losing events.
//
//   bench_trace           quick: 1 million events, 2 seconds at the steady rate
//   bench_trace --full    10 million events, 10 seconds at the steady rate
//
// BM_TraceWrite writes as fast as the threads can into a session whose file is
// /dev/null: its time is the producers' cost per event, with nothing lost to a slow
// disk. BM_TraceWriteToFile does the same into a real file: what the disk cannot take
// in time is lost and counted, as it must be. BM_TraceSteadyRate writes at one million
// events per second in all into a file: nothing may be lost. BM_TraceReplay replays the
// file the steady run wrote.
//
// Reported beside Google Benchmark's figures: events_lost, pool_MB (the session's buffer
// pool, which bounds its memory), rss_growth_MB (growth of the process's peak resident
// memory during the run) and file_MB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "os/clock.h"
#include "os/trace_consumer.h"
#include "os/trace_provider.h"
#include "os/trace_session.h"

namespace {

namespace os = pwr::os;

constexpr int kThreads = 4;
constexpr uint32_t kUserDataBytes = 64;
constexpr uint32_t kBufferKb = 1024;
constexpr uint32_t kMaximumBuffers = 64;
constexpr uint64_t kSteadyRate = 1'000'000;  // events per second, all threads together
const os::Guid kBenchProvider = {0x5eed0001, 0x0002, 0x0003, {4, 5, 6, 7, 8, 9, 10, 11}};

uint64_t g_events = 1'000'000;
double g_steadySeconds = 2.0;
std::string g_dir;
os::ProviderHandle g_provider = 0;

double peakRssMb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A session recording the benchmark's provider into one file.
class BenchSession {
  public:
    explicit BenchSession(const std::string& file)
        : m_block(sizeof(os::TraceProperties) + 64 + file.size() + 1, 0) {
        auto& p = props();
        p.wnode.bufferSize = static_cast<uint32_t>(m_block.size());
        p.wnode.clientContext = os::kClientContextPerformanceCounter;
        p.bufferSize = kBufferKb;
        p.minimumBuffers = 2;
        p.maximumBuffers = kMaximumBuffers;
        p.logFileMode = os::kLogFileModeSequential;
        p.loggerNameOffset = sizeof(os::TraceProperties);
        p.logFileNameOffset = sizeof(os::TraceProperties) + 64;
        std::memcpy(m_block.data() + p.logFileNameOffset, file.c_str(), file.size() + 1);
        m_ok = os::startTrace(m_handle, "bench-trace", &p) == 0 &&
               os::enableTrace(m_handle, kBenchProvider, os::kEventControlEnableProvider, 0, 0, 0, 0) == 0;
    }
    bool ok() const { return m_ok; }
    // Stops the session; its counters are in props() afterwards.
    void stop() {
        if (m_handle != 0) {
            os::controlTrace(m_handle, nullptr, &props(), os::kTraceControlStop);
            m_handle = 0;
        }
    }
    os::TraceProperties& props() { return *reinterpret_cast<os::TraceProperties*>(m_block.data()); }

  private:
    std::vector<uint8_t> m_block;
    os::TraceHandle m_handle = 0;
    bool m_ok = false;
};

BenchSession* g_session = nullptr;
double g_rssBefore = 0;

std::string filePath(const std::string& name) {
    return name.front() == '/' ? name : g_dir + "/" + name;
}

void startSession(benchmark::State& state, const std::string& name) {
    g_rssBefore = peakRssMb();
    g_session = new BenchSession(filePath(name));
    if (!g_session->ok()) {
        state.SkipWithError("the session did not start");
    }
}

void stopSession(benchmark::State& state, const std::string& name) {
    g_session->stop();
    const os::TraceProperties& p = g_session->props();
    state.counters["events_lost"] = p.eventsLost;
    state.counters["pool_MB"] = static_cast<double>(p.maximumBuffers) * p.bufferSize / 1024.0;
    state.counters["rss_growth_MB"] = peakRssMb() - g_rssBefore;
    if (std::filesystem::is_regular_file(filePath(name))) {
        state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(filePath(name))) / 1e6;
    }
    delete g_session;
    g_session = nullptr;
}

uint32_t writeOne(uint64_t sequence) {
    uint64_t payload[kUserDataBytes / 8] = {sequence};
    os::EventDataDescriptor piece{reinterpret_cast<uint64_t>(payload), kUserDataBytes, 0};
    os::EventDescriptor descriptor;
    descriptor.id = 7001;
    return os::writeEvent(g_provider, descriptor, 1, &piece);
}

// As fast as the threads can, into the file named.
void writeAtFullSpeed(benchmark::State& state, const std::string& name) {
    if (state.thread_index() == 0) {
        startSession(state, name);
    }
    uint64_t sequence = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(writeOne(sequence++));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        stopSession(state, name);
    }
}

void BM_TraceWrite(benchmark::State& state) {
    writeAtFullSpeed(state, "/dev/null");
}
void BM_TraceWriteToFile(benchmark::State& state) {
    writeAtFullSpeed(state, "write.etl");
}

uint64_t g_checksum = 0;
void sumRecord(os::EventRecord* record) {
    g_checksum += static_cast<const uint8_t*>(record->userData)[0];
}

// Replays the file the steady-rate benchmark left.
void BM_TraceReplay(benchmark::State& state) {
    const std::string file = g_dir + "/steady.etl";
    const auto bytes = static_cast<int64_t>(std::filesystem::file_size(file));
    for (auto _ : state) {
        os::TraceLogFile log;
        log.logFileName = file;
        log.processTraceMode = os::kProcessTraceModeEventRecord | os::kProcessTraceModeRawTimestamp;
        log.eventRecordCallback = sumRecord;
        const os::TraceHandle handle = os::openTrace(log);
        if (handle == os::kInvalidProcessTraceHandle || os::processTrace(&handle, 1) != 0) {
            state.SkipWithError("replay failed");
        }
        os::closeTrace(handle);
    }
    benchmark::DoNotOptimize(g_checksum);
    state.SetBytesProcessed(state.iterations() * bytes);
}

// At a steady rate shared by the threads: nothing may be lost.
void BM_TraceSteadyRate(benchmark::State& state) {
    if (state.thread_index() == 0) {
        startSession(state, "steady.etl");
    }
    const uint64_t interval =
        os::queryPerformanceFrequency() * kThreads / kSteadyRate;  // ticks between events
    uint64_t due = os::queryPerformanceCounter();
    uint64_t sequence = 0;
    for (auto _ : state) {
        while (os::queryPerformanceCounter() < due) {
        }
        due += interval;
        benchmark::DoNotOptimize(writeOne(sequence++));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        stopSession(state, "steady.etl");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--full") == 0) {
            g_events = 10'000'000;
            g_steadySeconds = 10.0;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }
    g_dir = (std::filesystem::temp_directory_path() / ("pavrit-bench-trace-" + std::to_string(::getpid())))
                .string();
    std::filesystem::create_directories(g_dir);
    os::registerProvider(kBenchProvider, g_provider);

    for (int threads : {1, kThreads}) {
        benchmark::RegisterBenchmark("BM_TraceWrite", BM_TraceWrite)
            ->Threads(threads)
            ->Iterations(static_cast<benchmark::IterationCount>(g_events / threads))
            ->UseRealTime()
            ->Unit(benchmark::kNanosecond);
    }
    benchmark::RegisterBenchmark("BM_TraceWriteToFile", BM_TraceWriteToFile)
        ->Threads(kThreads)
        ->Iterations(static_cast<benchmark::IterationCount>(g_events / kThreads))
        ->UseRealTime()
        ->Unit(benchmark::kNanosecond);
    const auto steadyPerThread =
        static_cast<benchmark::IterationCount>(g_steadySeconds * static_cast<double>(kSteadyRate) / kThreads);
    benchmark::RegisterBenchmark("BM_TraceSteadyRate", BM_TraceSteadyRate)
        ->Threads(kThreads)
        ->Iterations(steadyPerThread)
        ->UseRealTime()
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("BM_TraceReplay", BM_TraceReplay)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    os::unregisterProvider(g_provider);
    std::filesystem::remove_all(g_dir);
    return 0;
}
