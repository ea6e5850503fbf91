// Post-processing of a ".pv2" result as `pavrit -i` does it: the file read into the per-CPU
// message buffer, the metric manager's checking and processing passes, and a metric
// plug-in that decodes every record's 8-byte payload into one data element of a
// sampled-residency container. Compared with a pass that only reads the same file and
// decodes every record. The collector section's records come in merge order, so the
// buffer reads them where they lie in the result file (a section out of that order would
// be copied into spill-to-disk stores first).
//
//   bench_post_processing                     quick: 2 million records (about 46 MB)
//   PAVRIT_BENCH_FULL=1 bench_post_processing 1 GiB of records (about 46.7 million)
//
// BM_PostProcessSleepsAndGaps processes a result of the same size whose machine sleeps 8
// times (about 1 % of the run: no record in a sleep, the system state events as a
// recorded sleep gives them) and whose register reads all ones in one record in 1,000 (a
// sample left out): time not measured on every path of the container, held to the speed
// of the plain run.
//
// BM_PostProcessSlice/<shape> processes the plain result through a slice, as
// `--result-slice-range` gives it: the whole run one tick inside its bounds, its middle 10 %,
// its first 1 % and its last 1 %. A slice costs no more than the whole result (BM_PostProcess).
//
// Reported: Mrec_per_s (records per second over read and processing), the time of each
// part, cpu_s and Mrec_per_cpu_s (the thread's processor time over both, which a loaded
// machine disturbs less than the wall clock, and the records per second of it), and
// peak_rss_MiB (the process's peak resident memory). BM_ReadAndDecode runs first, so its
// peak is the lower bound of the other's. The stores' files and the result
// file lie in the current directory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "buffer/pv_buffer.h"
#include "common/framework/framework_test_access.h"
#include "controller/metric_manager.h"
#include "controller/writer_manager.h"
#include "framework/metadata.h"
#include "framework/plugin.h"
#include "framework/plugin_environment.h"
#include "framework/system_metadata.h"
#include "framework/writer_stream.h"
#include "metrics/data_element.h"
#include "metrics/metric.h"
#include "plugins/core/results/pva2_result_file.h"
#include "plugins/core/collection/section_descriptor.h"
#include "runtime/data_handle.h"
#include "runtime/quantity.h"
#include "runtime/unique_id.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCpus = 8;
constexpr std::size_t kPayload = 8;
constexpr std::size_t kRecord = pwr::kDriverMsgHeaderSize + kPayload;
constexpr uint64_t kTicksPerRecord = 100;
constexpr const char* kPluginUUID = "5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4b01";
constexpr uint32_t kVersion = 0x07EA0100;

uint64_t g_fileBytes = 2'000'000 * kRecord;
std::string g_path;
std::string g_gapsPath;

// The machine of the run with sleeps and samples left out.
constexpr uint64_t kSleeps = 8;
constexpr uint64_t kLeftOutEvery = 1000;
constexpr uint32_t kStateSleep = 4;
constexpr uint32_t kStateWorking = 1;

// The sleeps of a run of that many record positions: one in the middle of each eighth of
// the run, 1/800 of the run long (spans of positions, the end excluded).
std::vector<std::pair<uint64_t, uint64_t>> sleepSpans(uint64_t records) {
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    const uint64_t every = records / kSleeps;
    for (uint64_t i = 0; i < kSleeps; ++i) {
        const uint64_t begin = i * every + every / 2;
        spans.emplace_back(begin, begin + records / (kSleeps * 100));
    }
    return spans;
}

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The thread's processor time, in seconds.
double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

uint64_t payloadValue(const pv_driver_msg& message) {
    uint64_t value = 0;
    if (message.payload != nullptr && message.payload_len >= sizeof(value)) {
        std::memcpy(&value, message.payload, sizeof(value));
    }
    return value;
}

