// The trace driver's interval callbacks: entry and exit pairs with 32 registers of trigger
// bit 1, without a session and with one that records the driver's main provider into a
// file. Reported beside Google Benchmark's figures: pairs_per_second and
// pool_allocations_per_pair (the kernel stand-in counts every pool allocation; the
// callbacks make none).
//
//   bench_pvtracedrv         quick: 100,000 pairs
//   bench_pvtracedrv --full  1,000,000 pairs
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kernel/pvk.h"
#include "kernel/pvk_platform_power.h"
#include "os/device_interface.h"
#include "os/env.h"
#include "os/kernel_driver.h"
#include "os/machine_model.h"
#include "os/trace_session.h"
#include "pvtracedrv.h"
#include "trace_blob.h"

// Both are called directly: setUp enters the driver and main unloads it. The entry fills in the
// function pointers of the object, which create, control and close are then called through.
extern "C" uint32_t pavritDriverEntry(PvDriverObject* object);
extern "C" void pavritDriverUnload(PvDriverObject* object);

namespace {

namespace os = pwr::os;

// main may raise this before the benchmarks run; it is also the divisor of both per-pair figures.
uint64_t g_pairs = 100'000;
constexpr uint32_t kRegisters = 32;
constexpr uint64_t kFirstRegister = 0xfe002000;
constexpr const char* kLink = "\\??\\BENCH#PLATFORM#0";
constexpr os::Guid kMainProvider = {0x83E4E697, 0x5B98, 0x48FF, {0xA2, 0x43, 0x03, 0x36, 0x9B, 0xE1, 0xB3, 0x47}};

// Filled when the driver registers its callbacks. A null IntervalNotification afterwards means
// that no registration took place, and setUp fails.
pvk::PLATFORM_POWER_CALLBACKS g_callbacks{};
PvDriverObject g_driver{};
void* g_file = nullptr;
std::string g_dir;

// Stands for the platform's side of the interface query: it echoes the requested version and
// offers a registration function. That function is a lambda without captures, as a plain function
// pointer is needed, so it stores its copy of the callback table in a global.
uint32_t answerQuery(void*, const os::Guid&, uint16_t version, void* record, uint16_t size) {
    pvk::PLATFORM_POWER_INTERFACE answer{};
    answer.Size = 40;
    answer.Version = version;
    answer.RegisterCallbacks = [](const pvk::PLATFORM_POWER_CALLBACKS* callbacks) -> pvk::NTSTATUS {
        g_callbacks = *callbacks;
        return 0;
    };
    std::memcpy(record, &answer, sizeof(answer));
    return size >= 40 ? 0 : 87;
}

// Passes a control request without an output buffer and returns the driver's status, 0 for
// success. It needs the file handle from create, so it can't be used before setUp has opened the
// driver.
uint32_t send(uint32_t code, const void* input, uint32_t size) {
    uint32_t returned = 0;
    return g_driver.control(g_driver.context, g_file, code, input, size, nullptr, 0, &returned);
}

// The demo machine without its platform power driver, with 32 latency registers; the
// driver loaded, bound to this program's platform interface, configured and tracing.
bool setUp(const char* source) {
    g_dir = (std::filesystem::temp_directory_path() / "bench_pvtracedrv").string();
    // Clears what an earlier run may have left, so the session file and the machine model start
    // fresh.
    std::filesystem::remove_all(g_dir);
    std::filesystem::create_directories(g_dir);
    os::setEnv("PAVRIT_STATE_DIR", g_dir.c_str());
    nlohmann::json model;
    std::ifstream(std::string(source) + "/sim/machines/demo.json") >> model;
    model["power"]["aoac"] = 0;
    pvtrace::blob::Section section{1u << 1, 1, 2, 3, {}};
    for (uint32_t i = 0; i < kRegisters; ++i) {
        char address[32];
        // The model's key and the blob's address come from the same expression and have to agree:
        // register 1 is "0xfe002004" in both. The last of the 32 is at 0xfe00207c.
        std::snprintf(address, sizeof(address), "0x%llx", static_cast<unsigned long long>(kFirstRegister + 4 * i));
        // Rates run from 1000 to 1031 per second, so no two registers count alike.
        model["mmio"][address] = {{"counter", {{"ratePerSecond", 1000 + i}, {"width", 32}}}};
        section.registers.push_back({pvtrace::blob::Mmio(kFirstRegister + 4 * i), i % 2 == 0 ? "XHCI" : "PCH-SLPS0"});
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the model is reloaded from it.
    std::ofstream(g_dir + "/machine.json") << model.dump();
    os::setEnv("PAVRIT_MACHINE", (g_dir + "/machine.json").c_str());
    if (!os::reloadMachineModel()) {
        return false;
    }
    // Published before the driver is entered, so that the interface is there to be found when the
    // driver looks for it.
    os::publishDeviceInterface(os::kPlatformPowerInterfaceClass, kLink, answerQuery, nullptr);
    g_driver.interfaceVersion = os::kPvDriverInterfaceVersion;
    g_driver.serviceName = "pvtracedrv";
    g_driver.driverPath = "";
    // The order matters: the entry sets the create pointer, create yields the handle that send
    // uses, and only then is the callback table checked.
    if (pavritDriverEntry(&g_driver) != 0 || g_driver.create(g_driver.context, "bench", &g_file) != 0 ||
        g_callbacks.IntervalNotification == nullptr) {
        return false;
    }
    const float divisor = 2800.0f;
    const std::vector<uint8_t> blob = pvtrace::blob::Blob({section});
    // Stops at the first request that fails, so tracing starts only with a divisor and a
    // configuration accepted.
    return send(pvtrace::IOCTL_PVTRACE_SET_DIVISOR, &divisor, 4) == 0 &&
           send(pvtrace::IOCTL_PVTRACE_CONFIGURE, blob.data(), static_cast<uint32_t>(blob.size())) == 0 &&
           send(pvtrace::IOCTL_PVTRACE_START, nullptr, 0) == 0;
}

// A pair is a call with 0 followed by a call with 1, made straight through the registered pointer
// on this thread. The pool count is a running total, so the difference over the loop is what the
// pairs cost.
void runPairs(benchmark::State& state) {
    const uint64_t allocations = pvk::PoolAllocationsTotal();
    const auto begin = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < g_pairs; ++i) {
        g_callbacks.IntervalNotification(nullptr, 0);
        g_callbacks.IntervalNotification(nullptr, 1);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.counters["pairs_per_second"] = static_cast<double>(g_pairs) / seconds;
    state.counters["pool_allocations_per_pair"] =
        static_cast<double>(pvk::PoolAllocationsTotal() - allocations) / static_cast<double>(g_pairs);
}

void BM_PairsWithoutSession(benchmark::State& state) {
    for (auto _ : state) {
        runPairs(state);
    }
}

void BM_PairsWithSession(benchmark::State& state) {
    const std::string file = g_dir + "/pairs.etl";
    const char* name = "bench-pvtracedrv";
    // One block holds the properties, room for the session name and then the file name, both with
    // their terminators. The name has 16 characters, so the file name starts 17 bytes after the
    // properties. Zero filling leaves the fields not set below at zero.
    std::vector<uint8_t> block(sizeof(os::TraceProperties) + std::strlen(name) + 1 + file.size() + 1, 0);
    auto& p = *reinterpret_cast<os::TraceProperties*>(block.data());
    p.wnode.bufferSize = static_cast<uint32_t>(block.size());
    p.wnode.clientContext = os::kClientContextPerformanceCounter;
    p.wnode.flags = os::kWnodeFlagTracedGuid;
    p.bufferSize = 1024;
    p.minimumBuffers = 8;
    p.maximumBuffers = 256;
    p.logFileMode = os::kLogFileModeSequential;
    p.loggerNameOffset = sizeof(os::TraceProperties);
    p.logFileNameOffset = static_cast<uint32_t>(sizeof(os::TraceProperties) + std::strlen(name) + 1);
    // Only the file name is copied here; the session name reaches startTrace as an argument.
    std::memcpy(block.data() + p.logFileNameOffset, file.c_str(), file.size() + 1);
    os::TraceHandle session = 0;
    if (os::startTrace(session, name, &p) != 0 ||
        os::enableTrace(session, kMainProvider, os::kEventControlEnableProvider, 0, 0x8000000000000000ull, 0, 0) != 0) {
        // Returning before the loop over state is what Google Benchmark expects after
        // SkipWithError.
        state.SkipWithError("the session did not start");
        return;
    }
    for (auto _ : state) {
        runPairs(state);
    }
    // Stopping writes the final statistics into p, so eventsLost is read only afterwards and the
    // block has to live until then. The stop lies outside the time measured by runPairs.
    os::controlTrace(session, nullptr, &p, os::kTraceControlStop);
    state.counters["events_lost"] = static_cast<double>(p.eventsLost);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        // Removed from the arguments because Google Benchmark does not know this flag; the rest,
        // with the program name first, goes to Initialize.
        if (std::strcmp(argv[i], "--full") == 0) {
            g_pairs = 1'000'000;
        } else {
            args.push_back(argv[i]);
        }
    }
    // Presence alone counts: even PAVRIT_BENCH_FULL=0 selects the full run.
    if (std::getenv("PAVRIT_BENCH_FULL") != nullptr) {
        g_pairs = 1'000'000;
    }
    const char* source = std::getenv("PAVRIT_SOURCE_DIR");
    if (!setUp(source != nullptr ? source : PAVRIT_SOURCE_DIR_DEFAULT)) {
        std::fprintf(stderr, "bench_pvtracedrv: the driver could not be set up\n");
        return 1;
    }
    // The run without a session is registered first, so it finishes before the other one enables
    // the provider.
    benchmark::RegisterBenchmark("pvtracedrv/pairs_without_session", BM_PairsWithoutSession)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("pvtracedrv/pairs_with_session", BM_PairsWithSession)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    // Undoes setUp backwards: tracing stops while the handle is still open, the handle is closed
    // before the driver is unloaded, and the directory goes last.
    send(pvtrace::IOCTL_PVTRACE_STOP, nullptr, 0);
    g_driver.close(g_driver.context, g_file);
    pavritDriverUnload(&g_driver);
    std::filesystem::remove_all(g_dir);
    return 0;
}
