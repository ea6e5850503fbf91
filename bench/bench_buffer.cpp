// The spill-to-disk store, the per-CPU message buffer and the ".pv2" reader.
//
//   bench_buffer                     quick: 64 MiB per store pass, 2 million records, a 64 MB file
//   PAVRIT_BENCH_FULL=1 bench_buffer 1 GiB per store pass, 20 million records, a 1 GB file
//
// BM_StoreWriteRead writes the content in 64-byte writes and reads it back in 64 KiB reads
// (write_MBps, read_MBps). BM_BufferPutDrain puts records of an 8-byte payload for 8 CPUs
// and drains them in timestamp order, on one thread (put_Mrec_per_s, drain_Mrec_per_s).
// BM_PV2Read reads a file of one collector section sorted per CPU (8 CPUs) into a buffer
// (read_MBps). Each reports rss_growth_MB: the growth of the resident memory while its
// data is held, which the stores' 1 MiB windows bound. The stores' files lie in the
// current directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/support/quiet_environment.h"
#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "framework/system_metadata.h"
#include "plugins/core/results/pva2_result_file.h"
#include "plugins/core/collection/section_descriptor.h"

namespace {

using Clock = std::chrono::steady_clock;

uint64_t g_storeBytes = 64ull << 20;
uint64_t g_records = 2'000'000;
uint64_t g_fileBytes = 64'000'000;
constexpr int kCpus = 8;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The resident memory now, in MB.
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

void BM_StoreWriteRead(benchmark::State& state) {
    std::vector<uint8_t> record(64, 0x5A);
    std::vector<uint8_t> chunk(64 * 1024);
    for (auto _ : state) {
        const double rssBefore = rssMb();
        pwr::PVExtensibleBackingStore store;
        auto start = Clock::now();
        for (uint64_t written = 0; written < g_storeBytes; written += record.size()) {
            if (store.write(record.data(), record.size()) != 64) {
                state.SkipWithError("write failed");
                return;
            }
        }
        const double writeSeconds = seconds(start);
        start = Clock::now();
        store.rewind();
        uint64_t read = 0;
        int got = 0;
        while ((got = store.read(chunk.data(), chunk.size())) > 0) {
            read += static_cast<uint64_t>(got);
        }
        const double readSeconds = seconds(start);
        state.counters["write_MBps"] = static_cast<double>(g_storeBytes) / 1e6 / writeSeconds;
        state.counters["read_MBps"] = static_cast<double>(read) / 1e6 / readSeconds;
        state.counters["rss_growth_MB"] = rssMb() - rssBefore;
    }
}

void BM_BufferPutDrain(benchmark::State& state) {
    uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (auto _ : state) {
        const double rssBefore = rssMb();
        pwr::PVBuffer buffer(new pwr::PVExtensibleBackingStore(), kCpus);
        pv_driver_msg message{0, 0, 1, 2, 3, sizeof(payload), payload};
        auto start = Clock::now();
        for (uint64_t i = 0; i < g_records; ++i) {
            message.tsc = i;
            message.cpuidx = static_cast<uint16_t>(i % kCpus);
            if (buffer.put_msg(&message, message.cpuidx) != 0) {
                state.SkipWithError("put failed");
                return;
            }
        }
        const double putSeconds = seconds(start);
        start = Clock::now();
        buffer.reset();
        uint64_t drained = 0;
        uint64_t last = 0;
        while (const pv_driver_msg* next = buffer.nextMessage()) {
            last = next->tsc;
            ++drained;
        }
        const double drainSeconds = seconds(start);
        if (drained != g_records || last != g_records - 1) {
            state.SkipWithError("records lost");
            return;
        }
        state.counters["put_Mrec_per_s"] = static_cast<double>(g_records) / 1e6 / putSeconds;
        state.counters["drain_Mrec_per_s"] = static_cast<double>(drained) / 1e6 / drainSeconds;
        state.counters["rss_growth_MB"] = rssMb() - rssBefore;
    }
}

// A ".pv2" file of about g_fileBytes: the metadata of an 8-thread machine and one section
// sorted per CPU of records with a 48-byte payload.
std::string writePV2File() {
    const std::string path = "bench_buffer_" + std::to_string(getpid()) + ".pv2";
    pwr::SystemMetadata system;
    system.appVersion = 0x07EA0100;
    for (int thread = 0; thread < kCpus; ++thread) {
        system.cpuTopology.addNode(thread, thread / 2, -1, 0);
    }
    PVA2ResultFile writer;
    if (writer.writeResultFile(path, system, {}, {}) != 0) {
        return "";
    }
    constexpr std::size_t kPayload = 48;
    constexpr std::size_t kRecord = pwr::kDriverMsgHeaderSize + kPayload;
    const uint64_t records = g_fileBytes / kRecord;
    std::ofstream out(path, std::ios::binary | std::ios::app);
    const SectionDescriptor descriptor = makeSectionDescriptor(records * kRecord, SortedPerCpu, "");
    out.write(reinterpret_cast<const char*>(&descriptor), sizeof(descriptor));
    std::vector<uint8_t> block;
    for (uint64_t i = 0; i < records; ++i) {
        pv_driver_msg_wire header{i, static_cast<uint16_t>(i % kCpus), 1, 2, 3, kPayload};
        const auto* raw = reinterpret_cast<const uint8_t*>(&header);
        block.insert(block.end(), raw, raw + sizeof(header));
        block.resize(block.size() + kPayload, 0x33);
        if (block.size() >= (1u << 20) || i + 1 == records) {
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size()));
            block.clear();
        }
    }
    return out ? path : "";
}

void BM_PV2Read(benchmark::State& state) {
    const std::string path = writePV2File();
    if (path.empty()) {
        state.SkipWithError("cannot write the file");
        return;
    }
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const double fileBytes = static_cast<double>(in.tellg());
    PVA2ResultFile reader;
    for (auto _ : state) {
        const double rssBefore = rssMb();
        pwr::SystemMetadata system;
        std::vector<pwr::Metadata*> metadata;
        pwr::PVBuffer buffer;
        const auto start = Clock::now();
        if (reader.readResultFile(path, 0x07EA0100, system, metadata, buffer) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        const double readSeconds = seconds(start);
        state.counters["read_MBps"] = fileBytes / 1e6 / readSeconds;
        state.counters["rss_growth_MB"] = rssMb() - rssBefore;
    }
    std::remove(path.c_str());
}

BENCHMARK(BM_StoreWriteRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BufferPutDrain)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PV2Read)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const char* full = std::getenv("PAVRIT_BENCH_FULL");
    if (full != nullptr && std::strcmp(full, "1") == 0) {
        g_storeBytes = 1ull << 30;
        g_records = 20'000'000;
        g_fileBytes = 1'000'000'000;
    }
    pwr::test::installQuietEnvironment(PW_LOG_LEVEL_ERROR);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