// A writer that takes every delivery and keeps nothing.
class NullWriter : public WriterPlugin {
  public:
    NullWriter() : WriterPlugin("5e0d1a52-0c1f-4a7e-9d64-0a1b2c3d4b02") {}
    int openOutput(const std::string&, bool) override { return 0; }
    int closeOutput() override { return 0; }
};

// Each record: its payload as the residency of its CPU's one state.
class DecodingPlugin : public MetricPlugin {
  public:
    DecodingPlugin() : MetricPlugin(kPluginUUID) {}

    int initReports(WriterStream*, const pwr::SystemMetadata& system) override {
        metric = std::make_unique<pwr::Metric>("Core C-State", pwr::Metric::SampledResidency, "CONTAINER",
                                               "BENCH", system, pwr::Quantity::time());
        const pwr::DataDescriptor* state = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("C6", ""));
        elements.clear();
        for (int cpu = 0; cpu < kCpus; ++cpu) {
            elements.emplace_back(pwr::EntityHandle::create("Core" + std::to_string(cpu), nullptr), state);
        }
        return 0;
    }
    int process(const pwr::SystemMetadata&, const pv_driver_msg* message) override {
        if (message == nullptr) {
            return 0;
        }
        pwr::DataElement& element = elements[message->cpuidx % kCpus];
        element.setValue(payloadValue(*message));
        return metric->setData(message->tsc, element, 0);
    }
    int finalizeReports() override {
        const int result = metric->finalize();
        metric.reset();
        return result;
    }

  private:
    std::unique_ptr<pwr::Metric> metric;
    std::vector<pwr::DataElement> elements;
};

struct Setup {
    pwr::NullLogger logger;
    PluginEnvironment environment;
    NullWriter writer;
    WriterStream::WriterSet writers{&writer};
    WriterStream* stream = nullptr;

    Setup() {
        environment.setErrorLogger(&logger);
        environment.setDebugLogger(&logger);
        environment.setNullLogger(&logger);
        g_pluginEnvironment = &environment;
        pwr::UniqueId::initialize();
        stream = PluginFrameworkTestAccess::newStream(writers);
        environment.setWriterStream(stream);
    }
};

// The result: an 8-thread machine, the plug-in list and message metadata of plug-in id 1,
// and one collector section sorted per CPU.
std::string writeResult(bool sleepsAndGaps) {
    const std::string path = "bench_post_processing_" + std::to_string(getpid()) + (sleepsAndGaps ? "_gaps" : "") +
                             ".pv2";
    pwr::SystemMetadata system;
    system.appVersion = kVersion;
    system.pvaClockFreqMHz = 1000.0f;
    // Polled every millisecond: a slice's stop is closed by the samples of the two polls after
    // it, and past them by each message's first record.
    system.pollingIntervalMs = 1;
    system.sidToUUID = {{1, kPluginUUID}};
    for (int thread = 0; thread < kCpus; ++thread) {
        system.cpuTopology.addNode(thread, thread, -1, 0);
    }
    const uint64_t slots = g_fileBytes / kRecord;
    // A sleep's positions hold no record.
    const auto spans = sleepsAndGaps ? sleepSpans(slots) : std::vector<std::pair<uint64_t, uint64_t>>{};
    const auto asleep = [&spans](uint64_t i) {
        for (const auto& [begin, end] : spans) {
            if (i >= begin && i < end) {
                return true;
            }
        }
        return false;
    };
    uint64_t records = slots;
    for (const auto& [begin, end] : spans) {
        records -= end - begin;
    }
    system.startTSC = kTicksPerRecord;
    system.stopTSC = (slots + 1) * kTicksPerRecord;
    auto* message = new pwr::MsgMetadata(1, 0, 0);
    message->setCapName("bench-residency");
    message->setMsgName("C6");
    message->addMetaValue(new pwr::OperationMetadata("BENCH_C6_MSR", "MSR", kPayload));
    const std::vector<pwr::Metadata*> metadata = {message};
    PVA2ResultFile writer;
    const int written = writer.writeResultFile(path, system, metadata, {});
    delete message;
    if (written != 0) {
        return "";
    }
    std::ofstream out(path, std::ios::binary | std::ios::app);
    const SectionDescriptor descriptor = makeSectionDescriptor(records * kRecord, SortedPerCpu, "");
    out.write(reinterpret_cast<const char*>(&descriptor), sizeof(descriptor));
    // Written in blocks of whole records, each record copied into its place (the file's
    // writing stays out of the profiles of the parts measured).
    std::vector<uint8_t> block((1u << 20) + kRecord);
    std::size_t used = 0;
    for (uint64_t i = 0; i < slots; ++i) {
        if (!asleep(i)) {
            const pv_driver_msg_wire header{
                (i + 1) * kTicksPerRecord, static_cast<uint16_t>(i % kCpus), 1, 0, 0, kPayload};
            std::memcpy(block.data() + used, &header, sizeof(header));
            uint64_t residency = kTicksPerRecord / 2 + i % 7;
            if (sleepsAndGaps && i % kLeftOutEvery == kLeftOutEvery / 2) {
                residency = UINT64_MAX;  // the register read all ones
            }
            std::memcpy(block.data() + used + sizeof(header), &residency, sizeof(residency));
            used += kRecord;
        }
        if (used >= (1u << 20) || (i + 1 == slots && used != 0)) {
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(used));
            used = 0;
        }
    }
    return out ? path : "";
}

struct Result {
    pwr::SystemMetadata system;
    std::vector<pwr::Metadata*> metadata;
    pwr::PVBuffer buffer;
    ~Result() {
        for (pwr::Metadata* record : metadata) {
            delete record;
        }
    }
};

bool readResult(Result& result, const std::string& path) {
    PVA2ResultFile reader;
    return reader.readResultFile(path, kVersion, result.system, result.metadata, result.buffer) == 0;
}

void report(benchmark::State& state, uint64_t records, double readSeconds, double passSeconds, double cpuSince) {
    const double cpu = cpuSeconds() - cpuSince;
    state.counters["records"] = static_cast<double>(records);
    state.counters["read_s"] = readSeconds;
    state.counters["pass_s"] = passSeconds;
    state.counters["Mrec_per_s"] = static_cast<double>(records) / 1e6 / (readSeconds + passSeconds);
    state.counters["Mrec_per_cpu_s"] = static_cast<double>(records) / 1e6 / cpu;
    state.counters["cpu_s"] = cpu;
    state.counters["peak_rss_MiB"] = peakRssMiB();
}

void BM_ReadAndDecode(benchmark::State& state) {
    for (auto _ : state) {
        Result result;
        const double cpuStart = cpuSeconds();
        auto start = Clock::now();
        if (!readResult(result, g_path)) {
            state.SkipWithError("read failed");
            return;
        }
        const double readSeconds = seconds(start);
        start = Clock::now();
        result.buffer.reset();
        uint64_t records = 0;
        uint64_t sum = 0;
        while (const pv_driver_msg* message = result.buffer.nextMessage()) {
            sum += payloadValue(*message);
            ++records;
        }
        benchmark::DoNotOptimize(sum);
        report(state, records, readSeconds, seconds(start), cpuStart);
    }
}

// The machine's sleeps, as the system metric records them from the extra session's events.
void addSleeps(PluginEnvironment& environment, uint64_t slots) {
    for (const auto& [begin, end] : sleepSpans(slots)) {
        environment.addSystemStateEvent(begin * kTicksPerRecord + kTicksPerRecord / 2, kStateSleep);
        environment.addSystemStateEvent(end * kTicksPerRecord + kTicksPerRecord / 2, kStateWorking);
    }
}

// The environment every post-processing benchmark shares.
Setup& sharedSetup() {
    static Setup setup;
    return setup;
}

void postProcess(benchmark::State& state, bool sleepsAndGaps) {
    Setup& setup = sharedSetup();
    setup.environment.clearSystemStateEvents();
    if (sleepsAndGaps) {
        addSleeps(setup.environment, g_fileBytes / kRecord);
    }
    if (sleepsAndGaps && g_gapsPath.empty()) {
        // Written when first needed: a run of the other benchmarks alone writes one file.
        g_gapsPath = writeResult(true);
    }
    for (auto _ : state) {
        DecodingPlugin plugin;
        MetricManager manager;
        manager.registerPlugin(&plugin);
        WriterManager writers;
        Result result;
        const double cpuStart = cpuSeconds();
        auto start = Clock::now();
        if (!readResult(result, sleepsAndGaps ? g_gapsPath : g_path)) {
            state.SkipWithError("read failed");
            return;
        }
        const double readSeconds = seconds(start);
        start = Clock::now();
        if (manager.process(writers, result.buffer, result.system, result.metadata, "", {}, false) != 0) {
            state.SkipWithError("post-processing failed");
            return;
        }
        report(state, result.buffer.getTotalSize() / kRecord, readSeconds, seconds(start), cpuStart);
    }
}

void BM_PostProcess(benchmark::State& state) {
    postProcess(state, false);
}

// The same result post-processed through a slice from `firstPermille` to `lastPermille` of
// the run, as `--result-slice-range` gives it: the records before the slice are the
// plug-in's baselines, those after it close its last intervals or are passed over. A slice
// costs no more than the whole result.
void BM_PostProcessSlice(benchmark::State& state, uint64_t firstPermille, uint64_t lastPermille) {
    Setup& setup = sharedSetup();
    setup.environment.clearSystemStateEvents();
    for (auto _ : state) {
        DecodingPlugin plugin;
        MetricManager manager;
        manager.registerPlugin(&plugin);
        WriterManager writers;
        Result result;
        const double cpuStart = cpuSeconds();
        auto start = Clock::now();
        if (!readResult(result, g_path)) {
            state.SkipWithError("read failed");
            return;
        }
        const double readSeconds = seconds(start);
        pwr::SystemMetadata& system = result.system;
        const uint64_t runStart = system.startTSC;
        const uint64_t runStop = system.stopTSC;
        const uint64_t span = runStop - runStart;
        // A slice of the whole run lies one tick inside it, so that both of its edges cut.
        system.startTSC = firstPermille == 0 ? runStart + 1 : runStart + span / 1000 * firstPermille;
        system.stopTSC = lastPermille == 1000 ? runStop - (firstPermille == 0 ? 1 : 0)
                                              : runStart + span / 1000 * lastPermille;
        system.sliceStartsLater = system.startTSC > runStart;
        system.sliceStopsEarlier = system.stopTSC < runStop;
        start = Clock::now();
        if (manager.process(writers, result.buffer, result.system, result.metadata, "", {}, false) != 0) {
            state.SkipWithError("post-processing failed");
            return;
        }
        report(state, result.buffer.getTotalSize() / kRecord, readSeconds, seconds(start), cpuStart);
    }
}

void BM_PostProcessSleepsAndGaps(benchmark::State& state) {
    postProcess(state, true);
}

BENCHMARK(BM_ReadAndDecode)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostProcess)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostProcessSleepsAndGaps)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PostProcessSlice, whole, 0, 1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PostProcessSlice, middle_10pct, 450, 550)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PostProcessSlice, first_1pct, 0, 10)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PostProcessSlice, last_1pct, 990, 1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const char* full = std::getenv("PAVRIT_BENCH_FULL");
    if (full != nullptr && std::strcmp(full, "1") == 0) {
        g_fileBytes = 1ull << 30;
    }
    Setup* setup = nullptr;
    (void)setup;
    static pwr::NullLogger logger;
    static PluginEnvironment environment;
    environment.setErrorLogger(&logger);
    environment.setDebugLogger(&logger);
    environment.setNullLogger(&logger);
    g_pluginEnvironment = &environment;
    g_path = writeResult(false);
    if (g_path.empty()) {
        std::fprintf(stderr, "bench_post_processing: cannot write the result file\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(g_path.c_str());
    if (!g_gapsPath.empty()) {
        std::remove(g_gapsPath.c_str());
    }
    return 0;
}
